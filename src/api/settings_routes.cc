#include "api/settings_routes.h"

#include <algorithm>
#include <iterator>

#include "api/decode.h"
#include "api/settings_guard.h"
#include "api/settings_view.h"
#include "apiutil/answer.h"
#include "config/settings_tree.h"
#include "config/json_tree.h"
#include "config/tree_codec.h"
#include "config/type_desc.h"
#include "config/validate.h"
#include "core/errors.h"
#include "core/json.h"

namespace dovrik::api {

namespace {

// The body of POST /api/v1/settings/reset.
struct SettingsResetBody {
  std::string section;  // empty: every section
  template <class V>
  void Fields(V& v) {
    v("section", section);
  }
};

// The whole settings tree of a PUT body: members it leaves out keep a new record's values; members
// the tree does not define are refused ("unknown field"), as is a value of the wrong JSON type.
core::Result<core::Settings> DecodeSettingsReplacement(std::string_view text) {
  auto tree = config::DecodeTree(text);
  if (!tree)
    return core::Fail(core::InvalidError("body", "invalid JSON: {}", tree.error().Message()));
  if (!tree->is_object()) return core::Fail(core::InvalidError("body", "expected a JSON object"));
  std::string unknown = config::UnknownField(config::Describe<core::Settings>(), *tree);
  if (!unknown.empty()) return core::Fail(core::InvalidError(unknown, "unknown field"));
  auto decoded = config::DecodeRecordTree<core::Settings>(*tree);
  if (decoded) return decoded;
  const core::Error& err = decoded.error();
  if (auto mismatch = core::As<config::TreeTypeMismatch>(err);
      mismatch && !mismatch->field.empty()) {
    return core::Fail(core::InvalidError(mismatch->field, "expected a JSON {}, got {}",
                                         mismatch->expected, mismatch->found));
  }
  if (core::As<core::ValidationError>(err)) return core::Fail(err);
  return core::Fail(core::InvalidError("body", "invalid settings: {}", err.Message()));
}

// Members the client view leaves out on purpose: the hash never leaves the daemon, and the
// fingerprint is a record of the listener's certificate, shown once there is one.
constexpr std::string_view kNotDefaults[] = {"api.remote.passwordHash", "api.remote.certFingerprint"};

// The members the written tree leaves out when empty, put back empty ("", [], {}), so that a
// client sees every setting the defaults have. Lists' entries and maps' members are not entered.
void FillEmptyMembers(config::JsonValue& node, const config::TypeDesc& type, const std::string& path) {
  using Kind = config::TypeDesc::Kind;
  using config::JsonValue;
  for (const auto& [name, member] : type.fields) {
    const std::string key = path.empty() ? name : path + "." + name;
    if (std::find(std::begin(kNotDefaults), std::end(kNotDefaults), key) != std::end(kNotDefaults))
      continue;
    JsonValue* have = node.Find(name);
    if (have == nullptr || have->is_null()) {
      JsonValue empty;
      switch (member->kind) {
        case Kind::kString: empty = JsonValue::String(""); break;
        case Kind::kList: empty = JsonValue::MakeArray(); break;
        case Kind::kMap:
        case Kind::kRecord: empty = JsonValue::MakeObject(); break;
        default: continue;
      }
      have = &node.object.insert_or_assign(name, std::move(empty)).first->second;
    }
    if (member->kind == Kind::kRecord && have->is_object()) FillEmptyMembers(*have, *member, key);
  }
}

}  // namespace

void SettingsRoutes::Register(RouteList& routes) {
  routes.Handle("GET", "/settings", Bind(this, &SettingsRoutes::HandleGetSettings));
  routes.Handle("GET", "/settings/schema", Bind(this, &SettingsRoutes::HandleSettingsSchema));
  routes.HandleCheckingFolders("PUT", "/settings", Bind(this, &SettingsRoutes::HandlePutSettings));
  routes.HandleCheckingFolders("PATCH", "/settings",
                               Bind(this, &SettingsRoutes::HandlePatchSettings));
  routes.Handle("POST", "/settings/reset", Bind(this, &SettingsRoutes::HandleResetSettings),
                /*local=*/true);
}

void SettingsRoutes::HandleGetSettings(apiutil::ResponseWriter& w, apiutil::Request& r) {
  AnswerSettings(w, r, settings_.Get());
}

// Taken from the tables the daemon itself works with, so that a client's copy cannot drift: the
// defaults as GET /settings would show them, the values each menu-like member accepts (read from
// the validator's own checks) and the members the remote listener refuses to change.
void SettingsRoutes::HandleSettingsSchema(apiutil::ResponseWriter& w, apiutil::Request& r) {
  const core::Settings defaults = settings_.Defaults();
  auto text = ClientSettingsJSON(defaults);
  if (!text) return errors_.Fail(r, w, text.error());
  auto tree = config::DecodeTree(*text);
  if (!tree) return errors_.Fail(r, w, tree.error());
  FillEmptyMembers(*tree, config::Describe<core::Settings>(), "");
  core::Json choices = core::Json::object();
  for (const auto& [path, values] : config::SettingChoices(defaults)) choices[path] = values;
  core::Json protected_keys = core::Json::array();
  for (std::string_view path : RemoteProtectedSettings()) protected_keys.push_back(std::string(path));
  std::string answer = R"({"defaults":)" + config::DumpJsonTree(*tree) + R"(,"choices":)" +
                       choices.dump() + R"(,"remoteProtected":)" + protected_keys.dump() + "}\n";
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(answer);
}

void SettingsRoutes::HandlePutSettings(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto body = ReadBody(r);
  if (!body) return errors_.Fail(r, w, body.error());
  auto next = DecodeSettingsReplacement(StripClientOnly(std::move(*body)));
  if (!next) return errors_.Fail(r, w, next.error());
  // The remote rules judge the change against this snapshot; the manager applies it to the
  // settings current when it commits.
  if (apiutil::AccessFrom(r).remote) {
    if (auto res = CheckRemotePut(settings_.Get(), *next); !res) {
      return FailSettings(w, r, res.error());
    }
  }
  AnswerSettings(w, r, settings_.Replace(*next));
}

void SettingsRoutes::HandlePatchSettings(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto body = ReadBody(r);
  if (!body) return errors_.Fail(r, w, body.error());
  std::string patch = StripClientOnly(std::move(*body));
  if (apiutil::AccessFrom(r).remote) {
    if (auto res = CheckRemotePatch(settings_.Get(), patch); !res) {
      return FailSettings(w, r, res.error());
    }
  }
  AnswerSettings(w, r, settings_.PatchJSON(patch));
}

void SettingsRoutes::HandleResetSettings(apiutil::ResponseWriter& w, apiutil::Request& r) {
  SettingsResetBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/true); !res)
    return errors_.Fail(r, w, res.error());
  AnswerSettings(w, r, settings_.Reset(body.section));
}

void SettingsRoutes::AnswerSettings(apiutil::ResponseWriter& w, apiutil::Request& r,
                            const core::Result<core::Settings>& stored) {
  if (!stored) return errors_.Fail(r, w, stored.error());
  auto text = ClientSettingsJSON(*stored);
  if (!text) return errors_.Fail(r, w, text.error());
  // Written from the tree itself: a JSON value of the common writer would lose numbers' text.
  text->push_back('\n');
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*text);
}

void SettingsRoutes::FailSettings(apiutil::ResponseWriter& w, apiutil::Request& r, const core::Error& err) {
  if (auto member = core::As<RemoteProtectedError>(err)) {
    return apiutil::WriteJSON(w, 403,
                              apiutil::ErrorBody{"forbidden", member->Message(), member->path});
  }
  if (auto action = core::As<RemoteRuleActionError>(err)) {
    return apiutil::WriteJSON(w, 403,
                              apiutil::ErrorBody{"forbidden", action->Message(), action->field});
  }
  errors_.Fail(r, w, err);
}

}  // namespace dovrik::api
