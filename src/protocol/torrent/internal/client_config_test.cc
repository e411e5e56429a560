#include "protocol/torrent/internal/client_config.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dovrik::torrent {
namespace {

TEST(ClientConfigTest, KeyAndProxyDetection) {
  core::Settings s;
  KeyInputs in{.has_http = true};
  EXPECT_FALSE(KeyFor(s, in).proxied);
  s.network.proxy.mode = "manual";
  s.network.proxy.url = "   ";
  EXPECT_FALSE(KeyFor(s, in).proxied);
  s.network.proxy.url = " socks5://u:p@127.0.0.1:1080 ";
  EXPECT_TRUE(KeyFor(s, in).proxied);
  EXPECT_FALSE(KeyFor(s, KeyInputs{}).proxied);
  s.torrent.dht = true;
  EXPECT_FALSE(KeyFor(s, KeyInputs{.disable_dht = true}).dht);
}

TEST(ClientConfigTest, ListenPortAndFamilies) {
  core::Settings s;
  s.torrent.listen_port = 70000;
  ClientConfig c = BuildConfig(false, s, KeyFor(s, {}), "1.3.0", false, true);
  EXPECT_EQ(c.listen_interfaces, "0.0.0.0:0,[::]:0");
  EXPECT_EQ(c.handshake_name, "Dovrik 1.3.0");
  s.torrent.listen_port = 6881;
  s.network.ip_mode = "ipv4";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).listen_interfaces,
            "0.0.0.0:6881");
  EXPECT_EQ(BuildConfig(true, s, KeyFor(s, {}), "", false, true).listen_interfaces, "0.0.0.0:0");
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).handshake_name, "Dovrik ");
  s.network.ip_mode = "auto";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, false).listen_interfaces,
            "0.0.0.0:6881");
  ClientKey fixed = KeyFor(s, KeyInputs{.listen_addr = "127.0.0.1:5000"});
  EXPECT_EQ(BuildConfig(false, s, fixed, "", false, true).listen_interfaces, "127.0.0.1:5000");
  fixed = KeyFor(s, KeyInputs{.listen_addr = "[::1]:0"});
  EXPECT_EQ(BuildConfig(false, s, fixed, "", false, true).listen_interfaces, "[::1]:0");
  // A port that is no number is not quietly a random one: no client is built.
  fixed = KeyFor(s, KeyInputs{.listen_addr = "[::1]:x"});
  ClientConfig bad = BuildConfig(false, s, fixed, "", false, true);
  ASSERT_TRUE(bad.listen_bad);
  EXPECT_EQ(bad.listen_bad->Message(), "address [::1]:x: invalid port");
}

TEST(ClientConfigTest, PeersEncryptionAndProxy) {
  core::Settings s;
  struct {
    int64_t max;
    int peers, half;
  } cases[] = {{1, 1, 1}, {10, 10, 5}, {100, 100, 25}, {0, 0, 0}};
  for (auto c : cases) {
    s.torrent.max_peers = c.max;
    ClientConfig got = BuildConfig(false, s, KeyFor(s, {}), "", false, true);
    EXPECT_EQ(got.max_peers, c.peers);
    EXPECT_EQ(got.half_open, c.half);
  }
  s.torrent.encryption = "require";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).encryption,
            Encryption::kRequire);
  s.torrent.encryption = "bogus";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).encryption,
            Encryption::kPrefer);

  s.network.proxy.mode = "manual";
  s.network.proxy.url = "socks5://user:pw@10.0.0.1:9050";
  ClientConfig p = BuildConfig(false, s, KeyFor(s, KeyInputs{.has_http = true}), "", false, true);
  EXPECT_EQ(p.proxy.type, "socks5");
  EXPECT_EQ(p.proxy.host, "10.0.0.1");
  EXPECT_EQ(p.proxy.port, 9050);
  EXPECT_EQ(p.proxy.user, "user");
  EXPECT_EQ(p.proxy.password, "pw");
  EXPECT_FALSE(p.dht || p.utp || p.lsd || p.upnp || p.incoming || p.udp_trackers);
  s.network.proxy.url = "ftp://x";
  EXPECT_TRUE(
      BuildConfig(false, s, KeyFor(s, KeyInputs{.has_http = true}), "", false, true).proxy_bad);
}

