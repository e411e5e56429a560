// The route methods of Client and its route groups: each builds its path, query and body and goes
// through the client's caller.
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/errors.h"
#include "client/internal/caller.h"
#include "client/task_query.h"
#include "config/token.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::client {

namespace {

// True for an empty text as well, so the caller has to check the length itself. Capitals fail:
// "a3" passes, "A3" does not.
bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string BoolText(bool value) { return value ? "true" : "false"; }

// Cuts after the last separator of either kind, whatever the platform: "C:\lists\may.txt" gives
// "may.txt", and "may.txt" stays as it is. A name ending in a separator, such as "lists/", leaves
// nothing and becomes "import.txt".
std::string FileNameOf(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
  return base.empty() ? "import.txt" : base;
}

// A multipart boundary: 30 random hexadecimal digits, which no file is expected to hold on a line.
std::string RandomBoundary() {
  std::random_device device;
  // Both ends are inclusive, so digit yields 0 to 15 and the index stays within the 16 digits of
  // the literal.
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (int i = 0; i < 30; ++i) out += "0123456789abcdef"[digit(device)];
  return out;
}

// Quotes a form field's file name the way multipart writers commonly do.
std::string FormQuote(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The added backslash keeps a quote inside the name from ending the quoted value: a"b becomes
    // a\"b. A name that went through FileNameOf has no backslash left, so there the quote is the
    // case that matters.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

core::Result<client::Health> Client::Health(const core::Context& ctx) {
  core::Json answer;
  // Uses Call and not CallFor, because no_auth is a field of CallArgs; no other route in these
  // methods sets it.
  if (auto done = caller_->Call(
          ctx, &answer, internal::CallArgs{.method = "GET", .path = "/health", .no_auth = true});
      !done) {
    return core::Fail(done.error());
  }
  auto health = core::FromJson<client::Health>(answer);
  if (!health) {
    return core::Fail(
        core::Errorf("dovrik api: GET /api/v1/health: invalid JSON response: {}", health.error()));
  }
  // A well-formed answer is not enough: any status but "ok" is turned into an error, so a caller
  // that gets a Health back need not look at its status again.
  if (health->status != "ok") {
    return core::Fail(core::Errorf("dovrik api: GET /api/v1/health: unexpected status {}",
                                   core::Quote(health->status)));
  }
  return health;
}

core::Result<core::EngineInfo> Client::Info(const core::Context& ctx) {
  // The fourth argument is the query and the fifth the body; nullptr and {} stand for none. The
  // other routes follow the same pattern, with CallFor where the answer is parsed into a record
  // and CallJSON where it is not.
  return caller_->CallFor<core::EngineInfo>(ctx, "GET", "/info", nullptr, {});
}

core::Result<void> Client::Shutdown(const core::Context& ctx) {
  // The last argument is where the answer would go; with a Result<void> there is nothing to hand
  // back.
  return caller_->CallJSON(ctx, "POST", "/shutdown", nullptr, {}, nullptr);
}

core::Result<std::string> Client::RotateToken(const core::Context& ctx) {
  core::Json answer;
  if (auto done = caller_->CallJSON(ctx, "POST", "/token/rotate", nullptr, {}, &answer); !done) {
    return core::Fail(done.error());
  }
  // An answer that is no object and one without the key both end up as answer.end(), so the next
  // test covers the two together.
  auto it = answer.is_object() ? answer.find("token") : answer.end();
  // The order matters: it may be dereferenced only after the comparison with end(), and
  // get<std::string>() throws on a value that is not a string.
  if (it == answer.end() || !it->is_string() || !config::ValidToken(it->get<std::string>())) {
    return core::Fail(core::Error::New("client: the daemon returned an invalid token"));
  }
  // The new token is handed back as the result; this method does not store it itself.
  return it->get<std::string>();
}

namespace {

// http://<label>.localhost:<port>, with the port of base.
bool ValidWebOrigin(std::string_view origin, std::string_view base) {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kSuffix = ".localhost:";
  size_t colon = base.rfind(':');
  if (colon == std::string_view::npos || !origin.starts_with(kScheme)) return false;
  std::string_view rest = origin.substr(kScheme.size());
  size_t dot = rest.find(kSuffix);
  if (dot == 0 || dot == std::string_view::npos || dot > 63) return false;
  // A dot is refused like any other character outside a-z and 0-9, so the label is a single one:
  // "a.b.localhost" fails, and so do capitals and hyphens.
  for (char c : rest.substr(0, dot)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  // Compares the ports as text and up to the end of the origin, so with base port 7000 neither
  // "07000" nor "7000/" matches. This also rules out a path behind the port.
  return rest.substr(dot + kSuffix.size()) == base.substr(colon + 1);
}

}  // namespace

core::Result<Client::Launch> Client::LaunchCode(const core::Context& ctx) {
  core::Json answer;
  if (auto done = caller_->CallJSON(ctx, "POST", "/auth/launch-code", nullptr, {}, &answer);
      !done) {
    return core::Fail(done.error());
  }
  auto it = answer.is_object() ? answer.find("code") : answer.end();
  // A missing code and one that is not a string both become "", which the length test below
  // refuses, so the three cases share one error.
  std::string code = it != answer.end() && it->is_string() ? it->get<std::string>() : "";
  // Both bounds are allowed: 32 and 128 digits pass, 31 and 129 do not.
  if (code.size() < 32 || code.size() > 128 || !IsLowerHex(code)) {
    return core::Fail(core::Error::New("client: the daemon returned an invalid launch code"));
  }
  // The answer is known to be an object here: anything else would have left the code empty and
  // returned above.
  auto origin = answer.find("origin");
  // No origin at all means that the base URL serves as the origin. One that is present but null or
  // otherwise not a string is an error and does not fall back to it.
  if (origin == answer.end()) return Launch{std::move(code), caller_->BaseURL()};
  if (!origin->is_string() || !ValidWebOrigin(origin->get<std::string>(), caller_->BaseURL())) {
    return core::Fail(
        core::Error::New("client: the daemon returned an invalid web interface origin"));
  }
  return Launch{std::move(code), origin->get<std::string>()};
}

core::Result<void> Client::OpenPath(const core::Context& ctx, std::string_view path) {
  // Refused here, before any request is made, with the field named in the error; RevealPath does
  // the same.
  if (path.empty()) return core::Fail(core::InvalidError("path", "required"));
  return caller_->CallJSON(ctx, "POST", "/fs/open", nullptr,
                           RequestValue::Of(core::Json{{"path", std::string(path)}}), nullptr);
}

core::Result<void> Client::RevealPath(const core::Context& ctx, std::string_view path) {
  if (path.empty()) return core::Fail(core::InvalidError("path", "required"));
  // Sends the same body as OpenPath, an object with the one member "path"; the two calls differ in
  // the route alone.
  return caller_->CallJSON(ctx, "POST", "/fs/reveal", nullptr,
                           RequestValue::Of(core::Json{{"path", std::string(path)}}), nullptr);
}

core::Result<core::Task> TaskRoutes::AddTask(const core::Context& ctx,
                                             const core::AddRequest& request) {
  return caller_.CallFor<core::Task>(ctx, "POST", "/tasks", nullptr,
                                     RequestValue::Of(core::ToJson(request)));
}

core::Result<core::BatchAddResult> TaskRoutes::AddTasks(const core::Context& ctx,
                                                        const core::BatchAddRequest& request) {
  // The whole batch travels in one request and gets one result; it is not split up here.
  return caller_.CallFor<core::BatchAddResult>(ctx, "POST", "/tasks/batch", nullptr,
                                               RequestValue::Of(core::ToJson(request)));
}

core::Result<core::ProbeResult> TaskRoutes::Probe(const core::Context& ctx,
                                                  const core::ProbeRequest& request) {
  // No field is checked first, unlike in MediaInfo, which refuses an empty url itself.
  return caller_.CallFor<core::ProbeResult>(ctx, "POST", "/probe", nullptr,
                                            RequestValue::Of(core::ToJson(request)));
}

core::Result<core::Task> TaskRoutes::GetTask(const core::Context& ctx, std::string_view id) {
  // Must come before the path is put together: a "/" in a raw id would change which route is
  // called. A refused id returns here, with nothing sent.
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  return caller_.CallFor<core::Task>(ctx, "GET", "/tasks/" + *escaped, nullptr, {});
}

// The common part of ListTasks and History, which differ only in path. It takes the answer as raw
// JSON, not through CallFor, because the list may need mending before it is parsed into a page.
core::Result<core::TaskPage> TaskRoutes::ListTaskPage(const core::Context& ctx,
                                                      std::string_view path,
                                                      const core::TaskFilter& filter) {
  // A filter that cannot be turned into a query fails here, before any request.
  auto query = TaskQuery(filter);
  if (!query) return core::Fail(query.error());
  core::Json answer;
  if (auto done = caller_.CallJSON(ctx, "GET", path, &*query, {}, &answer); !done) {
    return core::Fail(done.error());
  }
  // A null list is an empty one.
  if (answer.is_object()) {
    // A missing key is treated like a null one: {} and {"tasks":null} both become {"tasks":[]}. An
    // answer that is not an object is left as it is for FromJson to judge.
    if (auto it = answer.find("tasks"); it == answer.end() || it->is_null()) {
      answer["tasks"] = core::Json::array();
    }
  }
  auto page = core::FromJson<core::TaskPage>(answer);
  if (!page) {
    // path is "/tasks" or "/history", so the message names the route that was really called.
    return core::Fail(
        core::Errorf("dovrik api: GET /api/v1{}: invalid JSON response: {}", path, page.error()));
  }
  return page;
}

core::Result<core::TaskPage> TaskRoutes::ListTasks(const core::Context& ctx,
                                                   const core::TaskFilter& filter) {
  return ListTaskPage(ctx, "/tasks", filter);
}

core::Result<core::TaskPage> TaskRoutes::History(const core::Context& ctx,
                                                 const core::TaskFilter& filter) {
  // Shares the mending of a null list too, so an empty history gives a page with an empty list.
  return ListTaskPage(ctx, "/history", filter);
}

core::Result<core::Task> TaskRoutes::UpdateTask(const core::Context& ctx, std::string_view id,
                                                const core::TaskPatch& patch) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // The result is parsed from the daemon's answer, not built from the patch, so callers should go
  // on with it and not with their own copy.
  return caller_.CallFor<core::Task>(ctx, "PATCH", "/tasks/" + *escaped, nullptr,
                                     RequestValue::Of(core::ToJson(patch)));
}

core::Result<void> TaskRoutes::StartTask(const core::Context& ctx, std::string_view id) {
  // Hands on the raw id, as do the other uses of IDAction. Passing it through EscapeID first, as
  // GetTask does, would escape it a second time.
  return caller_.IDAction(ctx, "/tasks/", id, "start");
}
core::Result<void> TaskRoutes::PauseTask(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/tasks/", id, "pause");
}
core::Result<void> TaskRoutes::ResumeTask(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/tasks/", id, "resume");
}
core::Result<void> TaskRoutes::RestartTask(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/tasks/", id, "restart");
}

core::Result<void> TaskRoutes::RemoveTask(const core::Context& ctx, std::string_view id,
                                          const core::RemoveOptions& options) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // Maps each name to a list of values. A flag that is false goes out as "false" instead of being
  // left out, so the daemon never has to fill in a default for what happens to the files.
  const Query query = {{"deleteFiles", {BoolText(options.delete_files)}},
                       {"trash", {BoolText(options.trash)}},
                       {"keepHistory", {BoolText(options.keep_history)}}};
  return caller_.CallJSON(ctx, "DELETE", "/tasks/" + *escaped, &query, {}, nullptr);
}

core::Result<core::VerifyResult> TaskRoutes::VerifyTask(const core::Context& ctx,
                                                        std::string_view id) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // The action is appended after the escaped id, so a slash inside the id cannot be taken for the
  // one before "verify".
  return caller_.CallFor<core::VerifyResult>(ctx, "POST", "/tasks/" + *escaped + "/verify", nullptr,
                                             {});
}

