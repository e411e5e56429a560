/*
 * Tests the import and export handlers against a real, started engine, with requests and responses
 * held in memory. Routes builds the engine, a fixed clock, a table of known URLs and the module;
 * post and form build requests, and call runs one handler on them directly, without the router.
 * Most refusals are table rows that compare status, field and message. The streaming tests put a
 * failing writer between the document and the answer, and the session tests feed one engine's
 * export into another.
 */
#include "importer/internal/module.h"

#include <gtest/gtest.h>

#include "apiutil/testing/http_testing.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "importer/internal/export.h"
#include "importer/session.h"

namespace dovrik::importer {
namespace {

// A started engine with a stopped main queue, and the module over it.
struct Routes {
  // Members are destroyed in reverse order, so the module goes before the clock, the map and the
  // engine it refers to, and the engine before its home.
  engine::EngineHome home;
  std::unique_ptr<engine::Engine> e;
  // The fraction .7 is there to show that file names drop it: exports are stamped 20240501-134502.
  core::FakeClock clock{core::ParseRFC3339("2024-05-01T13:45:02.7Z").value()};
  // The lookup reads this map at the time of the call, so a test can fill it at any point. The
  // sink below is copied into the module instead, and a change to it takes effect only after
  // Rebuild.
  std::map<std::string, core::TaskID> known;
  DocumentSinkFunc sink;
  std::unique_ptr<Module> module;

