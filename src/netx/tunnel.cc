// SOCKS5 (RFC 1928 with RFC 1929 authentication) and HTTP CONNECT tunnels. The SOCKS client is
// ours: its error texts are read by the retry rule, so they must stay exactly as written here.
#include <atomic>
#include <cstring>

#include "core/classify.h"
#include "core/errors.h"
#include "core/text.h"
#include "netx/dialer.h"
#include "netx/own_machine.h"
#include "netx/response_head.h"
#include "netx/tls_conn.h"

namespace dovrik::netx {
namespace {

// Both the cap on what DialConnect drains and the size of its stack buffer. The amount wanted
// starts at this value and only shrinks, so the span it reads into always fits.
constexpr size_t kDrainLimit = 4096;

// Arms conn's deadline to a long-past moment when ctx ends, so a pending read or write fails.
class Watcher {
 public:
  // fired_ is declared before reg_ so that the flag has its value before the callback that sets it
  // can run. The callback holds this and a raw Conn pointer, so disarm the Watcher before conn
  // goes away.
  Watcher(const core::Context& ctx, Conn* conn)
      : reg_(ctx.OnDone([this, conn] {
          fired_ = true;
          conn->SetDeadline(SteadyTime(std::chrono::seconds(1)));
        })) {}
  // Disarms; true when it had fired.
  bool Disarm() {
    // The registration is dropped before the flag is read. The other way round, a callback running
    // between the two steps would leave conn with a past deadline and a result of false.
    reg_ = core::Context::Registration();
    return fired_.load();
  }

 private:
  std::atomic<bool> fired_{false};
  core::Context::Registration reg_;
};

// The SOCKS5 exchange on an open connection to the proxy.
core::Result<void> SocksHandshake(Conn& c, const ProxySpec& proxy, std::string_view host,
                                  uint16_t port) {
  // The lengths are given because the strings hold NUL bytes, at which a plain conversion would
  // stop. With credentials methods 0 (none) and 2 (user name and password) are offered, else only
  // 0.
  std::string hello = proxy.auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ok = c.WriteAll(hello); !ok) return ok;
  char choice[2];
  if (auto ok = c.ReadFull(choice); !ok) return ok;
  if (choice[0] != 5) {
    return core::Fail(core::Errorf("unexpected protocol version {}", static_cast<uint8_t>(choice[0])));
  }
  uint8_t method = static_cast<uint8_t>(choice[1]);
  if (method == 0xff) return core::Fail(core::Error::New(std::string(kSocksNoAcceptable)));
  // A proxy that picks method 2 when no credentials were offered falls to the last branch and
  // fails as unsupported method 2.
  if (method == 0x02 && proxy.auth) {
    // Each length travels in one byte, so 255 is the most either can hold. An empty password
    // passes, an empty user name does not.
    if (proxy.user.empty() || proxy.user.size() > 255 || proxy.pass.size() > 255) {
      return core::Fail(core::Error::New(std::string(kSocksBadCredentials)));
    }
    std::string sub;
    sub += '\x01';
    sub += static_cast<char>(proxy.user.size());
    sub += proxy.user;
    sub += static_cast<char>(proxy.pass.size());
    sub += proxy.pass;
    if (auto ok = c.WriteAll(sub); !ok) return ok;
    char ans[2];
    if (auto ok = c.ReadFull(ans); !ok) return ok;
    if (ans[0] != 1) return core::Fail(core::Error::New("invalid username/password version"));
    if (ans[1] != 0) return core::Fail(core::Error::New(std::string(kSocksAuthFailed)));
  } else if (method != 0x00) {
    return core::Fail(core::Errorf("unsupported authentication method {}", method));
  }
  std::string req("\x05\x01\x00", 3);
  if (auto ip = ParseIPLiteral(host)) {
    if (ip->Is4()) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(ip->bytes.data() + 12), 4);
    } else {
      req += '\x04';
      req.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
    }
  } else {
    if (host.size() > 255) return core::Fail(core::Error::New(std::string(kSocksFQDNTooLong)));
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 8080 is 0x1F90 and goes out as 0x1F, 0x90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto ok = c.WriteAll(req); !ok) return ok;
  char head[4];
  if (auto ok = c.ReadFull(head); !ok) return ok;
  if (head[0] != 5) {
    return core::Fail(core::Errorf("unexpected protocol version {}", static_cast<uint8_t>(head[0])));
  }
  if (head[1] != 0) {
    return core::Fail(core::Error::New(SocksReplyText(static_cast<uint8_t>(head[1]))));
  }
  if (head[2] != 0) return core::Fail(core::Error::New("non-zero reserved field"));
  // The reply ends with an address and a port that are not used here, but they must be read to the
  // last byte: leftovers would reach the caller as the first bytes of the tunnel. A name of 9
  // bytes gives skip 9, and rest takes 11 with the port.
  size_t skip;
  switch (head[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      char len;
      if (auto ok = c.ReadFull(std::span<char>(&len, 1)); !ok) return ok;
      // char may be signed; without the cast a length of 200 could turn negative and then into a
      // huge size.
      skip = static_cast<uint8_t>(len);
      break;
    }
    default:
      return core::Fail(core::Errorf("unknown address type {}", static_cast<uint8_t>(head[3])));
  }
  std::string rest(skip + 2, '\0');
  return c.ReadFull(rest);
}

