/*
 * Builds the settings JSON that clients receive and takes the client-only members out again on the
 * way back. ClientSettingsJSON turns the client view into a tree, adds passwordSet and any
 * warnings, then dumps it; StripClientOnly erases those same two members, so a member added in one
 * function must be erased in the other.
 */
#include "api/settings_view.h"

#include "config/json_tree.h"
#include "config/manager.h"
#include "config/settings_tree.h"

namespace dovrik::api {

using config::JsonValue;

namespace {

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> SettingsWarnings(const core::Settings& s) {
  std::vector<std::string> out;
  if (s.torrent.enabled && s.network.proxy.mode == "manual" && !Blank(s.network.proxy.url)) {
    out.emplace_back(kTorrentProxyWarning);
  }
  return out;
}

core::Result<std::string> ClientSettingsJSON(const core::Settings& s) {
  auto tree = config::ToTree(config::ClientView(s));
  if (!tree) return core::Fail(tree.error());
  if (JsonValue* api = tree->Find("api"); api != nullptr && api->is_object()) {
    if (JsonValue* remote = api->Find("remote"); remote != nullptr && remote->is_object()) {
      // Read from s, since the view in the tree no longer holds the hash.
      remote->object.insert_or_assign("passwordSet",
                                      JsonValue::Bool(!s.api.remote.password_hash.empty()));
    }
  }
  if (auto warnings = SettingsWarnings(s); !warnings.empty()) {
    JsonValue list = JsonValue::MakeArray();
    for (std::string& w : warnings) list.array.push_back(JsonValue::String(std::move(w)));
    tree->object.insert_or_assign("warnings", std::move(list));
  }
  return config::DumpJsonTree(*tree);
}

std::string StripClientOnly(std::string body) {
  auto tree = config::DecodeTree(body);
  if (!tree || !tree->is_object()) return body;
  bool changed = tree->object.erase("warnings") > 0;
  JsonValue* api = tree->Find("api");
  JsonValue* remote = api != nullptr && api->is_object() ? api->Find("remote") : nullptr;
  if (remote != nullptr && remote->is_object() && remote->Find("passwordSet") != nullptr) {
    remote->object.erase("passwordSet");
    // Inner object first: emptying remote may leave api empty too. The remote pointer dangles
    // after this erase, so only api is used from here on.
    if (remote->object.empty()) api->object.erase("remote");
    if (api->object.empty()) tree->object.erase("api");
    changed = true;
  }
  // Dumping rewrites spacing and member order, so an unaffected body keeps its own bytes.
  return changed ? config::DumpJsonTree(*tree) : body;
}

}  // namespace dovrik::api
