#include "plugin/host.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::plugin {

core::Result<std::shared_ptr<Host>> Host::New(HostOptions options) {
  if (!options.settings) {
    return core::Fail(core::Error::New("plugin: HostOptions.Settings is required"));
  }
  if (options.data_dir.empty() || !options.data_dir.starts_with('/')) {
    return core::Fail(core::Error::New("plugin: HostOptions.DataDir must be an absolute path"));
  }
  std::shared_ptr<Host> host(new Host(std::move(options)));
  std::string dir = host->options_.dir;
  if (dir.empty()) dir = host->options_.settings().plugins.dir;
  if (dir.empty()) dir = host->options_.data_dir + "/plugins";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return core::Fail(core::Error::New(ec.message()));
  host->dir_ = abs.lexically_normal().string();
  while (host->dir_.size() > 1 && host->dir_.ends_with('/')) host->dir_.pop_back();
  std::filesystem::create_directories(host->dir_, ec);
  if (!ec && ::chmod(host->dir_.c_str(), 0700) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    return core::Fail(core::Errorf("plugin: cannot create {}: {}", host->dir_, ec.message()));
  }
  auto registry = host->Scan();
  {
    std::lock_guard lock(host->mu_);
    host->plugins_ = std::move(registry);
  }
  return host;
}

Host::Host(HostOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.value_or(core::Logger()).With({{"component", "plugins"}})) {}

Host::~Host() {
  (void)Close();
  threads_.Wait();
}

std::map<std::string, std::shared_ptr<Instance>> Host::Scan() {
  std::map<std::string, std::shared_ptr<Instance>> registry;
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    logger_.Warn("cannot read the plugins directory", {{"error", ec.message()}});
    return registry;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.starts_with('.')) continue;
    std::string folder = dir_ + "/" + name;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((folder + "/plugin.json").c_str(), &st) != 0) continue;
    if (!ValidID(name)) {
      logger_.Warn("ignoring plugin directory with an invalid name", {{"dir", name}});
      continue;
    }
    if (registry.size() >= kMaxPlugins) {
      logger_.Warn("too many plugins, ignoring the rest", {{"limit", std::to_string(kMaxPlugins)}});
      break;
    }
    auto inst = std::make_shared<Instance>(this, name, folder);
    LoadedManifest loaded = LoadManifest(folder);
    std::string load_err;
    std::optional<Manifest> manifest;
    if (loaded.err) {
      load_err = loaded.err.Message();
      if (loaded.manifest && loaded.manifest->id == name) manifest = std::move(loaded.manifest);
    } else {
      manifest = std::move(loaded.manifest);
      if (core::Error err = CheckAppVersion(manifest->min_app_version, options_.app_version)) {
        load_err = err.Message();
      }
    }
    inst->SetLoaded(std::move(manifest), loaded.entry_path, load_err);
    if (!load_err.empty()) {
      inst->Logs()->Add("host", "invalid plugin: " + load_err);
      logger_.Warn("invalid plugin", {{"dir", name}, {"error", load_err}});
    }
    Effective eff = EffectiveOf(*inst);
    inst->SetSeen(eff.enabled, eff.grants);
    registry.emplace(name, std::move(inst));
  }
  return registry;
}

std::shared_ptr<Instance> Host::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::string> Host::IDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : plugins_) out.push_back(id);
  return out;
}

std::vector<std::shared_ptr<Instance>> Host::Sorted() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Instance>> out;
  for (const auto& [_, inst] : plugins_) out.push_back(inst);
  return out;
}

Effective Host::EffectiveOf(const Instance& inst) const {
  Effective out;
  const auto& manifest = inst.GetManifest();
  if (!manifest || !inst.LoadError().empty()) return out;
  core::Settings settings = options_.settings();
  const core::PluginSettings& ps = settings.plugins;
  if (auto it = ps.enabled.find(inst.ID()); it != ps.enabled.end()) out.enabled = it->second;
  if (auto it = ps.granted.find(inst.ID()); it != ps.granted.end()) {
    for (const std::string& p : it->second) {
      if (!manifest->HasPermission(p)) continue;
      if (std::find(out.grants.begin(), out.grants.end(), p) != out.grants.end()) continue;
      out.grants.push_back(p);
    }
  }
  std::sort(out.grants.begin(), out.grants.end());
  return out;
}

bool Host::Granted(const Instance& inst, std::string_view permission) const {
  Effective eff = EffectiveOf(inst);
  return eff.enabled &&
         std::find(eff.grants.begin(), eff.grants.end(), permission) != eff.grants.end();
}

