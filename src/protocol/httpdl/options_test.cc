/*
 * Pins down the values that options.cc derives, mostly as tables in which each row changes a few
 * inputs and checks the outcome. The ResolveConfig rows start from the built-in settings and a
 * blank task, so whatever a row does not touch keeps its default. EnvWith wraps settings and
 * version in the environment that the code under test reads. The last tests turn to the Downloader
 * itself: which host table it uses and when its buffer pool hands a buffer out again.
 */
#include "protocol/httpdl/options.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/host_stats.h"

namespace dovrik::httpdl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Freezes the settings in a shared snapshot that the returned function captures, so the
// environment stays usable after the argument is gone, and every call yields the same object. An
// empty version leads to the "dev" fallback.
core::Env EnvWith(core::Settings s, std::string version = "") {
  core::Env env;
  auto snapshot = std::make_shared<const core::Settings>(std::move(s));
  env.settings = [snapshot] { return snapshot; };
  env.version = std::move(version);
  return env;
}

TEST(ResolveConfig, DefaultsOverridesAndClamps) {
  // setup edits the settings and the task before the call, and check looks at the fields the row
  // is about. Both are functions because rows touch different members.
  struct Row {
    std::string name;
    std::function<void(core::Settings&, core::Task&)> setup;
    std::function<void(const RunConfig&)> check;
  } rows[] = {
      {"built-in settings", [](core::Settings&, core::Task&) {},
       [](const RunConfig& c) {
         EXPECT_EQ(c.connections, 8);
         EXPECT_EQ(c.max_conns, 16);
         EXPECT_EQ(c.min_segment, 1 << 20);
         EXPECT_TRUE(c.adaptive);
         EXPECT_EQ(c.prealloc, "sparse");
         EXPECT_EQ(c.buf_size, 256 * 1024);
         EXPECT_EQ(c.state_every, seconds(1));
         EXPECT_EQ(c.stall, seconds(30));
         // This number has to come from the built-in settings: the fallback in ResolveConfig for a
         // negative count is 0, not 8.
         EXPECT_EQ(c.max_retries, 8);
         EXPECT_EQ(c.base_delay, seconds(1));
         EXPECT_EQ(c.max_delay, seconds(120));
         // ResolveConfig has no fallback list of its own, so these codes also show that the
         // settings were read.
         EXPECT_EQ(c.retry_on, (std::set<int>{408, 425, 429, 500, 502, 503, 504}));
         EXPECT_TRUE(c.https_creds);
         EXPECT_FALSE(c.checksum);
       }},
      {"task connections capped by the per-task maximum",
       [](core::Settings&, core::Task& t) { t.options.connections = 32; },
       [](const RunConfig& c) { EXPECT_EQ(c.connections, 16); }},
      {"the task's connections alone are also its ceiling",
       [](core::Settings&, core::Task& t) { t.options.connections = 1; },
       [](const RunConfig& c) {
         EXPECT_EQ(c.connections, 1);
         // The settings allow 16, but a task count without a task maximum lowers the ceiling to
         // min(16, 1) = 1, which leaves the adaptive rule no room to grow.
         EXPECT_EQ(c.max_conns, 1);
       }},
      {"the task's maximum lets its connections grow",
       [](core::Settings&, core::Task& t) {
         t.options.connections = 2;
         t.options.max_connections = 6;
       },
       [](const RunConfig& c) {
         EXPECT_EQ(c.connections, 2);
         // With an explicit maximum the count is just the starting point: 2 now, up to 6 later.
         EXPECT_EQ(c.max_conns, 6);
       }},
      {"task maximum capped by the hard maximum",
       [](core::Settings&, core::Task& t) {
         t.options.max_connections = 500;
         t.options.connections = 100;
       },
       [](const RunConfig& c) {
         // The requested 500 is cut to the hard limit of 64, and the 100 connections then follow
         // that maximum down.
         EXPECT_EQ(c.max_conns, 64);
         EXPECT_EQ(c.connections, 64);
       }},
      {"noSegmentation wins over the task's connections",
       [](core::Settings&, core::Task& t) {
         // Both counts are set on purpose, to show that they are overridden and do not merely stay
         // at a default.
         t.options.connections = 8;
         t.options.max_connections = 8;
         t.options.no_segmentation = true;
       },
       [](const RunConfig& c) {
         EXPECT_EQ(c.connections, 1);
         EXPECT_EQ(c.max_conns, 1);
         EXPECT_FALSE(c.adaptive);
       }},
      {"zero and negative settings take their defaults",
       [](core::Settings& s, core::Task&) {
         s.downloads.default_connections = 0;
         // Clamped to -1 first and then recognized as unset, so the result is 16, the same as for
         // zero.
         s.downloads.max_connections_per_task = -3;
         s.downloads.min_segment_size = 0;
         s.downloads.write_buffer_kb = 0;
         s.downloads.state_save_interval_ms = -1;
         s.downloads.stall_timeout_sec = 0;
         s.downloads.retry.max_retries = -2;
         s.downloads.retry.base_delay_ms = 0;
         s.downloads.retry.max_delay_ms = 0;
         // An empty list is a deliberate choice, unlike a zero number: no default replaces it, so
         // no HTTP status is in the retry set.
         s.downloads.retry.retry_on_http = core::List<int64_t>::Empty();
       },
       [](const RunConfig& c) {
         EXPECT_EQ(c.connections, 8);
         EXPECT_EQ(c.max_conns, 16);
         EXPECT_EQ(c.min_segment, 1 << 20);
         EXPECT_EQ(c.buf_size, 256 * 1024);
         EXPECT_EQ(c.state_every, seconds(1));
         EXPECT_EQ(c.stall, seconds(30));
         // The exception among these defaults: -2 retries become none, because 0 is a meaningful
         // count.
         EXPECT_EQ(c.max_retries, 0);
         EXPECT_EQ(c.base_delay, seconds(1));
         EXPECT_EQ(c.max_delay, seconds(120));
         EXPECT_TRUE(c.retry_on.empty());
       }},
      {"a small write buffer is raised to 16 KiB",
       [](core::Settings& s, core::Task&) { s.downloads.write_buffer_kb = 8; },
       [](const RunConfig& c) { EXPECT_EQ(c.buf_size, 16384); }},
      {"a large write buffer is cut to 16 MiB",
       [](core::Settings& s, core::Task&) { s.downloads.write_buffer_kb = 100000; },
       [](const RunConfig& c) { EXPECT_EQ(c.buf_size, 16777216); }},
      {"an absurd write buffer does not overflow",
       [](core::Settings& s, core::Task&) { s.downloads.write_buffer_kb = INT64_MAX; },
       [](const RunConfig& c) { EXPECT_EQ(c.buf_size, 16777216); }},
      {"maxDelay below baseDelay becomes baseDelay",
       [](core::Settings& s, core::Task&) {
         s.downloads.retry.base_delay_ms = 5000;
         s.downloads.retry.max_delay_ms = 2000;
       },
       [](const RunConfig& c) {
         EXPECT_EQ(c.base_delay, seconds(5));
         // The maximum is raised to the base; lowering the base to 2 s instead would shorten the
         // delay the user set.
         EXPECT_EQ(c.max_delay, seconds(5));
       }},
      {"task user agent over the settings'",
       [](core::Settings& s, core::Task& t) {
         s.downloads.user_agent = "settings-ua";
         t.options.user_agent = "task-ua";
       },
       [](const RunConfig& c) { EXPECT_EQ(c.user_agent, "task-ua"); }},
      {"settings user agent",
       [](core::Settings& s, core::Task&) { s.downloads.user_agent = "settings-ua"; },
       [](const RunConfig& c) { EXPECT_EQ(c.user_agent, "settings-ua"); }},
      {"an empty checksum value counts as none",
       [](core::Settings&, core::Task& t) {
         // An algorithm without a value gives nothing to compare with, so the checksum must be
         // absent from the result rather than present and empty.
         t.options.checksum = core::Checksum{"sha256", ""};
       },
       [](const RunConfig& c) { EXPECT_FALSE(c.checksum); }},
      {"the task's checksum",
       [](core::Settings&, core::Task& t) {
         // The value passes through unchanged: "abc" is not a full MD5 digest, and ResolveConfig
         // does not check its form.
         t.options.checksum = core::Checksum{"md5", "abc"};
       },
       [](const RunConfig& c) {
         // Guards the dereferences below. It returns from this lambda only, so the remaining rows
         // still run.
         ASSERT_TRUE(c.checksum);
         EXPECT_EQ(c.checksum->algo, "md5");
         EXPECT_EQ(c.checksum->value, "abc");
       }},
      {"credentials over plain HTTP allowed",
       [](core::Settings& s, core::Task&) { s.security.require_https_for_credentials = false; },
       [](const RunConfig& c) { EXPECT_FALSE(c.https_creds); }},
  };
  // One instance serves every row, which works because ResolveConfig is const and builds its
  // result from its arguments and the construction options.
  Downloader d;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created anew for each row, so edits made by one setup do not reach the next.
    core::Settings s = core::DefaultSettings("");
    core::Task t;
    row.setup(s, t);
    row.check(d.ResolveConfig(EnvWith(s, "1.2.3"), t));
  }
}