core::Result<std::vector<core::LogEntry>> TaskRoutes::TaskLog(const core::Context& ctx,
                                                              std::string_view id, int limit) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  Query query;
  // A negative limit is treated like 0 and sends no parameter; 200 sends limit=200. The query is
  // passed on even when it is empty.
  if (limit > 0) query["limit"] = {std::to_string(limit)};
  return caller_.CallFor<std::vector<core::LogEntry>>(ctx, "GET", "/tasks/" + *escaped + "/log",
                                                      &query, {});
}

core::Result<std::vector<core::TaskFile>> TaskRoutes::TaskFiles(const core::Context& ctx,
                                                                std::string_view id) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // Reads the list at the path that SetTaskFiles writes to with PUT.
  return caller_.CallFor<std::vector<core::TaskFile>>(ctx, "GET", "/tasks/" + *escaped + "/files",
                                                      nullptr, {});
}

core::Result<void> TaskRoutes::SetTaskFiles(const core::Context& ctx, std::string_view id,
                                            const std::vector<core::FileSelection>& selection) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // Made an array outright: a default Json is null, so an empty selection would otherwise be sent
  // as null and not as [].
  core::Json list = core::Json::array();
  for (const auto& item : selection) list.push_back(core::ToJson(item));
  return caller_.CallJSON(ctx, "PUT", "/tasks/" + *escaped + "/files", nullptr,
                          RequestValue::Of(std::move(list)), nullptr);
}