  Routes() {
    home.OpenStore();
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(core::Context::Background()));
    Rebuild();
  }
  ~Routes() { (void)e->Close(); }
  void Rebuild() {
    module = std::make_unique<Module>(
        e.get(),
        [this](const std::vector<std::string>& urls) {
          std::map<std::string, core::TaskID> out;
          for (const auto& u : urls) {
            if (known.contains(u)) out[u] = known[u];
          }
          return out;
        },
        &clock, sink);
  }
  std::string DefaultDir() { return e->Status().Settings()->downloads.default_dir; }
};

// An empty content_type adds no header at all, which is how the tests reach the handler's default
// of JSON.
apiutil::MemoryRequest post(std::string body, std::string content_type = "") {
  apiutil::MemoryRequest r;
  r.method = "POST";
  r.path = "/api/v1/import/parse";
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  r.body.emplace(std::move(body));
  return r;
}

core::Json BodyOf(const apiutil::MemoryResponse& w) {
  return core::Json::parse(w.body, nullptr, false);
}

// Takes the handler as a member pointer, HandleParse by default, so the same helper serves each
// route. The request is a non-const reference, so callers must keep it in a variable.
apiutil::MemoryResponse call(Routes& routes, apiutil::MemoryRequest& r,
                             void (Module::*handler)(apiutil::ResponseWriter&, apiutil::Request&)
                                 const = &Module::HandleParse) {
  apiutil::MemoryResponse w;
  (routes.module.get()->*handler)(w, r);
  return w;
}

// The request body is the same in each row, so only the header can change the outcome. An expected
// empty field means that the error names none.
TEST(ParseRoute, MediaTypes) {
  Routes routes;
  struct Row {
    std::string content_type;
    int status;
    std::string error, field;
  } rows[] = {
      {"", 200, "", ""},
      {"application/json; charset=utf-8", 200, "", ""},
      {"application/vnd.dovrik.links+json", 200, "", ""},
      {"text/plain", 415, "unsupported_media_type", ""},
      {"not a type", 400, "invalid_input", "Content-Type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type);
    auto r = post(R"({"text": "https://a.example/x"})", row.content_type);
    auto w = call(routes, r);
    EXPECT_EQ(w.status, row.status);
    auto body = BodyOf(w);
    if (row.status == 200) {
      EXPECT_EQ(body["items"][0]["url"], "https://a.example/x");
    } else {
      EXPECT_EQ(body["error"], row.error);
      EXPECT_EQ(body.value("field", ""), row.field);
    }
  }
  auto r = post("x", "text/plain");
  EXPECT_EQ(BodyOf(call(routes, r))["message"], "expected multipart/form-data or application/json");
}

TEST(ParseRoute, JSONBodies) {
  Routes routes;
  struct Row {
    std::string name, body, field, message_start;
  } rows[] = {
      {"unknown member", R"({"text": "x", "files": []})", "body", "invalid JSON: "},
      {"empty body", "", "body", "invalid JSON: "},
      {"wrong type", R"({"text": 5})", "body", "invalid JSON: "},
      {"relative dir", R"({"text": "x", "dir": "rel"})", "dir", "must be an absolute path"},
      {"unknown format", R"({"text": "x", "format": "tsv"})", "format", "unknown import format"},
      {"text too long", "{\"text\": \"" + std::string(16'777'217, 'a') + "\"}", "text",
       "text is larger than 16777216 bytes"},
      {"body too long", "{\"text\": \"" + std::string(kMaxParseJSONBody, 'a') + "\"}", "text",
       "request body is too large"},
  };
  // The two long rows reach different checks. The JSON around the text adds 12 bytes: 16,777,217 +
  // 12 stays under the body limit, so the decoded text is refused, while 33,619,968 + 12 is over
  // it and the read itself stops.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = post(row.body);
    auto w = call(routes, r);
    EXPECT_EQ(w.status, 400);
    auto body = BodyOf(w);
    EXPECT_EQ(body.value("field", ""), row.field);
    EXPECT_EQ(body.value("message", "").rfind(row.message_start, 0), 0u) << body.dump();
  }
}

// The text has five lines: a known URL with folder sub, a new URL with a folder outside the
// destination, and the known URL again. The repeat is counted in duplicates and dropped, and the
// extra link from urls comes last, which leaves three items.
TEST(ParseRoute, DirectoriesAndDuplicates) {
  Routes routes;
  routes.known["https://a.example/known"] = "t-known";
  auto r = post(
      R"({"text": "https://a.example/known\n dir=sub\nhttps://a.example/new\n dir=/elsewhere\nhttps://a.example/known",
                    "urls": ["https://b.example/extra"]})");
  auto w = call(routes, r);
  ASSERT_EQ(w.status, 200) << w.body;
  auto body = BodyOf(w);
  EXPECT_EQ(body["duplicates"], 1);
  ASSERT_EQ(body["items"].size(), 3u);
  EXPECT_EQ(body["items"][0]["dir"], routes.DefaultDir() + "/sub");
  EXPECT_EQ(body["items"][0]["duplicateOf"], "t-known");
  EXPECT_FALSE(body["items"][1].contains("dir"));
  EXPECT_FALSE(body["items"][1].contains("duplicateOf"));
  EXPECT_EQ(body["items"][2]["url"], "https://b.example/extra");
  ASSERT_EQ(body["errors"].size(), 1u);
  EXPECT_EQ(body["errors"][0]["text"], "/elsewhere");
  EXPECT_EQ(body["errors"][0]["line"], 3);
  EXPECT_EQ(body["errors"][0]["error"].get<std::string>().rfind(
                "directory ignored (the destination directory is used): ", 0),
            0u);
  // The trailing slash of the given dir is cleaned away, and an absolute item folder is kept
  // because it lies inside it.
  auto given = post(R"({"text": "https://a.example/x\n dir=/srv/dl/sub", "dir": "/srv/dl/"})");
  EXPECT_EQ(BodyOf(call(routes, given))["items"][0]["dir"], "/srv/dl/sub");
}

// Builds a form from name, file name and content. An empty file name is left out, which makes the
// part a plain field. The boundary has to match the one in kForm.
std::string form(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [name, filename, content] : parts) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"";
    out += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

constexpr const char* kForm = "multipart/form-data; boundary=XyZ";

// The first file decides both content and format: a.csv is read as CSV and b.txt is ignored. The
// text part is ignored too, since a form takes its input from file only.
TEST(ParseRoute, Forms) {
  Routes routes;
  auto two = post(form({{"file", "a.csv", "https://a.example/1,one\n"},
                        {"baseURL", "", "https://first.example/"},
                        {"file", "b.txt", "https://a.example/2\n"},
                        {"baseUrl", "", " https://second.example/d/ "},
                        {"text", "", "https://ignored.example/"}}),
                  kForm);
  auto w = call(routes, two);
  ASSERT_EQ(w.status, 200) << w.body;
  auto body = BodyOf(w);
  EXPECT_EQ(body["format"], "csv");
  ASSERT_EQ(body["items"].size(), 1u);
  EXPECT_EQ(body["items"][0]["name"], "one");

  // The base URL is taken from the last field, even though it follows the file, because parsing
  // starts once the whole form is read. The link /f.zip begins with a slash, so it replaces the
  // path /d/.
  auto relative = post(form({{"baseURL", "", "https://first.example/"},
                             {"file", "l.txt", "/f.zip\n"},
                             {"baseUrl", "", "https://second.example/d/"}}),
                       kForm);
  EXPECT_EQ(BodyOf(call(routes, relative))["items"][0]["url"], "https://second.example/f.zip");

  auto empty = post(form({{"file", "e.txt", ""}}), kForm);
  auto empty_w = call(routes, empty);
  EXPECT_EQ(empty_w.status, 200);
  EXPECT_TRUE(BodyOf(empty_w)["items"].empty());

  struct Row {
    std::string name, body, content_type;
    int status;
    std::string field, message;
  } rows[] = {
      {"text only", form({{"text", "", "https://a.example/"}}), kForm, 400, "file",
       "missing file or text"},
      {"no boundary", form({{"file", "a.txt", "x"}}), "multipart/form-data", 400, "body",
       "invalid multipart body"},
      {"cut form", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc", kForm, 502,
       "", "io: cannot read the import input"},
      {"cut headers", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"", kForm, 400, "body",
       "invalid multipart body"},
      {"long value", form({{"dir", "", std::string(8193, 'd')}, {"file", "a.txt", "x"}}), kForm,
       400, "dir", "value is too long"},
      {"big file", form({{"file", "a.txt", std::string(16'777'217, 'x')}}), kForm, 400, "file",
       "input is larger than 16777216 bytes"},
      {"big body",
       form({{"file", "a.txt", "https://a.example/"}, {"other", "", std::string(17'825'792, 'o')}}),
       kForm, 400, "file", "upload is larger than 16777216 bytes"},
  };
  // The cut rows differ in where the form ends: inside the file's content it is a read failure
  // with 502, inside the headers a malformed form with 400. The big file stays under the limit for
  // the whole body and fails on its own size; the big body has a tiny file, but the ignored part
  // takes it past 17,825,792 bytes.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = post(row.body, row.content_type);
    auto rw = call(routes, r);
    EXPECT_EQ(rw.status, row.status);
    auto b = BodyOf(rw);
    EXPECT_EQ(b.value("field", ""), row.field);
    EXPECT_EQ(b.value("message", ""), row.message);
  }
}

TEST(ExportRoute, NamesTypesAndRefusals) {
  Routes routes;
  core::AddRequest req{.url = "https://u:pw@a.example/f.iso", .start = false};
  ASSERT_TRUE(routes.e->Tasks().AddTask(core::Context::Background(), req));
  apiutil::MemoryRequest r;
  auto w = call(routes, r, &Module::HandleExport);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Header("Content-Disposition"),
            "attachment; filename=\"dovrik-export-20240501-134502.json\"");
  EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Header("Cache-Control"), "no-store");
  auto body = BodyOf(w);
  ASSERT_EQ(body.size(), 1u);
  // The password is gone from the exported URL while the user name stays.
  EXPECT_EQ(body[0]["url"], "https://u@a.example/f.iso");

  apiutil::MemoryRequest csv;
  csv.query = {{"format", "CSV"}};
  auto cw = call(routes, csv, &Module::HandleExport);
  EXPECT_EQ(cw.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(cw.Header("Content-Disposition").find(".csv\""), std::string::npos);

  apiutil::MemoryRequest xml;
  xml.query = {{"format", "XML"}};
  auto xw = call(routes, xml, &Module::HandleExport);
  EXPECT_EQ(xw.status, 400);
  EXPECT_EQ(BodyOf(xw)["message"], "unknown export format \"XML\" (expected json, csv or txt)");
  apiutil::MemoryRequest limit;
  limit.query = {{"limit", "-1"}};
  EXPECT_EQ(BodyOf(call(routes, limit, &Module::HandleExport))["field"], "offset");
}

