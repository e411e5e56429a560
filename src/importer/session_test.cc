#include "importer/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/errors.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "engine/engine_testing.h"
#include "importer/internal/importer_testing.h"
#include "support/tree_paths.h"

namespace dovrik::importer {
namespace {

// A started engine whose tasks wait in a stopped queue.
struct Home {
  engine::EngineHome home;
  std::unique_ptr<engine::Engine> e;
  Home() {
    home.OpenStore();
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(core::Context::Background()));
  }
  ~Home() { (void)e->Close(); }
  std::vector<core::Task> Tasks() {
    core::TaskFilter all;
    return e->Tasks().ListTasks(all).value().tasks;
  }
};

core::Result<Session> ParseText(std::string_view text) {
  BytesReader reader(text);
  return ParseSession(&reader);
}

std::string written(const Session& s) {
  StringWriter out;
  EXPECT_TRUE(WriteSession(out, s));
  return out.Take();
}

TEST(WriteSession, Layout) {
  core::Task t;
  t.id = "t1";
  t.kind = core::Kind::kHTTP;
  t.url = "https://a.example/<x>&y";
  t.name = "x";
  t.status = core::Status::kPaused;
  t.created_at = t.updated_at = TimeOf("2024-05-01T00:00:00Z");
  core::Queue q{.id = "q1", .name = "Night", .created_at = TimeOf("2024-05-01T00:00:00Z")};
  q.counts[core::Status::kPaused] = 3;
  Session s = NewSession({}, {}, {}, nullptr, TimeOf("2024-05-01T10:00:00.25Z"));
  EXPECT_EQ(written(s),
            "{\n  \"version\":1,\"exportedAt\":\"2024-05-01T10:00:00.25Z\",\"app\":\"Dovrik\",\n"
            "  \"tasks\": []\n}\n");
  s = NewSession({t}, {q}, {}, nullptr, TimeOf("2024-05-01T10:00:00Z"));
  std::string doc = written(s);
  EXPECT_EQ(doc.substr(0, doc.find("\"tasks\"")),
            "{\n  \"version\":1,\"exportedAt\":\"2024-05-01T10:00:00Z\",\"app\":\"Dovrik\",\n  ");
  EXPECT_NE(doc.find("\"tasks\": [\n    {\n      \"id\": \"t1\",\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"url\": \"https://a.example/<x>&y\""), std::string::npos);
  EXPECT_NE(doc.find("\n  ],\n  \"queues\": [\n    {\n      \"id\": \"q1\""), std::string::npos);
  EXPECT_EQ(doc.find("counts"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("\n    }\n  ]\n}\n"));
  // The whole document reads back.
  auto back = ParseText(doc);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->tasks.size(), 1u);
  EXPECT_EQ(back->queues.size(), 1u);
}

// The whole document of a small session, byte for byte (a .txt fixture: formatters leave it alone).
TEST(WriteSession, Fixture) {
  core::Task t;
  t.id = "t1";
  t.kind = core::Kind::kHTTP;
  t.url = "https://a.example/f.iso";
  t.name = "f.iso";
  t.dir = "/dl";
  t.status = core::Status::kPaused;
  t.created_at = t.updated_at = TimeOf("2024-05-01T00:00:00Z");
  core::Group g{.id = "g1", .name = "Set", .created_at = TimeOf("2024-05-01T00:00:00Z")};
  g.total = 4;
  Session s = NewSession({t}, {}, {g}, nullptr, TimeOf("2024-05-01T10:00:00Z"));
  std::ifstream in(testsupport::SourcePath("src/importer/testdata/session_document.txt"),
                   std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(written(s), want.str());
}

TEST(NewSession, LeavesNoSecret) {
  core::Task t;
  t.url = "https://bob:pw@a.example/f";
  t.mirrors = {"ftp://u:pw2@b.example/f"};
  t.referer = "https://x:pw3@page.example/";
  t.page_url = "https://y:pw4@page.example/p";
  t.options.proxy = "http://p:pw5@proxy.example:8080";
  t.options.headers = {{"Authorization", "Bearer abc"}, {"X-Plain", "ok"}};
  t.meta = {{"token", "s3cr3t"}, {"finalUrl", "https://z:pw6@cdn.example/f"}};
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->cookies = "sid=1";
  t.has_secrets = true;
  t.error = core::NewError(core::ErrorKind::kHTTP, "get", "failed for https://u:pw7@a.example/");
  t.segments.push_back({});
  t.speed = 5;
  t.phase = "download";
  core::Settings settings;
  settings.api.remote.password_hash = "$argon2id$hash";
  settings.network.proxy.url = "http://p:pw8@proxy.example:3128";
  settings.updates.feed_url = "https://f:pw9@updates.example/feed";
  Session s = NewSession({t}, {}, {}, &settings, TimeOf("2024-05-01T00:00:00Z"));
  std::string doc = written(s);
  for (std::string secret : {"pw", "Bearer", "s3cr3t", "sid=1", "$argon2id", "token"}) {
    EXPECT_EQ(doc.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(doc.find("https://bob@a.example/f"), std::string::npos);
  EXPECT_NE(doc.find("X-Plain"), std::string::npos);
  EXPECT_NE(doc.find("\"hasSecrets\": false"), std::string::npos);
  EXPECT_EQ(doc.find("\"segments\""), std::string::npos);
  EXPECT_EQ(doc.find("\"phase\""), std::string::npos);
  EXPECT_NE(doc.find("\"settings\": {\n    \"version\""), std::string::npos);
  // The task handed in is left as it was.
  EXPECT_EQ(t.url, "https://bob:pw@a.example/f");
}

TEST(ParseSession, Refusals) {
  struct Row {
    std::string doc, message;
  } rows[] = {
      {"  \n", "session: empty session file"},
      {"{\"version\": 1, \"tasks\": [", "session: invalid session JSON: "},
      {"[1]", "session: invalid session JSON: "},
      {"{\"tasks\": []}", "version: not a Dovrik session (missing version)"},
      {"{\"version\": 0}", "version: not a Dovrik session (missing version)"},
      {"{\"version\": 2}", "version: session version 2 is newer than supported version 1"},
      {"{\"version\": 1, \"app\": \"OtherApp\"}", "app: session was not written by Dovrik"},
      {"{\"version\": 1, \"tasks\": [{\"url\": 5}]}", "session: invalid session JSON: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.doc);
    auto s = ParseText(row.doc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().substr(0, row.message.size()), row.message)
        << s.error().Message();
  }
  auto caps = ParseText("{\"version\": 1, \"app\": \"DOVRIK\", \"tasks\": []} trailing");
  ASSERT_TRUE(caps) << caps.error().Message();
  std::string many = "{\"version\":1,\"tasks\":[";
  for (size_t i = 0; i <= kMaxSessionTasks; ++i) many += i ? ",null" : "null";
  many += "]}";
  auto too_many = ParseText(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "tasks: too many tasks (200001, limit 200000)");
  std::string big(kMaxSessionBytes + 1, ' ');
  auto over = ParseText(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "file: input is larger than 67108864 bytes");
}

TEST(ParseSession, Entries) {
  auto s = ParseText(R"({"version": 1, "tasks": [
    {"id": "a", "url": "https://a.example/1", "status": "seeding", "dir": "/dl/x"},
    {"id": "a", "url": "https://a.example/2"},
    {"id": "bad id", "url": "https://a.example/3"},
    null,
    {"id": "c", "url": "gopher://x"},
    {"id": "d", "url": "https://a.example/4", "dir": "rel/dir", "status": "failed",
     "error": {"kind": "http", "message": "boom", "retryable": false, "at": "2024-05-01T00:00:00Z"},
     "mirrors": ["https://a.example/4", "nope", "https://b.example/4"]},
    {"id": "c", "url": "https://a.example/5"}
  ], "queues": [{"id": "q 1", "name": "x"}, {"id": "q1", "name": "  Night  "}, {"id": "q1"}]})");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->tasks.size(), 3u);
  EXPECT_EQ(s->tasks[0].status, core::Status::kCompleted);
  EXPECT_EQ(s->tasks[0].dir, "/dl/x");
  EXPECT_EQ(s->tasks[1].status, core::Status::kPaused);
  EXPECT_FALSE(s->tasks[1].error);
  EXPECT_EQ(s->tasks[1].dir, "");
  EXPECT_EQ(s->tasks[1].mirrors, (std::vector<std::string>{"https://b.example/4"}));
  EXPECT_EQ(s->tasks[2].id, "c");  // a refused task does not take its identifier
  EXPECT_EQ(s->positions, (std::vector<int64_t>{1, 6, 7}));
  ASSERT_EQ(s->queues.size(), 1u);
  EXPECT_EQ(s->queues[0].name, "Night");
  std::vector<std::pair<int64_t, std::string>> rejected;
  for (const auto& e : s->rejected) rejected.emplace_back(e.line, e.error);
  EXPECT_EQ(rejected, (std::vector<std::pair<int64_t, std::string>>{
                          {2, "invalid or duplicate task id"},
                          {3, "invalid or duplicate task id"},
                          {4, "empty task"},
                          {5, "invalid URL: scheme \"gopher\" is not allowed"},
                          {6,
                           "directory ignored (the default download directory is used): not an "
                           "absolute path"}}));
}

TEST(ImportSession, RoundTripIntoASecondHome) {
  Home first;
  core::Context ctx = core::Context::Background();
  auto q = first.e->Queues().CreateQueue(core::Queue{.name = "Night", .stopped = true});
  ASSERT_TRUE(q) << q.error().Message();
  core::AddRequest base{.url = "https://a.example/base.iso", .queue_id = q->id, .start = false};
  base.options.media = core::MediaOptions{.max_height = 720, .filename_template = "%(title)s"};
  auto a = first.e->Tasks().AddTask(ctx, base);
  ASSERT_TRUE(a) << a.error().Message();
  core::AddRequest dep{.url = "https://a.example/after.iso", .start = false};
  dep.depends_on = {a->id};
  dep.options.post_actions = {core::PostAction{.type = core::PostActionType::kCommand},
                              core::PostAction{.type = core::PostActionType::kNotify}};
  auto b = first.e->Tasks().AddTask(ctx, dep);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(first.e->Tasks().UpdateTask(ctx, b->id, core::TaskPatch{.favorite = true}));

  auto page = first.Tasks();
  Session exported = NewSession(page, first.e->Queues().ListQueues().value(),
                                first.e->Queues().ListGroups().value(),
                                first.e->Status().Settings().get(), core::SystemClock().Now());
  std::string doc = written(exported);

  Home second;
  auto parsed = ParseText(doc);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto result = ImportSession(ctx, second.e.get(), &*parsed, false);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->tasks, 2);
  EXPECT_EQ(result->queues, 1);
  std::set<std::string> errors;
  for (const auto& e : result->errors) errors.insert(e.error);
  EXPECT_EQ(errors, (std::set<std::string>{
                        "post actions that run programs (command, open) were not imported",
                        "the media file name template was not imported"}));

  auto tasks = second.Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  const core::Task* base_task = nullptr;
  const core::Task* after_task = nullptr;
  for (const auto& t : tasks) {
    (t.url.ends_with("base.iso") ? base_task : after_task) = &t;
  }
  ASSERT_TRUE(base_task && after_task);
  EXPECT_EQ(base_task->status, core::Status::kPaused);
  ASSERT_TRUE(base_task->options.media);
  EXPECT_EQ(base_task->options.media->max_height, 720);
  EXPECT_EQ(base_task->options.media->filename_template, "");
  EXPECT_NE(base_task->queue_id, "main");
  EXPECT_EQ(after_task->depends_on, (std::vector<core::TaskID>{base_task->id}));
  EXPECT_TRUE(after_task->favorite);
  ASSERT_EQ(after_task->options.post_actions.size(), 1u);
  EXPECT_EQ(after_task->options.post_actions[0].type, core::PostActionType::kNotify);

  // Again: the queue exists now and the engine refuses the same links as duplicates.
  auto again = ImportSession(ctx, second.e.get(), &*parsed, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queues, 0);
  EXPECT_EQ(again->tasks + again->skipped, 2);
}

TEST(ImportSession, ErrorCapAndRemoteFolders) {
  Home home;
  std::string doc = "{\"version\":1,\"tasks\":[";
  for (int i = 0; i < 1200; ++i) doc += i ? ",null" : "null";
  doc += "]}";
  auto s = ParseText(doc);
  ASSERT_TRUE(s);
  auto r = ImportSession(core::Context::Background(), home.e.get(), &*s, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errors.size(), 1200u);

  auto remote = ParseText(R"({"version":1,"tasks":[
    {"url":"https://a.example/out","dir":"/etc"},
    {"url":"https://a.example/in","options":{"postActions":[{"type":"move","params":{"dir":"/etc"}},{"type":"notify"}]}}]})");
  ASSERT_TRUE(remote) << remote.error().Message();
  FolderCheck check{.dir = [](std::string_view field, std::string_view dir) -> core::Result<void> {
    if (dir == "/etc") return core::Fail(core::InvalidError(std::string(field), "outside"));
    return {};
                    },
                    .actions = [](std::string_view,
                                  const std::vector<core::PostAction>& list) -> core::Result<void> {
                      if (list[0].params.contains("dir"))
                        return core::Fail(core::Error::New("outside"));
                      return {};
                    }};
  auto placed = ImportSession(core::Context::Background(), home.e.get(), &*remote, false, check);
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(placed->tasks, 2);
  ASSERT_EQ(placed->errors.size(), 2u);
  EXPECT_EQ(placed->errors[0].error.rfind(
                "directory ignored (the default download directory is used): ", 0),
            0u);
  EXPECT_EQ(placed->errors[1].error.rfind("move post action ignored: ", 0), 0u);
  for (const auto& t : home.Tasks()) {
    EXPECT_NE(t.dir, "/etc");
    if (t.url.ends_with("/in")) {
      ASSERT_EQ(t.options.post_actions.size(), 1u);
      EXPECT_EQ(t.options.post_actions[0].type, core::PostActionType::kNotify);
    }
  }
  EXPECT_FALSE(ImportSession(core::Context::Background(), home.e.get(), nullptr, false));
}

}  // namespace
}  // namespace dovrik::importer
