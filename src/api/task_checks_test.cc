/*
 * Runs the add, probe and patch checks on requests built in memory, with no server or engine. The
 * add and patch tests are tables: a small helper builds a request, changes one thing in it, and
 * the row gives the exact text expected, empty for acceptance. Rows with several faults pin the
 * order of the checks, so moving a check in the code under test can fail them. The probe test
 * changes one request step by step instead.
 */
#include "api/task_checks.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::api {
namespace {

// Both overloads give an empty text for no error, so accepted and refused cases compare against
// one string.
std::string TaskCheckText(const core::Error& e) { return e ? e.Message() : ""; }
std::string TaskCheckText(const core::Result<void>& r) { return core::ErrorText(r); }

// The prefix is "p." in each row, so an expected text without it would mean that a check forgot to
// pass the prefix on.
TEST(CheckAdd, ChecksInTheirOrderWithThePrefix) {
  // Starts from a request that passes and applies one change, so a refusal can come from nothing
  // but that change.
  auto add = [](auto change) {
    core::AddRequest r;
    r.url = "https://example.com/f.zip";
    change(r);
    return r;
  };
  // 20 characters of address and 16384 more make 16404 bytes, over the limit of 16384. The row
  // with exactly 16384 bytes sits on the limit and passes.
  std::string long_url = "https://example.com/" + std::string(16384, 'a');
  struct Row {
    const char* name;
    core::AddRequest request;
    std::string kind;
    std::string want;
  } rows[] = {
      {"plain", add([](auto&) {}), "", ""},
      {"nothing to add", add([](auto& r) { r.url.clear(); }), "",
       "p.url: required (or torrentFile / metalinkFile)"},
      {"torrent file alone", add([](auto& r) {
         // The link has to be cleared, or the row would pass without the file. One byte will do,
         // as the check asks whether the file is empty and no more.
         r.url.clear();
         r.torrent_file = {1};
       }),
       "", ""},
      {"metalink file alone", add([](auto& r) {
         r.url.clear();
         r.metalink_file = {1};
       }),
       "", ""},
      {"URL of 16384 bytes", add([](auto& r) { r.url = std::string(16384, 'a'); }), "", ""},
      {"URL too long", add([&](auto& r) { r.url = long_url; }), "",
       "p.url: URL longer than 16384 bytes"},
      {"URL with DEL", add([](auto& r) { r.url += "\x7f"; }), "",
       "p.url: URL contains control characters"},
      {"second mirror with a line feed", add([](auto& r) {
         // The first mirror is good, so the index 1 in the answer shows that the loop went past
         // it.
         r.mirrors = {"https://a/x", "https://b/\nx"};
       }),
       "", "p.mirrors[1]: URL contains control characters"},
      {"unknown kind", add([](auto&) {}), "gopher", "p.kind: unknown kind \"gopher\""},
      {"known kind", add([](auto&) {}), "torrent", ""},
      {"origin tab", add([](auto& r) { r.origin = "tab"; }), "",
       "p.origin: must be videoButton or popup (absent for a captured download)"},
      {"origin popup", add([](auto& r) { r.origin = "popup"; }), "", ""},
      {"relative dir", add([](auto& r) { r.dir = "downloads/x"; }), "",
       "p.dir: must be an absolute path"},
      {"drive letter is not absolute here", add([](auto& r) { r.dir = "C:\\x"; }), "",
       "p.dir: must be an absolute path"},
      {"absolute dir", add([](auto& r) { r.dir = "/srv/x"; }), "", ""},
      {"priority 4", add([](auto& r) { r.priority = 4; }), "",
       "p.priority: must be between 0 and 3"},
      {"priority -1", add([](auto& r) { r.priority = -1; }), "",
       "p.priority: must be between 0 and 3"},
      {"priority 0", add([](auto& r) { r.priority = 0; }), "", ""},
      {"dedupe ask", add([](auto& r) { r.dedupe = "ask"; }), "", "p.dedupe: must be skip or allow"},
      {"dedupe allow", add([](auto& r) { r.dedupe = "allow"; }), "", ""},
      {"negative size", add([](auto& r) { r.size = -1; }), "", "p.size: must not be negative"},
      // Several faults: the first in the fixed order is the one reported.
      {"kind before origin before dir", add([](auto& r) {
         // Three faults at once, counting the kind "x". The kind is checked before the origin and
         // the folder, so it alone is reported.
         r.origin = "tab";
         r.dir = "rel";
       }),
       "x", "p.kind: unknown kind \"x\""},
      {"mirror before kind", add([](auto& r) { r.mirrors = {"\t"}; }), "x",
       "p.mirrors[0]: URL contains control characters"},
      {"dedupe before size", add([](auto& r) {
         // Both values are bad, and dedupe comes before size in the fixed order.
         r.dedupe = "no";
         r.size = -5;
       }),
       "", "p.dedupe: must be skip or allow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = CheckAdd("p.", row.request, row.kind);
    // An accepted request becomes an empty error, so one comparison serves both outcomes, and
    // error() is not called on a success.
    core::Error e = done ? core::Error() : done.error();
    EXPECT_EQ(TaskCheckText(e), row.want);
    if (e) {
      // The type matters besides the text: each refusal has to be a validation error.
      EXPECT_NE(core::As<core::ValidationError>(e), nullptr);
    }
  }
}

// Probe fields carry no prefix. The link is checked before the kind, so the link must be good
// before a kind can be refused.
TEST(CheckProbe, NeedsALinkOrFileAndAKnownKind) {
  core::ProbeRequest empty;
  EXPECT_EQ(TaskCheckText(CheckProbe(empty, "")), "url: required (or torrentFile / metalinkFile)");
  core::ProbeRequest link;
  // The byte 1 is a control character; the length and the rest of the link are fine.
  link.url = "https://example.com/a\x01";
  EXPECT_EQ(TaskCheckText(CheckProbe(link, "")), "url: URL contains control characters");
  // Repairs the same request, so the two calls after it get as far as the kind.
  link.url = "https://example.com/a";
  EXPECT_EQ(TaskCheckText(CheckProbe(link, "nope")), "kind: unknown kind \"nope\"");
  EXPECT_EQ(TaskCheckText(CheckProbe(link, "media")), "");
}

TEST(CheckPatch, OnlyPresentMembersAreChecked) {
  // Starts from a patch in which no member is set; the row called "nothing" shows that such a
  // patch passes.
  auto patch = [](auto change) {
    core::TaskPatch p;
    change(p);
    return p;
  };
  struct Row {
    const char* name;
    core::TaskPatch patch;
    std::string want;
  } rows[] = {
      {"nothing", patch([](auto&) {}), ""},
      {"empty url", patch([](auto& p) { p.url = ""; }), "url: must not be empty"},
      {"url with a tab", patch([](auto& p) { p.url = "https://a/\t"; }),
       "url: URL contains control characters"},
      {"mirror", patch([](auto& p) {
         // "ok" is not a full link and still passes: the check looks for control characters and
         // length, not for a scheme.
         p.mirrors = std::vector<std::string>{"ok", "b\r"};
       }),
       "mirrors[1]: URL contains control characters"},
      {"empty dir", patch([](auto& p) { p.dir = ""; }), "dir: must not be empty"},
      {"relative dir", patch([](auto& p) { p.dir = "x/y"; }), "dir: must be an absolute path"},
      {"priority", patch([](auto& p) { p.priority = 7; }), "priority: must be between 0 and 3"},
      {"speed limit", patch([](auto& p) { p.speed_limit = -1; }),
       "speedLimit: must not be negative"},
      {"connections 65", patch([](auto& p) { p.connections = 65; }),
       "connections: must be between 0 and 64"},
      {"connections -1", patch([](auto& p) { p.connections = -1; }),
       "connections: must be between 0 and 64"},
      {"connections 0 and 64", patch([](auto& p) {
         // The two ends of the allowed range in one patch, one on each member.
         p.connections = 0;
         p.max_connections = 64;
       }),
       ""},
      {"max connections 65", patch([](auto& p) { p.max_connections = 65; }),
       "maxConnections: must be between 0 and 64"},
      {"schedule cleared", patch([](auto& p) { p.scheduled_at = ""; }), ""},
      {"schedule with fraction", patch([](auto& p) { p.scheduled_at = "2027-01-02T03:04:05.5Z"; }),
       ""},
      {"schedule without offset", patch([](auto& p) { p.scheduled_at = "2027-01-02T03:04:05"; }),
       "scheduledAt: must be an RFC 3339 time or empty"},
      {"dependency with a slash", patch([](auto& p) {
         // "a" passes and "b/c" does not, so the index reported is 1. The rows below put the
         // longest identifier at 128 characters.
         p.depends_on = std::vector<core::TaskID>{"a", "b/c"};
       }),
       "dependsOn[1]: invalid task id"},
      {"dependency of 129 characters",
       patch([](auto& p) { p.depends_on = std::vector<core::TaskID>{std::string(129, 'a')}; }),
       "dependsOn[0]: invalid task id"},
      {"dependency of 128 characters",
       patch([](auto& p) { p.depends_on = std::vector<core::TaskID>{std::string(128, 'a')}; }), ""},
      {"url before connections", patch([](auto& p) {
         // The 99 connections are out of range too, but url is checked first.
         p.url = "";
         p.connections = 99;
       }),
       "url: must not be empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls with no prefix: a patch changes a single task, so its fields are always named bare.
    EXPECT_EQ(TaskCheckText(CheckPatch(row.patch)), row.want);
  }
}

}  // namespace
}  // namespace dovrik::api
