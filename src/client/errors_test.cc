/*
 * Checks the error values of the client from both ends: DecodeAPIError turning a status and body
 * into a record, and the sentinels that the finished errors match through core::Is. Records come
 * either from DecodeAPIError or from the Answer helper, which fills them by hand so that matching
 * is tested apart from decoding. They then pass through MakeAPIError or MakeTransportError, mostly
 * with a core::Wrap layer on top, since callers meet them wrapped. No daemon or network is
 * involved.
 */
#include "client/errors.h"

#include <gtest/gtest.h>

#include "config/instance.h"
#include "core/errors.h"

namespace dovrik::client {
namespace {

// Sets the code directly instead of deriving it from the status, so a row can pair values that
// decoding a bare status would not give, such as 400 with "duplicate".
APIError Answer(int status, std::string code, std::string message = "", std::string path = "") {
  APIError e;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.method = "GET";
  e.path = std::move(path);
  return e;
}

TEST(APIError, TextAndDecodedMembers) {
  auto decoded = DecodeAPIError(
      409,
      R"({"error":"duplicate","message":"already there","field":"url","existingId":"t1",
          "kind":"not_found","reason":"r","details":{"attempts":[{"kind":"page","url":"u"}]}})",
      "POST", "/api/v1/tasks");
  EXPECT_EQ(decoded.code, "duplicate");
  EXPECT_EQ(decoded.existing_id, "t1");
  EXPECT_EQ(decoded.kind, core::ErrorKind::kNotFound);
  EXPECT_EQ(decoded.reason, "r");
  ASSERT_EQ(decoded.attempts.size(), 1u);
  EXPECT_EQ(decoded.attempts[0].url, "u");
  EXPECT_EQ(MakeAPIError(decoded).Message(),
            "dovrik api: POST /api/v1/tasks: 409 duplicate: already there (field url)");

  // Each body here is unusable as an error body, so code and message must both come from the
  // status alone. In the cut row the message holds 65,536 letters, so the first 64 KiB end inside
  // that string and no longer parse. The code would be invalid_input either way; only "Bad
  // Request" in place of the letters shows the fallback.
  struct Row {
    const char* name;
    int status;
    std::string body;
    const char* code;
    const char* message;
  } rows[] = {
      {"html 502", 502, "<html>bad</html>", "internal", "Bad Gateway"},
      {"empty 429", 429, "", "http_429", "Too Many Requests"},
      {"302", 302, "", "http_302", "Found"},
      {"no error member", 404, R"({"message":"x","field":"f"})", "not_found", "Not Found"},
      {"cut above 64 KiB", 400,
       R"({"error":"invalid_input","message":")" + std::string(65'536, 'a') + "\"}",
       "invalid_input", "Bad Request"},
      {"501", 501, "", "not_available", "Not Implemented"},
      {"401", 401, "", "unauthorized", "Unauthorized"},
      {"403", 403, "", "forbidden", "Forbidden"},
      {"409", 409, "", "conflict", "Conflict"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = DecodeAPIError(row.status, row.body, "GET", "/api/v1/x");
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
    // Holds for the row without an "error" member too, although its body has field "f": such a
    // body is dropped whole, not used in part.
    EXPECT_TRUE(e.field.empty());
  }
  // Without message and field there is no trailing colon.
  EXPECT_EQ(MakeAPIError(Answer(404, "not_found", "", "/api/v1/tasks/abc")).Message(),
            "dovrik api: GET /api/v1/tasks/abc: 404 not_found");
}

TEST(APIError, MatchesTheCoreSentinels) {
  const std::vector<std::pair<const char*, const core::Error*>> sentinels = {
      {"not found", &core::ErrNotFound},        {"task", &core::ErrTaskNotFound},
      {"queue", &core::ErrQueueNotFound},       {"group", &core::ErrGroupNotFound},
      {"duplicate", &core::ErrDuplicate},       {"invalid state", &core::ErrInvalidState},
      {"conflict", &core::ErrConflict},         {"unauthorized", &core::ErrUnauthorized},
      {"forbidden", &core::ErrForbidden},       {"unavailable", &core::ErrFeatureNotAvailable},
      {"closed", &core::ErrClosed},
  };
  // want lists the sentinels by their names in the table above, and must be complete: a sentinel
  // that matches without being listed fails the row as well.
  struct Row {
    const char* name;
    APIError e;
    std::set<std::string> want;
  } rows[] = {
      {"task by resource", Answer(404, "not_found", "not found", "/api/v1/tasks/abc"),
       {"not found", "task"}},
      {"queue by message", Answer(404, "not_found", "Queue not found", "/api/v1/queues/q1/start"),
       {"not found", "queue"}},
      {"group by message on another route", Answer(404, "not_found", "group not found", "/api/v1/x"),
       {"not found", "group"}},
      {"invalid state", Answer(409, "invalid_state"), {"invalid state"}},
      {"conflict", Answer(409, "conflict"), {"conflict"}},
      {"duplicate", Answer(409, "duplicate"), {"duplicate"}},
      {"duplicate code with another status", Answer(400, "duplicate"), {}},
      {"closed with 503", Answer(503, "closed"), {"closed"}},
      {"501 whatever its code", Answer(501, "x"), {"unavailable"}},
      {"not_available with 503", Answer(503, "not_available"), {"unavailable"}},
      {"401", Answer(401, "unauthorized"), {"unauthorized"}},
      {"403", Answer(403, "forbidden"), {"forbidden"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Matching holds through wrapping.
    core::Error err = core::Wrap(MakeAPIError(row.e), "outer");
    // Every sentinel is tried against every row, which is how the 409 rows show that duplicate,
    // invalid_state and conflict do not match one another.
    std::set<std::string> got;
    for (const auto& [name, sentinel] : sentinels) {
      if (core::Is(err, *sentinel)) got.insert(name);
    }
    EXPECT_EQ(got, row.want);
    // The record itself stays reachable below the wrapping, so a caller can still read its status
    // and code.
    EXPECT_NE(core::As<APIError>(err), nullptr);
  }
}

TEST(TransportError, MatchesUnreachableAndItsCause) {
  const core::Error refused = core::Error::New("dial tcp 127.0.0.1:1: Connection refused");
  core::Error err = core::Wrap(MakeTransportError("GET /api/v1/health", refused), "check");
  EXPECT_TRUE(core::Is(err, ErrDaemonUnreachable));
  EXPECT_TRUE(core::Is(err, refused));
  // A request without an answer is not proof that no daemon runs, so the two sentinels must stay
  // distinct.
  EXPECT_FALSE(core::Is(err, ErrDaemonNotRunning));
  EXPECT_EQ(err.Message(),
            "check: dovrik api: GET /api/v1/health: Dovrik daemon is not reachable: dial tcp "
            "127.0.0.1:1: Connection refused");
  EXPECT_TRUE(ErrDaemonNotRunning == config::ErrDaemonNotRunning);
}

}  // namespace
}  // namespace dovrik::client