TEST(ClientConfigTest, UploadCapIsTheSmallerPositiveLimit) {
  struct {
    int64_t global, torrent, want;
  } cases[] = {{0, 500, 500}, {800, 0, 800}, {800, 500, 500}, {300, 500, 300}, {0, 0, 0}};
  core::Settings s;
  for (auto c : cases) {
    s.bandwidth.global_upload_limit = c.global;
    s.torrent.upload_limit = c.torrent;
    EXPECT_EQ(RatesOf(s).up, c.want) << c.global << " " << c.torrent;
  }
  s.bandwidth.global_limit = -4;
  EXPECT_EQ(RatesOf(s).down, 0);
}

// The library below is a model: it lets through a share of its cap, or what the peers give.
TEST(ClientConfigTest, DownCapMeetsTheLimitWhileItHoldsTheTransfer) {
  const int64_t limit = 16 << 20;
  const int64_t lo = limit - limit / 4;
  const int64_t hi = limit + limit / 2;
  struct Case {
    double share;  // of the cap the library lets through
    double peers;  // what the peers could give, in limits
    double want_lo, want_hi;  // the rate after ten seconds, in limits
  } cases[] = {
      {0.97, 10, 0.995, 1.005},  // a quiet machine's truncated quota
      {0.88, 10, 0.995, 1.005},  // a busy machine's late ticks
      {0.999, 10, 0.995, 1.005},
      {1.03, 10, 0.995, 1.005},  // over: trimmed down to the limit itself
      {0.70, 10, 0.995, 1.005},
      {0.50, 10, 0.74, 0.76},    // the band's top is as far as it goes
      {0.97, 0.6, 0.59, 0.61},   // slow peers: the cap is left alone
  };
  for (const Case& c : cases) {
    int64_t cap = limit;
    double rate = 0;
    for (int second = 0; second < 10; ++second) {
      const double allowed = c.share * static_cast<double>(cap);
      const double offered = c.peers * static_cast<double>(limit);
      rate = std::min(allowed, offered);
      cap = TrimmedDownCap(limit, cap, cap, rate, allowed < offered);
      EXPECT_GE(cap, lo);
      EXPECT_LE(cap, hi);
    }
    EXPECT_GE(rate / limit, c.want_lo) << c.share << " " << c.peers;
    EXPECT_LE(rate / limit, c.want_hi) << c.share << " " << c.peers;
    if (c.peers < 1) {
      EXPECT_EQ(cap, limit);
    }
  }
  // The cap that gave the rate decides, not the one set since.
  EXPECT_EQ(TrimmedDownCap(1000, 1400, 1000, 800, true), 1250);
  EXPECT_EQ(TrimmedDownCap(1000, 1400, 1000, 800, false), 1400);
  EXPECT_EQ(TrimmedDownCap(0, 5000, 5000, 4000, true), 0);
  EXPECT_EQ(TrimmedDownCap(1000, 0, 0, 0, false), 750);  // a cap outside the band comes back
  EXPECT_EQ(TrimmedDownCap(1000, 99999, 99999, 0, false), 1500);
  EXPECT_EQ(TrimmedDownCap(1000, 1000, 1000, 5000, true), 750);  // a burst: a quarter under
  // A limit that four does not divide: the band's ends are whole bytes inside it.
  EXPECT_EQ(TrimmedDownCap(1001, 1001, 1001, 5000, true), 751);
  EXPECT_EQ(TrimmedDownCap(1001, 99999, 99999, 0, false), 1501);
}

}  // namespace
}  // namespace dovrik::torrent
