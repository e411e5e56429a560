// Helpers of the task route tests: tasks stored straight into the store with a chosen status and
// age, the members of JSON answers, and a request handed to a task handler as the remote listener
// would pass it. Only tests include this file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/engine_server_testing.h"
#include "api/task_routes.h"
#include "apiutil/testing/http_testing.h"
#include "core/json.h"

namespace dovrik::api {

// A stored HTTP task of queue main, created `second` seconds after a fixed instant (so a larger
// second is a newer task); completed tasks completed when created.
inline core::Task StoredTask(const std::string& id, core::Status status, int64_t second) {
  core::Task t;
  t.id = id;
  t.kind = core::Kind::kHTTP;
  t.url = "https://example.com/" + id;
  t.name = id;
  t.status = status;
  t.queue_id = "main";
  t.created_at = core::Time(std::chrono::seconds(1'800'000'000 + second));
  t.updated_at = t.created_at;
  if (status == core::Status::kCompleted) t.completed_at = t.created_at;
  return t;
}

inline void StoreTasks(EngineServerHome& h, const std::vector<core::Task>& tasks) {
  ASSERT_TRUE(h.home.store->Tasks().SaveTasks(core::Context::Background(), tasks));
}

// The answer's JSON, or null when it is none.
inline core::Json AnswerJson(const FetchResult& r) {
  auto json = core::ParseJson(r.body);
  return json ? *json : core::Json();
}

// "<status> <field>: <message>" of an error answer.
inline std::string ErrorLine(int status, const std::string& body) {
  auto json = core::ParseJson(body);
  if (!json || !json->is_object()) return std::to_string(status) + " <no JSON>: " + body;
  return fmt::format("{} {}: {}", status, json->value("field", ""), json->value("message", ""));
}
inline std::string ErrorLine(const FetchResult& r) { return ErrorLine(r.status, r.body); }

// The ids of a task page's tasks, in order.
inline std::vector<std::string> PageIDs(const FetchResult& r) {
  std::vector<std::string> ids;
  core::Json json = AnswerJson(r);
  if (!json.is_object() || !json.contains("tasks")) return ids;
  for (const auto& t : json["tasks"]) ids.push_back(t["id"].get<std::string>());
  return ids;
}

// A row of a table of request bodies and the error line each gets.
struct BodyCase {
  const char* name;
  std::string body;
  std::string want;
};

// The JSON list of item(0) to item(n - 1).
template <class Item>
std::string JsonList(size_t n, Item item) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item(i);
  }
  return out + "]";
}

// A request with a JSON body that came through the remote listener.
inline apiutil::MemoryRequest RemoteRequest(std::string method, std::string body) {
  apiutil::MemoryRequest r;
  r.method = std::move(method);
  r.body.emplace(std::move(body));
  r.access = apiutil::Access{.remote = true, .client = "remote", .session = "s1"};
  return r;
}

}  // namespace dovrik::api