// Reads through the bytes that arrived after the head first.
class BufferedConn final : public Conn {
 public:
  BufferedConn(ConnPtr c, std::string pending) : c_(std::move(c)), pending_(std::move(pending)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // Pending bytes are handed out alone, without a read on c_, so the result may be short: with
    // 12 pending and a buffer of 100 the first call returns 12 and the next goes to the
    // connection.
    if (pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pos_);
      std::memcpy(buf.data(), pending_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return c_->Read(buf);
  }
  core::Result<size_t> Write(std::span<const char> buf) override { return c_->Write(buf); }
  void SetDeadline(std::optional<SteadyTime> d) override { c_->SetDeadline(d); }
  void Close() override { c_->Close(); }
  int Fd() const override { return c_->Fd(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  ConnPtr c_;
  std::string pending_;
  size_t pos_ = 0;
};

}  // namespace

std::string SocksReplyText(unsigned code) {
  static constexpr const char* kTexts[] = {
      "general SOCKS server failure", "connection not allowed by ruleset", "network unreachable",
      "host unreachable",             "connection refused",                "TTL expired",
      "command not supported",        "address type not supported"};
  // Code 5 picks kTexts[4] and gives "unknown error connection refused"; 9 has no entry and gives
  // "unknown error unknown code: 9".
  if (code >= 1 && code <= 8) return std::string("unknown error ") + kTexts[code - 1];
  return fmt::format("unknown error unknown code: {}", code);
}

core::Result<ConnPtr> Dialer::DialProxyHop(const core::Context& ctx,
                                           const ProxySpec& proxy) const {
  if (proxy.from_option || !ctx.ForRemoteCaller()) return DialDirect(ctx, "tcp", proxy.addr);
  auto [hop, cancel] = core::WithLocalHop(ctx);
  auto c = DialDirect(hop, "tcp", proxy.addr);
  cancel();
  return c;
}

core::Result<ConnPtr> Dialer::DialSOCKS(const core::Context& ctx, const ProxySpec& proxy,
                                        std::string_view network, std::string_view target) const {
  // One time limit covers the lookup and all the targets tried together, not each attempt on its
  // own.
  auto [bounded, cancel] = core::WithTimeout(ctx, connect + tls_timeout);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto hp = SplitHostPort(target);
  if (!hp) return core::Fail(hp.error());
  // What the proxy connects to for a remote caller: the name is all there is to check when the
  // proxy resolves it, the addresses when we do.
  if (ctx.ForRemoteCaller() && OwnMachineName(hp->first)) {
    return core::Fail(OwnMachineRefusalError(hp->first));
  }
  std::vector<std::string> targets;
  // Only socks5 with a name resolves here. Any other scheme, or a literal address, passes the
  // target on as given.
  if (proxy.scheme == "socks5" && !ParseIPLiteral(hp->first)) {
    std::string net = Network(network);
    std::string lookup = net.ends_with('4') ? "ip4" : net.ends_with('6') ? "ip6" : "ip";
    auto ips = LookupIP(bounded, lookup, hp->first);
    if (!ips) {
      // The end of the caller's own context wins over the lookup error. A lookup failure is
      // returned without ProxyError, since the proxy has not been contacted yet.
      if (auto err = ctx.Err()) return core::Fail(err);
      return core::Fail(ips.error());
    }
    auto [v4, v6] = SplitFamilies(net, *ips);
    // IPv4 addresses are tried before IPv6 ones. Refused addresses take no place among the four
    // targets, and the refusal is reported only when no other address is left.
    v4.insert(v4.end(), v6.begin(), v6.end());
    bool refused = false;
    for (size_t i = 0; i < v4.size() && targets.size() < 4; ++i) {
      if (RefusedFor(ctx, v4[i])) {
        refused = true;
        continue;
      }
      targets.push_back(JoinHostPort(v4[i].String(), hp->second));
    }
    if (targets.empty() && refused) return core::Fail(OwnMachineRefusalError(hp->first));
    if (targets.empty()) {
      return core::Fail(NetErr("dial " + std::string(network), "",
                               core::Error(std::make_shared<AddrError>("no suitable address found",
                                                                       hp->first))));
    }
  } else {
    targets.emplace_back(target);
  }
  // Keeps the error of the first target that failed; later ones are dropped. targets holds at
  // least one entry here, so this is set whenever the loop ends without a connection.
  core::Error first;
  for (const std::string& t : targets) {
    std::string op = "socks connect " + std::string(network);
    std::string path = proxy.addr + "->" + t;
    auto thp = SplitHostPort(t);
    core::Error err;
    uint16_t port = 0;
    // Five digits at most keep v from overflowing. "70000" passes this test and fails the one
    // against 65535.
    bool port_ok = thp && !thp->second.empty() && thp->second.size() <= 5;
    if (port_ok) {
      unsigned v = 0;
      for (char ch : thp->second) {
        if (ch < '0' || ch > '9') port_ok = false;
        v = v * 10 + static_cast<unsigned>(ch - '0');
      }
      port_ok = port_ok && v <= 65535;
      port = static_cast<uint16_t>(v);
    }
    if (!port_ok) {
      err = NetErr(op, path, core::Error::New("port number out of range"));
    } else {
      auto c = DialProxyHop(bounded, proxy);
      if (!c) {
        err = NetErr(op, path, c.error());
      } else {
        Watcher watch(bounded, c->get());
        if (auto d = bounded.Deadline()) (*c)->SetDeadline(*d);
        auto ok = SocksHandshake(**c, proxy, thp->first, port);
        bool fired = watch.Disarm();
        // A handshake can succeed just as the context ends. The connection then carries a deadline
        // in the past, so it is closed and the context's error is reported, as ok has none.
        if (ok && !fired) {
          (*c)->SetDeadline(std::nullopt);
          return c;
        }
        (*c)->Close();
        err = NetErr(op, path, ok ? bounded.Err() : ok.error());
      }
    }
    if (!first) first = err;
    if (bounded.IsDone()) break;
  }
  return core::Fail(ProxyError(ctx, proxy, first));
}

core::Result<ConnPtr> Dialer::DialConnect(const core::Context& ctx, const ProxySpec& proxy,
                                          std::string_view target) const {
  auto [bounded, cancel] = core::WithTimeout(ctx, connect + tls_timeout);
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  if (auto hp = SplitHostPort(target); hp && ctx.ForRemoteCaller() && OwnMachineName(hp->first)) {
    return core::Fail(OwnMachineRefusalError(hp->first));
  }
  auto tcp = DialProxyHop(bounded, proxy);
  if (!tcp) return core::Fail(ProxyError(ctx, proxy, tcp.error()));
  ConnPtr c = std::move(*tcp);
  if (proxy.scheme == "https") {
    // This TLS session is with the proxy, so the name passed is the proxy's and not the target's.
    // TLSClient closes the connection on failure, so the branches below do not.
    auto secured = TLSClient(bounded, std::move(c), tls.get(), proxy.Host(), "http/1.1");
    if (!secured) {
      if (auto err = ctx.Err()) return core::Fail(err);
      auto te = core::ClassifyNetError(secured.error(), "connect", proxy.Host());
      if (te && te->kind == core::ErrorKind::kTLS) return core::Fail(core::Error(te));
      return core::Fail(ProxyError(ctx, proxy, secured.error()));
    }
    c = std::move(*secured);
  }
  // Armed only now, so that it acts on the connection used from here on, the TLS one if there is
  // one. Every path below disarms it before c is closed or given away.
  Watcher watch(bounded, c.get());
  std::string req = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) +
                    "\r\nUser-Agent: " + user_agent + "\r\n";
  if (proxy.auth) {
    req += "Proxy-Authorization: Basic " + core::Base64Encode(proxy.user + ":" + proxy.pass) + "\r\n";
  }
  req += "\r\n";
  if (auto ok = c->WriteAll(req); !ok) {
    watch.Disarm();
    c->Close();
    return core::Fail(ProxyError(ctx, proxy, ok.error()));
  }
  std::string tail;
  auto head = ReadResponseHead(*c, &tail);
  core::Result<ResponseHead> parsed =
      head ? ParseResponseHead(*head) : core::Result<ResponseHead>(core::Fail(head.error()));
  if (!parsed) {
    watch.Disarm();
    c->Close();
    return core::Fail(ProxyError(ctx, proxy, parsed.error()));
  }
  // Only 200 opens the tunnel; another 2xx such as 204 counts as a refusal.
  if (parsed->status == 200) {
    bool fired = watch.Disarm();
    if (fired) {
      c->Close();
      if (auto err = ctx.Err()) return core::Fail(err);
      return core::Fail(ProxyError(ctx, proxy, bounded.Err()));
    }
    c->SetDeadline(std::nullopt);
    // tail holds what arrived behind the head, such as a server's banner. Returning c alone would
    // lose it.
    if (tail.empty()) return c;
    return ConnPtr(std::make_unique<BufferedConn>(std::move(c), std::move(tail)));
  }
  // Drains a little of the refusal so the proxy sees an orderly close, never more than 4 KiB.
  size_t want = kDrainLimit;
  // A negative length leaves the cap as it is. A Content-Length of 5 with "busy!" already in tail
  // makes have equal want, and nothing more is read.
  if (parsed->content_length >= 0) want = std::min<size_t>(want, parsed->content_length);
  size_t have = std::min(tail.size(), want);
  char buf[kDrainLimit];
  // The watcher is still armed, so a proxy that stalls here delays the result only until bounded
  // ends. A failed read just ends the drain.
  while (have < want) {
    auto n = c->Read(std::span<char>(buf, want - have));
    if (!n) break;
    have += *n;
  }
  watch.Disarm();
  c->Close();
  return core::Fail(ConnectStatusError(proxy, parsed->status));
}

}  // namespace dovrik::netx