// Passes the document's pieces on until they would exceed budget bytes, then fails.
class ShortSink final : public Writer {
 public:
  ShortSink(Writer& next, size_t budget) : next_(next), budget_(budget) {}
  core::Result<void> Write(std::string_view data) override {
    // Checked before counting, so a piece is passed on whole or not at all. With a budget of 16, a
    // first piece of 17 bytes or more fails and nothing reaches the answer.
    if (taken_ + data.size() > budget_) return core::Fail(core::Error::New("out of memory"));
    taken_ += data.size();
    return next_.Write(data);
  }

 private:
  Writer& next_;
  size_t budget_;
  size_t taken_ = 0;
};

// Tasks whose export and session document take a few pieces.
void AddLongTasks(Routes& routes) {
  // Each URL is over 8,000 bytes, so 100 of them make more than 800,000, which takes at least
  // three pieces of 262,144. The number in the path keeps the URLs distinct.
  for (int i = 0; i < 100; ++i) {
    core::AddRequest req{
        .url = "https://a.example/" + std::to_string(i) + "/" + std::string(8000, 'p'),
        .start = false};
    // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(routes.e->Tasks().AddTask(core::Context::Background(), req));
  }
}

TEST(ExportRoute, DocumentsGoOutInBoundedPieces) {
  Routes routes;
  ASSERT_NO_FATAL_FAILURE(AddLongTasks(routes));
  auto listed = routes.e->Tasks().ListTasks(core::TaskFilter{});
  ASSERT_TRUE(listed);
  StringWriter whole;
  ASSERT_TRUE(Export(whole, listed->tasks, "json"));
  apiutil::MemoryRequest r;
  for (auto handler : {&Module::HandleExport, &Module::HandleSessionExport}) {
    auto w = call(routes, r, handler);
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(w.broken);
    EXPECT_GE(w.chunks.size(), 3u);
    for (const std::string& c : w.chunks) EXPECT_LE(c.size(), kDocumentPiece);
    if (handler == &Module::HandleExport) {
      EXPECT_EQ(w.body, whole.str());
    }
  }
}