TEST(ResolveConfig, UserAgentFallbacks) {
  core::Task t;
  // The environment has neither a settings function nor a version, so the built-in settings are
  // used; the result shows that they name no user agent.
  EXPECT_EQ(Downloader().ResolveConfig(core::Env{}, t).user_agent, "Dovrik/dev");
  EXPECT_EQ(Downloader().ResolveConfig(EnvWith(core::DefaultSettings(""), "2.0"), t).user_agent,
            "Dovrik/2.0");
  // The version 2.0 is available, yet the construction default is tried first.
  EXPECT_EQ(Downloader({.default_user_agent = "Embedder/1"})
                .ResolveConfig(EnvWith(core::DefaultSettings(""), "2.0"), t)
                .user_agent,
            "Embedder/1");
}

// Removes one source per step: the own value, then the configured one, then the version, until
// only "dev" is left.
TEST(UserAgent, OwnThenSettingsThenVersion) {
  core::Settings with_ua = core::DefaultSettings("");
  with_ua.downloads.user_agent = "Configured/3";
  EXPECT_EQ(UserAgent(EnvWith(with_ua, "2.0"), "Task/1"), "Task/1");
  EXPECT_EQ(UserAgent(EnvWith(with_ua, "2.0"), ""), "Configured/3");
  EXPECT_EQ(UserAgent(EnvWith(core::DefaultSettings(""), "2.0"), ""), "Dovrik/2.0");
  EXPECT_EQ(UserAgent(core::Env{}, ""), "Dovrik/dev");
}