core::Result<core::BulkActionResult> TaskRoutes::Bulk(const core::Context& ctx,
                                                      const core::BulkActionRequest& request) {
  // Nothing of the request goes into the path, so there is no id to escape here; the request is
  // passed on unchecked.
  return caller_.CallFor<core::BulkActionResult>(ctx, "POST", "/tasks/actions", nullptr,
                                                 RequestValue::Of(core::ToJson(request)));
}

core::Result<void> TaskRoutes::PauseAll(const core::Context& ctx) {
  // A fixed path with no id and no body: which tasks it affects is up to the daemon.
  return caller_.CallJSON(ctx, "POST", "/tasks/pause-all", nullptr, {}, nullptr);
}
core::Result<void> TaskRoutes::ResumeAll(const core::Context& ctx) {
  return caller_.CallJSON(ctx, "POST", "/tasks/resume-all", nullptr, {}, nullptr);
}

core::Result<std::vector<core::Queue>> QueueRoutes::ListQueues(const core::Context& ctx) {
  return caller_.CallFor<std::vector<core::Queue>>(ctx, "GET", "/queues", nullptr, {});
}
core::Result<core::Queue> QueueRoutes::CreateQueue(const core::Context& ctx,
                                                   const core::Queue& queue) {
  // The queue returned is the one in the daemon's answer and may differ from the argument, so
  // callers should keep the returned one.
  return caller_.CallFor<core::Queue>(ctx, "POST", "/queues", nullptr,
                                      RequestValue::Of(core::ToJson(queue)));
}
core::Result<core::Queue> QueueRoutes::UpdateQueue(const core::Context& ctx, std::string_view id,
                                                   const core::QueuePatch& patch) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  return caller_.CallFor<core::Queue>(ctx, "PATCH", "/queues/" + *escaped, nullptr,
                                      RequestValue::Of(core::ToJson(patch)));
}
core::Result<void> QueueRoutes::DeleteQueue(const core::Context& ctx, std::string_view id) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // Same path as UpdateQueue; the method alone makes it a deletion.
  return caller_.CallJSON(ctx, "DELETE", "/queues/" + *escaped, nullptr, {}, nullptr);
}
core::Result<void> QueueRoutes::StartQueue(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/queues/", id, "start");
}
core::Result<void> QueueRoutes::StopQueue(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/queues/", id, "stop");
}

