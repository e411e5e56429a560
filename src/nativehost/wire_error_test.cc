/*
 * Checks the code, message and field that ToWire derives from daemon answers, host errors and
 * client failures. Both table tests build one error per row, convert it and compare the strings
 * exactly, so a changed wording in the layers beneath fails here too. The media test also looks at
 * the JSON form, where the names of the keys matter.
 */
#include "nativehost/wire_error.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "config/instance.h"
#include "core/context.h"
#include "core/json.h"

namespace dovrik::nativehost {
namespace {

// Existing fills existing_id, which the first duplicate row needs for its message to name the
// task.
core::Error API(int status, std::string code, std::string message, core::TaskID existing = "") {
  client::APIError e;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.existing_id = std::move(existing);
  e.method = "POST";
  e.path = "/api/v1/tasks";
  return client::MakeAPIError(std::move(e));
}

// The request type counts as well as the answer: the same 403 gives "excluded" for "add" but
// "forbidden" for "probe". A 401 gives "unauthorized" although its body says "invalid_input".
TEST(ToWire, DaemonAnswers) {
  struct Case {
    const char* name;
    core::Error err;
    std::string type;
    std::string code, message;
  } cases[] = {
      {"duplicate names the task", API(409, "duplicate", "exists", "t-1"), "add", "duplicate",
       "already downloaded by task t-1"},
      {"duplicate without task", API(409, "duplicate", "exists"), "add", "duplicate", "exists"},
      {"forbidden add", API(403, "forbidden", "no"), "add", "excluded", "no"},
      {"forbidden probe", API(403, "forbidden", "no"), "probe", "forbidden", "no"},
      {"401 whatever the body", API(401, "invalid_input", "bad token"), "status", "unauthorized",
       "bad token"},
      {"empty code and message", API(500, "", ""), "status", "internal", "internal"},
      {"passed through, redacted",
       core::Wrap(API(404, "not_found", "no https://h/x?token=abc"), "get"), "control", "not_found",
       "no https://h/x?token=REDACTED"},
  };
  for (const Case& c : cases) {
    // The expectations are shared by all rows, so a failure needs the row's name to be found.
    SCOPED_TRACE(c.name);
    WireError w = ToWire(c.err, c.type);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.message, c.message);
  }
}

TEST(ToWire, MediaFailureKeepsItsDetails) {
  client::APIError e;
  e.status = 422;
  e.code = "task_error";
  e.message = "media failed";
  e.kind = core::ErrorKind::kTimeout;
  e.reason = "geo_blocked";
  e.attempts = {{.kind = "page", .url = "https://v.example/w", .reason = "geo_blocked"}};
  WireError w = ToWire(client::MakeAPIError(e), "mediaInfo");
  const core::Json j = core::ToJson(w);
  EXPECT_EQ(j["kind"], std::string(core::ToString(core::ErrorKind::kTimeout)));
  EXPECT_EQ(j["reason"], "geo_blocked");
  // ASSERT stops the test here, as the next line would otherwise index an attempt that does not
  // exist.
  ASSERT_EQ(j["details"]["attempts"].size(), 1u);
  EXPECT_EQ(j["details"]["attempts"][0]["url"], "https://v.example/w");
}

// The rows show how much of an error chain survives: a wrapped host error loses the "add" prefix,
// a token failure keeps "read" behind a fixed lead, and a deadline is replaced by a fixed
// sentence.
TEST(ToWire, HostAndClientFailures) {
  struct Case {
    const char* name;
    core::Error err;
    std::string code, message, field;
  } cases[] = {
      {"host error through wrapping", core::Wrap(NewHostError("excluded", "why"), "add"),
       "excluded", "why", ""},
      {"token", core::Wrap(client::ErrTokenInvalid, "read"), "daemon_unavailable",
       "cannot read the Dovrik API token: read: Dovrik API token is missing or invalid", ""},
      {"not running", config::ErrDaemonNotRunning, "daemon_unavailable",
       "Dovrik daemon is not running", ""},
      {"unreachable", client::MakeTransportError("GET /api/v1/health", core::Error::New("reset")),
       "daemon_unavailable",
       "dovrik api: GET /api/v1/health: Dovrik daemon is not reachable: reset", ""},
      {"validation", core::InvalidError("items[2].url", "must be absolute"), "bad_request",
       "must be absolute", "items[2].url"},
      {"deadline", core::Wrap(core::ErrDeadlineExceeded, "call"), "timeout",
       "Dovrik did not answer in time", ""},
      {"feature", core::ErrFeatureNotAvailable, "not_available", "feature not available", ""},
      {"anything else", core::Error::New("boom https://u:pw@h/"), "internal",
       "boom https://u:***@h/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One request type for every row, so the differences come from the error alone.
    WireError w = ToWire(c.err, "status");
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.message, c.message);
    EXPECT_EQ(w.field, c.field);
  }
}

}  // namespace
}  // namespace dovrik::nativehost
