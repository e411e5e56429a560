#include "api/settings_guard.h"

#include <array>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "api/remote_guard.h"
#include "config/settings_tree.h"
#include "config/tree_codec.h"
#include "core/errors.h"
#include "core/text.h"

namespace dovrik::api {

namespace {

using config::JsonValue;

// In the order they are checked: the first protected path a change touches is the one refused.
// downloads.defaultDir sits beside downloads.tempDir: a remote caller that could move either could
// have the daemon write into any folder, such as one whose files the desktop starts at login.
// api.remote.passwordHash and api.remote.certFingerprint are not listed: the settings manager keeps
// the stored ones whatever a caller sends, and a client never holds the hash to send it back.
constexpr std::array<std::string_view, 48> kRemoteProtected = {
    "api.port",
    "api.remote.enabled",
    "api.remote.bindAddress",
    "api.remote.port",
    "api.remote.sessionTtlHours",
    "automation.allowedCommands",
    "automation.folderWatch",
    "security.avScan",
    "media.ytDlpPath",
    "media.ffmpegPath",
    "media.cookiesFromBrowser",
    "plugins",
    "downloads.tempDir",
    "downloads.defaultDir",
    "assistant.provider",
    "assistant.endpoint",
    "assistant.credentialId",
    "network.proxy.url",
    "network.proxy.credentialId",
    "network.dns",
    "network.customCaFile",
    "security.requireHttpsForCredentials",
    "general.clipboardMonitor",
    "security.markOfTheWeb",
    "security.warnExecutables",
    "updates.feedUrl",
    "network.connectivityCheckUrl",
    // What the daemon runs: power actions, programs at login, its own updates and yt-dlp's, and
    // schedules, which add links and start work with no one asking.
    "automation.power",
    "automation.schedules",
    "general.startOnLogin",
    "updates.autoCheck",
    "updates.channel",
    "media.autoUpdateYtDlp",
    // Where it writes: a media file name template is filled in by the page, and "file" links
    // read this machine's files into the download folder.
    "media.filenameTemplate",
    "security.allowedSchemes",
    // What it opens to the network: listening ports, port mappings, peer discovery and the way
    // out through a proxy, and what of the user's data leaves for the assistant's service.
    "torrent.enabled",
    "torrent.listenPort",
    "torrent.upnp",
    "torrent.dht",
    "torrent.pex",
    "network.proxy.mode",
    "network.proxy.bypass",
    "assistant.consent",
    "assistant.sendUrls",
    // What it keeps of the user's data: the trash, the partial downloads, the history, the
    // cookies and referers of finished tasks, and what the log records.
    "organize.trash",
    "organize.cleanupTempAfterDays",
    "privacy",
    // Whether a placed file replaces one already there, which may be the user's own.
    "downloads.collision",
};

bool FolderActionType(std::string_view type) { return type == "move" || type == "extract"; }

std::string_view FolderParam(const core::RulePostAction& action) {
  auto it = action.params.find("dir");
  return it == action.params.end() ? std::string_view() : std::string_view(it->second);
}

// The folders each rule identifier names, its own and its actions' (rules sharing an identifier
// pool them).
struct GuardRuleFolders {
  std::set<std::string_view> own;
  std::set<std::string_view> actions;
};

}  // namespace

std::span<const std::string_view> RemoteProtectedSettings() { return kRemoteProtected; }

std::string RemoteRuleActionError::Message() const {
  return fmt::format("the {} post action can only be configured from the local machine",
                     core::Quote(action));
}

const JsonValue* LookupTree(const JsonValue& tree, std::string_view dotted_path) {
  const JsonValue* at = &tree;
  for (const std::string& part : config::PathKeys(dotted_path)) {
    if (!at->is_object()) return nullptr;
    at = at->Find(part);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool EmptyJSON(const JsonValue* value) {
  if (value == nullptr) return true;
  switch (value->kind) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return !value->boolean;
    case JsonValue::Kind::kNumber: {
      const std::string& text = value->text;
      double d = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      return ec == std::errc() && end == text.data() + text.size() && d == 0;
    }
    case JsonValue::Kind::kString:
      return value->text.empty();
    case JsonValue::Kind::kArray:
      return value->array.empty();
    case JsonValue::Kind::kObject:
      for (const auto& [name, member] : value->object) {
        if (!EmptyJSON(&member)) return false;
      }
      return true;
  }
  return false;
}

bool SameJSON(const JsonValue* a, const JsonValue* b) {
  if (EmptyJSON(a) && EmptyJSON(b)) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->is_object()) {
    if (!b->is_object()) return false;
    for (const auto& [name, member] : a->object) {
      if (!SameJSON(&member, b->Find(name))) return false;
    }
    for (const auto& [name, member] : b->object) {
      if (a->Find(name) == nullptr && !EmptyJSON(&member)) return false;
    }
    return true;
  }
  if (a->kind == JsonValue::Kind::kArray) {
    if (b->kind != JsonValue::Kind::kArray || a->array.size() != b->array.size()) return false;
    for (size_t i = 0; i < a->array.size(); ++i) {
      if (!SameJSON(&a->array[i], &b->array[i])) return false;
    }
    return true;
  }
  return *a == *b;
}

std::string ProtectedChange(const JsonValue& current, const JsonValue& next) {
  for (std::string_view path : kRemoteProtected) {
    if (!SameJSON(LookupTree(current, path), LookupTree(next, path))) return std::string(path);
  }
  return "";
}

core::Result<core::Settings> SettingsFromTree(const JsonValue& tree) {
  auto decoded = config::DecodeRecordTree<core::Settings>(tree);
  if (!decoded) {
    return core::Fail(
        core::InvalidError("body", "invalid settings: {}", decoded.error().Message()));
  }
  return decoded;
}

core::Result<void> CheckRemoteRules(const core::Settings& current, const core::Settings& next) {
  // Rules that share an identifier pool their actions.
  std::map<std::string_view, std::vector<const core::RulePostAction*>> before;
  for (const core::Rule& rule : current.organize.rules) {
    for (const core::RulePostAction& action : rule.actions.post_actions) {
      if (ProtectedActionType(action.type)) before[rule.id].push_back(&action);
    }
  }
  for (size_t i = 0; i < next.organize.rules.size(); ++i) {
    const core::Rule& rule = next.organize.rules[i];
    auto old = before.find(rule.id);
    for (const core::RulePostAction& action : rule.actions.post_actions) {
      if (!ProtectedActionType(action.type)) continue;
      bool known = false;
      if (old != before.end()) {
        for (const core::RulePostAction* was : old->second) {
          known = known || (was->type == action.type && was->params == action.params);
        }
      }
      if (!known) {
        return core::Fail(std::make_shared<RemoteRuleActionError>(
            fmt::format("organize.rules[{}].actions.postActions", i), action.type));
      }
    }
  }
  return {};
}

core::Result<void> CheckRemoteFolders(const core::Settings& current, const core::Settings& next) {
  // Category folders are where downloads land and where remote adds and moves may go; a category
  // pointed elsewhere, or a rule that moves files elsewhere, would widen that set.
  std::map<std::string_view, std::string_view> category_dirs;
  for (const core::Category& category : current.organize.categories) {
    category_dirs.emplace(category.id, category.dir);
  }
  for (size_t i = 0; i < next.organize.categories.size(); ++i) {
    const core::Category& category = next.organize.categories[i];
    if (category.dir.empty()) continue;
    auto was = category_dirs.find(category.id);
    if (was == category_dirs.end() || was->second != category.dir) {
      return core::Fail(
          std::make_shared<RemoteProtectedError>(fmt::format("organize.categories[{}].dir", i)));
    }
  }
  std::map<std::string_view, GuardRuleFolders> rule_dirs;
  for (const core::Rule& rule : current.organize.rules) {
    GuardRuleFolders& folders = rule_dirs[rule.id];
    folders.own.insert(rule.actions.dir);
    for (const core::RulePostAction& action : rule.actions.post_actions) {
      if (FolderActionType(action.type)) folders.actions.insert(FolderParam(action));
    }
  }
  static const GuardRuleFolders kNoFolders;
  for (size_t i = 0; i < next.organize.rules.size(); ++i) {
    const core::Rule& rule = next.organize.rules[i];
    auto found = rule_dirs.find(rule.id);
    const GuardRuleFolders& before = found == rule_dirs.end() ? kNoFolders : found->second;
    if (!rule.actions.dir.empty() && !before.own.contains(rule.actions.dir)) {
      return core::Fail(
          std::make_shared<RemoteProtectedError>(fmt::format("organize.rules[{}].actions.dir", i)));
    }
    const auto& actions = rule.actions.post_actions;
    for (size_t j = 0; j < actions.size(); ++j) {
      if (!FolderActionType(actions[j].type)) continue;
      std::string_view dir = FolderParam(actions[j]);
      if (!dir.empty() && !before.actions.contains(dir)) {
        return core::Fail(std::make_shared<RemoteProtectedError>(
            fmt::format("organize.rules[{}].actions.postActions[{}].params.dir", i, j)));
      }
    }
  }
  return {};
}

core::Result<void> CheckRemotePut(const core::Settings& current, const core::Settings& next) {
  auto before = config::ToTree(current);
  if (!before) return core::Fail(before.error());
  auto after = config::ToTree(next);
  if (!after) return core::Fail(after.error());
  if (std::string path = ProtectedChange(*before, *after); !path.empty()) {
    return core::Fail(std::make_shared<RemoteProtectedError>(std::move(path)));
  }
  if (auto r = CheckRemoteFolders(current, next); !r) return core::Fail(r.error());
  return CheckRemoteRules(current, next);
}

core::Result<void> CheckRemotePatch(const core::Settings& current, std::string_view patch) {
  const core::Error not_object =
      core::InvalidError("body", "a settings patch must be a JSON object");
  auto body = config::DecodeTree(patch);
  if (!body || !body->is_object()) return core::Fail(not_object);
  auto before = config::ToTree(current);
  if (!before) return core::Fail(before.error());
  JsonValue merged = *before;
  config::MergeTree(merged, *body);
  if (std::string path = ProtectedChange(*before, merged); !path.empty()) {
    return core::Fail(std::make_shared<RemoteProtectedError>(std::move(path)));
  }
  auto next = SettingsFromTree(merged);
  if (!next) return {};
  if (auto r = CheckRemoteFolders(current, *next); !r) return core::Fail(r.error());
  return CheckRemoteRules(current, *next);
}

}  // namespace dovrik::api
