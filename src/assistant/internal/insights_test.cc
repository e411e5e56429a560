/*
 * Checks the assistant's insight functions on small hand-built tasks, error records and settings,
 * comparing exact ids, texts and settings patches. The helpers at the top build the input and
 * reduce the results to forms that are easy to compare. The tests start with host and duplicate
 * grouping, move on to settings recommendations and end with folder rules, where the site and
 * folder normalization checked on its own also shapes the expected suggestions. Most expectations
 * sit on either side of a threshold, so changing one count or size in the input can change which
 * result is expected. Each test builds its own data, so they can run in any order.
 */
#include "assistant/internal/insights.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace dovrik::assistant {
namespace {

constexpr const char* kDefaultDir = "/dl";

// The status is set to completed here, so tests that need a hash, size, path, warning or meta
// value add only that to the returned task.
core::Task Done(std::string id, std::string url, std::string dir, std::string name) {
  core::Task t;
  t.id = std::move(id);
  t.url = std::move(url);
  t.dir = std::move(dir);
  t.name = std::move(name);
  t.status = core::Status::kCompleted;
  return t;
}

core::NetworkErrorRecord Err(std::string host, core::ErrorKind kind, int64_t code = 0,
                             std::string message = "", int64_t at = 0) {
  // The base is a fixed instant, 2027-01-15T08:00:00Z, and `at` counts seconds after it. A fixed
  // clock lets a test compare a formatted date: at = 9 gives 08:00:09Z.
  return {.time = core::Time(std::chrono::seconds(1'800'000'000 + at)),
          .host = std::move(host),
          .kind = kind,
          .code = code,
          .message = std::move(message)};
}

// All n records are identical, down to the time and host, so only their number can carry a row
// over a threshold.
std::vector<core::NetworkErrorRecord> Times(int n, const core::NetworkErrorRecord& r) {
  return std::vector<core::NetworkErrorRecord>(n, r);
}

// Keeps the order of the recommendations, so comparing with a list of ids checks which ones
// appear, how many there are and in what sequence.
std::vector<std::string> Ids(const std::vector<Recommendation>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.id);
  return out;
}

// Parsing the patch text makes the comparison ignore spacing and key order. A recommendation
// without a patch gives a null value, which differs from any object a row expects.
core::Json PatchOf(const Recommendation& r) {
  return r.settings_patch ? core::Json::parse(r.settings_patch->text) : core::Json();
}

// A host is expected to lose its surrounding spaces, port, brackets and final dot and to be
// lower-cased before it is cut down to the domain. IP addresses stay whole: the last group of a
// bare IPv6 address must not be taken for a port. "co.uk" is itself a suffix with nothing in
// front, so it comes back unchanged, as does a name with a single label.
TEST(Insights, RegistrableDomainsOfHosts) {
  struct Row {
    const char* host;
    const char* want;
  } rows[] = {
      {"cdn.Example.COM", "example.com"},
      {"a.b.example.co.uk.", "example.co.uk"},
      {" files.example.com:8443 ", "example.com"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"192.0.2.7:80", "192.0.2.7"},
      {"localhost", "localhost"},
      {"co.uk", "co.uk"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(Registrable(row.host), row.want) << row.host;
  EXPECT_EQ(TaskDomain(Done("t", "https://dl.example.org/x", "/dl", "x")), "example.org");
  // A URL that cannot be parsed yields an empty domain instead of a failure, so callers have to
  // treat the empty string as "no site".
  EXPECT_EQ(TaskDomain(Done("t", "http://[bad", "/dl", "x")), "");
}

TEST(Insights, DuplicatesGroupByHashAndOrderByWastedBytes) {
  std::vector<core::Task> tasks;
  // The path is optional because a group lists only the paths that are known, while its ids and
  // names cover all copies.
  auto add = [&](std::string id, std::string hash, int64_t size, std::string path = "") {
    core::Task t = Done(id, "https://example.com/" + id, kDefaultDir, id + ".bin");
    t.sha256 = std::move(hash);
    t.size = size;
    t.path = std::move(path);
    tasks.push_back(std::move(t));
  };
  // This hash has spaces and capitals, so it joins a2 and a3 only if hashes are trimmed and
  // lower-cased first. Its size of 0 stands for an unknown size and must not become the size of
  // the group.
  add("a1", " ABCD ", 0, "/dl/a1.bin");
  // An empty hash says nothing about the content, so this task must not form or join a group.
  add("nohash", "", 100);
  add("a2", "abcd", 10);
  add("a3", "abcd", 99);
  add("b1", "bbbb", 20, "/dl/b1.bin");
  add("b2", "BBBB", 20);
  add("c1", "cccc", 20);
  add("c2", "cccc", 20);
  // One copy wastes nothing, so this hash gives no group despite having the largest size in the
  // list.
  add("single", "dddd", 1000);
  std::vector<DuplicateGroup> groups = Duplicates(tasks);
  ASSERT_EQ(groups.size(), 3u);
  // a: 10 bytes × 2 extra copies = 20, tied with b and c, which go by hash.
  EXPECT_EQ(groups[0].sha256, "abcd");
  // The sizes in this group are 0, 10 and 99, and the first one above zero is expected. Taking 99
  // would make the waste 99 × 2 = 198 and the three-way tie tested here would be gone.
  EXPECT_EQ(groups[0].size, 10);
  EXPECT_EQ(groups[0].tasks, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(groups[0].paths, (std::vector<std::string>{"/dl/a1.bin"}));
  EXPECT_EQ(groups[0].names.size(), 3u);
  EXPECT_EQ(groups[1].sha256, "bbbb");
  EXPECT_EQ(groups[2].sha256, "cccc");

  std::vector<core::Task> many;
  // 51 pairs make one group more than the 50 that are returned. Pair i wastes 1000 - i bytes, so i
  // = 50, with 950 bytes, is the one dropped and the list ends with i = 49. The zero-padded hash
  // keeps the groups distinct and readable.
  for (int i = 0; i < 51; ++i) {
    for (int copy = 0; copy < 2; ++copy) {
      core::Task t = Done(fmt::format("t{}-{}", i, copy), "https://example.com/", "/dl", "f");
      t.sha256 = fmt::format("{:04}", i);
      t.size = 1000 - i;
      many.push_back(std::move(t));
    }
  }
  groups = Duplicates(many);
  ASSERT_EQ(groups.size(), 50u);
  EXPECT_EQ(groups.back().sha256, "0049");
}

TEST(Insights, RecurringFailuresNeedThreeOfOneKindOnOneSite) {
  // The three timeouts come from three hosts, one with a port, and reach the threshold only once
  // they are merged under example.com. Two DNS errors are too few. Records without a host,
  // cancellations and kNone appear three times each and still must not be reported, so the count
  // alone does not decide.
  std::vector<core::NetworkErrorRecord> errors = {
      Err("a.example.com", core::ErrorKind::kTimeout, 0, "", 5),
      Err("b.example.com:8080", core::ErrorKind::kTimeout, 0, "", 9),
      Err("example.com", core::ErrorKind::kTimeout, 0, "", 1),
      Err("two.example.net", core::ErrorKind::kDNS),
      Err("two.example.net", core::ErrorKind::kDNS),
      Err("", core::ErrorKind::kNetwork),
      Err("", core::ErrorKind::kNetwork),
      Err("", core::ErrorKind::kNetwork),
      Err("c.example.org", core::ErrorKind::kCanceled),
      Err("c.example.org", core::ErrorKind::kCanceled),
      Err("c.example.org", core::ErrorKind::kCanceled),
      Err("c.example.org", core::ErrorKind::kNone),
      Err("c.example.org", core::ErrorKind::kNone),
      Err("c.example.org", core::ErrorKind::kNone),
      Err("192.0.2.1:80", core::ErrorKind::kDiskFull),
      Err("192.0.2.1", core::ErrorKind::kDiskFull),
      Err("192.0.2.1:81", core::ErrorKind::kDiskFull),
      Err("192.0.2.1", core::ErrorKind::kDiskFull),
  };
  auto got = RecurringFailures(errors, "fr");
  ASSERT_EQ(got.size(), 2u);
  // Four failures come before three, although these records stand last in the input. The ports 80
  // and 81 must be dropped for the four to count as one address.
  EXPECT_EQ(got[0].domain, "192.0.2.1");
  EXPECT_EQ(got[0].count, 4);
  EXPECT_EQ(got[0].advice,
            "Échecs répétés avec ce site : ouvrez un des téléchargements échoués et demandez un "
            "diagnostic.");
  EXPECT_EQ(got[1].domain, "example.com");
  EXPECT_EQ(got[1].kind, core::ErrorKind::kTimeout);
  EXPECT_EQ(got[1].count, 3);
  // The latest time is the one at offset 9, held by the second record. The third has offset 1, so
  // taking the time of the last record read would fail here.
  EXPECT_EQ(got[1].last_seen, errors[1].time);
  EXPECT_EQ(got[1].advice,
            "Ce site répond lentement : augmentez les délais dans Paramètres › Réseau.");
  // lastSeen is RFC 3339 without a zero fraction.
  EXPECT_EQ(core::ToJson(got[1])["lastSeen"], "2027-01-15T08:00:09Z");

  // The order is total: reversed input, same answer.
  std::vector<core::NetworkErrorRecord> reversed(errors.rbegin(), errors.rend());
  EXPECT_EQ(core::ToJson(RecurringFailures(reversed, "fr")), core::ToJson(got));
}

// Each row changes a few default settings and supplies just enough evidence to sit on one side of
// a limit. The lowered and raised values follow from the current ones: 5 connections per host
// halve to 2 and 9 to 4, rounding down, while 4 is left alone. A stall timeout of 119 doubles to
// 238, but 120 gives no advice. A timeout of 0 is read as the default, so stall 0 is described as
// 30 and raised to 60, and read timeout 0 as 60 and raised to 120.
TEST(Insights, RecommendationThresholds) {
  using core::ErrorKind;
  // Trailing fields that a row leaves out stay empty, and an empty `text` or `patch` is not
  // compared. The exception is a row with a text but no patch: it also requires that the JSON
  // carries no patch at all.
  struct Row {
    const char* name;
    std::function<void(core::Settings&)> settings;
    std::vector<core::NetworkErrorRecord> errors;
    int slow_tasks = 0;
    size_t duplicates = 0;
    bool metered = false;
    std::vector<std::string> ids;
    std::string text;   // of the first recommendation, when given
    std::string patch;  // of the first recommendation, when given
  };
  // Five is the smallest count that triggers the throttling advice; the row with four records
  // expects nothing. The host has a subdomain, so the expected text also shows that the site is
  // named by its domain.
  auto throttled = Times(5, Err("api.example.com", ErrorKind::kRateLimited));
  std::vector<Row> rows = {
      {"per host 4",
       [](core::Settings& s) { s.downloads.max_connections_per_host = 4; },
       throttled,
       0,
       0,
       false,
       {}},
      {"per host 5",
       [](core::Settings& s) { s.downloads.max_connections_per_host = 5; },
       throttled,
       0,
       0,
       false,
       {"lower-connections-per-host"},
       "example.com answered \"too many requests\" or \"unavailable\" 5 times: lower the maximum "
       "connections per server from 5 to 2.",
       R"({"downloads":{"maxConnectionsPerHost":2}})"},
      {"per host 9",
       [](core::Settings& s) { s.downloads.max_connections_per_host = 9; },
       throttled,
       0,
       0,
       false,
       {"lower-connections-per-host"},
       "",
       R"({"downloads":{"maxConnectionsPerHost":4}})"},
      {"four throttled",
       [](core::Settings&) {},
       Times(4, Err("x.org", ErrorKind::kRateLimited)),
       0,
       0,
       false,
       {}},
      {"503 timeouts are throttling",
       [](core::Settings&) {},
       Times(5, Err("x.org", ErrorKind::kTimeout, 503)),
       0,
       0,
       false,
       {"lower-connections-per-host"}},
      {"slow servers, per task 0",
       [](core::Settings& s) {
         // Zero here does not cap the raise: the expected advice doubles the default from 4 to 8.
         s.downloads.max_connections_per_task = 0;
         s.downloads.default_connections = 4;
       },
       {},
       3,
       0,
       false,
       {"raise-connections"},
       "3 recent downloads came from slow servers: use 8 connections per download instead of 4.",
       R"({"downloads":{"defaultConnections":8}})"},
      {"slow servers, per task 4",
       [](core::Settings& s) {
         // The cap per task equals the current default, so there is no room to raise the
         // connection count. The expected advice falls back to adaptive connections, which the row
         // switches off so that the patch has something to change.
         s.downloads.max_connections_per_task = 4;
         s.downloads.default_connections = 4;
         s.downloads.adaptive_connections = false;
       },
       {},
       3,
       0,
       false,
       {"adaptive-connections"},
       "",
       R"({"downloads":{"adaptiveConnections":true}})"},
      {"two slow servers",
       [](core::Settings& s) { s.downloads.default_connections = 1; },
       {},
       2,
       0,
       false,
       {}},
      {"stall 0",
       [](core::Settings& s) { s.downloads.stall_timeout_sec = 0; },
       Times(5, Err("x.org", ErrorKind::kTimeout, 0, "transfer STALLED")),
       0,
       0,
       false,
       {"raise-stall-timeout"},
       "5 transfers stalled recently: wait 60 seconds instead of 30 before reconnecting.",
       R"({"downloads":{"stallTimeoutSec":60}})"},
      {"stall 119",
       [](core::Settings& s) { s.downloads.stall_timeout_sec = 119; },
       Times(5, Err("x.org", ErrorKind::kTimeout, 0, "stall")),
       0,
       0,
       false,
       {"raise-stall-timeout"},
       "",
       R"({"downloads":{"stallTimeoutSec":238}})"},
      {"stall 120",
       [](core::Settings& s) { s.downloads.stall_timeout_sec = 120; },
       Times(5, Err("x.org", ErrorKind::kTimeout, 0, "stall")),
       0,
       0,
       false,
       {}},
      {"read timeouts",
       [](core::Settings& s) { s.network.read_timeout_sec = 0; },
       Times(5, Err("x.org", ErrorKind::kTimeout)),
       0,
       0,
       false,
       {"raise-read-timeout"},
       "5 downloads timed out recently: increase the read timeout from 60 to 120 seconds.",
       R"({"network":{"readTimeoutSec":120}})"},
      {"metered, paused at 2",
       [](core::Settings& s) {
         // Queues already pause and the limit is already 2, which is all the advice would ask for,
         // so nothing is expected even though the connection is metered.
         s.network.metered.pause_queues = true;
         s.network.metered.max_connections = 2;
       },
       {},
       0,
       0,
       true,
       {}},
      {"metered, paused at 3",
       [](core::Settings& s) {
         s.network.metered.pause_queues = true;
         // One connection above the advised limit is enough to bring the advice back, with the
         // limit lowered from 3 to 2.
         s.network.metered.max_connections = 3;
       },
       {},
       0,
       0,
       true,
       {"metered-connection"},
       "You are on a metered connection: do not start new downloads while it lasts, and use at "
       "most 2 connections.",
       R"({"network":{"metered":{"pauseQueues":true,"maxConnections":2}}})"},
      {"metered, not paused at 1",
       [](core::Settings& s) {
         s.network.metered.pause_queues = false;
         // A limit stricter than the advice must survive: the patch takes the smaller of 1 and 2,
         // and changes only the pausing.
         s.network.metered.max_connections = 1;
       },
       {},
       0,
       0,
       true,
       {"metered-connection"},
       "",
       R"({"network":{"metered":{"pauseQueues":true,"maxConnections":1}}})"},
      {"metered off",
       [](core::Settings& s) { s.network.metered.mode = "off"; },
       {},
       0,
       0,
       true,
       {}},
      {"not metered now", [](core::Settings&) {}, {}, 0, 0, false, {}},
      {"three duplicate groups",
       [](core::Settings& s) { s.organize.hash_dedupe = false; },
       {},
       0,
       3,
       false,
       {"hash-dedupe"},
       "",
       R"({"organize":{"hashDedupe":true}})"},
      {"dedupe already on", [](core::Settings&) {}, {}, 0, 3, false, {}},
      {"dns",
       [](core::Settings&) {},
       [] {
         // Four errors on one domain and one on another give the "5 times on 2 sites" of the
         // expected text. The total runs across sites, unlike the recurring failures, which are
         // counted per site.
         auto e = Times(4, Err("a.example.com", core::ErrorKind::kDNS));
         e.push_back(Err("b.example.net", core::ErrorKind::kDNS));
         return e;
       }(),
       0,
       0,
       false,
       {"dns-errors"},
       "Name resolution failed 5 times on 2 sites: try another DNS server or DNS over HTTPS in "
       "Settings › Network.",
       ""},
      {"tls",
       [](core::Settings&) {},
       Times(3, Err("x.org", ErrorKind::kTLS)),
       0,
       0,
       false,
       {"tls-errors"}},
      {"proxy",
       [](core::Settings& s) { s.network.proxy.mode = "manual"; },
       Times(3, Err("x.org", ErrorKind::kProxy)),
       0,
       0,
       false,
       {"proxy-errors"}},
      {"proxy errors without a proxy",
       [](core::Settings& s) { s.network.proxy.mode = "none"; },
       Times(30, Err("x.org", ErrorKind::kProxy)),
       0,
       0,
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Settings are rebuilt for each row, so a change made by one row cannot leak into the next.
    core::Settings s = core::DefaultSettings(kDefaultDir);
    row.settings(s);
    std::vector<core::Task> tasks;
    for (int i = 0; i < row.slow_tasks; ++i) {
      // The folder lies outside the default one, which keeps these tasks out of the count behind
      // the advice on sorting the download folder.
      core::Task t = Done(fmt::format("s{}", i), "https://x.org/f", "/elsewhere", "f");
      // The relevant warning comes second, so the test fails if only the first warning of a task
      // is read.
      t.warnings = {"other", "slow_server"};
      tasks.push_back(std::move(t));
    }
    core::GlobalStats stats;
    stats.metered = row.metered;
    auto got = Recommendations(s, tasks, row.errors, row.duplicates, stats, "en");
    EXPECT_EQ(Ids(got), row.ids);
    // The id check above does not stop the test when it fails, so this line also protects the
    // accesses to got[0] below.
    if (got.empty()) continue;
    if (!row.text.empty()) {
      EXPECT_EQ(got[0].text, row.text);
    }
    if (!row.patch.empty()) {
      EXPECT_EQ(PatchOf(got[0]), core::Json::parse(row.patch));
    }
    if (row.patch.empty() && !row.text.empty()) {
      EXPECT_FALSE(core::ToJson(got[0]).contains("settingsPatch"));
    }
  }
}

TEST(Insights, OrganizeByCategoryCountsTheDefaultFolder) {
  core::Settings s = core::DefaultSettings(kDefaultDir);
  s.organize.by_category = false;
  std::vector<core::Task> tasks;
  for (int i = 0; i < 10; ++i) {
    // Five videos, three documents and two files without an extension make exactly ten, the number
    // the advice quotes.
    const char* name = i < 5 ? "clip.mp4" : (i < 8 ? "paper.pdf" : "notes");
    tasks.push_back(Done(fmt::format("t{}", i), "https://x.org/", i == 9 ? "/dl/" : "/dl", name));
  }
  // The folder differs only in case and must not count, while "/dl/" with a final slash, used by
  // the tenth file, must. Path comparison is therefore exact after cleaning.
  tasks.push_back(Done("other", "https://x.org/", "/DL", "a.mp4"));
  DefaultDirCount c = DefaultDirFiles(s, tasks);
  EXPECT_EQ(c.files, 10);
  // The two "notes" files count in the total but belong to no category, so the categories add up
  // to 8 and not 10.
  EXPECT_EQ(c.by_category, (std::map<std::string, int64_t>{{"documents", 3}, {"video", 5}}));
  auto got = Recommendations(s, tasks, {}, 0, {}, "fr");
  ASSERT_EQ(Ids(got), std::vector<std::string>{"organize-by-category"});
  EXPECT_EQ(got[0].text,
            "10 fichiers sont directement dans votre dossier de téléchargement : rangez-les "
            "automatiquement dans des dossiers par type (Vidéos, Musique, Documents…).");
}

TEST(Insights, FolderHelpers) {
  // Double slashes, "." and ".." are resolved by text alone. Input made only of spaces counts as
  // empty, yet a space in front of a real path is kept, since it can be part of a folder name.
  EXPECT_EQ(CleanDir("/a//b/./c/../"), "/a/b");
  EXPECT_EQ(CleanDir("  "), "");
  EXPECT_EQ(CleanDir(" /a"), " /a");
  EXPECT_EQ(DisplayDir("/home/u/Videos/Series", "/home/u"), "~/Videos/Series");
  EXPECT_EQ(DisplayDir("/home/u", "/home/u"), "~");
  // The home folder must match up to a separator: "/home/u" is a textual prefix of "/home/user2/x"
  // but not its parent.
  EXPECT_EQ(DisplayDir("/home/user2/x", "/home/u"), "/home/user2/x");
  EXPECT_EQ(DisplayDir("/srv/x", ""), "/srv/x");
  EXPECT_EQ(RuleDirFor("/dl/Videos", "/dl"), "Videos");
  // A folder below the default one becomes relative, but the default folder itself stays absolute
  // because its relative form would be empty.
  EXPECT_EQ(RuleDirFor("/dl", "/dl"), "/dl");
  EXPECT_EQ(RuleDirFor("/srv/x", "/dl"), "/srv/x");
  EXPECT_EQ(RuleDirFor("/srv/x", ""), "/srv/x");
  struct Row {
    const char* text;
    const char* want;
  } slugs[] = {{"Example.COM", "example-com"},
               {"Vidéos d'été", "vid-os-d-t"},
               {"--a--b--", "a-b"},
               {"ÉÉÉ", "x"},
               {"", "x"},
               {"\xE2\x84\xAA", "k"}};  // the Kelvin sign
  // Runs of other characters collapse to one dash and dashes at the ends go, so "Vidéos d'été"
  // becomes "vid-os-d-t". If nothing is left, "x" stands in and the id is never empty. The Kelvin
  // sign gives "k" because lower-casing is Unicode-aware and happens before the filtering.
  for (const Row& row : slugs) EXPECT_EQ(Slug(row.text), row.want) << row.text;
  EXPECT_EQ(Slug(std::string(100, 'a')).size(), 80u);

  core::Rule on{.id = "r", .enabled = true};
  // The three conditions are tested one at a time with the other arguments empty, so any one of
  // them is enough to cover a case. The capitals and the dot check that both sides are normalized.
  on.match.domains = std::vector<std::string>{"example.com"};
  on.match.extensions = std::vector<std::string>{".PDF"};
  on.match.categories = std::vector<std::string>{"Video"};
  core::Rule off = on;
  off.enabled = false;
  // The wildcard would cover any site if disabled rules were read. This rule also goes first in
  // the list, so the checks show that it is skipped and that the search goes on to the next one.
  off.match.domains = std::vector<std::string>{"*"};
  std::vector<core::Rule> rules = {off, on};
  EXPECT_TRUE(RuleCovers(rules, "cdn.example.com", "", ""));
  EXPECT_FALSE(RuleCovers(rules, "example.org", "", ""));
  EXPECT_TRUE(RuleCovers(rules, "", "pdf", ""));
  EXPECT_TRUE(RuleCovers(rules, "", "", "video"));
  EXPECT_FALSE(RuleCovers(rules, "", "", ""));
  EXPECT_FALSE(RuleCovers(std::vector<core::Rule>{off}, "anything.org", "", ""));
}

TEST(Insights, RuleSuggestionsLearnFromTheUsersFolders) {
  core::Settings s = core::DefaultSettings(kDefaultDir);
  std::vector<core::Task> tasks;
  int n = 0;
  auto add = [&](std::string url, std::string dir, std::string name, core::StringMap meta = {}) {
    // The counter gives each task its own id, whatever mix of sites and folders is added.
    core::Task t = Done(fmt::format("t{}", n++), std::move(url), std::move(dir), std::move(name));
    t.meta = std::move(meta);
    tasks.push_back(std::move(t));
  };
  // 3 of 5 into one folder: exactly 0.6.
  for (int i = 0; i < 3; ++i) add("https://www.site-a.com/v", "/dl/Series", "ep.mkv");
  for (int i = 0; i < 2; ++i) add("https://site-a.com/v", "/dl/Other", "ep.mkv");
  // 3 of 6: not enough.
  for (int i = 0; i < 3; ++i) add("https://site-b.com/v", "/home/u/B", "x.iso");
  for (int i = 0; i < 3; ++i) add("https://site-b.com/v", "/home/u/C", "x.iso");
  // Folders the organizer or a rule chose never count.
  for (int i = 0; i < 4; ++i) {
    // Without the meta values these eight files would all point to one folder and produce a strong
    // suggestion. They must be ignored, because learning from them would only repeat an automatic
    // choice.
    add("https://site-c.com/v", "/dl/C", "c.txt", {{"dirSource", "organize"}});
    add("https://site-c.com/v", "/dl/C", "c.txt", {{"automation.rules", "r1"}});
  }
  // .tar.gz into one folder: never proposed as an extension.
  for (int i = 0; i < 4; ++i) add(fmt::format("https://h{}.net/", i), "/home/u/Arch", "a.tar.gz");
  // .epub into the home folder, from many sites.
  for (int i = 0; i < 3; ++i) add(fmt::format("https://e{}.org/", i), "/home/u/Books", "b.epub");

  auto got = RuleSuggestions(s, tasks, "/home/u", "en");
  ASSERT_EQ(got.size(), 2u) << core::ToJson(got).dump();
  EXPECT_EQ(got[0].text,
            "You saved 3 files from site-a.com into /dl/Series: create a rule to do "
            "it automatically?");
  EXPECT_EQ(got[0].rule.id, "assistant-site-site-a-com");
  EXPECT_EQ(got[0].rule.name, "site-a.com → /dl/Series");
  // The text shows the full folder, but the rule stores it relative to the default folder, so
  // "/dl/Series" becomes "Series".
  EXPECT_EQ(got[0].rule.actions.dir, "Series");
  EXPECT_TRUE(got[0].rule.enabled);
  EXPECT_EQ(got[0].rule.match.domains.vec(), std::vector<std::string>{"site-a.com"});
  EXPECT_EQ(got[1].rule.id, "assistant-ext-epub");
  EXPECT_EQ(got[1].rule.name, ".epub → ~/Books");
  // The tilde is for display only; the rule keeps the real path, as the folder is not below the
  // default one.
  EXPECT_EQ(got[1].rule.actions.dir, "/home/u/Books");
  EXPECT_EQ(got[1].text,
            "You saved 3 .epub files into ~/Books: create a rule to do it automatically?");
  // mkv went into the site's folder: the site suggestion used it.
  for (const auto& g : got) EXPECT_NE(g.rule.id, "assistant-ext-mkv");

  // An existing rule for the site covers it.
  core::Rule existing{.id = "mine", .enabled = true};
  // The existing rule sends files to another folder and still blocks the suggestion: coverage
  // depends on what a rule matches, not on where it saves.
  existing.match.domains = std::vector<std::string>{"site-a.com"};
  existing.actions.dir = "Mine";
  s.organize.rules = std::vector<core::Rule>{existing};
  got = RuleSuggestions(s, tasks, "/home/u", "en");
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got[0].rule.id, "assistant-site-site-a-com");

  // Six sites, six folders: five suggestions at most.
  std::vector<core::Task> six;
  for (int site = 0; site < 6; ++site) {
    for (int i = 0; i < 3; ++i) {
      // The name has no extension, so all candidates are site suggestions and the limit of five is
      // the only thing that removes one.
      six.push_back(Done(fmt::format("s{}-{}", site, i), fmt::format("https://s{}.com/", site),
                         fmt::format("/dl/F{}", site), "f"));
    }
  }
  EXPECT_EQ(RuleSuggestions(core::DefaultSettings(kDefaultDir), six, "", "en").size(), 5u);
}

TEST(Insights, OrganizationProposalsForTheDefaultFolder) {
  core::Settings s = core::DefaultSettings(kDefaultDir);
  s.organize.by_category = false;
  std::vector<core::Task> tasks;
  // Twelve videos from one site support two proposals at once, one by type and one by site. The
  // four PDF files added next are too few for either, so exactly two remain.
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(Done(fmt::format("v{}", i), "https://media.example.com/", "/dl", "v.mp4"));
  }
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(Done(fmt::format("d{}", i), "https://other.org/", "/dl", "p.pdf"));
  }
  auto got = OrganizationProposals(s, tasks, "en");
  ASSERT_EQ(got.size(), 2u) << core::ToJson(got).dump();
  EXPECT_EQ(got[0].rule.id, "assistant-type-video");
  EXPECT_EQ(got[0].rule.match.categories.vec(), std::vector<std::string>{"video"});
  EXPECT_EQ(got[1].rule.id, "assistant-site-folder-example-com");
  EXPECT_EQ(got[1].rule.actions.dir, "example.com");
  EXPECT_EQ(got[1].text,
            "12 files from example.com sit in your download folder: put the next "
            "ones into a example.com folder?");

  // With both kinds of sorting already on, neither proposal has anything to add for the same
  // tasks.
  s.organize.by_domain = true;
  s.organize.by_category = true;
  EXPECT_TRUE(OrganizationProposals(s, tasks, "en").empty());
  core::Settings nodir = core::DefaultSettings("");
  // Sorting by category is switched off again so that the empty result comes from the missing
  // default folder and not from this setting.
  nodir.organize.by_category = false;
  EXPECT_TRUE(OrganizationProposals(nodir, tasks, "en").empty());
}

}  // namespace
}  // namespace dovrik::assistant