TEST(ExportRoute, AFailureBeforeTheFirstPieceIsAnErrorAndAfterItCutsTheAnswer) {
  Routes routes;
  ASSERT_NO_FATAL_FAILURE(AddLongTasks(routes));
  apiutil::MemoryRequest r;
  for (auto handler : {&Module::HandleExport, &Module::HandleSessionExport}) {
    // The budget is far below the first piece, so the sink refuses before anything is sent: the
    // handler can still answer 500 and swap the download header for inline.
    routes.sink = [](Writer& next) { return std::make_unique<ShortSink>(next, 16); };
    routes.Rebuild();
    auto refused = call(routes, r, handler);
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(refused.chunks.empty());
    EXPECT_NE(refused.Header("Content-Disposition").find("inline"), std::string::npos);
    EXPECT_NE(BodyOf(refused)["message"].get<std::string>().find("out of memory"),
              std::string::npos);

    // Now exactly one full piece fits. It goes out with status 200, the second is refused, and the
    // answer can only be cut.
    routes.sink = [](Writer& next) { return std::make_unique<ShortSink>(next, kDocumentPiece); };
    routes.Rebuild();
    auto cut = call(routes, r, handler);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.chunks.size(), 1u);
    EXPECT_TRUE(cut.broken);  // no closing chunk: the client sees a broken transfer
  }
}

