/*
 * Resolves names through a configured list of DNS servers. NormalizeDNSServers turns the entries
 * into host and port pairs, and the resolver built on them answers from an IP literal, then the
 * hosts file, then by queries. Query repeats Exchange until a usable answer comes or its tries run
 * out; Exchange asks over UDP and turns to TCP for a truncated answer. The place in the server
 * list is state that CustomDNS keeps between lookups: a failed dial or read reports to it, so
 * later exchanges can go to another server.
 */
#include "netx/customdns.h"

#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "core/classify.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"
#include "netx/dialer.h"
#include "netx/dnsmsg.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
// Bounds one Exchange, its UDP and TCP parts together. With two attempts and three servers a Query
// makes at most 6 exchanges, so about 30 seconds, unless the caller's context ends sooner.
constexpr auto kExchangeLimit = 5s;
constexpr int kAttempts = 2;

core::Error DNSInvalidError(std::string message) {
  return core::Error(core::NewError(core::ErrorKind::kInvalidInput, "dns", std::move(message)));
}

// Reads on it move the rotation on when they fail.
class RotatingConn final : public Conn {
 public:
  // idx is the rotation value the connection was dialed with, so a failure is charged to that
  // server. The CustomDNS is held by a plain pointer and has to outlive the connection.
  RotatingConn(ConnPtr c, CustomDNS* dns, uint32_t idx, bool stream)
      : c_(std::move(c)), dns_(dns), idx_(idx), stream_(stream) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    auto r = c_->Read(buf);
    // A stream that reports ErrNetClosed leaves the rotation alone; other read errors, and that
    // one on a datagram connection, move it on. Failed writes do not count here.
    if (!r && !(stream_ && core::Is(r.error(), core::ErrNetClosed))) dns_->Advance(idx_);
    return r;
  }
  core::Result<size_t> Write(std::span<const char> buf) override { return c_->Write(buf); }
  void SetDeadline(std::optional<SteadyTime> d) override { c_->SetDeadline(d); }
  void Close() override { c_->Close(); }
  int Fd() const override { return c_->Fd(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  ConnPtr c_;
  CustomDNS* dns_;
  uint32_t idx_;
  bool stream_;
};

// Returns the addresses of the lines that list name, in file order. name must already be
// normalized, since the aliases are normalized before the comparison. A file that cannot be opened
// gives an empty list, and lines without a valid address are skipped.
std::vector<IP> HostsLookup(const std::string& file, const std::string& name) {
  std::vector<IP> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string addr, alias;
    if (!(words >> addr)) continue;
    auto ip = ParseIPLiteral(addr);
    if (!ip) continue;
    while (words >> alias) {
      if (core::NormalizeHost(alias) == name) {
        out.push_back(*ip);
        // One match is enough for a line; going on would add its address twice if the name were
        // repeated there.
        break;
      }
    }
  }
  return out;
}

class StubResolver final : public Resolver {
 public:
  // The addresses must come from NormalizeDNSServers, which guarantees a non-empty list; Exchange
  // and Dial take a remainder by its size.
  StubResolver(std::vector<std::string> addrs, std::string hosts)
      : dns_(std::move(addrs)), hosts_(std::move(hosts)) {}

  core::Result<std::vector<IP>> LookupIP(const core::Context& ctx, std::string_view network,
                                         std::string_view host) override {
    if (auto ip = ParseIPLiteral(host)) return FilterFamily(network, {*ip});
    std::string name = core::NormalizeHost(host);
    if (name.empty()) return core::Fail(DNSErr("no such host", std::string(host), "", false, true));
    // The family filter runs before the test for emptiness. A name that the hosts file lists with
    // an IPv6 address alone is therefore still asked of the DNS servers when ip4 is wanted.
    if (auto local = FilterFamily(network, HostsLookup(hosts_, name)); !local.empty()) return local;
    if (network == "ip4") return Query(ctx, name, kTypeA);
    if (network == "ip6") return Query(ctx, name, kTypeAAAA);
    // Without a fixed family both record types are asked, one after the other, and the merge sees
    // both results, so a failure of the first does not prevent the second query.
    auto a = Query(ctx, name, kTypeA);
    return MergeAddressAnswers(a, Query(ctx, name, kTypeAAAA), host, "");
  }

