#include "api/settings_view.h"

#include "config/json_tree.h"
#include "config/manager.h"
#include "config/settings_tree.h"

namespace dovrik::api {

using config::JsonValue;

core::Result<std::string> ClientSettingsJSON(const core::Settings& s) {
  auto tree = config::ToTree(config::ClientView(s));
  if (!tree) return core::Fail(tree.error());
  if (JsonValue* api = tree->Find("api"); api != nullptr && api->is_object()) {
    if (JsonValue* remote = api->Find("remote"); remote != nullptr && remote->is_object()) {
      remote->object.insert_or_assign("passwordSet",
                                      JsonValue::Bool(!s.api.remote.password_hash.empty()));
    }
  }
  return config::DumpJsonTree(*tree);
}

std::string StripClientOnly(std::string body) {
  auto tree = config::DecodeTree(body);
  if (!tree || !tree->is_object()) return body;
  JsonValue* api = tree->Find("api");
  if (api == nullptr || !api->is_object()) return body;
  JsonValue* remote = api->Find("remote");
  if (remote == nullptr || !remote->is_object() || remote->Find("passwordSet") == nullptr) {
    return body;
  }
  remote->object.erase("passwordSet");
  if (remote->object.empty()) api->object.erase("remote");
  if (api->object.empty()) tree->object.erase("api");
  return config::DumpJsonTree(*tree);
}

}  // namespace dovrik::api