TEST(SessionRoutes, ExportImportAndLimits) {
  Routes routes;
  core::AddRequest req{.url = "https://a.example/s.iso", .start = false};
  ASSERT_TRUE(routes.e->Tasks().AddTask(core::Context::Background(), req));
  apiutil::MemoryRequest r;
  auto w = call(routes, r, &Module::HandleSessionExport);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Disposition"),
            "attachment; filename=\"dovrik-session-20240501-134502.json\"");
  std::string doc;
  for (const auto& c : w.chunks) doc += c;
  EXPECT_EQ(doc.find("passwordHash"), std::string::npos);

  Routes second;
  auto imported = post(doc);
  auto iw = call(second, imported, &Module::HandleSessionImport);
  ASSERT_EQ(iw.status, 200) << iw.body;
  EXPECT_EQ(BodyOf(iw)["tasks"], 1);
  std::string completed =
      R"({"version":1,"tasks":[{"url":"https://a.example/done","status":"completed"}]})";
  // Only an accepted true value lets the completed task in: "on" does not count as one, "TRUE"
  // does. The single task is either added or skipped, so the two counts add up to 1.
  for (auto [flag, want_tasks] : {std::pair{"on", 0}, {"TRUE", 1}}) {
    SCOPED_TRACE(flag);
    auto in = post(completed);
    in.query = {{"includeCompleted", flag}};
    auto cw = call(second, in, &Module::HandleSessionImport);
    ASSERT_EQ(cw.status, 200) << cw.body;
    EXPECT_EQ(BodyOf(cw)["tasks"], want_tasks);
    EXPECT_EQ(BodyOf(cw)["skipped"], 1 - want_tasks);
  }

  // Overwriting the first 13 spaces with a document of 13 bytes keeps the total at exactly
  // kMaxSessionBytes. The spaces left after it are valid JSON whitespace, so this passes, and one
  // more space is refused for size alone.
  std::string exact(kMaxSessionBytes, ' ');
  exact.replace(0, 13, "{\"version\":1}");
  auto ok = post(exact);
  EXPECT_EQ(call(second, ok, &Module::HandleSessionImport).status, 200);
  auto over = post(exact + " ");
  auto ow = call(second, over, &Module::HandleSessionImport);
  EXPECT_EQ(ow.status, 400);
  EXPECT_EQ(BodyOf(ow)["message"], "input is larger than 67108864 bytes");
  auto version = post("{\"version\": 2}");
  EXPECT_EQ(BodyOf(call(second, version, &Module::HandleSessionImport))["field"], "version");
}

TEST(SessionRoutes, RemoteCallersKeepToTheDownloadFolders) {
  Routes routes;
  std::string inside = routes.DefaultDir() + "/sub";
  std::string doc = R"({"version":1,"tasks":[{"url":"https://a.example/out","dir":"/etc"},
      {"url":"https://a.example/in","dir":")" +
                    inside + R"("}]})";
  auto r = post(doc);
  r.access.remote = true;
  auto w = call(routes, r, &Module::HandleSessionImport);
  ASSERT_EQ(w.status, 200) << w.body;
  auto body = BodyOf(w);
  // A refused folder does not cost the task: both are imported, and the one aimed at /etc gets an
  // error entry and another folder.
  EXPECT_EQ(body["tasks"], 2);
  ASSERT_EQ(body["errors"].size(), 1u);
  EXPECT_EQ(body["errors"][0]["line"], 1);
  EXPECT_EQ(body["errors"][0]["text"], "/etc");
  auto tasks = routes.e->Tasks().ListTasks({}).value().tasks;
  for (const auto& t : tasks) {
    if (t.url.ends_with("/out")) {
      EXPECT_NE(t.dir, "/etc");
    } else if (t.url.ends_with("/in")) {
      EXPECT_EQ(t.dir, inside);
    }
  }
  // The same document from the local machine keeps its folder.
  auto local = post(R"({"version":1,"tasks":[{"url":"https://a.example/local","dir":"/etc"}]})");
  auto lw = call(routes, local, &Module::HandleSessionImport);
  // Without the remote flag the handler passes an empty check, so the folder refused above raises
  // no error.
  EXPECT_TRUE(BodyOf(lw)["errors"].empty());
}

}  // namespace
}  // namespace dovrik::importer