 private:
  // One exchange: over UDP, again over TCP when the answer is truncated.
  core::Result<DNSAnswer> Exchange(const core::Context& parent, const std::string& qname,
                                   uint16_t qtype, std::string* server) {
    auto [ctx, cancel] = core::WithTimeout(parent, kExchangeLimit);
    // Calls the cancel function on each way out of the exchange, the early error returns included.
    struct Guard {
      core::CancelFunc f;
      ~Guard() { f(); }
    } guard{cancel};
    uint16_t id = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    auto query = BuildQuery(id, qname, qtype);
    if (!query) return core::Fail(query.error());
    for (const char* network : {"udp", "tcp"}) {
      *server = dns_.Addrs()[dns_.Current() % dns_.Addrs().size()];
      auto c = dns_.Dial(ctx, network);
      if (!c) return core::Fail(c.error());
      Conn& conn = **c;
      if (auto d = ctx.Deadline()) conn.SetDeadline(*d);
      // The connection's deadline covers the time limit but not a cancellation. Moving the
      // deadline to a moment long past wakes a read that is already blocked.
      auto reg = ctx.OnDone([&conn] { conn.SetDeadline(SteadyTime(std::chrono::seconds(1))); });
      bool udp = std::string_view(network) == "udp";
      std::string msg;
      if (udp) {
        // An error over UDP ends the exchange at once; the loop goes on to TCP just for a
        // truncated answer.
        if (auto ok = conn.WriteAll(*query); !ok) return core::Fail(ok.error());
        for (;;) {
          char buf[4096];
          auto n = conn.Read(buf);
          if (!n) return core::Fail(n.error());
          msg.assign(buf, *n);
          // Answers of other queries (late ones, forged ones) are skipped.
          if (msg.size() >= 2 && ((uint8_t(msg[0]) << 8) | uint8_t(msg[1])) == id) break;
        }
      } else {
        std::string framed;
        // Over TCP a message is preceded by its length in two bytes, high byte first: a query of
        // 300 bytes is sent as 1, 44 and then the query. The reply is read the same way, 1 * 256 +
        // 44 = 300, with casts to uint8_t so that bytes above 127 do not turn negative.
        framed += static_cast<char>(query->size() >> 8);
        framed += static_cast<char>(query->size() & 0xff);
        framed += *query;
        if (auto ok = conn.WriteAll(framed); !ok) return core::Fail(ok.error());
        char len[2];
        if (auto ok = conn.ReadFull(len); !ok) return core::Fail(ok.error());
        msg.resize((uint8_t(len[0]) << 8) | uint8_t(len[1]));
        if (auto ok = conn.ReadFull(msg); !ok) return core::Fail(ok.error());
      }
      auto ans = ParseDNSAnswer(msg, qtype, qname, id);
      if (!ans) return core::Fail(ans.error());
      if (!ans->truncated || !udp) return ans;
    }
    return core::Fail(core::Error::New("truncated answer"));
  }