core::Result<std::vector<core::Group>> GroupRoutes::ListGroups(const core::Context& ctx) {
  return caller_.CallFor<std::vector<core::Group>>(ctx, "GET", "/groups", nullptr, {});
}
core::Result<core::Group> GroupRoutes::CreateGroup(const core::Context& ctx,
                                                   const core::Group& group) {
  // As with CreateQueue, the record to keep is the returned one, not the argument.
  return caller_.CallFor<core::Group>(ctx, "POST", "/groups", nullptr,
                                      RequestValue::Of(core::ToJson(group)));
}
core::Result<core::Group> GroupRoutes::UpdateGroup(const core::Context& ctx, std::string_view id,
                                                   const core::GroupPatch& patch) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  return caller_.CallFor<core::Group>(ctx, "PATCH", "/groups/" + *escaped, nullptr,
                                      RequestValue::Of(core::ToJson(patch)));
}
core::Result<void> GroupRoutes::DeleteGroup(const core::Context& ctx, std::string_view id,
                                            bool remove_tasks) {
  auto escaped = EscapeID("id", id);
  if (!escaped) return core::Fail(escaped.error());
  // Sent even when false, so that whether the group's tasks go too is stated in each request and
  // not left to a default.
  const Query query = {{"removeTasks", {BoolText(remove_tasks)}}};
  return caller_.CallJSON(ctx, "DELETE", "/groups/" + *escaped, &query, {}, nullptr);
}
core::Result<void> GroupRoutes::PauseGroup(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/groups/", id, "pause");
}
core::Result<void> GroupRoutes::ResumeGroup(const core::Context& ctx, std::string_view id) {
  return caller_.IDAction(ctx, "/groups/", id, "resume");
}