TEST(Options, WithDefaults) {
  // Covers both sides of the interval minimums: 100 ms is raised to 250 ms, while 2 s is already
  // above 500 ms and stays.
  Options o = Options{.progress_interval = milliseconds(100),
                      .segments_interval = seconds(2),
                      .mirror_request_span = -5}
                  .WithDefaults();
  EXPECT_EQ(o.probe_timeout, seconds(30));
  EXPECT_EQ(o.probe_retries, 3);
  EXPECT_EQ(o.progress_interval, milliseconds(250));
  EXPECT_EQ(o.segments_interval, seconds(2));
  EXPECT_EQ(o.adaptive_interval, seconds(2));
  EXPECT_EQ(o.mirror_sample_size, 16384);
  // Not replaced here: zero or less tells the segmented transfer to compute the span itself, so
  // the value has to arrive as given.
  EXPECT_EQ(o.mirror_request_span, -5);
  EXPECT_EQ(o.hard_max_connections, 64);
  EXPECT_FALSE(o.allow_http2);
}

// The delay is random, so the test checks bounds over many draws instead of exact values. The caps
// follow base * 2^(attempt - 1): attempt 3 gives 4 s, attempt 8 gives 128 s cut to 120 s. Attempt
// -1 behaves like 1, and attempt 40 shows that a huge doubling still ends at the maximum.
TEST(Backoff, StaysWithinItsBounds) {
  const core::Duration base = seconds(1), max = seconds(120);
  struct Row {
    int attempt;
    core::Duration most;
  } rows[] = {{-1, seconds(1)}, {1, seconds(1)}, {3, seconds(4)}, {8, seconds(120)},
              {40, seconds(120)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attempt);
    core::Duration seen_max{0};
    for (int i = 0; i < 2000; ++i) {
      core::Duration d = Backoff(base, max, row.attempt);
      // The floor is a quarter of the base, 1 s / 4, and does not grow with the attempt.
      ASSERT_GE(d, milliseconds(250));
      ASSERT_LE(d, row.most);
      seen_max = std::max(seen_max, d);
    }
    // The draw spreads over the range rather than sitting at the floor.
    EXPECT_GT(seen_max, row.most / 2);
  }
  // With a zero base the floor is zero too, so the result is exact despite the random draw.
  EXPECT_EQ(Backoff(core::Duration{0}, core::Duration{0}, 3), core::Duration{0});
}

