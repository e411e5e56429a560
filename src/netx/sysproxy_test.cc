/*
 * Checks the proxy text parsers on literal input, the default loader against a shell script named
 * gsettings, and the cache with a fake clock and counting loaders. Cache tests that need a stale
 * value advance the clock instead of sleeping, then wait on the load counter to see that a
 * background refresh has started. Loaders and log sinks may run on the cache's thread, so what
 * they capture is declared before the cache and outlives it.
 */
#include "netx/sysproxy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>

#include "platform/env.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

TEST(ParseWindowsProxy, Entries) {
  struct Row {
    const char* name;
    bool enabled;
    const char* server;
    const char* http;
    const char* https;
    const char* socks;
  } rows[] = {
      {"one for both", true, "p1:3128", "p1:3128", "p1:3128", ""},
      {"per scheme", true, "http=p1:8080;https=p2;socks=s1", "p1:8080", "p2:80", "s1:1080"},
      {"scheme and slash", true, "http://p1:8080/", "p1:8080", "p1:8080", ""},
      {"bare ipv6", true, "2001:db8::1", "[2001:db8::1]:80", "[2001:db8::1]:80", ""},
      {"ftp ignored, later wins, junk skipped", true, "ftp=f;junk;HTTP=a;http=b:1", "b:1", "", ""},
      {"disabled", false, "p1:3128", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SystemProxyConfig c = ParseWindowsProxy(row.enabled, row.server, "", "");
    EXPECT_EQ(c.http, row.http);
    EXPECT_EQ(c.https, row.https);
    EXPECT_EQ(c.socks, row.socks);
    EXPECT_EQ(c.source, "registry");
  }
  // One string covers each kind of exception: "<LOCAL>" sets the flag whatever its case, the blank
  // between two semicolons is dropped, and the other two patterns keep their order.
  SystemProxyConfig c = ParseWindowsProxy(true, "p:1", "*.corp;<LOCAL>;;10.*", " http://pac/x ");
  EXPECT_EQ(c.bypass, (std::vector<std::string>{"*.corp", "10.*"}));
  EXPECT_TRUE(c.bypass_local);
  EXPECT_EQ(c.pacurl, "http://pac/x");
  // A script URL survives even when the fixed proxy is disabled.
  EXPECT_EQ(ParseWindowsProxy(false, "p:1", "", "http://pac").pacurl, "http://pac");
}

TEST(ParseGnomeProxy, ManualAndAuto) {
  const char* listing =
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy autoconfig-url ''\n"
      "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1', '<local>']\n"
      "org.gnome.system.proxy.http host 'p1'\n"
      "org.gnome.system.proxy.http port 8080\n"
      "org.gnome.system.proxy.https host ''\n"
      "org.gnome.system.proxy.https port 0\n"
      "org.gnome.system.proxy.socks host '::1'\n"
      "org.gnome.system.proxy.socks port 0\n";
  SystemProxyConfig c = ParseGnomeProxy(listing);
  EXPECT_EQ(c.http, "p1:8080");
  EXPECT_EQ(c.https, "");
  EXPECT_EQ(c.socks, "[::1]:1080");
  EXPECT_EQ(c.bypass, (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_TRUE(c.bypass_local);
  SystemProxyConfig a = ParseGnomeProxy(
      "org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url 'http://w/p.pac'\n"
      "org.gnome.system.proxy.http host 'p1'\n");
  EXPECT_EQ(a.http, "");
  EXPECT_EQ(a.pacurl, "http://w/p.pac");
  EXPECT_EQ(ParseGnomeProxy("org.gnome.system.proxy mode 'none'\n"),
            (SystemProxyConfig{.source = "gsettings"}));
}

// The loader runs the gsettings found on PATH: a stand-in of the test's own answers here.
TEST(LoadSystemProxy, RunsGsettingsFromPathAndReadsItsListing) {
  platform::ScopedTempDir bin;
  const std::string saved_path = platform::Getenv("PATH");
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because later setenv and unsetenv calls may invalidate the pointer getenv returned.
  const std::string bus = saved_bus ? saved_bus : "";
  // The first script exits with 9 unless it gets exactly the expected arguments, and its stderr
  // line must not disturb the listing. In the "no desktop session" row the tool would fail if run,
  // so a successful empty result shows that it was not started.
  struct Row {
    const char* name;
    const char* script;  // empty: no gsettings at all
    bool bus;
    std::string http;
    std::string error;
  } rows[] = {
      {"listing read",
       "#!/bin/sh\n[ \"$*\" = 'list-recursively org.gnome.system.proxy' ] || exit 9\n"
       "echo \"org.gnome.system.proxy mode 'manual'\"\n"
       "echo \"org.gnome.system.proxy.http host 'p1'\"\necho >&2 noise\n"
       "echo 'org.gnome.system.proxy.http port 8080'\n",
       true, "p1:8080", ""},
      {"failing tool", "#!/bin/sh\nexit 1\n", true, "", "gsettings failed"},
      {"no desktop session", "#!/bin/sh\nexit 1\n", false, "", ""},
      {"no tool", "", true, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string tool = bin.Path() + "/gsettings";
    std::remove(tool.c_str());
    if (*row.script != '\0') {
      // The temporary stream closes at the end of this statement; Linux refuses to execute a file
      // still open for writing.
      std::ofstream(tool) << row.script;
      ::chmod(tool.c_str(), 0755);
    }
    ::setenv("PATH", (bin.Path() + ":/usr/bin:/bin").c_str(), 1);
    if (row.bus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The environment is put back before the assertions, since a failed ASSERT leaves the function
    // at once and later tests would inherit the changes.
    auto got = LoadSystemProxy(core::Context::Background());
    ::setenv("PATH", saved_path.c_str(), 1);
    if (saved_bus) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->http, row.http);
  }
}

TEST(NormHostPort, Forms) {
  EXPECT_EQ(NormHostPort(" http://p1:8080/ ", "80"), "p1:8080");
  EXPECT_EQ(NormHostPort("[2001:db8::1]", "80"), "[2001:db8::1]:80");
  EXPECT_EQ(NormHostPort("s1", "1080"), "s1:1080");
  EXPECT_EQ(NormHostPort("  ", "80"), "");
}

TEST(SysProxyCache, StaleValueServedWhileOneRefreshRuns) {
  core::FakeClock clock;
  std::atomic<int> loads{0};
  std::promise<void> release_refresh, release_later;
  std::shared_future<void> gate = release_refresh.get_future().share();
  std::shared_future<void> later_gate = release_later.get_future().share();
  SysProxyCache cache(
      [&](const core::Context&) -> core::Result<SystemProxyConfig> {
        // The load number scripts the test: 1 and 3 answer at once, 2 is the background refresh
        // held by gate, and 4 and later wait until the test ends.
        int n = ++loads;
        if (n == 2) gate.wait();
        if (n >= 4) later_gate.wait();
        SystemProxyConfig c;
        c.http = "p" + std::to_string(n) + ":80";
        return c;
      },
      {}, &clock);
  // Declared after the cache, so it lets the last refresh end before the cache joins it.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_at_end{release_later};
  EXPECT_EQ(cache.Get().http, "p1:80");
  EXPECT_EQ(cache.Get().http, "p1:80");
  EXPECT_EQ(loads, 1);
  clock.Advance(31s);
  // Stale: served at once while one background refresh runs.
  EXPECT_EQ(cache.Get().http, "p1:80");
  EXPECT_EQ(cache.Get().http, "p1:80");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return loads >= 2; }));
  // Both stale reads see p1, and the second finds a refresh running, so loads stops at 2.
  EXPECT_EQ(loads, 2);
  // An invalidation during the refresh drops its result.
  cache.Invalidate();
  release_refresh.set_value();
  // Nothing is valid after Invalidate, so this Get makes load 3 itself. Whether load 2 ends before
  // or after it, its generation is old and p2 is not stored.
  EXPECT_EQ(cache.Get().http, "p3:80");
  EXPECT_EQ(loads, 3);
  // A stale read starts a refresh only once the last one has ended, so the value served by the
  // read that starts the fourth is what the dropped refresh left behind.
  std::string served;
  // One pass may not be enough: a read made while load 2 is still ending starts nothing, and a new
  // thread may not have counted yet when loads is read. Holding load 4 keeps p4 out of served in
  // that second case.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    clock.Advance(31s);
    served = cache.Get().http;
    return loads >= 4;
  }));
  EXPECT_EQ(served, "p3:80");
}

