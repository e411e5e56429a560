/*
 * Checks how settings turn into a client key, listen addresses, peer limits, encryption, a proxy
 * and rate caps. Each test starts from default settings and changes them step by step, so later
 * expectations depend on earlier assignments. Whether IPv6 works is passed to BuildConfig as its
 * last argument, which keeps the results independent of the machine.
 */
#include "protocol/torrent/client_config.h"

#include <gtest/gtest.h>

namespace dovrik::torrent {
namespace {

TEST(ClientConfigTest, KeyAndProxyDetection) {
  core::Settings s;
  KeyInputs in{.has_http = true};
  EXPECT_FALSE(KeyFor(s, in).proxied);
  s.network.proxy.mode = "manual";
  // A URL of blanks is trimmed to nothing, so manual mode alone does not make the client proxied.
  s.network.proxy.url = "   ";
  EXPECT_FALSE(KeyFor(s, in).proxied);
  s.network.proxy.url = " socks5://u:p@127.0.0.1:1080 ";
  EXPECT_TRUE(KeyFor(s, in).proxied);
  // The proxy settings still hold here; has_http left unset is what turns proxying off.
  EXPECT_FALSE(KeyFor(s, KeyInputs{}).proxied);
  s.torrent.dht = true;
  EXPECT_FALSE(KeyFor(s, KeyInputs{.disable_dht = true}).dht);
}

TEST(ClientConfigTest, ListenPortAndFamilies) {
  core::Settings s;
  // Above 65535, so the port falls back to 0 and the system picks one.
  s.torrent.listen_port = 70000;
  ClientConfig c = BuildConfig(false, s, KeyFor(s, {}), "1.3.0", false, true);
  EXPECT_EQ(c.listen_interfaces, "0.0.0.0:0,[::]:0");
  EXPECT_EQ(c.handshake_name, "Dovrik 1.3.0");
  s.torrent.listen_port = 6881;
  s.network.ip_mode = "ipv4";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).listen_interfaces,
            "0.0.0.0:6881");
  // A random port wins over the configured 6881.
  EXPECT_EQ(BuildConfig(true, s, KeyFor(s, {}), "", false, true).listen_interfaces, "0.0.0.0:0");
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).handshake_name, "Dovrik ");
  s.network.ip_mode = "auto";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, false).listen_interfaces,
            "0.0.0.0:6881");
  // The fixed address brings its own port in place of 6881, and its IPv4 host drops the IPv6
  // entry.
  ClientKey fixed = KeyFor(s, KeyInputs{.listen_addr = "127.0.0.1:5000"});
  EXPECT_EQ(BuildConfig(false, s, fixed, "", false, true).listen_interfaces, "127.0.0.1:5000");
  fixed = KeyFor(s, KeyInputs{.listen_addr = "[::1]:x"});
  EXPECT_EQ(BuildConfig(false, s, fixed, "", false, true).listen_interfaces, "[::1]:0");
}

TEST(ClientConfigTest, PeersEncryptionAndProxy) {
  core::Settings s;
  struct {
    int64_t max;
    int peers, half;
  } cases[] = {{1, 1, 1}, {10, 10, 5}, {100, 100, 25}, {0, 0, 0}};
  // Half of 1 is 0, raised to 1; half of 100 is 50, cut to 25; a maximum of 0 sets neither limit.
  for (auto c : cases) {
    s.torrent.max_peers = c.max;
    ClientConfig got = BuildConfig(false, s, KeyFor(s, {}), "", false, true);
    EXPECT_EQ(got.max_peers, c.peers);
    EXPECT_EQ(got.half_open, c.half);
  }
  s.torrent.encryption = "require";
  EXPECT_EQ(BuildConfig(false, s, KeyFor(s, {}), "", false, true).encryption,
            Encryption::kRequire);
  // An unknown word leaves the default, kPrefer.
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
  // Zero means no limit, so it loses to a positive value on the other side.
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

}  // namespace
}  // namespace dovrik::torrent