core::Result<core::GlobalStats> Client::Stats(const core::Context& ctx) {
  return caller_->CallFor<core::GlobalStats>(ctx, "GET", "/stats", nullptr, {});
}
core::Result<std::vector<core::DayStats>> Client::StatsHistory(const core::Context& ctx, int days) {
  Query query;
  // Zero and negative values leave the parameter out; 7 sends days=7. No upper bound is applied
  // here.
  if (days > 0) query["days"] = {std::to_string(days)};
  return caller_->CallFor<std::vector<core::DayStats>>(ctx, "GET", "/stats/history", &query, {});
}

core::Result<core::Settings> SettingsRoutes::GetSettings(const core::Context& ctx) {
  return caller_.CallFor<core::Settings>(ctx, "GET", "/settings", nullptr, {});
}
core::Result<core::Settings> SettingsRoutes::ReplaceSettings(const core::Context& ctx,
                                                             const core::Settings& settings) {
  // PUT sends the caller's record as a whole, so start from what GetSettings returned; to change
  // single fields use PatchSettings.
  return caller_.CallFor<core::Settings>(ctx, "PUT", "/settings", nullptr,
                                         RequestValue::Of(core::ToJson(settings)));
}
core::Result<core::Settings> SettingsRoutes::PatchSettings(const core::Context& ctx,
                                                           std::string_view patch) {
  // Trimmed for the check alone: the request below carries patch as given, outer blanks included.
  const std::string_view trimmed = core::TrimSpace(patch);
  // The size test comes first because front() must not be called on an empty view. The brace rules
  // out valid JSON of other kinds, such as [1] or 3, and accept rules out broken text such as
  // {"a":. Together they let through nothing but an object.
  if (trimmed.size() < 2 || trimmed.front() != '{' || !nlohmann::json::accept(trimmed)) {
    return core::Fail(core::InvalidError("body", "the settings patch must be a JSON object"));
  }
  // Raw and not Of: the text is not parsed and written anew, so the order of its keys and the
  // spelling of its numbers stay as the caller wrote them.
  return caller_.CallFor<core::Settings>(ctx, "PATCH", "/settings", nullptr,
                                         RequestValue::Raw(std::string(patch)));
}

core::Result<core::MediaInfo> MediaRoutes::MediaInfo(const core::Context& ctx,
                                                     const MediaInfoRequest& request) {
  // Only an empty url is caught here; whether a non-empty one can be used is for the daemon to
  // say.
  if (request.url.empty()) return core::Fail(core::InvalidError("url", "required"));
  return caller_.CallFor<core::MediaInfo>(ctx, "POST", "/media/info", nullptr,
                                          RequestValue::Of(core::ToJson(request)));
}
// GET here, POST in InstallMediaTools and DELETE in CancelMediaToolsInstall share one path. The
// client:: is needed because inside the class the plain name MediaTools means this method and not
// the record.
core::Result<client::MediaTools> MediaRoutes::MediaTools(const core::Context& ctx) {
  return caller_.CallFor<client::MediaTools>(ctx, "GET", "/components/install", nullptr, {});
}
core::Result<void> MediaRoutes::InstallMediaTools(const core::Context& ctx,
                                                  const std::vector<std::string>& names) {
  // The names are wrapped in a record, so the body is an object and not a bare list. An empty list
  // is sent like any other.
  return caller_.CallJSON(ctx, "POST", "/components/install", nullptr,
                          RequestValue::Of(core::ToJson(core::MediaToolsInstall{.names = names})),
                          nullptr);
}
core::Result<void> MediaRoutes::CancelMediaToolsInstall(const core::Context& ctx) {
  return caller_.CallJSON(ctx, "DELETE", "/components/install", nullptr, {}, nullptr);
}
// Uses PathEscape where ids go through EscapeID, so no name is refused on this side.
core::Result<MediaToolUpdate> MediaRoutes::UpdateMediaTool(const core::Context& ctx,
                                                           std::string_view name) {
  // The name is one path segment; the daemon judges it.
  return caller_.CallFor<MediaToolUpdate>(
      ctx, "POST", "/components/" + core::PathEscape(name) + "/update", nullptr, {});
}