core::Result<std::shared_ptr<Instance>> Host::Lookup(const std::string& id) const {
  if (auto inst = Get(id)) return inst;
  return core::Fail(core::Wrapf(core::ErrNotFound, "plugin {}", core::Quote(ClipText(id, 64))));
}

bool Host::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

core::Error Host::Update(const std::function<core::Error(core::Settings&)>& change) {
  if (!options_.update_settings) {
    return core::Wrap(core::ErrFeatureNotAvailable, "plugin settings cannot be changed");
  }
  return options_.update_settings(change);
}

PluginInfo Host::Info(const Instance& inst) const {
  Effective eff = EffectiveOf(inst);
  Instance::View view = inst.Snapshot();
  PluginInfo info;
  info.id = inst.ID();
  info.name = inst.ID();
  if (const auto& m = inst.GetManifest()) {
    if (!m->name.empty()) info.name = m->name;
    info.version = m->version;
    info.description = m->description;
    info.author = m->author;
    info.permissions = m->permissions;
  }
  info.granted = eff.grants;
  info.enabled = eff.enabled;
  info.running = view.running;
  info.error = view.error;
  if (view.caps) {
    info.provides = {view.caps->schemes, view.caps->resolve, view.caps->postprocess};
  } else if (const auto& m = inst.GetManifest()) {
    for (const std::string& p : m->permissions) {
      if (std::string_view scheme = ProtocolScheme(p); !scheme.empty()) {
        info.provides.schemes.emplace_back(scheme);
      }
    }
    info.provides.resolvers = m->HasPermission("resolve");
    info.provides.post_process = m->HasPermission("postprocess");
  }
  return info;
}

std::vector<PluginInfo> Host::List() const {
  std::vector<PluginInfo> out;
  for (const auto& inst : Sorted()) out.push_back(Info(*inst));
  return out;
}

namespace {
core::Error Invalid(const Instance& inst, std::string_view why) {
  return core::Annotate(core::ErrInvalidState,
                        fmt::format("plugin {} is invalid: {}", inst.ID(), why));
}
}  // namespace

core::Error Host::Enable(const std::string& id) {
  auto inst = Lookup(id);
  if (!inst) return inst.error();
  if (!(*inst)->LoadError().empty()) return Invalid(**inst, (*inst)->LoadError());
  core::Error err = Update([&](core::Settings& s) {
    auto enabled = s.plugins.enabled;
    enabled[id] = true;
    s.plugins.enabled = std::move(enabled);
    return core::Error();
  });
  if (err) return err;
  (*inst)->Reset();
  (*inst)->Logs()->Add("host", "enabled");
  return {};
}

core::Error Host::Disable(const std::string& id) {
  auto inst = Lookup(id);
  if (!inst) return inst.error();
  core::Error err = Update([&](core::Settings& s) {
    auto enabled = s.plugins.enabled;
    enabled[id] = false;
    s.plugins.enabled = std::move(enabled);
    return core::Error();
  });
  if (err) return err;
  (*inst)->StopProcess();
  (*inst)->Logs()->Add("host", "disabled");
  return {};
}

core::Error Host::SetGranted(const std::string& id, const std::vector<std::string>& permissions) {
  auto found = Lookup(id);
  if (!found) return found.error();
  const std::shared_ptr<Instance>& inst = *found;
  if (!inst->GetManifest()) return Invalid(*inst, inst->LoadError());
  std::vector<std::string> list;
  for (const std::string& raw : permissions) {
    std::string p(core::TrimSpace(raw));
    if (core::Error err = ValidatePermission(p))
      return core::Invalid("granted", "{}", err.Message());
    if (!inst->GetManifest()->HasPermission(p)) {
      return core::Invalid("granted", "plugin {} does not request the {} permission", id,
                           core::Quote(p));
    }
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
  }
  std::sort(list.begin(), list.end());
  core::Error err = Update([&](core::Settings& s) {
    auto granted = s.plugins.granted;
    if (list.empty()) {
      granted.erase(id);
    } else {
      granted[id] = core::List<std::string>(list);
    }
    s.plugins.granted = std::move(granted);
    return core::Error();
  });
  if (err) return err;
  inst->Reset();
  inst->StopProcess();
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) joined += (i ? ", " : "") + list[i];
  inst->Logs()->Add("host", "permissions set to [" + joined + "]");
  return {};
}

