/*
 * Checks the task routes by their answers (status, body text) and by what is left in the task list
 * afterwards. The list tests put tasks into the store and compare ids and totals, while the add,
 * batch and probe tests send JSON bodies. Calls as the local machine go by path through
 * EngineServerHome::Call; a caller on another device is played by handing a RemoteRequest straight
 * to a TaskRoutes handler. Several refusal tests read the total again at the end, because a
 * refused request must leave no task behind. The link check for remote callers is also tested
 * alone, with a resolver that knows two names.
 */
#include "api/task_routes.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/remote_targets.h"
#include "api/task_routes_testing.h"
#include "core/errors.h"

namespace dovrik::api {
namespace {

using core::Status;

// Counts down with both ends included, to match the newest-first order of a page: Ids("f", 8, 6)
// gives f8, f7, f6. Equal ends give one id, and a start below the end gives an empty list.
std::vector<std::string> Ids(std::string_view prefix, int from, int to_inclusive_desc) {
  std::vector<std::string> out;
  for (int i = from; i >= to_inclusive_desc; --i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// A higher third argument of StoredTask means a newer task, so done2 (5) comes before done1 (4).
// By age alone queued1 (7) would lead the page, so the expected order shows that the status ranks
// first.
TEST(TaskList, SortByStatusOrdersStatusesAndCountsEach) {
  EngineServerHome h;
  StoreTasks(h,
             {StoredTask("active1", Status::kActive, 1), StoredTask("active2", Status::kActive, 2),
              StoredTask("paused1", Status::kPaused, 3), StoredTask("done1", Status::kCompleted, 4),
              StoredTask("done2", Status::kCompleted, 5), StoredTask("failed1", Status::kFailed, 6),
              StoredTask("queued1", Status::kQueued, 7)});
  // The total counts what the status filter lets through, whatever page is cut from it:
  // limit=2&offset=1 skips done2, returns done1 and failed1 and still reports 7, while the filter
  // on paused and active reports 3. An offset equal to the total is no error and gives an empty
  // page.
  struct Row {
    const char* query;
    std::vector<std::string> ids;
    int64_t total;
  } rows[] = {
      {"sort=status", {"done2", "done1", "failed1", "paused1", "queued1", "active2", "active1"}, 7},
      {"sort=status&order=desc",
       {"done2", "done1", "failed1", "paused1", "queued1", "active2", "active1"},
       7},
      // Ascending reverses the statuses, not the newest-first order inside each.
      {"sort=status&order=asc",
       {"active2", "active1", "queued1", "paused1", "failed1", "done2", "done1"},
       7},
      {"sort=status&status=paused,active&order=asc", {"active2", "active1", "paused1"}, 3},
      {"sort=status&limit=2&offset=1", {"done1", "failed1"}, 7},
      {"sort=status&offset=7", {}, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    FetchResult r = h.Call("GET", fmt::format("/api/v1/tasks?{}", row.query));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(PageIDs(r), row.ids);
    EXPECT_EQ(AnswerJson(r)["total"], row.total);
  }
  // An unknown status is refused by name and not read as a filter that matches nothing, so a
  // misspelt filter cannot pass for an empty list.
  FetchResult bad = h.Call("GET", "/api/v1/tasks?sort=status&status=sleeping");
  EXPECT_EQ(ErrorLine(bad), "400 status: unknown status \"sleeping\"");
}

// The full listing is c3 to c0, then f9 to f0. An offset beyond the first status has to be reduced
// by its count: 5 - 4 = 1 skips f9 and starts at f8. The failed tasks are all newer than the
// completed ones, so a sort by age alone would put them first.
TEST(TaskList, StatusPagingCrossesStatusesAtTheirCounts) {
  EngineServerHome h;
  std::vector<core::Task> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(StoredTask(fmt::format("c{}", i), Status::kCompleted, i));
  for (int i = 0; i < 10; ++i)
    tasks.push_back(StoredTask(fmt::format("f{}", i), Status::kFailed, 10 + i));
  StoreTasks(h, tasks);
  // The other rows sit on the edges: offset 4 starts exactly at f9, offset 2 with limit 5 takes
  // two completed tasks and three failed ones, and offset 13 reaches just the last of the 14.
  struct Row {
    const char* query;
    std::vector<std::string> ids;
  } rows[] = {
      // The first status (completed) holds 4: offset 5 is the second failed task.
      {"offset=5&limit=3", Ids("f", 8, 6)},
      {"offset=4&limit=1", Ids("f", 9, 9)},
      {"offset=2&limit=5", {"c1", "c0", "f9", "f8", "f7"}},
      {"offset=13&limit=10", Ids("f", 0, 0)},
      {"offset=0&limit=1000",
       [] {
         // Built from two runs because Ids covers one prefix at a time; the limit of 1000 is far
         // past the 14 tasks, so the page is the whole listing.
         auto ids = Ids("c", 3, 0);
         auto f = Ids("f", 9, 0);
         ids.insert(ids.end(), f.begin(), f.end());
         return ids;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    FetchResult r = h.Call("GET", fmt::format("/api/v1/tasks?sort=status&{}", row.query));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(PageIDs(r), row.ids);
    EXPECT_EQ(AnswerJson(r)["total"], 14);
  }
}

TEST(TaskList, HistoryShowsArchivedTasksAndListsCarryNoSegments) {
  EngineServerHome h;
  core::Task seg = StoredTask("withsegs", Status::kPaused, 1);
  seg.size = 200;
  // Two ranges that meet at 100 and together cover the size of 200. They give the answer for the
  // single task something to show that the lists must leave out.
  seg.segments = {{.index = 0, .start = 0, .end = 100, .done = 10},
                  {.index = 1, .start = 100, .end = 200}};
  core::Task archived = StoredTask("old", Status::kCompleted, 2);
  // It is this flag, not the completed status, that keeps the task out of GET /tasks; completed
  // tasks without it are listed there in the tests above.
  archived.archived = true;
  StoreTasks(h, {seg, archived});

  FetchResult one = h.Call("GET", "/api/v1/tasks/withsegs");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(AnswerJson(one)["segments"].size(), 2u);

  // The default order, the order by status (paged status by status) and an order by name must all
  // leave the segments out. The key is searched for in the raw body, which finds it at any depth.
  for (const char* query : {"", "?sort=status", "?sort=name"}) {
    SCOPED_TRACE(query);
    FetchResult list = h.Call("GET", fmt::format("/api/v1/tasks{}", query));
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(PageIDs(list), std::vector<std::string>{"withsegs"});
    EXPECT_EQ(list.body.find("\"segments\""), std::string::npos) << list.body;
  }
  // The history holds the archived task beside the live one, so it is a wider listing and not the
  // rest of /tasks. Here old comes first because completed ranks before paused.
  FetchResult history = h.Call("GET", "/api/v1/history?sort=status");
  EXPECT_EQ(PageIDs(history), (std::vector<std::string>{"old", "withsegs"}));
  // Compared as exact text: an empty result must be an empty array and not null, and the line feed
  // at the end is part of the answer.
  FetchResult empty = h.Call("GET", "/api/v1/tasks?status=failed");
  EXPECT_EQ(empty.body, "{\"tasks\":[],\"total\":0}\n");
}

TEST(TaskAdd, CreatesTheTaskOrRefusesItsInput) {
  EngineServerHome h;
  FetchResult added = h.Call("POST", "/api/v1/tasks", R"({"url":"https://example.com/a.zip"})");
  ASSERT_EQ(added.status, 201) << added.body;
  core::Json task = AnswerJson(added);
  EXPECT_EQ(task["source"], "api");
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(h.Call("GET", "/api/v1/tasks/" + task["id"].get<std::string>()).status, 200);

  BodyCase rows[] = {
      {"no link", R"({"kind":"http"})", "400 url: required (or torrentFile / metalinkFile)"},
      {"unknown kind keeps its words", R"({"url":"https://example.com/b","kind":"gopher"})",
       "400 kind: unknown kind \"gopher\""},
      {"kind of the wrong type", R"({"url":"https://example.com/b","kind":7})",
       "400 kind: expected a JSON string"},
      {"relative dir", R"({"url":"https://example.com/b","dir":"rel/x"})",
       "400 dir: must be an absolute path"},
      {"priority 4", R"({"url":"https://example.com/b","priority":4})",
       "400 priority: must be between 0 and 3"},
      {"origin tab", R"({"url":"https://example.com/b","origin":"tab"})",
       "400 origin: must be videoButton or popup (absent for a captured download)"},
      {"second mirror with a line feed",
       R"({"url":"https://example.com/b","mirrors":["https://m/1","https://m/\n2"]})",
       "400 mirrors[1]: URL contains control characters"},
      {"not JSON", "{", "400 body: invalid JSON: "},
  };
  // Only the start is compared, because the answer to broken JSON goes on with details after the
  // prefix. The mirror row shows that the list is checked item by item and that the index counts
  // from zero: the second mirror is mirrors[1].
  for (const BodyCase& row : rows) {
    SCOPED_TRACE(row.name);
    FetchResult r = h.Call("POST", "/api/v1/tasks", row.body);
    EXPECT_TRUE(ErrorLine(r).starts_with(row.want)) << ErrorLine(r);
  }
  // Nothing but the first task was added.
  EXPECT_EQ(AnswerJson(h.Call("GET", "/api/v1/tasks"))["total"], 1);
  // The part before the letters is 20 bytes long, so the link has 16384 + 20 = 16404 bytes and
  // exceeds the limit. The doubled braces are fmt's escape for the braces of the JSON object.
  FetchResult big =
      h.Call("POST", "/api/v1/tasks",
             fmt::format(R"({{"url":"https://example.com/{}"}})", std::string(16384, 'a')));
  EXPECT_EQ(ErrorLine(big), "400 url: URL longer than 16384 bytes");
}

// With dedupe skip the first add finds no task holding the link and gets 201; the same body sent
// again gets 409. With allow the same link goes in as a second task.
TEST(TaskAdd, DuplicateAnswersWithTheExistingTask) {
  EngineServerHome h;
  std::string body = R"({"url":"https://example.com/same.iso","dedupe":"skip"})";
  FetchResult first = h.Call("POST", "/api/v1/tasks", body);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string id = AnswerJson(first)["id"];
  FetchResult second = h.Call("POST", "/api/v1/tasks", body);
  EXPECT_EQ(second.status, 409);
  // The id stands twice in the answer: in a field of its own and inside the message, which carries
  // a small JSON object as text. Hence the two layers of escaping, doubled braces for fmt and
  // backslashes for the inner quotes.
  EXPECT_EQ(second.body,
            fmt::format("{{\"error\":\"duplicate\",\"message\":\"duplicate "
                        "{{\\\"existingId\\\":\\\"{}\\\"}}\",\"existingId\":\"{}\"}}\n",
                        id, id));
  FetchResult allowed =
      h.Call("POST", "/api/v1/tasks", R"({"url":"https://example.com/same.iso","dedupe":"allow"})");
  EXPECT_EQ(allowed.status, 201) << allowed.body;
}

// Records what the engine was asked to add.
struct SeenAdds {
  // Guards requests, which the preparer appends to during an add and the test reads afterwards,
  // possibly on another thread.
  std::mutex mu;
  std::vector<core::AddRequest> requests;
};

TEST(TaskAdd, CookiesOfExtensionActionsFollowTheCookiesPolicy) {
  EngineServerHome h;
  // Shared with the lambda below: h is declared first and so destroyed last, which means the
  // preparer can outlive this local pointer.
  auto seen = std::make_shared<SeenAdds>();
  h.engine->Hooks().AddPreparer(std::make_shared<engine::FnPreparer>(
      "seen", 1, [seen](core::Task&, const core::AddRequest* r) -> core::Result<void> {
        std::lock_guard lock(seen->mu);
        // The pointer is checked for null before use, and the request is copied so that it can be
        // read after the preparer has returned.
        if (r != nullptr) seen->requests.push_back(*r);
        return {};
      }));
  // Has to come before the adds, since the policy is applied to a request on its way in, before
  // the engine's preparers see it.
  ASSERT_TRUE(h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.media.cookies_policy = "never";
    return {};
  }));
  // Cookies can come in the cookies field or as a header, and both must go. The header name here
  // has a small first letter and a trailing space and must still be recognised, while X-Other must
  // survive.
  std::string with_origin =
      R"({"url":"https://example.com/v1","origin":"popup","cookies":"sid=1",
          "headers":{"cookie ":"sid=2","X-Other":"1"}})";
  std::string without_origin =
      R"({"url":"https://example.com/v2","cookies":"sid=1","headers":{"Cookie":"sid=2"}})";
  ASSERT_EQ(h.Call("POST", "/api/v1/tasks", with_origin).status, 201);
  ASSERT_EQ(h.Call("POST", "/api/v1/tasks", without_origin).status, 201);
  // Held to the end of the test, so a further add below this line would block in the preparer on
  // the same mutex.
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->requests.size(), 2u);
  EXPECT_EQ(seen->requests[0].cookies, "");
  EXPECT_EQ(seen->requests[0].headers, (core::StringMap{{"X-Other", "1"}}));
  EXPECT_EQ(seen->requests[1].cookies, "sid=1");
  EXPECT_EQ(seen->requests[1].headers, (core::StringMap{{"Cookie", "sid=2"}}));
  // One log line for two adds: the request without an origin keeps its cookies in both places and
  // logs nothing.
  EXPECT_EQ(h.home.LogCount("cookies left out: media.cookiesPolicy is never"), 1u);
}

TEST(TaskBatch, ItemLimitsAndItemChecksRefuseTheWholeBatch) {
  EngineServerHome h;
  // Makes a JSON array of n items with distinct links, so that the length of the list is the only
  // ground for refusing it.
  auto items = [](size_t n) {
    return JsonList(
        n, [](size_t i) { return fmt::format(R"({{"url":"https://example.com/f{}"}})", i); });
  };
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/tasks/batch", R"({"items":[]})")),
            "400 items: at least one item is required");
  // One item over the limit. The 10'001 and the number in the message are literals, whereas the
  // next test uses core::kMaxBatchItems, so a changed limit has to be carried over here by hand.
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/tasks/batch",
                             fmt::format(R"({{"items":{}}})", items(10'001)))),
            "400 items: at most 10000 items per batch");
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/tasks/batch",
                             R"({"items":[{"url":"https://a/1"}],"dir":"rel"})")),
            "400 dir: must be an absolute path");
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/tasks/batch",
                             R"({"items":[{"url":"https://a/1"}],"dedupe":"maybe"})")),
            "400 dedupe: must be skip or allow");
  // Two good items stand before the bad one, whose index is 2 counted from zero. The total of 0
  // below shows that the good ones were not added either, so the checks must finish before the
  // first add.
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/tasks/batch",
                             R"({"items":[{"url":"https://a/1"},{"url":"https://a/2"},
                                          {"url":"https://a/3","origin":"tab"}]})")),
            "400 items[2].origin: must be videoButton or popup (absent for a captured download)");
  EXPECT_EQ(AnswerJson(h.Call("GET", "/api/v1/tasks"))["total"], 0);

  FetchResult added = h.Call("POST", "/api/v1/tasks/batch",
                             R"({"items":[{"url":"https://a/1"},{"url":"https://a/2"}]})");
  ASSERT_EQ(added.status, 201) << added.body;
  core::Json result = AnswerJson(added);
  EXPECT_EQ(result["tasks"].size(), 2u);
  EXPECT_EQ(result["tasks"][0]["source"], "api");
  // Both lists are present as empty arrays even when nothing was skipped and nothing failed.
  EXPECT_EQ(result["skipped"], core::Json::array());
  EXPECT_EQ(result["errors"], core::Json::array());
}

// The upper edge: exactly kMaxBatchItems items must go in, which together with the refusal of
// 10'001 holds the limit from both sides.
TEST(TaskBatch, TheLargestBatchIsAdded) {
  EngineServerHome h;
  std::string items = JsonList(core::kMaxBatchItems, [](size_t i) {
    return fmt::format(R"({{"url":"https://example.com/f{}"}})", i);
  });
  FetchResult most = h.Call("POST", "/api/v1/tasks/batch",
                            fmt::format(R"({{"items":{},"dedupe":"allow"}})", items));
  // The answer to a batch this large is long, so a failure prints only its first 300 characters.
  ASSERT_EQ(most.status, 201) << most.body.substr(0, 300);
  EXPECT_EQ(AnswerJson(most)["tasks"].size(), core::kMaxBatchItems);
}

// A media downloader whose pages all need a login.
class LoginPages : public core::Downloader {
 public:
  // Goes by the kind and not by the link, so a probe has to reach it as a media task.
  bool CanHandle(const core::Task& t) const override { return t.kind == core::Kind::kMedia; }
  std::string Name() const override { return "media"; }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::Env&,
                                        const core::ProbeRequest& r) override {
    // The reason is set on the inner error, which is then wrapped, so the route can report kind
    // and reason only by looking through the wrapping.
    auto err = core::NewError(core::ErrorKind::kAuthRequired, "ytdlp",
                              "login required: sign in to " + r.url);
    err->reason = "login_required";
    return core::Fail(core::Wrap(core::Error(err), "probe"));
  }
  // Fails should a download ever be started, since this class serves only to test probing.
  core::Result<core::JobResult> Run(const core::Context&, const core::Job&) override {
    return core::Fail(core::Errorf("not run in these tests"));
  }
};

// Input is checked before a downloader is asked: the first three bodies get plain 400 answers and
// not the login error of the registered downloader.
TEST(TaskProbe, ChecksAndTheMediaToolsReason) {
  EngineServerHome h;
  h.engine->Hooks().RegisterDownloader(std::make_shared<LoginPages>());
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/probe", R"({"kind":"media"})")),
            "400 url: required (or torrentFile / metalinkFile)");
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/probe", R"({"url":"https://a/\u0001"})")),
            "400 url: URL contains control characters");
  EXPECT_EQ(ErrorLine(h.Call("POST", "/api/v1/probe", R"({"url":"https://a/b","kind":"tape"})")),
            "400 kind: unknown kind \"tape\"");
  FetchResult login = h.Call("POST", "/api/v1/probe",
                             R"({"url":"https://media.example.com/watch/1","kind":"media"})");
  core::Json body = AnswerJson(login);
  EXPECT_EQ(body["error"], "task_error") << login.body;
  EXPECT_EQ(body["kind"], "auth_required");
  EXPECT_EQ(body["reason"], "login_required");
  // Searched for and not compared whole, because the message may carry more text around these
  // words.
  EXPECT_NE(body["message"].get<std::string>().find("login required"), std::string::npos)
      << login.body;
}

TEST(RemoteTargets, LinksToThisMachineOrItsLinkLocalNetwork) {
  // Names the test's resolver knows: one that points back here, one that does not.
  HostResolver resolve = [](const std::string& host) -> std::vector<netx::IP> {
    // One address elsewhere and one that points back here: a single such address is enough to
    // refuse the name, so the check must not stop at the first one.
    if (host == "rebound.test") return {netx::IP::V4(203, 0, 113, 9), netx::IP::V4(127, 0, 0, 1)};
    // A private address of the local network, which stays allowed; the refusal covers this machine
    // and link-local addresses only.
    if (host == "nas.test") return {netx::IP::V4(192, 168, 1, 20)};
    return {};
  };
  struct Row {
    std::string url;
    bool refused;
  } rows[] = {
      {"http://127.0.0.1:631/admin", true},
      {"http://127.9.9.9/", true},
      {"http://[::1]:8080/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://0.0.0.0:22/", true},
      {"http://[::]/", true},
      {"http://169.254.169.254/latest/meta-data/", true},
      {"http://[fe80::1%25eth0]/", true},
      {"http://LOCALHOST:9810/api/v1/tasks", true},
      {"http://printer.localhost./", true},
      {"https://rebound.test/a.bin", true},
      {"ftp://user:pw@127.0.0.1/f", true},
      {"https://nas.test/movie.mkv", false},
      {"http://192.168.1.20/file", false},
      {"https://unknown.test/x", false},
      {"", false},
      {"magnet:?xt=urn:btih:abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto done = CheckRemoteTarget(row.url, resolve);
    // A passed check becomes an empty error, which converts to false, so one comparison with
    // refused serves both outcomes.
    core::Error e = done ? core::Error() : done.error();
    EXPECT_EQ(static_cast<bool>(e), row.refused);
    EXPECT_TRUE(!e || core::Is(e, core::ErrForbidden));
  }
  // The system's resolver reads numeric forms that are no address literal.
  EXPECT_FALSE(CheckRemoteTarget("http://2130706433:1/"));
  EXPECT_FALSE(CheckRemoteTarget("http://localhost:1/"));
}

TEST(TaskRemote, ProbesOfThisMachineAreRefusedToRemoteCallers) {
  EngineServerHome h;
  TaskRoutes& routes = ServerTesting::Tasks(*h.server);
  // The second link does not point to this machine but its proxy does; the proxy is checked as
  // well, since the connection would go there.
  const std::string bodies[] = {
      R"({"url":"http://127.0.0.1:1/a.bin"})",
      R"({"url":"http://192.0.2.1/a.bin","proxy":"http://[::1]:3128"})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    apiutil::MemoryRequest r = RemoteRequest("POST", body);
    apiutil::MemoryResponse w;
    routes.HandleProbe(w, r);
    EXPECT_EQ(ErrorLine(w.status, w.body),
              "403 : forbidden: only the local machine can have a link to this machine or its "
              "link-local network fetched");
  }
  // From this machine the probe goes ahead (and fails on the closed port).
  FetchResult local = h.Call("POST", "/api/v1/probe", R"({"url":"http://127.0.0.1:1/a.bin"})");
  // The exact status of the failed connection is left open; what counts is that the refusal for
  // remote callers does not apply here.
  EXPECT_NE(local.status, 403) << local.body;
  EXPECT_NE(local.status, 200) << local.body;
}

TEST(TaskRemote, ProtectedPostActionsAndForeignFolders) {
  EngineServerHome h;
  std::string dl = h.home.settings->Get().downloads.default_dir;
  std::filesystem::create_directories(dl);
  TaskRoutes& routes = ServerTesting::Tasks(*h.server);
  // Calling a handler through its pointer skips the router, so the id normally taken from the path
  // has to be put into path_values by hand.
  auto run = [&](void (TaskRoutes::*handler)(apiutil::ResponseWriter&, apiutil::Request&),
                 std::string method, std::string body, std::string id = "") {
    apiutil::MemoryRequest r = RemoteRequest(std::move(method), std::move(body));
    if (!id.empty()) r.path_values["id"] = id;
    apiutil::MemoryResponse w;
    (routes.*handler)(w, r);
    return std::pair<int, std::string>(w.status, w.body);
  };
  auto line = [](const std::pair<int, std::string>& answer) {
    return ErrorLine(answer.first, answer.second);
  };
  std::string notify_open =
      R"({"url":"https://example.com/r1","options":{"postActions":[{"type":"notify"},{"type":"open"}]}})";
  // The allowed notify action comes first, so index 1 in the answer shows that the check goes on
  // past the first entry.
  auto refused = run(&TaskRoutes::HandleAddTask, "POST", notify_open);
  EXPECT_EQ(refused.first, 403);
  EXPECT_EQ(line(refused),
            "403 options.postActions[1]: the \"open\" post action can only be configured from the "
            "local machine");
  EXPECT_EQ(AnswerJson({.body = refused.second})["error"], "forbidden");
  EXPECT_EQ(AnswerJson(h.Call("GET", "/api/v1/tasks"))["total"], 0);
  // The same add from this machine passes.
  FetchResult local = h.Call("POST", "/api/v1/tasks", notify_open);
  ASSERT_EQ(local.status, 201) << local.body;
  // The PATCH rows below need an existing task, and this is the one they change.
  std::string id = AnswerJson(local)["id"];

  // The row with "/../x" begins with the download folder's own path, so comparing prefixes without
  // resolving the dots would let it through. The relative folder of a batch item gets 403 as well,
  // not the 400 a local caller gets for a relative folder. The folders named by move and extract
  // actions come under the same rule as dir.
  struct Row {
    const char* name;
    void (TaskRoutes::*handler)(apiutil::ResponseWriter&, apiutil::Request&);
    std::string method;
    std::string body;
    std::string want;  // "" for success
  } rows[] = {
      {"command first", &TaskRoutes::HandleAddTask, "POST",
       R"({"url":"https://example.com/r2","options":{"postActions":[{"type":"command"}]}})",
       "403 options.postActions[0]: the \"command\" post action can only be configured from "
       "the local machine"},
      {"batch item", &TaskRoutes::HandleAddBatch, "POST",
       R"({"items":[{"url":"https://example.com/r3"},
                    {"url":"https://example.com/r4","options":{"postActions":[{"type":"command"}]}}]})",
       "403 items[1].options.postActions[0]: the \"command\" post action can only be "
       "configured from the local machine"},
      {"change", &TaskRoutes::HandlePatchTask, "PATCH", R"({"postActions":[{"type":"open"}]})",
       "403 postActions[0]: the \"open\" post action can only be configured from the local "
       "machine"},
      {"add outside the download folders", &TaskRoutes::HandleAddTask, "POST",
       R"({"url":"https://example.com/r5","dir":"/root/.config/autostart"})",
       "403 dir: only a configured download folder can be chosen from another device"},
      {"add climbing out", &TaskRoutes::HandleAddTask, "POST",
       fmt::format(R"({{"url":"https://example.com/r6","dir":"{}/../x"}})", dl),
       "403 dir: only a configured download folder can be chosen from another device"},
      {"batch folder", &TaskRoutes::HandleAddBatch, "POST",
       R"({"items":[{"url":"https://example.com/r7"}],"dir":"/etc"})",
       "403 dir: only a configured download folder can be chosen from another device"},
      {"batch item folder", &TaskRoutes::HandleAddBatch, "POST",
       R"({"items":[{"url":"https://example.com/r8","dir":"relative"}]})",
       "403 items[0].dir: only a configured download folder can be chosen from another device"},
      {"move outside", &TaskRoutes::HandlePatchTask, "PATCH", R"({"dir":"/tmp"})",
       "403 dir: only a configured download folder can be chosen from another device"},
      {"moved afterwards out of the folders", &TaskRoutes::HandleAddTask, "POST",
       R"({"url":"https://example.com/r10","options":{"postActions":[
           {"type":"move","params":{"dir":"/root/.config/autostart"}}]}})",
       "403 options.postActions[0].params.dir: only a configured download folder can be chosen "
       "from another device"},
      {"change moving afterwards out", &TaskRoutes::HandlePatchTask, "PATCH",
       R"({"postActions":[{"type":"extract","params":{"dir":"../../x"}}]})",
       "403 postActions[0].params.dir: only a configured download folder can be chosen from "
       "another device"},
      {"media file names", &TaskRoutes::HandleAddTask, "POST",
       R"({"url":"https://example.com/m1","options":{"media":{"filenameTemplate":"%(title)s"}}})",
       "403 options.media.filenameTemplate: options.media.filenameTemplate can only be changed "
       "from the local machine"},
      {"batch item media file names", &TaskRoutes::HandleAddBatch, "POST",
       R"({"items":[{"url":"https://example.com/m2","options":{"media":{"filenameTemplate":"x"}}}]})",
       "403 items[0].options.media.filenameTemplate: items[0].options.media.filenameTemplate can "
       "only be changed from the local machine"},
      {"change of media file names", &TaskRoutes::HandlePatchTask, "PATCH",
       R"({"media":{"filenameTemplate":"%(title)s"}})",
       "403 media.filenameTemplate: media.filenameTemplate can only be changed from the local "
       "machine"},
      {"other media options are fine", &TaskRoutes::HandleAddTask, "POST",
       R"({"url":"https://example.com/m3","options":{"media":{"maxHeight":720}}})", ""},
      {"notify is fine", &TaskRoutes::HandlePatchTask, "PATCH",
       R"({"postActions":[{"type":"notify"}]})", ""},
      {"inside the download folder", &TaskRoutes::HandleAddTask, "POST",
       fmt::format(R"({{"url":"https://example.com/r9","dir":"{}/sub"}})", dl), ""},
      {"move inside the download folder", &TaskRoutes::HandlePatchTask, "PATCH",
       fmt::format(R"({{"dir":"{}/other"}})", dl), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = run(row.handler, row.method, row.body, id);
    if (row.want.empty()) {
      // Any status below 300 will do, since the rows mix adds and changes, whose success codes may
      // differ.
      EXPECT_LT(answer.first, 300) << answer.second;
    } else {
      EXPECT_EQ(line(answer), row.want);
    }
  }
  // Only the allowed adds went in beside the local one.
  EXPECT_EQ(AnswerJson(h.Call("GET", "/api/v1/tasks"))["total"], 3);
}

}  // namespace
}  // namespace dovrik::api
