// The routes that change, remove and act on existing tasks, and the history purge.
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "api/task_routes.h"
#include "api/task_routes_testing.h"
#include "core/errors.h"
#include "store/store.h"

namespace dovrik::api {
namespace {

using core::Status;

// Adds a queued task through the API and gives its identifier.
std::string AddedTask(EngineServerHome& h, const std::string& url) {
  // The doubled braces are fmt escapes: for the address u the body sent is {"url":"u"}. The
  // address is pasted in without JSON escaping, so callers must pass one that holds no quote or
  // backslash.
  FetchResult r = h.Call("POST", "/api/v1/tasks", fmt::format(R"({{"url":"{}"}})", url));
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a string. After a failure the test goes on, perhaps with an empty identifier.
  EXPECT_EQ(r.status, 201) << r.body;
  return AnswerJson(r).value("id", "");
}

// Sends twelve patches in turn to one task. The nine refused rows come first and the three
// accepted ones last, so what the accepted ones changed is still there to be read after the loop.
// Keep a new row from undoing the name or the 64 connections, which are checked at the end.
TEST(TaskChange, ChecksThePatchBeforeTheEngine) {
  EngineServerHome h;
  std::string id = AddedTask(h, "https://example.com/p.bin");
  std::string path = "/api/v1/tasks/" + id;
  struct Row {
    const char* body;
    std::string want;  // "" for 200
  } rows[] = {
      {R"({"url":""})", "400 url: must not be empty"},
      {R"({"connections":65})", "400 connections: must be between 0 and 64"},
      {R"({"connections":-1})", "400 connections: must be between 0 and 64"},
      {R"({"maxConnections":65})", "400 maxConnections: must be between 0 and 64"},
      {R"({"speedLimit":-5})", "400 speedLimit: must not be negative"},
      {R"({"dir":"relative"})", "400 dir: must be an absolute path"},
      {R"({"scheduledAt":"2030-01-02T03:04:05"})",
       "400 scheduledAt: must be an RFC 3339 time or empty"},
      {R"({"dependsOn":["ok","a/b"]})", "400 dependsOn[1]: invalid task id"},
      {R"({"connections":"many"})", "400 connections: expected a JSON number"},
      {R"({"connections":64,"maxConnections":0})", ""},
      {R"({"scheduledAt":""})", ""},
      {R"({"name":"renamed.bin","unknownMember":1})", ""},
  };
  // The rows share one server and one task, so an accepted row changes what later rows start from.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    FetchResult r = h.Call("PATCH", path, row.body);
    if (row.want.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(ErrorLine(r), row.want);
    }
  }
  // Read back through a fresh GET, so the checks below see the stored task and not the answer of
  // the last patch.
  core::Json task = AnswerJson(h.Call("GET", path));
  EXPECT_EQ(task["name"], "renamed.bin");
  // A patch without url left the link alone, and the refused ones changed nothing.
  EXPECT_EQ(task["url"], "https://example.com/p.bin");
  // The 64 comes from the accepted row that sent connections 64 with maxConnections 0, which shows
  // that both ends of the range are let in. The default of 0 turns a missing member into a plain
  // mismatch.
  EXPECT_EQ(task["options"].value("connections", 0), 64);

