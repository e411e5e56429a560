/*
 * Tests the path from proxy text to routing decision: parsing proxy URLs and system entries, the
 * bypass grammar, and routes built from desktop settings, the environment or a fixed proxy. Most
 * tests are tables whose row name goes into SCOPED_TRACE, so a failure names its case. Results are
 * mostly compared through ProxyKey, which turns "no proxy" into "direct" and lets one string cover
 * scheme, address and absence.
 */
#include "netx/proxy.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::netx {
namespace {

TEST(ParseProxyURL, Forms) {
  struct Row {
    const char* name;
    const char* in;
    const char* scheme;
    const char* addr;
    const char* err;
  } rows[] = {
      {"bare host and port", "p1:3128", "http", "p1:3128", ""},
      {"socks without port", "socks://s1", "socks5h", "s1:1080", ""},
      {"https default port", "https://p2", "https", "p2:443", ""},
      {"ipv6 http", "http://[2001:db8::1]", "http", "[2001:db8::1]:80", ""},
      {"socks5 keeps local resolution", "SOCKS5://s:9", "socks5", "s:9", ""},
      {"ftp", "ftp://p1", "", "", "invalid_input: unsupported proxy scheme ftp (use http, https, socks5 or socks5h)"},
      {"no host", "http://:8080", "", "", "invalid_input: proxy URL has no host"},
      {"blank", "   ", "", "", "invalid_input: empty proxy URL"},
      {"unparsable", "http://a b", "", "", "invalid_input: invalid proxy URL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseProxyURL(row.in);
    // A non-empty err marks a row that must fail; its scheme and addr are then not looked at.
    if (*row.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.err);
      auto te = core::As<core::TaskError>(got.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->op, "connect");
      // Trying again cannot repair a malformed proxy URL, so the error must not invite a retry.
      EXPECT_FALSE(te->retryable);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->scheme, row.scheme);
    EXPECT_EQ(got->addr, row.addr);
  }
}

TEST(ProxySpec, AuthenticatedKeyAndDescription) {
  // The password holds an escaped @, which must be decoded in pass and must not be taken for the
  // end of the user part.
  auto proxy_spec = ParseProxyURL("http://bob:s%40cret@p1:8080");
  ASSERT_TRUE(proxy_spec);
  EXPECT_EQ(proxy_spec->user, "bob");
  EXPECT_EQ(proxy_spec->pass, "s@cret");
  EXPECT_TRUE(proxy_spec->auth);
  std::string key = proxy_spec->Key();
  // The address part, "#" and 16 hex digits, the shortened digest of user and password.
  ASSERT_EQ(key.size(), std::string("http://p1:8080#").size() + 16);
  EXPECT_TRUE(key.starts_with("http://p1:8080#"));
  auto other = ParseProxyURL("http://bob:other@p1:8080");
  // Only the password differs, and that alone must change the key.
  EXPECT_NE(other->Key(), key);
  std::string d = Route::Fixed(*proxy_spec, nullptr).Describe();
  EXPECT_EQ(d, "proxy http://p1:8080 (authenticated)");
  // Looks for a piece of the password that is the same in its escaped and decoded form, so either
  // one would be caught.
  EXPECT_EQ(d.find("cret"), std::string::npos);
  EXPECT_EQ(Route::Fixed(std::nullopt, nullptr).Describe(), "proxy direct");
  EXPECT_EQ(Route::Fixed(std::nullopt, nullptr).key, "fixed:direct");
}

// The slot's default scheme applies unless the entry carries its own. The socks5 row comes out as
// socks5h, although ParseProxyURL alone would have kept socks5.
TEST(HostPortSpec, SystemEntries) {
  struct Row {
    const char* name;
    const char* def;
    const char* entry;
    const char* key;  // "" for none
  } rows[] = {
      {"socks4 in socks slot", "socks5h", "socks4://s1:1080", "socks5h://s1:1080"},
      {"socks5 in http slot", "http", "socks5://s2:9", "socks5h://s2:9"},
      {"https in https slot", "http", "https://p3:8443", "https://p3:8443"},
      {"plain in https slot", "http", "p4:3128", "http://p4:3128"},
      {"empty", "http", "  ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto proxy_spec = HostPortSpec(row.def, row.entry);
    EXPECT_EQ(proxy_spec ? proxy_spec->Key() : "", row.key);
  }
}

// The settings' bypass grammar differs from NO_PROXY as matched in proxy.cc. Here ".corp.example"
// also covers corp.example itself, where NO_PROXY would take only subdomains, and the port in
// "files.example:8080" does not restrict the match, as Match is given no port.
TEST(Bypass, Grammar) {
  struct Row {
    const char* name;
    std::vector<std::string> entries;
    const char* host;
    bool match;
  } rows[] = {
      {"star-dot skips the domain itself", {"*.corp.example"}, "corp.example", false},
      {"star-dot matches subdomains", {"*.corp.example"}, "a.corp.example", true},
      {"leading dot matches the domain", {".corp.example"}, "corp.example", true},
      {"leading dot matches subdomains", {".corp.example"}, "a.corp.example", true},
      {"bare domain matches itself", {"corp.example"}, "corp.example", true},
      {"bare domain matches subdomains", {"corp.example"}, "x.corp.example", true},
      {"bare domain is no suffix match", {"corp.example"}, "xcorp.example", false},
      {"short cidr", {"10/8"}, "10.1.2.3", true},
      {"short cidr outside", {"10/8"}, "11.1.2.3", false},
      {"two-part cidr", {"192.168/16"}, "192.168.7.1", true},
      {"ipv6 zone in brackets", {"[fe80::1%eth0]"}, "fe80::1", true},
      {"host with port", {"files.example:8080"}, "files.example", true},
      {"scheme and slash", {"https://mirror.example/"}, "mirror.example", true},
      {"glob ?", {"a??.example"}, "abc.example", true},
      {"glob ? counts", {"a??.example"}, "abcd.example", false},
      {"unclosed bracket ignored", {"a[bc.example"}, "a[bc.example", false},
      {"glob set", {"host[0-9].lan"}, "host7.lan", true},
      {"glob on address", {"10.*"}, "10.9.9.9", true},
      {"local single label", {"<local>"}, "printer", true},
      {"local localhost", {"<local>"}, "LOCALHOST.", true},
      {"local sub.localhost", {"<local>"}, "app.localhost", true},
      {"local ipv4 loopback", {"<local>"}, "127.0.0.1", true},
      {"local ipv6 loopback", {"<local>"}, "[::1]", true},
      {"local dotted name", {"<local>"}, "a.example", false},
      {"star", {"*"}, "anything.example", true},
      {"split at separators", {"a.example; b.example,c.example\td.example"}, "c.example", true},
      {"case and trailing dot", {"Corp.Example."}, "A.CORP.example.", true},
      {"empty host", {"*.x"}, "", false},
      {"ip entry with port", {"192.0.2.7:8080"}, "192.0.2.7", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row parses its own list, so no entry can affect another row.
    EXPECT_EQ(ParseBypass(row.entries).Match(row.host), row.match);
  }
}

TEST(SystemRoute, OperatingSystemSettings) {
  SystemProxyConfig sys;
  sys.http = "p1:8080";
  sys.https = "p2:8443";
  sys.bypass = {"*.corp"};
  sys.bypass_local = true;
  // An empty environment config is not active, so the desktop settings decide.
  Route r = NewSystemRoute({}, nullptr, sys);
  // The slots come in the order http, https, socks, with "direct" for the unset one, followed by
  // the bypass entries and 1 for the local flag.
  EXPECT_EQ(r.key, "system-os:http://p1:8080|http://p2:8443|direct|*.corp|1");
  EXPECT_EQ(r.Describe(), "system proxy http=p1:8080 https=p2:8443");
  struct Row {
    const char* name;
    const char* url;
    const char* proxy;
  } rows[] = {
      {"http", "http://example.com/x", "http://p1:8080"},
      {"https", "https://example.com/x", "http://p2:8443"},
      {"wss takes https", "wss://example.com/x", "http://p2:8443"},
      {"loopback name", "http://localhost:9/", "direct"},
      {"loopback address", "http://127.0.0.1:9/", "direct"},
      {"system bypass", "http://a.corp/", "direct"},
      {"local dotless", "http://intranet/", "direct"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = r.ForRequest(*core::ParseURL(row.url));
    ASSERT_TRUE(got);
    EXPECT_EQ(ProxyKey(*got), row.proxy);
  }
  // With no SOCKS entry, a raw connection takes the https slot before the http one, hence p2 and
  // not p1.
  EXPECT_EQ(ProxyKey(r.ForDial("example.com")), "http://p2:8443");

  // With SOCKS alone, it also serves web requests: wss looks for the https slot, finds it empty
  // and falls back to s1. Loopback stays direct all the same.
  SystemProxyConfig socks_only;
  socks_only.socks = "s1:1080";
  Route rs = NewSystemRoute({}, nullptr, socks_only);
  EXPECT_EQ(ProxyKey(*rs.ForRequest(*core::ParseURL("wss://e.com/"))), "socks5h://s1:1080");
  EXPECT_EQ(ProxyKey(rs.ForDial("e.com")), "socks5h://s1:1080");
  EXPECT_EQ(ProxyKey(rs.ForDial("localhost")), "direct");

  Route none = NewSystemRoute({}, nullptr, {});
  EXPECT_EQ(none.Describe(), "system settings: direct (no proxy)");
}

TEST(SystemRoute, EnvironmentWins) {
  // The http variable names an HTTP proxy and the https variable a SOCKS one, so the rows show
  // which variable was used. The last NO_PROXY entry is tied to port 443.
  EnvProxyConfig env{"http://hp:3128", "socks5://sp:1080", "skip.example,10.0.0.0/8,[::2]:443"};
  SystemProxyConfig sys;
  sys.http = "os:1";
  Route r = NewSystemRoute(env, nullptr, sys);
  EXPECT_TRUE(r.key.starts_with("system-env:"));
  EXPECT_EQ(r.Describe(), "system proxy from environment variables");
  ASSERT_EQ(r.env_specs.size(), 2u);
  // The https variable's proxy is listed first, although the struct holds the http value first.
  EXPECT_EQ(r.env_specs[0].scheme, "socks5");
  // Raw connections use the SOCKS proxy for every host the environment proxies.
  EXPECT_EQ(ProxyKey(r.ForDial("ftp.example")), "socks5://sp:1080");
  // Direct only because both probes, as https and as http, find the host excluded.
  EXPECT_EQ(ProxyKey(r.ForDial("a.skip.example")), "direct");
  EXPECT_EQ(ProxyKey(r.ForDial("10.2.3.4")), "direct");
  EXPECT_EQ(ProxyKey(r.ForDial("127.0.0.1")), "direct");
  // The two [::2] rows differ only in port: https without a port means 443 and matches the
  // NO_PROXY entry, while port 80 does not. The ftp row goes direct because no variable covers
  // that scheme, yet the raw connection to ftp.example above is proxied, since ForDial probes with
  // https and http.
  struct Row {
    const char* name;
    const char* url;
    const char* proxy;
  } rows[] = {
      {"http", "http://e.com/", "http://hp:3128"},
      {"https", "https://e.com/", "socks5://sp:1080"},
      {"ws as http", "ws://e.com/", "http://hp:3128"},
      {"no_proxy subdomain", "http://x.skip.example/", "direct"},
      {"no_proxy port only", "https://[::2]/", "direct"},
      {"no_proxy other port", "http://[::2]:80/", "http://hp:3128"},
      {"localhost", "http://localhost/", "direct"},
      {"ftp takes none", "ftp://e.com/", "direct"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = r.ForRequest(*core::ParseURL(row.url));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ProxyKey(*got), row.proxy);
  }
  // Only NO_PROXY set: the operating system decides.
  Route only_no = NewSystemRoute({"", "", "x"}, nullptr, sys);
  // NO_PROXY by itself names no proxy, so it must not hide the desktop's settings.
  EXPECT_TRUE(only_no.key.starts_with("system-os:"));
}

TEST(SystemRoute, SettingsBypassAppliesToEveryKind) {
  // Shared ownership lets the route keep the list alive beyond the caller's own use of it.
  auto bypass = std::make_shared<BypassList>(ParseBypass({"direct.example"}));
  auto proxy_spec = ParseProxyURL("socks5h://s:1080");
  Route fixed = Route::Fixed(*proxy_spec, bypass);
  EXPECT_EQ(ProxyKey(fixed.ForDial("direct.example")), "direct");
  EXPECT_EQ(ProxyKey(fixed.ForDial("other.example")), "socks5h://s:1080");
  // Fixed routes proxy loopback unless the bypass list covers it.
  EXPECT_EQ(ProxyKey(fixed.ForDial("127.0.0.1")), "socks5h://s:1080");
  EXPECT_EQ(Route::Direct().Describe(), "direct (no proxy)");
}

TEST(IsLoopbackHost, Forms) {
  EXPECT_TRUE(IsLoopbackHost("localhost."));
  EXPECT_TRUE(IsLoopbackHost("a.LOCALHOST"));
  EXPECT_TRUE(IsLoopbackHost("127.8.9.1"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example"));
  EXPECT_FALSE(IsLoopbackHost("10.0.0.1"));
}

}  // namespace
}  // namespace dovrik::netx
