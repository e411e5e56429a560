// Queue and group routes over the real engine and store: the API's own checks, run before the
// engine so that a refusal changes nothing, and the engine's answers passed on.
#include <gtest/gtest.h>

#include "api/engine_server_testing.h"
#include "api/internal/sys_routes.h"
#include "apiutil/testing/http_testing.h"
#include "core/json.h"

namespace dovrik::api {
namespace {

// A body that does not parse becomes a default Json, so the helper itself does not fail. The tests
// therefore check the status, or print the raw body, alongside what they read from it.
core::Json QBody(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  return json ? *json : core::Json();
}

// Repeats a two-byte character: n characters of 2n bytes.
std::string Cyrillic(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xd0\x96";  // Ж
  return s;
}

// One refused request and the answer it must get. name only labels the row in a failure report; an
// empty field means that the answer names no field.
struct Refusal {
  const char* name;
  std::string body;
  int status;
  std::string field;
  std::string message;
};

// Sends the rows one after another to the same server. EXPECT rather than ASSERT lets the
// remaining rows run after a mismatch.
void ExpectRefusals(const EngineServerHome& h, const std::string& method, const std::string& path,
                    const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Call(method, path, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    core::Json body = QBody(r);
    // An absent member reads as "", so a row with an empty field matches an answer that leaves the
    // field out.
    EXPECT_EQ(body.value("field", ""), row.field);
    EXPECT_EQ(body.value("message", ""), row.message);
  }
}

// The number of records that a list route returns, taken before and after refused requests to show
// that none of them was stored.
size_t Count(const EngineServerHome& h, const std::string& path) {
  auto r = h.Call("GET", path);
  EXPECT_EQ(r.status, 200);
  return QBody(r).size();
}

// Covers each check of CreateQueue with a value just past its limit, then one create that sits
// exactly on the limits.
TEST(QueueRoutes, CreateChecksInOrderAndRefusalsChangeNothing) {
  EngineServerHome h;
  // The list is not assumed to start empty, so later counts are compared with this one and not
  // with a fixed number.
  size_t before = Count(h, "/api/v1/queues");
  // Some rows break two rules to pin the order. "no name" also sends maxActive 70, yet must be
  // answered on name. 201 two-byte letters are 402 bytes, past both limits, and must get the
  // message about characters. 200 of them satisfy that limit and fail on bytes.
  ExpectRefusals(
      h, "POST", "/api/v1/queues",
      {
          {"bad id", R"({"id":"a b","name":"q"})", 400, "id", "invalid identifier"},
          {"no name", R"({"maxActive":70})", 400, "name", "required"},
          {"blank name", R"({"name":"   "})", 400, "name", "required"},
          {"line feed", R"({"name":"a\nb"})", 400, "name", "must not contain control characters"},
          {"201 characters", core::Json{{"name", Cyrillic(201)}}.dump(), 400, "name",
           "must be at most 200 characters"},
          // Within 200 characters but beyond what the engine keeps: refused on its field.
          {"200 characters, 400 bytes", core::Json{{"name", Cyrillic(200)}}.dump(), 400, "name",
           "must be at most 128 bytes"},
          {"129 bytes", core::Json{{"name", std::string(129, 'q')}}.dump(), 400, "name",
           "must be at most 128 bytes"},
          {"maxActive 65", R"({"name":"q","maxActive":65})", 400, "maxActive",
           "must be between 0 and 64"},
          {"maxActive -1", R"({"name":"q","maxActive":-1})", 400, "maxActive",
           "must be between 0 and 64"},
          {"speedLimit -1", R"({"name":"q","speedLimit":-1})", 400, "speedLimit",
           "must not be negative"},
          {"priority 4", R"({"name":"q","priority":4})", 400, "priority",
           "must be between 0 and 3"},
          {"relative dir", R"({"name":"q","dir":"downloads"})", 400, "dir",
           "must be an absolute path"},
          {"capital action", R"({"name":"q","afterComplete":"Notify"})", 400, "afterComplete",
           "must be one of notify, shutdown, sleep, hibernate, quit or empty"},
          {"unknown member", R"({"name":"q","bogus":1})", 400, "bogus", "unknown field"},
      });
  EXPECT_EQ(Count(h, "/api/v1/queues"), before);

  // Each value is the last one allowed: 64 two-byte letters make exactly 128 bytes, maxActive is
  // at its top and speedLimit at its bottom, and the empty action and folder pass. counts is sent
  // to show that it is accepted but ignored.
  auto made = h.Call("POST", "/api/v1/queues",
                     core::Json{{"name", Cyrillic(64)},
                                {"maxActive", 64},
                                {"speedLimit", 0},
                                {"afterComplete", ""},
                                {"dir", ""},
                                {"counts", {{"active", 9}}}}
                         .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  core::Json queue = QBody(made);
  EXPECT_EQ(queue["name"], Cyrillic(64));
  EXPECT_EQ(queue["maxActive"], 64);
  // The 9 active tasks that the client claimed must not come back, which holds because CreateQueue
  // empties counts before calling the engine.
  EXPECT_FALSE(queue.contains("counts"));
  EXPECT_EQ(Count(h, "/api/v1/queues"), before + 1);
}

// Follows one queue, "night", from creation to deletion. The steps build on each other, so the
// order matters.
TEST(QueueRoutes, PatchDeleteStartAndStop) {
  EngineServerHome h;
  auto made = h.Call("POST", "/api/v1/queues", R"({"id":"night","name":"Night"})");
  ASSERT_EQ(made.status, 201) << made.body;

  // counts is an unknown field in a patch, although a create accepts and drops it: the two bodies
  // are decoded into different types.
  ExpectRefusals(h, "PATCH", "/api/v1/queues/night",
                 {
                     {"empty name", R"({"name":""})", 400, "name", "required"},
                     {"counts", R"({"counts":{}})", 400, "counts", "unknown field"},
                     {"maxActive 65", R"({"maxActive":65})", 400, "maxActive",
                      "must be between 0 and 64"},
                 });
  auto patched = h.Call("PATCH", "/api/v1/queues/night", R"({"maxActive":3})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(QBody(patched)["name"], "Night");  // a patch without name keeps it
  EXPECT_EQ(QBody(patched)["maxActive"], 3);
  // The id is well formed, so the request passes the API's checks and the 404 is the engine's
  // answer.
  EXPECT_EQ(h.Call("PATCH", "/api/v1/queues/nowhere", R"({"maxActive":3})").status, 404);

  EXPECT_EQ(h.Call("POST", "/api/v1/queues/night/stop").status, 204);
  // Stop answers without a body, so the flag is read from the list. It starts as false, which
  // means that a queue missing from the list fails the test too.
  bool stopped = false;
  for (const auto& q : QBody(h.Call("GET", "/api/v1/queues"))) {
    if (q["id"] == "night") stopped = q["stopped"];
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(h.Call("POST", "/api/v1/queues/night/start").status, 204);
  EXPECT_EQ(h.Call("POST", "/api/v1/queues/nowhere/start").status, 404);
  // The path decodes to "a b", which is not a valid id: a 400, unlike the 404 for a valid id that
  // names nothing.
  EXPECT_EQ(h.Call("POST", "/api/v1/queues/a%20b/stop").status, 400);

  // The main queue exists and its id is valid, so the 409 comes from the handler's own rule.
  auto main = h.Call("DELETE", "/api/v1/queues/main");
  EXPECT_EQ(main.status, 409);
  EXPECT_EQ(QBody(main)["error"], "conflict");
  EXPECT_EQ(QBody(main)["message"], "conflict: the \"main\" queue cannot be deleted");
  EXPECT_EQ(h.Call("DELETE", "/api/v1/queues/night").status, 204);
  // Deleting again must report the queue as gone rather than succeed a second time.
  EXPECT_EQ(h.Call("DELETE", "/api/v1/queues/night").status, 404);
}

// Groups share the name and folder checks with queues, so the rows concentrate on what differs:
// the byte limit and the queue id.
TEST(GroupRoutes, CreatePatchAndTheirChecks) {
  EngineServerHome h;
  auto empty = h.Call("GET", "/api/v1/groups");
  ASSERT_EQ(empty.status, 200);
  // With no groups the answer has to be an empty array, not null, so that a client can loop over
  // it without a special case.
  EXPECT_EQ(empty.body, "[]\n");
  // 128 two-byte letters and a "g" make 257 bytes but only 129 characters, so just the byte limit
  // is broken. In the last row "nowhere" is a valid id, so the request gets as far as the engine,
  // whose 404 names no field.
  ExpectRefusals(
      h, "POST", "/api/v1/groups",
      {
          {"bad id", R"({"id":"x/y","name":"g"})", 400, "id", "invalid identifier"},
          {"no name", R"({})", 400, "name", "required"},
          {"257 bytes", core::Json{{"name", Cyrillic(128) + "g"}}.dump(), 400, "name",
           "must be at most 256 bytes"},
          {"relative dir", R"({"name":"g","dir":"x"})", 400, "dir", "must be an absolute path"},
          {"bad queue id", R"({"name":"g","queueId":"a b"})", 400, "queueId",
           "invalid identifier"},
          {"missing queue", R"({"name":"g","queueId":"nowhere"})", 404, "", "queue not found: nowhere"},
      });
  EXPECT_EQ(Count(h, "/api/v1/groups"), 0u);

  // The name is exactly 256 bytes long, the most a group may have, and the queue id names a queue
  // that exists.
  auto made = h.Call("POST", "/api/v1/groups",
                     core::Json{{"id", "films"}, {"name", Cyrillic(128)}, {"queueId", "main"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(QBody(made)["name"], Cyrillic(128));
  ExpectRefusals(h, "PATCH", "/api/v1/groups/films",
                 {
                     {"blank name", R"({"name":" "})", 400, "name", "required"},
                     {"unknown member", R"({"total":1})", 400, "total", "unknown field"},
                 });
  // The patch carries no name, so the long one from the create must still be there afterwards.
  auto patched = h.Call("PATCH", "/api/v1/groups/films", R"({"namingTemplate":"{name}"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(QBody(patched)["name"], Cyrillic(128));
  EXPECT_EQ(h.Call("POST", "/api/v1/groups/films/pause").status, 204);
  EXPECT_EQ(h.Call("POST", "/api/v1/groups/films/resume").status, 204);
  EXPECT_EQ(h.Call("POST", "/api/v1/groups/nowhere/pause").status, 404);
}

// Two groups with one task each: "keep" is deleted without the parameter and "drop" with it, so
// the fate of the tasks shows what the parameter does.
TEST(GroupRoutes, DeleteWithAndWithoutItsTasks) {
  EngineServerHome h;
  for (const char* id : {"keep", "drop"}) {
    ASSERT_EQ(h.Call("POST", "/api/v1/groups", core::Json{{"id", id}, {"name", id}}.dump()).status,
              201);
  }
  // Adds the task through the engine directly, since the routes under test create only groups. The
  // URL points at the local host, so no outside server is needed. On failure an empty id is
  // returned and the test goes on to report the rest.
  auto add = [&](const std::string& group) {
    core::AddRequest req;
    req.url = "http://127.0.0.1:9/" + group + ".bin";
    req.group_id = group;
    auto task = h.engine->Tasks().AddTask(core::Context::Background(), req);
    EXPECT_TRUE(task) << core::ErrorText(task);
    return task ? task->id : core::TaskID();
  };
  core::TaskID kept = add("keep");
  core::TaskID dropped = add("drop");

  // A value that is not a boolean must stop the request before anything is deleted. The later
  // delete of "drop" proves it by still finding the group.
  auto maybe = h.Call("DELETE", "/api/v1/groups/drop?removeTasks=maybe");
  EXPECT_EQ(maybe.status, 400);
  EXPECT_EQ(QBody(maybe)["field"], "removeTasks");
  EXPECT_EQ(QBody(maybe)["message"], "must be true or false");

  // With no parameter the group goes but its task can still be fetched.
  EXPECT_EQ(h.Call("DELETE", "/api/v1/groups/keep").status, 204);
  EXPECT_TRUE(h.engine->Tasks().GetTask(kept));
  // "yes" counts as true here, and the task disappears together with its group.
  EXPECT_EQ(h.Call("DELETE", "/api/v1/groups/drop?removeTasks=yes").status, 204);
  EXPECT_FALSE(h.engine->Tasks().GetTask(dropped));
  EXPECT_EQ(Count(h, "/api/v1/groups"), 0u);
  EXPECT_EQ(h.Call("DELETE", "/api/v1/groups/drop").status, 404);
}

// Checks the folder rule on all four routes that take a dir, once with a folder that must be
// refused and, for the patches, once with one that is allowed.
TEST(QueueRoutes, RemoteCallersPointQueuesAndGroupsOnlyAtDownloadFolders) {
  EngineServerHome h;
  // Lies below the default download folder, so a remote caller may choose it. The test does not
  // create the folder.
  const std::string inside = h.home.settings->Get().downloads.default_dir + "/night";
  // Made by the local caller, so that the remote patches below have something to change.
  ASSERT_EQ(h.Call("POST", "/api/v1/queues", R"({"id":"q1","name":"Q"})").status, 201);
  ASSERT_EQ(h.Call("POST", "/api/v1/groups", R"({"id":"g1","name":"G"})").status, 201);
  // remote_status is what a remote caller must get. The last row has no dir, so the rule does not
  // apply and an ordinary patch goes through.
  struct Row {
    std::string method, path, body;
    int remote_status;
  } rows[] = {
      {"POST", "/api/v1/queues", R"({"id":"q2","name":"Q2","dir":"/etc/xdg/autostart"})", 403},
      {"PATCH", "/api/v1/queues/q1", R"({"dir":"/etc/xdg/autostart"})", 403},
      {"POST", "/api/v1/groups", R"({"id":"g2","name":"G2","dir":"/etc/xdg/autostart"})", 403},
      {"PATCH", "/api/v1/groups/g1", R"({"dir":"/etc/xdg/autostart"})", 403},
      {"PATCH", "/api/v1/queues/q1", R"({"dir":")" + inside + R"("})", 200},
      {"PATCH", "/api/v1/groups/g1", R"({"dir":")" + inside + R"("})", 200},
      {"PATCH", "/api/v1/groups/g1", R"({"name":"Renamed"})", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path + " " + row.body);
    apiutil::MemoryRequest request;
    request.method = row.method;
    request.path = row.path;
    request.body.emplace(row.body);
    // h.Call acts as the local caller, so these requests are built by hand and marked as remote;
    // that mark brings the folder rule into play.
    request.access = apiutil::Access{.remote = true, .client = "remote", .session = "s1"};
    apiutil::MemoryResponse response;
    ASSERT_TRUE(ServerTesting::Serve(*h.server, request, response));
    EXPECT_EQ(response.status, row.remote_status) << response.body;
    // The status alone could come from some other refusal, so the answer must also name dir as the
    // field at fault.
    if (row.remote_status == 403) {
      EXPECT_NE(response.body.find(R"("field":"dir")"), std::string::npos) << response.body;
    }
  }
  // Nothing refused was stored; the local caller may still name any absolute folder.
  EXPECT_EQ(h.Call("GET", "/api/v1/queues").body.find("autostart"), std::string::npos);
  EXPECT_EQ(h.Call("GET", "/api/v1/groups").body.find("autostart"), std::string::npos);
  // An absolute path outside the download folder, refused to a remote caller, is accepted here
  // because the call is local.
  EXPECT_EQ(h.Call("PATCH", "/api/v1/queues/q1", R"({"dir":"/srv/elsewhere"})").status, 200);
}

}  // namespace
}  // namespace dovrik::api