core::Result<ImportResult> ImportRoutes::ImportParse(const core::Context& ctx,
                                                     const ImportRequest& request) {
  // Counts the bytes of the text before it is written as JSON: 16777216 pass and 16777217 do not.
  // Escaping can make the body that is sent larger than this.
  if (static_cast<int64_t>(request.text.size()) > kMaxImport) {
    return core::Fail(core::InvalidError("text", "larger than {} bytes", kMaxImport));
  }
  return caller_.CallFor<ImportResult>(ctx, "POST", "/import/parse", nullptr,
                                       RequestValue::Of(core::ToJson(request)));
}

core::Result<ImportResult> ImportRoutes::ImportParseFile(const core::Context& ctx,
                                                         std::string_view name,
                                                         std::istream& reader,
                                                         std::string_view format) {
  // One byte more than is allowed, so that a file of exactly the limit can be told from a longer
  // one without reading the rest of the stream.
  std::string data(static_cast<size_t>(kMaxImport) + 1, '\0');
  reader.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case here; only badbit means a real read error.
  if (reader.bad()) return core::Fail(core::Error::New("client: read import file: read failed"));
  // gcount is what really arrived: a 5-byte file leaves 5 bytes, an empty one leaves none and is
  // still sent. Without this the padding zeros would be sent as part of the file.
  data.resize(static_cast<size_t>(reader.gcount()));
  if (static_cast<int64_t>(data.size()) > kMaxImport) {
    return core::Fail(core::InvalidError("file", "larger than {} bytes", kMaxImport));
  }
  const std::string boundary = RandomBoundary();
  std::string form;
  // An empty format leaves the whole part out instead of sending it with no value.
  if (!format.empty()) {
    // Each part opens with "--" and the boundary, then its headers, and a blank line before its
    // content.
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\n";
    form += std::string(format) + "\r\n";
  }
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          FormQuote(FileNameOf(name)) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Appended by length, so zero bytes in the file do not cut it short.
  form += data;
  // The first line break belongs to the delimiter and not to the file, which is why none is added
  // to data. The two dashes after the boundary mark the end of the form.
  form += "\r\n--" + boundary + "--\r\n";
  // Here the boundary stands without the leading "--", which belongs to the delimiter lines of the
  // form.
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  core::Json answer;
  // Goes through Call because the body is no JSON value. CallArgs takes form by pointer, so form
  // must stay alive and unchanged until the call is over.
  if (auto done = caller_.Call(ctx, &answer,
                               internal::CallArgs{.method = "POST",
                                                  .path = "/import/parse",
                                                  .body = &form,
                                                  .content_type = content_type});
      !done) {
    return core::Fail(done.error());
  }
  auto result = core::FromJson<ImportResult>(answer);
  if (!result) {
    return core::Fail(core::Errorf(
        "dovrik api: POST /api/v1/import/parse: invalid JSON response: {}", result.error()));
  }
  return result;
}

core::Result<std::unique_ptr<ResponseBody>> ImportRoutes::Export(const core::Context& ctx,
                                                                 std::string_view format,
                                                                 const core::TaskFilter& filter) {
  auto query = TaskQuery(filter);
  if (!query) return core::Fail(query.error());
  // Added to the filter's own query, where it would replace an entry of the same name. An empty
  // format is left out.
  if (!format.empty()) (*query)["format"] = {std::string(format)};
  // Send gives the response with its body open, where the other routes have the answer read as
  // JSON. The wide accept value fits that, as the document need not be JSON.
  auto response = caller_.Send(
      ctx,
      internal::CallArgs{.method = "GET", .path = "/export", .query = &*query, .accept = "*/*"});
  if (!response) return core::Fail(response.error());
  // The move is needed because a unique_ptr cannot be copied and a member of a local is not moved
  // on return by itself. The caller then owns the body; reading it to the end before closing lets
  // its connection go back to the pool.
  return std::move(response->body);
}

}  // namespace dovrik::client
