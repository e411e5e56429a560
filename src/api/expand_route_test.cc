// The pattern expansion route: URLs in order, and refused patterns with their reason and limit.
#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "core/json.h"

namespace dovrik::api {
namespace {

TEST(ExpandPattern, URLsInOrder) {
  ServerHome h;
  auto r = h.Call("POST", "/api/v1/tasks/expand", R"({"pattern":"http://a.test/f[1-3].bin"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"count\":3,\"urls\":[\"http://a.test/f1.bin\",\"http://a.test/f2.bin\","
            "\"http://a.test/f3.bin\"]}\n");
}

TEST(ExpandPattern, RefusalsCarryReasonGroupAndMax) {
  ServerHome h;
  struct Row {
    const char* name;
    std::string body;
    std::string field;
    std::string reason;  // empty: no pattern error
    std::optional<int64_t> max;
    bool has_group;
  } rows[] = {
      {"empty", R"({"pattern":""})", "pattern", "empty", std::nullopt, false},
      {"too long", core::Json{{"pattern", "http://a.test/" + std::string(4096, 'x')}}.dump(),
       "pattern", "too_long", 4096, false},
      {"too many", R"({"pattern":"http://a.test/[1-200]/[1-100]"})", "pattern", "too_many", 10000,
       false},
      {"bad step", R"({"pattern":"http://a.test/[1-10:0]"})", "pattern", "bad_step", std::nullopt,
       true},
      {"unknown member", R"({"pattern":"http://a.test/","x":1})", "x", "", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = h.Call("POST", "/api/v1/tasks/expand", row.body);
    ASSERT_EQ(r.status, 400) << r.body;
    core::Json body = core::ParseJson(r.body).value();
    EXPECT_EQ(body["error"], "invalid_input");
    EXPECT_EQ(body["field"], row.field);
    EXPECT_EQ(body.value("reason", ""), row.reason);
    if (row.max) {
      EXPECT_EQ(body["max"], *row.max);
    } else {
      EXPECT_FALSE(body.contains("max"));
    }
    EXPECT_EQ(body.contains("group"), row.has_group);
    // The members of the error body come first, in their usual order.
    EXPECT_EQ(body.begin().key(), "error");
  }
}

}  // namespace
}  // namespace dovrik::api