TEST(SysProxyCache, ErrorsCacheTheZeroConfigAndPacWarnsOnce) {
  core::FakeClock clock;
  std::vector<std::string> logs;
  std::mutex logs_mu;
  // A plain int is enough: the clock never advances, so each load runs inside Get on the test's
  // own thread.
  int n = 0;
  SysProxyCache cache(
      [&](const core::Context&) -> core::Result<SystemProxyConfig> {
        if (++n == 1) return core::Fail(core::Error::New("no desktop"));
        SystemProxyConfig c;
        c.pacurl = "http://pac/a";
        return c;
      },
      [&](int level, std::string_view msg, const auto&) {
        std::lock_guard l(logs_mu);
        logs.push_back(std::to_string(level) + " " + std::string(msg));
      },
      &clock);
  EXPECT_EQ(cache.Get(), SystemProxyConfig{});
  // Needed because the failed load was cached as an empty config; without it the next Get would
  // not call the loader.
  cache.Invalidate();
  cache.Get();
  cache.Invalidate();
  cache.Get();
  std::lock_guard l(logs_mu);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "-4 system proxy settings unavailable");
  EXPECT_EQ(logs[1], "4 system proxy auto-configuration (PAC) is not supported; connecting directly");
  EXPECT_EQ(logs[2], logs[1]);  // again after an invalidation
}

TEST(SysProxyCache, SameScriptOnRefreshWarnsOnce) {
  core::FakeClock clock;
  // Atomic because refreshes call the loader and the sink from another thread.
  std::atomic<int> warnings{0}, loads{0};
  SysProxyCache cache(
      [&](const core::Context&) -> core::Result<SystemProxyConfig> {
        ++loads;
        SystemProxyConfig c;
        c.pacurl = "http://pac/a";
        return c;
      },
      [&](int level, std::string_view, const auto&) { if (level == 4) ++warnings; }, &clock);
  cache.Get();
  // Exactly 30 s already counts as stale.
  clock.Advance(30s);
  cache.Get();
  // The third load starts only once the second has stored its answer (and warned, or not).
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    clock.Advance(30s);
    cache.Get();
    return loads >= 3;
  }));
  // The third load may still be running here, but it brings the same URL and so cannot add a
  // warning.
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace dovrik::netx