  core::Result<std::vector<IP>> Query(const core::Context& ctx, const std::string& name,
                                      uint16_t qtype) {
    // The trailing dot makes the name absolute, so it is asked as it stands.
    std::string qname = name + ".";
    core::Error last;
    std::string server;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      // slot just counts the tries. Which server is asked comes from the rotation, read anew in
      // each exchange.
      for (size_t slot = 0; slot < dns_.Addrs().size(); ++slot) {
        if (ctx.IsDone()) {
          return core::Fail(DNSErr(ctx.Err().Message(), name, server,
                                   core::Is(ctx.Err(), core::ErrDeadlineExceeded), false));
        }
        auto ans = Exchange(ctx, qname, qtype, &server);
        if (ans) {
          // A server that says the name does not exist, or has no addresses of this type, has
          // answered. The lookup ends here, without asking the other servers.
          if (ans->not_found || ans->ips.empty()) {
            return core::Fail(DNSErr("no such host", name, server, false, true));
          }
          return ans->ips;
        }
        last = ans.error();
        // Time-outs come in two forms, as a NetError or as ErrIODeadline, and both become one
        // DNSError with the time-out flag set. Other errors are wrapped as well unless they are a
        // DNSError already, so callers get the name and the server along with the cause.
        if (auto ne = core::As<core::NetError>(last); ne && ne->Timeout()) {
          last = DNSErr("i/o timeout", name, server, true, false);
        } else if (core::Is(last, core::ErrIODeadline)) {
          last = DNSErr("i/o timeout", name, server, true, false);
        } else if (!core::As<core::DNSError>(last)) {
          std::string text = last.Message();
          last = DNSErr(text.starts_with("DNS server failure") ? "server misbehaving" : text, name,
                        server, false, false);
        }
      }
    }
    return core::Fail(last);
  }

  CustomDNS dns_;
  std::string hosts_;
};

}  // namespace

// Blank entries are dropped, while one malformed entry fails the whole list. Order and duplicates
// are kept.
core::Result<std::vector<std::string>> NormalizeDNSServers(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& raw : entries) {
    std::string e(core::TrimSpace(raw));
    if (e.empty()) continue;
    if (e.find("://") != std::string::npos || e.find_first_of(" \t/") != std::string::npos) {
      return core::Fail(
          DNSInvalidError("invalid DNS server " + e +
                          " (expected host or host:port; use dns mode doh for https URLs)"));
    }
    // Tried before the split into host and port, because the colons of a bare IPv6 address would
    // confuse it.
    if (auto ip = ParseIPLiteral(e)) {
      out.push_back(JoinHostPort(ip->String(), "53"));
      continue;
    }
    auto hp = SplitHostPort(e);
    // An entry that does not split is taken as a host without a port: dns.test becomes
    // dns.test:53. One that splits but lacks a side, such as dns.test: or :53, is an error.
    if (!hp) {
      out.push_back(JoinHostPort(e, "53"));
      continue;
    }
    if (hp->first.empty() || hp->second.empty())
      return core::Fail(DNSInvalidError("invalid DNS server " + e));
    out.push_back(JoinHostPort(hp->first, hp->second));
  }
  if (out.empty())
    return core::Fail(DNSInvalidError("network.dns.servers is empty while dns mode is custom"));
  return out;
}

core::Result<ConnPtr> CustomDNS::Dial(const core::Context& ctx, std::string_view network) {
  // Read once and used for the address, the report of a failure and the wrapper, so all three mean
  // the same server even if another thread moves the rotation meanwhile.
  uint32_t i = cur_.load();
  const std::string& addr = addrs_[i % addrs_.size()];
  Dialer plain;
  plain.connect = std::chrono::hours(1);  // only the exchange's own limit applies
  auto c = plain.DialDirect(ctx, network, addr);
  if (!c) {
    Advance(i);
    return core::Fail(c.error());
  }
  return ConnPtr(std::make_unique<RotatingConn>(std::move(*c), this, i, network == "tcp"));
}

core::Result<std::shared_ptr<Resolver>> NewCustomResolver(const std::vector<std::string>& entries,
                                                          std::string hosts_file) {
  auto addrs = NormalizeDNSServers(entries);
  if (!addrs) return core::Fail(addrs.error());
  return std::shared_ptr<Resolver>(std::make_shared<StubResolver>(std::move(*addrs), std::move(hosts_file)));
}

}  // namespace dovrik::netx