  // Compares the status alone: the identifier is well formed, so the refusal comes from the engine
  // and its wording is not this test's concern.
  EXPECT_EQ(ErrorLine(h.Call("PATCH", "/api/v1/tasks/missing", R"({"name":"x"})")).substr(0, 3),
            "404");
  // %20 stands for a space, which an identifier may not hold. The identifier is checked before the
  // body is read.
  EXPECT_EQ(ErrorLine(h.Call("PATCH", "/api/v1/tasks/a%20b", R"({"name":"x"})")),
            "400 id: invalid identifier");
  // Without a body the patch is refused, not taken as a change of nothing.
  EXPECT_EQ(ErrorLine(h.Call("PATCH", path)), "400 body: missing request body");
}

// Flags are read before the task is touched, so a bad one must leave the task in place; the GET
// between the refusals and the real removal proves that.
TEST(TaskChange, RemoveReadsItsFlags) {
  EngineServerHome h;
  std::string id = AddedTask(h, "https://example.com/r.bin");
  std::string path = "/api/v1/tasks/" + id;
  EXPECT_EQ(ErrorLine(h.Call("DELETE", path + "?trash=maybe")), "400 trash: must be true or false");
  // Both values are bad. The handler reads deleteFiles before trash, so deleteFiles is the one
  // named.
  EXPECT_EQ(ErrorLine(h.Call("DELETE", path + "?deleteFiles=2&trash=maybe")),
            "400 deleteFiles: must be true or false");
  EXPECT_EQ(h.Call("GET", path).status, 200);
  // YES and off show that the flags take more spellings than true and false, and capitals too.
  FetchResult removed = h.Call("DELETE", path + "?deleteFiles=YES&keepHistory=off");
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(h.Call("GET", path).status, 404);
  // Removing twice is not silently accepted: the second call finds no task.
  EXPECT_EQ(h.Call("DELETE", path).status, 404);
}

// Moves one task back and forth between queued and paused, first by its own routes and then by
// those for all tasks. Each step needs the state the step before left: pause-all proves something
// because the task was just resumed. The 204 answers carry no body, so the status is read with a
// GET.
TEST(TaskChange, ActionsOnOneTaskAndOnAll) {
  EngineServerHome h;
  std::string id = AddedTask(h, "https://example.com/a.bin");
  std::string path = "/api/v1/tasks/" + id;
  FetchResult paused = h.Call("POST", path + "/pause");
  EXPECT_EQ(paused.status, 204) << paused.body;
  EXPECT_EQ(AnswerJson(h.Call("GET", path))["status"], "paused");
  EXPECT_EQ(h.Call("POST", path + "/resume").status, 204);
  EXPECT_EQ(AnswerJson(h.Call("GET", path))["status"], "queued");
  EXPECT_EQ(h.Call("POST", "/api/v1/tasks/pause-all").status, 204);
  EXPECT_EQ(AnswerJson(h.Call("GET", path))["status"], "paused");
  EXPECT_EQ(h.Call("POST", "/api/v1/tasks/resume-all").status, 204);
  EXPECT_EQ(AnswerJson(h.Call("GET", path))["status"], "queued");
  // Two kinds of bad identifier for the four actions that share one handler: "none" is well formed
  // but unknown and gets a 404 from the engine, while "a b" is refused with a 400 before the
  // engine is asked.
  for (const char* action : {"start", "pause", "resume", "restart"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(h.Call("POST", fmt::format("/api/v1/tasks/none/{}", action)).status, 404);
    EXPECT_EQ(ErrorLine(h.Call("POST", fmt::format("/api/v1/tasks/a%20b/{}", action))),
              "400 id: invalid identifier");
  }
  // The batch route is not a task of that name, but GET reaches the single-task route.
  EXPECT_EQ(h.Call("GET", "/api/v1/tasks/batch").status, 404);
}

// Stores 1005 lines, five more than the largest limit, so that the cut to 1000 can be seen. A
// limit above the range is lowered, but one below it is refused: 5000 gives 1000 lines, 0 gives a
// 400.
TEST(TaskLog, LimitsTheLines) {
  EngineServerHome h;
  StoreTasks(h, {StoredTask("logged", Status::kCompleted, 1)});
  std::vector<core::LogEntry> lines;
  // The times are one second apart, which gives the lines a definite order.
  for (int i = 0; i < 1005; ++i) {
    lines.push_back(core::LogEntry{.time = core::Time(std::chrono::seconds(1'800'000'000 + i)),
                                   .level = "info",
                                   .message = fmt::format("line {}", i),
                                   .task_id = "logged"});
  }
  // Written straight to the store, and with ASSERT, since the rows below mean nothing without the
  // lines.
  ASSERT_TRUE(h.home.store->Logs().AppendLogs(core::Context::Background(), lines));
  // A row with an error text expects a refusal, and its count of lines is then not looked at.
  struct Row {
    const char* query;
    size_t lines;
    std::string error;
  } rows[] = {
      {"", 200, ""},
      {"?limit=%20", 200, ""},
      {"?limit=5", 5, ""},
      {"?limit=5000", 1000, ""},
      {"?limit=0", 0, "400 limit: must be between 1 and 1000"},
      {"?limit=-3", 0, "400 limit: must be between 1 and 1000"},
      {"?limit=ten", 0, "400 limit: must be an integer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    FetchResult r = h.Call("GET", fmt::format("/api/v1/tasks/logged/log{}", row.query));
    if (!row.error.empty()) {
      EXPECT_EQ(ErrorLine(r), row.error);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    core::Json json = AnswerJson(r);
    // ASSERT, because back() on an empty array is undefined.
    ASSERT_EQ(json.size(), row.lines);
    // The last line is number 1004 whatever the limit, so a limit cuts off older lines and keeps
    // the newest at the end.
    EXPECT_EQ(json.back()["message"], "line 1004");
  }
  StoreTasks(h, {StoredTask("quiet", Status::kCompleted, 2)});
  // A task without log lines gives an empty list, not null and not an error.
  EXPECT_EQ(h.Call("GET", "/api/v1/tasks/quiet/log").body, "[]\n");
}

// The refused bodies are stopped by the route's own checks. After them come a plain GET and one
// well-formed choice that has to get past those checks.
TEST(TaskFiles, SelectionsAreCheckedStrictly) {
  EngineServerHome h;
  std::string id = AddedTask(h, "https://example.com/f.bin");
  std::string path = fmt::format("/api/v1/tasks/{}/files", id);
  // One entry more than allowed, 100001 in all, each of them valid, so that the size is the sole
  // fault.
  std::string many = JsonList(kMaxFileSelections + 1, [](size_t i) {
    return fmt::format("{{\"index\":{},\"selected\":true}}", i);
  });
  BodyCase rows[] = {
      {"unknown member", R"([{"index":0,"selected":true,"weight":3}])",
       "400 [0].weight: unknown field"},
      {"negative index", R"([{"index":-1,"selected":true}])",
       "400 [0].index: must not be negative"},
      {"priority", R"([{"index":0,"selected":true},{"index":1,"selected":true,"priority":4}])",
       "400 [1].priority: must be between 0 and 3"},
      {"not a list", R"({"index":0})", "400 body: invalid JSON: expected array, got object"},
      {"too many", many, "400 body: at most 100000 selections"},
  };
  for (const BodyCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorLine(h.Call("PUT", path, row.body)), row.want);
  }
  FetchResult files = h.Call("GET", path);
  EXPECT_EQ(files.status, 200) << files.body;
  EXPECT_TRUE(AnswerJson(files).is_array()) << files.body;
  // A plain download has no file choice: the engine says so.
  FetchResult chosen = h.Call("PUT", path, R"([{"index":0,"selected":true}])");
  // Neither 400 nor 204: the body passed the route's checks and the engine still declined. The
  // exact status is left open.
  EXPECT_NE(chosen.status, 400) << chosen.body;
  EXPECT_NE(chosen.status, 204) << chosen.body;
}

// After the refusals this pauses task a by its identifier and task b by a filter, in that order.
// The counts depend on it.
TEST(TaskBulk, ChecksTheActionAndTheIds) {
  EngineServerHome h;
  std::string a = AddedTask(h, "https://example.com/b1");
  std::string b = AddedTask(h, "https://example.com/b2");
  // The identifiers t0 to t100000 are well formed, so the number of them is what gets refused.
  std::string many = JsonList(kMaxBulkIDs + 1, [](size_t i) { return fmt::format("\"t{}\"", i); });
  BodyCase rows[] = {
      {"unknown action", R"({"action":"delete","ids":["x"]})",
       "400 action: unknown action \"delete\""},
      {"empty action", R"({"action":"","ids":["x"]})", "400 action: unknown action \"\""},
      {"no action", R"({"ids":["x"]})", "400 action: unknown action \"\""},
      {"neither ids nor filter", R"({"action":"pause"})", "400 ids: ids or filter is required"},
      {"bad id", R"({"action":"pause","ids":["ok","no/pe"]})", "400 ids[1]: invalid task id"},
      {"too many ids", fmt::format(R"({{"action":"pause","ids":{}}})", many),
       "400 ids: at most 100000 ids"},
  };
  for (const BodyCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/tasks/actions", row.body)), row.want);
  }
  FetchResult by_ids = h.Call("POST", "/api/v1/tasks/actions",
                              fmt::format(R"({{"action":"pause","ids":["{}"]}})", a));
  ASSERT_EQ(by_ids.status, 200) << by_ids.body;
  // Task a was named and b was not, so b is still queued for the next call.
  EXPECT_EQ(AnswerJson(by_ids)["affected"], 1);
  // With only a filter the engine chooses the tasks.
  FetchResult by_filter = h.Call("POST", "/api/v1/tasks/actions",
                                 R"({"action":"pause","filter":{"statuses":["queued"]}})");
  ASSERT_EQ(by_filter.status, 200) << by_filter.body;
  // Task a is already paused, so the filter on queued tasks finds b alone. Were the two calls
  // swapped, the filter would find both and count 2.
  EXPECT_EQ(AnswerJson(by_filter)["affected"], 1);
  EXPECT_EQ(AnswerJson(h.Call("GET", "/api/v1/tasks/" + b))["status"], "paused");
}

// Five records, of which the completed one and the two archived ones go. The failed and the queued
// one, neither of them archived, stay.
TEST(HistoryPurge, RemovesFinishedRecordsFromTheStore) {
  EngineServerHome h;
  // The archived flag is what sets this record apart from "failed" below, which has the same
  // status and is kept.
  core::Task failed_archived = StoredTask("fa", Status::kFailed, 2);
  failed_archived.archived = true;
  core::Task paused_archived = StoredTask("pa", Status::kPaused, 3);
  paused_archived.archived = true;
  StoreTasks(h,
             {StoredTask("done", Status::kCompleted, 1), failed_archived, paused_archived,
              StoredTask("failed", Status::kFailed, 4), StoredTask("queued", Status::kQueued, 5)});
  // One past each end of the range, then a word: each is refused and nothing is purged, as the
  // later count of 3 confirms.
  EXPECT_EQ(ErrorLine(h.Call("DELETE", "/api/v1/history?olderThanDays=36501")),
            "400 olderThanDays: must be between 0 and 36500");
  EXPECT_EQ(ErrorLine(h.Call("DELETE", "/api/v1/history?olderThanDays=-1")),
            "400 olderThanDays: must be between 0 and 36500");
  EXPECT_EQ(ErrorLine(h.Call("DELETE", "/api/v1/history?olderThanDays=week")),
            "400 olderThanDays: must be an integer");
  // These tasks finished in 2027: none is older than 36500 days.
  EXPECT_EQ(h.Call("DELETE", "/api/v1/history?olderThanDays=36500").body, "{\"removed\":0}\n");
  FetchResult purged = h.Call("DELETE", "/api/v1/history");
  ASSERT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(purged.body, "{\"removed\":3}\n");
  // The explicit sort fixes the order, so the comparison with a list is exact.
  EXPECT_EQ(PageIDs(h.Call("GET", "/api/v1/history?sort=createdAt&order=asc")),
            (std::vector<std::string>{"failed", "queued"}));
  // Records were removed, so the handler went on to compact the database, and no warning about
  // that is expected.
  EXPECT_EQ(h.home.LogCount("cannot compact the database"), 0u);
}

// Purges through the options' function, with the store of the server open or closed.
struct PurgeCalls {
  // Guards the two members below. The purge function locks it while it serves a request, and the
  // test locks it for its own reads and writes, since the two may run on different threads.
  std::mutex mu;
  std::vector<core::Time> cutoffs;
  int64_t removed = 0;
};

// Replaces the purge with a function that records its cutoff and returns a number set by the test,
// while the real store is used for the compaction alone. That separates the choice of the cutoff
// from the rule for when to compact.
TEST(HistoryPurge, CutoffFunctionAndCompaction) {
  // Shared, because the function below keeps a copy of the pointer for as long as the server's
  // options live.
  auto calls = std::make_shared<PurgeCalls>();
  platform::ScopedTempDir tmp("dovrik-purge");
  // Declared before the server, which gets a bare pointer to it, so it is destroyed after the
  // server.
  auto store = store::Store::Open(core::Context::Background(), tmp.Path("dovrik.db"),
                                  {.logger = core::Logger()})
                   .value();
  ServerHome h(Options{
      .store = store.get(),
      .purge_history = [calls](const core::Context&, core::Time cutoff) -> core::Result<int64_t> {
        std::lock_guard lock(calls->mu);
        calls->cutoffs.push_back(cutoff);
        return calls->removed;
      }});
  // A fixed clock makes the cutoff exact: two days before noon on 10 June is noon on 8 June.
  h.home.clock.Set(core::ParseRFC3339("2030-06-10T12:00:00Z").value());
  EXPECT_EQ(h.Call("DELETE", "/api/v1/history?olderThanDays=2").body, "{\"removed\":0}\n");
  EXPECT_EQ(h.Call("DELETE", "/api/v1/history?olderThanDays=0").body, "{\"removed\":0}\n");
  {
    // Held in a block of its own. The purge function takes the same mutex, so keeping it across
    // the next call would block that request.
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->cutoffs.size(), 2u);
    EXPECT_EQ(core::FormatRFC3339(calls->cutoffs[0]), "2030-06-08T12:00:00Z");
    // Zero days means no age limit, expressed as a cutoff far in the future and not as the present
    // time.
    EXPECT_EQ(core::FormatRFC3339(calls->cutoffs[1]), "2200-01-01T00:00:00Z");
  }
  // Nothing removed: no compaction, so a closed store goes unnoticed; something removed: the
  // failed compaction is logged and the answer stays.
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(h.Call("DELETE", "/api/v1/history").body, "{\"removed\":0}\n");
  EXPECT_EQ(h.home.LogCount("api: cannot compact the database after the history purge"), 0u);
  {
    std::lock_guard lock(calls->mu);
    calls->removed = 5;
  }
  FetchResult purged = h.Call("DELETE", "/api/v1/history");
  EXPECT_EQ(purged.status, 200);
  EXPECT_EQ(purged.body, "{\"removed\":5}\n");
  // Exactly one warning over the whole test: the purge that removed 5 tried to compact the closed
  // store, the ones that removed 0 did not.
  EXPECT_EQ(h.home.LogCount("api: cannot compact the database after the history purge"), 1u);
}

// A server with neither a store nor a purge function answers 501, with the feature's name after
// the general text.
TEST(HistoryPurge, WithoutStoreOrFunctionItIsNotAvailable) {
  ServerHome h;
  FetchResult r = h.Call("DELETE", "/api/v1/history");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(AnswerJson(r)["message"], "feature not available: history purge");
}

}  // namespace
}  // namespace dovrik::api
