#include "api/events_stream.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace dovrik::api {
namespace {

const core::Time kStreamTestTime = core::Time(std::chrono::seconds(1'700'000'000));

// The reply's type and, for an error, its message; "" when there was no reply.
std::string ReplyText(const std::optional<core::Event>& reply) {
  if (!reply) return "";
  if (reply->type != "error") return reply->type;
  return "error: " + (*reply->data)["message"].get<std::string>();
}

TEST(EventStreamIDs, ParseSegmentIDsTable) {
  std::string long_id(129, 'a');
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("t" + std::to_string(i));
  struct Row {
    const char* name;
    std::optional<core::Json> raw;
    std::vector<std::string> ids;
    std::string error;
  } rows[] = {
      {"absent", std::nullopt, {}, ""},
      {"null", core::Json(nullptr), {}, ""},
      {"empty text", core::Json(""), {}, ""},
      {"one text", core::Json("a1"), {"a1"}, ""},
      {"list in order", core::Json::array({"b", "a.b:c-d_e", "A9"}), {"b", "a.b:c-d_e", "A9"}, ""},
      {"empty list", core::Json::array(), {}, ""},
      {"number", core::Json(5), {}, "segments must be a task id or an array of task ids"},
      {"object", core::Json::object(), {}, "segments must be a task id or an array of task ids"},
      {"list with a number", core::Json::array({"a", 1}), {},
       "segments must be a task id or an array of task ids"},
      {"65 ids", core::Json(many), {}, "at most 64 tasks"},
      {"129 characters", core::Json(long_id), {}, "invalid task id \"" + long_id + "\""},
      {"128 characters", core::Json(std::string(128, 'z')), {std::string(128, 'z')}, ""},
      {"space", core::Json::array({"ok", "a b"}), {}, "invalid task id \"a b\""},
      {"empty entry", core::Json::array({""}), {}, "invalid task id \"\""},
      {"slash", core::Json("a/b"), {}, "invalid task id \"a/b\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseSegmentIDs(row.raw ? &*row.raw : nullptr);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.ids);
  }
}

TEST(EventStreamMessages, RepliesAndSubscriptions) {
  EventStream s;
  EXPECT_FALSE(s.Wants("a"));
  struct Step {
    std::string message;
    std::string reply;
    std::vector<std::string> wanted;  // of a, b, c after the step
  } steps[] = {
      {R"({"type":"ping"})", "pong", {}},
      {R"({"type":"ping","segments":5})", "pong", {}},
      {"not json", "error: invalid JSON message", {}},
      {"[1,2]", "error: invalid JSON message", {}},
      {R"({"type":7})", "error: invalid JSON message", {}},
      {R"({"type":"bogus"})", "error: unknown message type \"bogus\"", {}},
      {R"({"segments":"a"})", "error: unknown message type \"\"", {}},
      {R"({"type":"subscribe","segments":"a"})", "", {"a"}},
      // A second subscription replaces the first.
      {R"({"type":"subscribe","segments":["b","c"]})", "", {"b", "c"}},
      // A refused subscription leaves the set as it was.
      {R"({"type":"subscribe","segments":["a b"]})", "error: invalid task id \"a b\"", {"b", "c"}},
      {R"({"type":"subscribe","segments":{"x":1}})",
       "error: segments must be a task id or an array of task ids", {"b", "c"}},
      {R"({"type":"unsubscribe","segments":["c","zzz"]})", "", {"b"}},
      {R"({"type":"subscribe","segments":""})", "", {}},
      {R"({"type":"subscribe","segments":["a","b"]})", "", {"a", "b"}},
      {R"({"type":"unsubscribe"})", "", {}},
      {R"({"type":"unsubscribe","segments":"a"})", "", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    auto reply = s.Handle(step.message, kStreamTestTime);
    EXPECT_EQ(ReplyText(reply), step.reply);
    if (reply) {
      EXPECT_EQ(reply->seq, 0u);
      EXPECT_EQ(reply->time, kStreamTestTime);
    }
    std::vector<std::string> wanted;
    for (std::string id : {"a", "b", "c"}) {
      if (s.Wants(id)) wanted.push_back(id);
    }
    EXPECT_EQ(wanted, step.wanted);
  }
  // 65 ids are refused and the set stays.
  ASSERT_EQ(ReplyText(s.Handle(R"({"type":"subscribe","segments":"c"})", kStreamTestTime)), "");
  core::Json many = core::Json::array();
  for (int i = 0; i < 65; ++i) many.push_back("t" + std::to_string(i));
  auto reply = s.Handle(core::DumpJson(core::Json{{"type", "subscribe"}, {"segments", many}}),
                        kStreamTestTime);
  EXPECT_EQ(ReplyText(reply), "error: at most 64 tasks");
  EXPECT_TRUE(s.Wants("c"));
}

core::Segment SomeSegment() {
  core::Segment seg;
  seg.start = 0;
  seg.end = 99;
  return seg;
}

TEST(EventStreamView, SegmentsOnlyForSubscribedTasksAndNeverTheHistory) {
  EventStream s;
  ASSERT_FALSE(s.Handle(R"({"type":"subscribe","segments":"wanted"})", kStreamTestTime));
  auto current = [] { return core::Settings{}; };

  auto progress = [](const std::string& id) {
    auto ev = std::make_shared<core::Event>();
    ev->seq = 7;
    ev->type = core::kEventTaskProgress;
    ev->task_id = id;
    ev->progress.emplace();
    ev->progress->task_id = id;
    ev->progress->downloaded = 50;
    ev->progress->segments = {SomeSegment()};
    core::Task t;
    t.id = id;
    t.segments = {SomeSegment()};
    ev->task = t;
    return core::EventPtr(ev);
  };
  core::EventPtr wanted = progress("wanted");
  EXPECT_EQ(ViewEvent(s, wanted, current), wanted) << "nothing to strip: the same event";

  core::EventPtr other = progress("other");
  core::EventPtr shaped = ViewEvent(s, other, current);
  ASSERT_NE(shaped, other);
  EXPECT_TRUE(shaped->progress->segments.empty());
  EXPECT_TRUE(shaped->task->segments.empty());
  EXPECT_EQ(other->progress->segments.size(), 1u) << "the published event is left alone";
  EXPECT_EQ(other->task->segments.size(), 1u);
  // Every other member is as published.
  core::Json want = core::ToJson(*other);
  want["progress"].erase("segments");
  want["task"].erase("segments");
  EXPECT_EQ(core::ToJson(*shaped), want);

  auto stats = std::make_shared<core::Event>();
  stats->type = core::kEventStats;
  stats->stats.emplace();
  stats->stats->active = 3;
  stats->stats->history = {{.t = 1, .down = 2, .up = 3}};
  core::EventPtr stats_view = ViewEvent(s, stats, current);
  EXPECT_TRUE(stats_view->stats->history.empty());
  EXPECT_EQ(stats_view->stats->active, 3);
  EXPECT_EQ(stats->stats->history.size(), 1u);
}

TEST(EventStreamView, SettingsInTheirClientViewWithThePasswordFlagInForce) {
  EventStream s;
  core::Settings in_force;
  in_force.api.remote.password_hash = "argon2id$hash";
  in_force.api.port = 1111;
  auto current = [&] { return in_force; };

  core::Settings carried;
  carried.api.port = 2222;
  struct Row {
    const char* name;
    core::Json data;
    int64_t port;
  } rows[] = {
      // A settings record is shown as carried; anything else as the settings in force.
      {"settings record", core::ToJson(carried), 2222},
      {"settings record with the hash", [&] {
         core::Settings with = carried;
         with.api.remote.password_hash = "leaked";
         return core::ToJson(with);
       }(), 2222},
      {"other data", core::Json{{"changed", true}}, 1111},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ev = std::make_shared<core::Event>();
    ev->type = core::kEventSettingsUpdated;
    ev->data = std::make_shared<const core::Json>(row.data);
    core::EventPtr view = ViewEvent(s, ev, current);
    const core::Json& remote = (*view->data)["api"]["remote"];
    EXPECT_FALSE(remote.contains("passwordHash"));
    EXPECT_EQ(remote["passwordSet"], true);
    EXPECT_EQ((*view->data)["api"]["port"], row.port);
    EXPECT_EQ(*ev->data, row.data) << "the published data is left alone";
  }
  // Nor does it carry a proxy password.
  carried.network.proxy.url = "http://user:s3cret@proxy.test:3128";
  auto with_proxy = std::make_shared<core::Event>();
  with_proxy->type = core::kEventSettingsUpdated;
  with_proxy->data = std::make_shared<const core::Json>(core::ToJson(carried));
  std::string shown = (*ViewEvent(s, with_proxy, current)->data)["network"]["proxy"]["url"];
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_NE(shown.find("proxy.test:3128"), std::string::npos) << shown;
  carried.network.proxy.url.clear();

  in_force.api.remote.password_hash.clear();
  auto ev = std::make_shared<core::Event>();
  ev->type = core::kEventSettingsUpdated;
  ev->data = std::make_shared<const core::Json>(core::ToJson(carried));
  EXPECT_EQ((*ViewEvent(s, ev, current)->data)["api"]["remote"]["passwordSet"], false);
}

TEST(EventStreamOrigin, HandshakeOriginTable) {
  struct Row {
    std::string origin;
    std::string host;
    bool allowed;
  } rows[] = {
      {"", "127.0.0.1:9810", true},
      {"chrome-extension://abcdefgh", "127.0.0.1:9810", true},
      {"moz-extension://0a1b-2c3d", "127.0.0.1:9810", true},
      {"extension://x", "127.0.0.1:9810", true},
      {"CHROME-EXTENSION://ABC", "127.0.0.1:9810", true},
      {"http://127.0.0.1:9810", "127.0.0.1:9810", true},
      {"http://localhost:9810", "127.0.0.1:9810", true},
      {"http://[::1]:9810", "localhost:9810", true},
      {"http://localhost:9811", "127.0.0.1:9810", false},
      {"https://localhost:9810", "127.0.0.1:9810", false},
      {"http://localhost", "127.0.0.1", false},
      {"https://example.test", "example.test", true},  // the request's own host
      {"https://EXAMPLE.test", "example.test", true},
      {"http://evil.test", "127.0.0.1:9810", false},
      {"http://127.0.0.1:9810.evil.test", "127.0.0.1:9810", false},
      {"chrome-extension://a/b", "127.0.0.1:9810", true},
      {"no scheme", "127.0.0.1:9810", false},
      {"null", "127.0.0.1:9810", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin + " at " + row.host);
    EXPECT_EQ(WSOriginAllowed(row.origin, row.host), row.allowed);
  }
  EXPECT_EQ(WSOriginPatterns("127.0.0.1:9810"),
            (std::vector<std::string>{"chrome-extension://*", "moz-extension://*", "extension://*",
                                      "http://127.0.0.1:9810", "http://localhost:9810",
                                      "http://[::1]:9810"}));
  EXPECT_EQ(WSOriginPatterns("[::1]").size(), 3u);
}

}  // namespace
}  // namespace dovrik::api
