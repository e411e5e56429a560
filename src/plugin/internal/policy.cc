// The enabling and the permissions of plugins, kept in the settings.
#include "plugin/internal/policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "plugin/internal/host.h"

namespace dovrik::plugin {

namespace {
core::Error InvalidError(const Instance& inst, std::string_view why) {
  return core::Annotate(core::ErrInvalidState,
                        fmt::format("plugin {} is invalid: {}", inst.ID(), why));
}
}  // namespace

// A plugin without a manifest or with a load error gets the default answer, disabled and without
// grants, whatever the settings hold for it.
Effective Policy::EffectiveOf(const Instance& inst) const {
  Effective out;
  const auto& manifest = inst.GetManifest();
  if (!manifest || !inst.LoadError().empty()) return out;
  core::Settings settings = host_.Options().settings();
  const core::PluginSettings& ps = settings.plugins;
  if (auto it = ps.enabled.find(inst.ID()); it != ps.enabled.end()) out.enabled = it->second;
  if (auto it = ps.granted.find(inst.ID()); it != ps.granted.end()) {
    for (const std::string& p : it->second) {
      // A stored grant counts only while the manifest requests it. With {"b", "x", "a", "b"}
      // stored and a manifest requesting a and b, "x" and the second "b" are skipped and the
      // sorted result is {"a", "b"}.
      if (!manifest->HasPermission(p)) continue;
      if (std::find(out.grants.begin(), out.grants.end(), p) != out.grants.end()) continue;
      out.grants.push_back(p);
    }
  }
  std::sort(out.grants.begin(), out.grants.end());
  return out;
}

// EffectiveOf fills the grants of a disabled plugin too, so finding the permission in the list is
// not enough without the enabled flag.
bool Policy::Granted(const Instance& inst, std::string_view permission) const {
  Effective eff = EffectiveOf(inst);
  return eff.enabled &&
         std::find(eff.grants.begin(), eff.grants.end(), permission) != eff.grants.end();
}

core::Result<void> Policy::Update(
    const std::function<core::Result<void>(core::Settings&)>& change) const {
  // The host may be set up without an update callback. The settings are then read-only, and all
  // three changes fail here.
  if (!host_.Options().update_settings) {
    return core::Fail(
        core::Wrap(core::ErrFeatureNotAvailable, "plugin settings cannot be changed"));
  }
  return host_.Options().update_settings(change);
}

core::Result<void> Policy::Enable(const std::string& id) const {
  auto inst = host_.Lookup(id);
  if (!inst) return core::Fail(inst.error());
  // Refused before the settings are touched. Disable has no such check, so a plugin that failed to
  // load can still be switched off.
  if (!(*inst)->LoadError().empty()) return core::Fail(InvalidError(**inst, (*inst)->LoadError()));
  auto done = Update([&](core::Settings& s) -> core::Result<void> {
    // The map is copied, edited and assigned back whole, which leaves the entries of other plugins
    // as they were.
    auto enabled = s.plugins.enabled;
    enabled[id] = true;
    s.plugins.enabled = std::move(enabled);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  // The instance is reset and the log line written only once the settings took the change, so a
  // refused update leaves both as they were.
  if (err) return core::Fail(err);
  (*inst)->Reset();
  (*inst)->Logs()->Add("host", "enabled");
  return {};
}

core::Result<void> Policy::Disable(const std::string& id) const {
  auto inst = host_.Lookup(id);
  if (!inst) return core::Fail(inst.error());
  auto done = Update([&](core::Settings& s) -> core::Result<void> {
    auto enabled = s.plugins.enabled;
    // Stores false instead of erasing the entry. EffectiveOf reads a missing entry as disabled as
    // well.
    enabled[id] = false;
    s.plugins.enabled = std::move(enabled);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  // A failed update returns before StopProcess, so a plugin that the settings still call enabled
  // keeps its process.
  if (err) return core::Fail(err);
  (*inst)->StopProcess();
  (*inst)->Logs()->Add("host", "disabled");
  return {};
}

core::Result<void> Policy::SetGranted(const std::string& id,
                                      const std::vector<std::string>& permissions) const {
  auto found = host_.Lookup(id);
  if (!found) return core::Fail(found.error());
  const std::shared_ptr<Instance>& inst = *found;
  if (!inst->GetManifest()) return core::Fail(InvalidError(*inst, inst->LoadError()));
  std::vector<std::string> list;
  // The whole list is checked before Update runs: one malformed or unrequested permission rejects
  // the call and the earlier grants stay.
  for (const std::string& raw : permissions) {
    std::string p(core::TrimSpace(raw));
    if (auto r = ValidatePermission(p); !r)
      return core::Fail(core::InvalidError("granted", "{}", r.error().Message()));
    if (!inst->GetManifest()->HasPermission(p)) {
      return core::Fail(core::InvalidError(
          "granted", "plugin {} does not request the {} permission", id, core::Quote(p)));
    }
    // Compared after trimming, so " resolve" and "resolve" become one entry.
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
  }
  std::sort(list.begin(), list.end());
  auto done = Update([&](core::Settings& s) -> core::Result<void> {
    auto granted = s.plugins.granted;
    // Granting nothing removes the plugin's entry, which EffectiveOf reads as no grants.
    if (list.empty()) {
      granted.erase(id);
    } else {
      granted[id] = core::List<std::string>(list);
    }
    s.plugins.granted = std::move(granted);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  inst->Reset();
  inst->StopProcess();
  std::string joined;
  // {"a", "b"} is logged as [a, b] and an empty list as [].
  for (size_t i = 0; i < list.size(); ++i) joined += (i ? ", " : "") + list[i];
  inst->Logs()->Add("host", "permissions set to [" + joined + "]");
  return {};
}

}  // namespace dovrik::plugin
