/*
 * Checks what the client decides by itself, before a daemon is involved: normalising the base URL,
 * escaping identifiers, building queries and refusing bad arguments. The clients here point at a
 * base that is refused or at an address that is not expected to answer, so an exact validation
 * message shows that a call stopped before sending. Table rows run under SCOPED_TRACE, which names
 * the failing row in the output. The last test covers the JSON round trip of the tools status
 * instead.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/task_query.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::client {
namespace {

// Folds field and message into one string so that a single comparison checks both. An error of
// another type, such as a transport error from a request that did go out, yields the fallback
// text, so the failed comparison shows the real cause.
std::string FieldOf(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  return v ? v->field + ": " + v->message : "not a validation error: " + err.Message();
}

TEST(NormalizeBase, KeepsSchemeHostAndPrefixOnly) {
  struct Row {
    const char* name;
    const char* base;
    const char* want;  // empty: refused
  } rows[] = {
      {"api suffix and slash", "HTTP://127.0.0.1:9810/api/v1/", "http://127.0.0.1:9810"},
      {"path prefix", " https://h:1/x/ ", "https://h:1/x"},
      {"slashes around the suffix", "http://h//api/v1//", "http://h"},
      {"no port", "http://localhost", "http://localhost"},
      {"ftp", "ftp://h", ""},
      {"user information", "http://u:p@h:1", ""},
      {"query", "http://h:1/?a=1", ""},
      {"fragment", "http://h:1/#x", ""},
      {"no host", "http:///x", ""},
      {"not a URL", "::", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = NormalizeBase(row.base);
    // Reads the first character of want: an empty string starts with its terminator, which is
    // false and selects the refusal branch.
    if (*row.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                fmt::format("client: invalid base URL \"{}\"", core::TrimSpace(row.base)));
    }
  }
}

TEST(Client, BadBaseFailsEveryCallWithoutSending) {
  for (const char* base : {"ftp://h", "http://user@127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    // New returns a client even for a base it cannot use. The error is kept for the calls, so the
    // pointer needs no check here, but every result does.
    auto client = New(base, "tok");
    auto health = client->Health(core::Context::Background());
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().Message(), fmt::format("client: invalid base URL \"{}\"", base));
    // A bad base must stay distinct from a daemon that does not answer, because callers tell the
    // two apart through this sentinel.
    EXPECT_FALSE(core::Is(health.error(), ErrDaemonUnreachable));
    auto events = client->Events(core::Context::Background());
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().Message(), fmt::format("client: invalid base URL \"{}\"", base));
  }
}

TEST(Client, TokenTrimmedAndNameOptionApplied) {
  // A token read from a file or typed by hand may carry spaces or a newline, which must not end up
  // in the stored value.
  auto client = New("http://127.0.0.1:1", "  abc \n", {WithClientName("cli")});
  EXPECT_EQ(client->Token(), "abc");
  EXPECT_EQ(client->Name(), "cli");
  EXPECT_EQ(client->BaseURL(), "http://127.0.0.1:1");
  EXPECT_TRUE(client->Close());
}

TEST(Client, URLsOfCallsAndTheEventStream) {
  auto client = New("http://127.0.0.1:9810", "");
  // Keys come out sorted although "z" is given first, and the values of one key keep their order:
  // a=1, a=2, then z. A space in a query value becomes "+", whereas EscapeID writes it as "%20"
  // for a path segment.
  EXPECT_EQ(*client->APIURL("/tasks", {{"z", {"a b"}}, {"a", {"1", "2"}}}),
            "http://127.0.0.1:9810/api/v1/tasks?a=1&a=2&z=a+b");
  // The event stream keeps host, port and prefix and changes only the scheme: http becomes ws,
  // https becomes wss.
  EXPECT_EQ(*client->EventsURL(), "ws://127.0.0.1:9810/api/v1/events");
  EXPECT_EQ(*New("https://h:1", "")->EventsURL(), "wss://h:1/api/v1/events");
}

// The result has to stay a single path segment, so "/" becomes "%2F" and each byte of a UTF-8
// character is escaped on its own. Outer spaces are kept and escaped in " x ", yet an identifier
// of spaces alone counts as missing. "." and ".." are refused because escaping leaves dots alone
// and they would then act as path navigation.
TEST(EscapeID, OneSegmentOrARefusal) {
  struct Row {
    std::string id;
    std::string want;  // "field: message" for a refusal
  } rows[] = {
      {"a/b c", "a%2Fb%20c"},
      {"ok-_.~$&+:=@Z9", "ok-_.~$&+:=@Z9"},
      {"?;,#%", "%3F%3B%2C%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {" x ", "%20x%20"},
      {"   ", "id: required"},
      {"", "id: required"},
      {std::string(257, 'a'), "id: too long"},
      {".", "id: invalid identifier"},
      {"..", "id: invalid identifier"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto got = EscapeID("id", row.id);
    EXPECT_EQ(got ? *got : FieldOf(got.error()), row.want);
  }
  // Together with the 257-character row this pins the limit: 256 characters are the longest
  // accepted identifier.
  EXPECT_TRUE(EscapeID("id", std::string(256, 'a')));
}

TEST(Client, DoRefusesBadMethodsAndPathsBeforeSending) {
  // Port 1 is closed: a request that went out would be a transport error instead.
  auto client = New("http://127.0.0.1:1", "");
  struct Row {
    const char* method;
    const char* path;
    const char* want;
  } rows[] = {
      {"get", "/tasks", "method: unsupported method \"get\""},
      {"TRACE", "/tasks", "method: unsupported method \"TRACE\""},
      {"GET", "", "path: must be an absolute API path"},
      {"GET", "tasks", "path: must be an absolute API path"},
      {"GET", "//h/x", "path: must be an absolute API path"},
      {"GET", "/x#y", "path: must be an API path without scheme, host or fragment"},
      {"GET", "/api/v1/../settings", "path: must not contain dot segments"},
      {"GET", "/tasks/./x", "path: must not contain dot segments"},
      {"GET", "/tasks?a=%zz", "path: invalid query string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // Methods are compared with their case, so "get" is refused like an unsupported verb. "//h/x"
    // is refused although it starts with a slash, since a URL parser would read "h" as a host.
    auto done = client->Do(core::Context::Background(), row.method, row.path);
    ASSERT_FALSE(done);
    EXPECT_EQ(FieldOf(done.error()), row.want);
  }
  // The raw body is handed over as text, so its JSON syntax has to be checked before the request;
  // "{x" fails that check.
  auto raw = client->Do(core::Context::Background(), "POST", "/tasks", RequestValue::Raw("{x"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(FieldOf(raw.error()), "body: invalid JSON");
}

TEST(Client, ArgumentRefusalsOfRouteMethods) {
  auto client = New("http://127.0.0.1:1", "");
  const auto ctx = core::Context::Background();
  // The calls run while the table is being initialised, before the loop starts. The rows therefore
  // hold finished errors, and the loop only compares them.
  struct Row {
    const char* name;
    core::Error err;
    const char* want;
  } rows[] = {
      {"get ..", client->Tasks().GetTask(ctx, "..").error(), "id: invalid identifier"},
      {"pause empty", client->Tasks().PauseTask(ctx, " ").error(), "id: required"},
      {"open empty", client->OpenPath(ctx, "").error(), "path: required"},
      {"reveal empty", client->RevealPath(ctx, "").error(), "path: required"},
      {"patch list", client->Settings().PatchSettings(ctx, "[1]").error(),
       "body: the settings patch must be a JSON object"},
      {"patch empty", client->Settings().PatchSettings(ctx, "  ").error(),
       "body: the settings patch must be a JSON object"},
      {"patch broken", client->Settings().PatchSettings(ctx, "{\"a\":").error(),
       "body: the settings patch must be a JSON object"},
      {"media no url", client->Media().MediaInfo(ctx, {}).error(), "url: required"},
      {"import text",
       client->Imports().ImportParse(ctx, {.text = std::string(kMaxImport + 1, 'a')}).error(),
       "text: larger than 16777216 bytes"},
      {"list with ids", client->Tasks().ListTasks(ctx, {.ids = {"a"}}).error(),
       "ids: cannot be used to list tasks; use a bulk action"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FieldOf(row.err), row.want);
  }
  // One byte past kMaxImport, read from a stream this time. The limit is the same as for pasted
  // text, but the refusal names the field "file" instead of "text".
  std::istringstream big(std::string(kMaxImport + 1, 'a'));
  auto file = client->Imports().ImportParseFile(ctx, "x.txt", big, "");
  ASSERT_FALSE(file);
  EXPECT_EQ(FieldOf(file.error()), "file: larger than 16777216 bytes");
}

TEST(TaskQuery, MembersOfAFilter) {
  core::TaskFilter empty;
  // An unset archived flag is sent as "all" rather than left out; the other unset members add
  // nothing to the query.
  EXPECT_EQ(*TaskQuery(empty), (Query{{"archived", {"all"}}}));

  core::TaskFilter filter;
  filter.archived = false;
  // Extensions are trimmed, lowercased and stripped of the leading dot, so " .MP4" becomes "mp4".
  // Entries with nothing left, "." and "", are dropped, which leaves "mp4,mkv".
  filter.exts = {" .MP4", "mkv", ".", ""};
  filter.statuses = {core::Status::kActive, core::Status::kPaused};
  filter.favorite = true;
  // A flag set to false differs from an unset one: it is sent as "hasError=false".
  filter.has_error = false;
  filter.min_size = 10;
  // A maximum of zero adds no member, which is why the expected query has minSize but no maxSize.
  filter.max_size = 0;
  filter.limit = 5;
  filter.queue_id = "q 1";
  // Times are sent in UTC with their fraction: 01:46:29.5 at +02:00 is 23:46:29.5Z on the day
  // before.
  filter.since = *core::ParseRFC3339("2026-12-14T01:46:29.5+02:00");
  filter.until = *core::ParseRFC3339("2026-12-14T00:00:00Z");
  auto query = TaskQuery(filter);
  ASSERT_TRUE(query) << query.error().Message();
  EXPECT_EQ(*query, (Query{{"archived", {"false"}},
                           {"ext", {"mp4,mkv"}},
                           {"favorite", {"true"}},
                           {"hasError", {"false"}},
                           {"limit", {"5"}},
                           {"minSize", {"10"}},
                           {"queue", {"q 1"}},
                           {"since", {"2026-12-13T23:46:29.5Z"}},
                           {"status", {"active,paused"}},
                           {"until", {"2026-12-14T00:00:00Z"}}}));
}

// The tools status as the daemon writes it comes back out whole, members in the same order, so
// `--json tools status` shows what the daemon said.
TEST(MediaToolsRecord, KeepsEveryMemberTheDaemonSends) {
  // Adjacent literals join into one compact JSON text. The two tools differ in their optional
  // members: "latest" and "error" appear only in the first, "ffprobe" and "installHint" only in
  // the second.
  const std::string sent =
      R"({"ready":false,"installing":true,"tools":[)"
      R"({"name":"yt-dlp","installed":true,"version":"2023.03.04","path":"/usr/bin/yt-dlp",)"
      R"("managed":false,"latest":"2026.01.01","source":"path","updatable":true,)"
      R"("installable":true,"updateAvailable":false,"error":"yt-dlp 2023.03.04 is too old"},)"
      R"({"name":"ffmpeg","installed":true,"version":"5.1.6","path":"/usr/bin/ffmpeg",)"
      R"("managed":false,"source":"path","ffprobe":"/usr/bin/ffprobe","updatable":false,)"
      R"("installable":false,"installHint":"Install FFmpeg","updateAvailable":false}],)"
      R"("progress":{"name":"yt-dlp","received":10,"total":-1}})";
  auto tools = core::FromJsonText<MediaTools>(sent);
  ASSERT_TRUE(tools) << tools.error().Message();
  // Comparing the dumped text rather than parsed values makes member order count, and also fails
  // if an absent optional member is written out as null or empty.
  EXPECT_EQ(core::ToJson(*tools).dump(), sent);
}

}  // namespace
}  // namespace dovrik::client