// The rows sit on the edges of the rule: 128 bytes pass and 129 fail; "." and ".." fail but "..."
// passes. Accented letters are accepted, since the ban covers certain ASCII characters only.
TEST(SafeTaskID, Cases) {
  struct Row {
    std::string id;
    bool ok;
  } rows[] = {
      {"01HZY3K9Q2", true},         {"", false},
      {".", false},                 {"..", false},
      {"...", true},                {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"a:b", false},
      {"a b", false},               {"a/b", false},
      {"a\\b", false},              {"a*", false},
      {"a?", false},                {"a\"", false},
      {"<a>", false},               {"a|b", false},
      {"a\x7f", false},             {"a\tb", false},
      {"t\xc3\xa9l\xc3\xa9", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(SafeTaskID(row.id), row.ok);
  }
}

TEST(Downloader, MakesItsHostTableOnlyWhenNoneIsGiven) {
  auto shared = NewHostStats();
  // Compares pointers, so it proves that the table given is the one in use and not a copy, which
  // is what lets several downloaders share learned limits.
  EXPECT_EQ(Downloader({.hosts = shared}).hosts(), shared);
  Downloader own;
  ASSERT_TRUE(own.hosts());
  EXPECT_NE(own.hosts(), shared);
}

TEST(PartPaths, InTheTempDir) {
  core::Job job;
  job.temp_dir = "/tmp/dl";
  job.task.id = "T1";
  // The control name is appended to the full part name, so ".part" stays in it.
  auto [part, control] = PartPaths(job);
  EXPECT_EQ(part, "/tmp/dl/T1.part");
  EXPECT_EQ(control, "/tmp/dl/T1.part.state.json");
}

// Reuse is recognized by the storage address, which moving a vector in or out of the pool
// preserves. The pooled 4096-byte buffer serves a request when it is large enough but less than
// twice the size asked for.
TEST(Downloader, BufferPoolReusesLargeEnoughBuffersButNotTwiceAsLargeOnes) {
  Downloader d;
  std::vector<char> a = d.GetBuf(4096);
  ASSERT_EQ(a.size(), 4096u);
  const char* data = a.data();
  d.PutBuf(std::move(a));
  std::vector<char> b = d.GetBuf(3000);
  // The size is cut to the 3000 bytes asked for while the storage is the old one: 4096 is below 2
  // * 3000.
  EXPECT_EQ(b.size(), 3000u);
  EXPECT_EQ(b.data(), data);
  // Goes back with size 3000 but room for 4096. The 2048 request below must miss it, so the pool
  // has to judge by capacity: measured by size, 3000 < 4096 would count as a fit.
  d.PutBuf(std::move(b));
  // A small buffer asked for is not a big one from the pool, which stays there.
  std::vector<char> small = d.GetBuf(1024);
  EXPECT_EQ(small.size(), 1024u);
  EXPECT_NE(small.data(), data);
  // The other limit: a pooled buffer that is too small is not grown for the request, and new
  // storage is used.
  std::vector<char> c = d.GetBuf(1 << 20);
  EXPECT_EQ(c.size(), size_t{1} << 20);
  EXPECT_NE(c.data(), data);
  // Half the pooled one's size is a buffer of its own: one that halves gets a smaller buffer.
  std::vector<char> half = d.GetBuf(2048);
  EXPECT_NE(half.data(), data);
  // One byte past the boundary: 2 * 2049 = 4098 exceeds 4096, so the pooled buffer fits again. It
  // also shows that the earlier misses left it in the pool.
  std::vector<char> again = d.GetBuf(2049);
  EXPECT_EQ(again.data(), data);
}

}  // namespace
}  // namespace dovrik::httpdl