void Host::Reconcile() {
  if (IsClosed()) return;
  std::vector<std::thread> stops;
  for (const auto& inst : Sorted()) {
    Effective eff = EffectiveOf(*inst);
    Instance::Change change = inst->Reconcile(eff.enabled, eff.grants);
    if (change.cancel_start) change.cancel_start();
    if (change.reset) inst->Reset();
    if (!change.stop) continue;
    inst->Logs()->Add("host", eff.enabled ? "permissions changed in the settings: stopped"
                                          : "disabled in the settings: stopped");
    logger_.Debug("plugin stopped after a settings change",
                  {{"plugin", inst->ID()}, {"enabled", eff.enabled}});
    stops.emplace_back(
        [p = change.stop, grace = options_.config.shutdown_grace] { p->Stop(grace); });
  }
  for (auto& t : stops) t.join();
}

void Host::Watch(std::shared_ptr<core::Channel<core::Settings>> channel,
                 std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    if (cancel) cancel();
    return;
  }
  auto ended = std::make_shared<std::pair<core::Context, core::CancelFunc>>(
      core::WithCancel(core::Context::Background()));
  unwatch_.push_back([cancel, ended] {
    if (cancel) cancel();
    ended->first.Wait();
  });
  lock.unlock();
  threads_.Go([this, channel, ended] {
    while (channel->Receive(core::Context::Background())) Reconcile();
    ended->second();
  });
}

void Host::RetireAll(const std::map<std::string, std::shared_ptr<Instance>>& registry) {
  std::vector<std::thread> retires;
  for (const auto& [_, inst] : registry) retires.emplace_back([inst] { inst->Retire(); });
  for (auto& t : retires) t.join();
}

core::Result<std::vector<PluginInfo>> Host::Reload() {
  std::lock_guard reload(reload_mu_);
  if (IsClosed()) return core::Fail(core::ErrClosed);
  // The new registry is complete before it replaces the old one, so a lookup during the reload
  // still finds every plugin that is there; a new instance starts only once its old one is gone.
  auto fresh = Scan();
  std::map<std::string, std::shared_ptr<Instance>> old;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      for (auto& [id, inst] : fresh) {
        if (auto it = plugins_.find(id); it != plugins_.end()) inst->Follow(*it->second);
      }
      old = std::exchange(plugins_, fresh);
    }
  }
  if (closed) {
    RetireAll(fresh);
    return core::Fail(core::ErrClosed);
  }
  RetireAll(old);
  return List();
}

core::Result<std::optional<std::vector<std::string>>> Host::Log(const std::string& id) {
  auto inst = Lookup(id);
  if (!inst) return core::Fail(inst.error());
  std::vector<std::string> lines = (*inst)->Logs()->Snapshot();
  if (lines.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(lines));
}

core::Error Host::Close() {
  std::lock_guard reload(reload_mu_);
  std::vector<std::function<void()>> unwatch;
  std::map<std::string, std::shared_ptr<Instance>> registry;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    unwatch.swap(unwatch_);
    registry = plugins_;
  }
  for (auto& end : unwatch) end();
  RetireAll(registry);
  return {};
}

std::vector<std::shared_ptr<PluginDownloader>> Host::Downloaders() {
  std::vector<std::shared_ptr<PluginDownloader>> out;
  for (const auto& inst : Sorted()) {
    const auto& m = inst->GetManifest();
    if (!m || std::none_of(m->permissions.begin(), m->permissions.end(),
                           [](const std::string& p) { return !ProtocolScheme(p).empty(); })) {
      continue;
    }
    std::lock_guard lock(mu_);
    auto& slot = dls_[inst->ID()];
    if (!slot) slot = std::make_shared<PluginDownloader>(weak_from_this(), inst->ID());
    out.push_back(slot);
  }
  return out;
}

std::shared_ptr<core::Preparer> Host::Preparer() {
  return std::make_shared<PluginPreparer>(weak_from_this());
}

std::shared_ptr<core::Finalizer> Host::Finalizer() {
  return std::make_shared<PluginFinalizer>(weak_from_this());
}

std::string Host::ProtocolPlugin(std::string_view scheme, std::string_view preferred) const {
  if (scheme.empty()) return {};
  std::string permission = "protocol:" + std::string(scheme);
  if (!preferred.empty()) {
    auto inst = Get(std::string(preferred));
    return inst && Granted(*inst, permission) ? inst->ID() : std::string();
  }
  for (const auto& inst : Sorted()) {
    if (Granted(*inst, permission)) return inst->ID();
  }
  return {};
}

}  // namespace dovrik::plugin
