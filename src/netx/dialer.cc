/*
 * Turns a "host:port" into a connected socket: DialDirect settles the network name and picks
 * between two paths. With DNS over HTTPS a host name is resolved first and its addresses go to
 * DialIPs; otherwise PlatformDial parses, resolves and dials under one time-out. Both paths lead
 * name lookups into DialSerial, which tries addresses in turn, or RaceFamilies, which runs two
 * DialSerial calls on threads sharing a mutex-guarded queue. Errors keep the "dial <network>"
 * wrapping, and the functions at the end turn failures met on the way through a proxy into task
 * errors.
 */
#include "netx/dialer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/classify.h"
#include "core/errors.h"
#include "core/text.h"
#include "netx/own_machine.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;
// Counted from the launch of the primary attempt. A primary that fails after 40 ms starts the
// fallback at 40 ms, without waiting out the rest.
constexpr auto kFallbackDelay = 300ms;

// Takes decimal digits alone, so a service name such as "http" or a sign is refused. "0" passes,
// and "00080" gives 80.
core::Result<uint16_t> ParsePort(std::string_view port, std::string_view network) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check:
  // "65536" passes here and fails there.
  if (port.empty() || port.size() > 5) {
    return core::Fail(core::Errorf("invalid port {} for {}", core::Quote(port), network));
  }
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return core::Fail(core::Errorf("unknown port {}/{}", network, port));
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return core::Fail(core::Errorf("invalid port {} for {}", core::Quote(port), network));
  return static_cast<uint16_t>(v);
}

std::string LookupNetwork(std::string_view network) {
  if (network.ends_with('4')) return "ip4";
  if (network.ends_with('6')) return "ip6";
  return "ip";
}

// Goes negative once the deadline has passed; nullopt means that there is no deadline at all,
// which AttemptTimeout treats differently.
std::optional<core::Duration> Remaining(const core::Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<core::Duration>(*d - std::chrono::steady_clock::now());
}

}  // namespace

std::pair<std::vector<IP>, std::vector<IP>> SplitFamilies(std::string_view network,
                                                          const std::vector<IP>& ips) {
  std::vector<IP> v4, v6;
  for (const IP& ip : ips) {
    if (ip.Is4()) {
      if (!network.ends_with('6')) v4.push_back(ip);
    } else if (!network.ends_with('4')) {
      v6.push_back(ip);
    }
  }
  return {v4, v6};
}

// An even share of the time left, raised to 2 s but not beyond what remains. With 9 s for 3
// addresses each gets 3 s; with 6 s for 6 the share of 1 s becomes 2 s, so the last addresses may
// get no turn. connect counts only without a deadline, since DialIPs and PlatformDial have already
// put their limit into the context.
core::Duration AttemptTimeout(core::Duration connect, std::optional<core::Duration> remaining,
                              size_t n) {
  if (!remaining) return connect;
  constexpr core::Duration kMin = 2s;
  // The lower bound of 1 avoids a division by zero, and the signed cast lets a passed deadline
  // stay a negative share.
  core::Duration share = *remaining / static_cast<int64_t>(std::max<size_t>(n, 1));
  if (share >= kMin) return share;
  if (*remaining <= kMin) return *remaining;
  return kMin;
}

// ip_mode narrows the plain names alone: with "ipv6", "tcp" becomes "tcp6" but an explicit "tcp4"
// stays as it is.
std::string Dialer::Network(std::string_view network) const {
  if (network == "tcp" || network == "udp") {
    if (ip_mode == "ipv4") return std::string(network) + "4";
    if (ip_mode == "ipv6") return std::string(network) + "6";
  }
  return std::string(network);
}

namespace {

// err with its lookup failure naming servers, rebuilt along the shapes the resolvers and dials
// give (a lookup failure, alone or under network failures): the records of err are shared with
// whoever else holds it, so they stay as they are.
core::Error NamingServersError(const core::Error& err, const std::string& servers) {
  const auto& detail = err.Detail();
  if (auto dns = std::dynamic_pointer_cast<const core::DNSError>(detail)) {
    auto copy = std::make_shared<core::DNSError>(*dns);
    copy->server = servers;
    return core::Error(copy);
  }
  if (auto net = std::dynamic_pointer_cast<const core::NetError>(detail)) {
    core::Error inner = NamingServersError(net->err, servers);
    // An unchanged inner error means that no lookup failure lies below, so the original goes back
    // and no copy is made.
    if (inner == net->err) return err;
    auto copy = std::make_shared<core::NetError>(*net);
    copy->err = std::move(inner);
    return core::Error(copy);
  }
  return err;
}

}  // namespace

// May run twice on one error, in LookupIP and again in DialDirect around PlatformDial; the second
// pass writes the same server text.
core::Error Dialer::FixDNSError(core::Error err) const {
  if (!err || dns_servers.empty()) return err;
  return NamingServersError(err, dns_servers);
}

core::Result<ConnPtr> Dialer::DialSerial(const core::Context& ctx, std::string_view network,
                                         const std::vector<IP>& ips, uint16_t port) const {
  // The error of the first address is the one reported, since the list is in order of preference;
  // later failures are dropped.
  core::Error first;
  for (size_t i = 0; i < ips.size(); ++i) {
    // Checked before each address, so an ended context stops the walk. A failure already met says
    // more than the context's error and wins over it.
    if (auto err = ctx.Err()) return core::Fail(first ? first : NetErr("dial " + std::string(network), "", err));
    // A refused address is skipped and not fatal: a later address of the same name may still be
    // dialled.
    if (RefusedFor(ctx, ips[i])) {
      if (!first) first = OwnMachineRefusalError(ips[i].String());
      continue;
    }
    // Computed anew for each address, so time saved by a quick failure goes to the rest: 15 s for
    // 3 addresses gives 5 s, and after an immediate refusal 7.5 s for each of the other two.
    core::Duration t = AttemptTimeout(connect, Remaining(ctx), ips.size() - i);
    auto c = DialAddr(ctx, network, ips[i], port, t);
    if (c) return c;
    if (!first) first = c.error();
  }
  // An empty list leaves the loop without an error, and the caller must still get one.
  if (!first) {
    first = NetErr("dial " + std::string(network), "",
                   core::Error(std::make_shared<AddrError>("no suitable address found", "")));
  }
  return core::Fail(first);
}

// The calling thread acts as referee: the tasks dial and queue their outcomes, and it takes them
// in order of arrival. The first success wins; when both fail the primary's error is returned,
// whichever came last. Both tasks are joined before the return, which is why they may hold d by
// reference.
core::Result<ConnPtr> RaceFamilies(const core::Context& parent, std::string_view network,
                                   std::vector<IP> primary, std::vector<IP> fallback, uint16_t port,
                                   const Dialer& d) {
  // A single family needs no threads and runs on the caller's.
  if (fallback.empty()) return d.DialSerial(parent, network, primary, port);
  struct Outcome {
    core::Result<ConnPtr> conn;
    bool primary;
  };
  // done changes under mu, so a losing connection has exactly two fates: already queued, and
  // closed by the caller, or still to come, and closed by its own task.
  struct Shared {
    std::mutex mu;  // guards outcomes and done
    std::condition_variable cv;
    std::deque<Outcome> outcomes;
    bool done = false;  // the caller has its answer; later connections are closed by their task
  };
  auto shared = std::make_shared<Shared>();
  // Children of parent, so its deadline and cancellation reach both attempts, while the race can
  // also end them itself.
  auto [pctx, pcancel] = core::WithCancel(parent);
  auto [fctx, fcancel] = core::WithCancel(parent);
  std::string net(network);
  auto run = [shared, net, port, &d](core::Context ctx, std::vector<IP> ips, bool is_primary) {
    auto c = d.DialSerial(ctx, net, ips, port);
    // Taken after the dial; holding it during the dial would make the attempts wait for each
    // other.
    std::lock_guard lock(shared->mu);
    if (shared->done) {
      if (c) (*c)->Close();  // a late winner is not leaked
      return;
    }
    shared->outcomes.push_back({std::move(c), is_primary});
    shared->cv.notify_all();
  };
  // run takes no stop_token, so the jthread's stop request does not reach it. The cancel functions
  // end the task, and the destructor joins it.
  std::jthread primary_task(run, pctx, std::move(primary), true);
  std::jthread fallback_task;
  bool fallback_started = false;
  // Attempts started whose outcome has not been taken yet. Only this thread changes it, so it
  // needs no lock.
  int pending = 1;
  core::Error primary_err, fallback_err;
  auto timer_end = std::chrono::steady_clock::now() + kFallbackDelay;
  auto start_fallback = [&] {
    fallback_started = true;
    ++pending;
    fallback_task = std::jthread(run, fctx, fallback, false);
  };
  std::unique_lock lock(shared->mu);
  core::Result<ConnPtr> result = core::Fail(core::Error());
  for (;;) {
    if (!fallback_started) {
      // The predicate ignores spurious wake-ups, so an empty queue afterwards means that the delay
      // has run out.
      shared->cv.wait_until(lock, timer_end, [&] { return !shared->outcomes.empty(); });
    } else {
      shared->cv.wait(lock, [&] { return !shared->outcomes.empty(); });
    }
    if (shared->outcomes.empty()) {
      if (!fallback_started) {
        // Released while the thread is created, so that the primary can queue its outcome
        // meanwhile.
        lock.unlock();
        start_fallback();
        lock.lock();
      }
      continue;
    }
    Outcome o = std::move(shared->outcomes.front());
    shared->outcomes.pop_front();
    --pending;
    if (o.conn) {
      result = std::move(o.conn);
      break;
    }
    (o.primary ? primary_err : fallback_err) = o.conn.error();
    // The primary failed before the delay ended: pending is 0 here, and starting the fallback
    // raises it to 1 and keeps the loop going.
    if (!fallback_started) {
      lock.unlock();
      start_fallback();
      lock.lock();
      continue;
    }
    if (pending == 0) {
      result = core::Fail(primary_err ? primary_err : fallback_err);
      break;
    }
  }
  shared->done = true;
  // Closes a loser that connected just before done was set; the winner has already left the queue.
  for (auto& o : shared->outcomes) {
    if (o.conn) (*o.conn)->Close();
  }
  shared->outcomes.clear();
  lock.unlock();
  // The winner's context is cancelled too, so a connection must not stay tied to the context it
  // was dialled with.
  pcancel();
  fcancel();
  return result;  // the attempt tasks end at once on their cancelled contexts and are joined here
}

core::Result<ConnPtr> Dialer::DialIPs(const core::Context& ctx, std::string_view network,
                                      const std::vector<IP>& ips, uint16_t port) const {
  auto [bounded, cancel] = core::WithTimeout(ctx, connect);
  auto [v4, v6] = SplitFamilies(network, ips);
  // With no IPv4 address IPv6 becomes the primary and starts without the delay.
  if (v4.empty()) std::swap(v4, v6);
  if (v4.empty()) {
    cancel();
    return core::Fail(NetErr("dial " + std::string(network), "",
                             core::Error(std::make_shared<AddrError>("no suitable address found", ""))));
  }
  auto r = RaceFamilies(bounded, network, std::move(v4), std::move(v6), port, *this);
  cancel();
  return r;
}

// The time-out covers the lookup and the dial together: of 15 s, a lookup of 3 s leaves 12 s for
// the attempts.
core::Result<ConnPtr> Dialer::PlatformDial(const core::Context& ctx, std::string_view network,
                                           std::string_view address,
                                           core::Duration timeout) const {
  std::string op = "dial " + std::string(network);
  auto hp = SplitHostPort(address);
  if (!hp) return core::Fail(NetErr(op, "", hp.error()));
  auto port = ParsePort(hp->second, network);
  if (!port) return core::Fail(NetErr(op, "", port.error()));
  auto [bounded, cancel] = core::WithTimeout(ctx, timeout);
  if (auto ip = ParseIPLiteral(hp->first)) {
    if (FilterFamily(network, {*ip}).empty()) {
      cancel();
      return core::Fail(NetErr(op, "", core::Error(std::make_shared<AddrError>(
                                           "no suitable address found", hp->first))));
    }
    // A literal has one address, so refusal ends the dial; the addresses of a name are checked one
    // by one in DialSerial.
    if (RefusedFor(ctx, *ip)) {
      cancel();
      return core::Fail(OwnMachineRefusalError(hp->first));
    }
    auto r = DialAddr(bounded, network, *ip, *port, timeout);
    cancel();
    return r;
  }
  auto ips = LookupIP(bounded, LookupNetwork(network), hp->first);
  if (!ips) {
    cancel();
    return core::Fail(NetErr(op, "", ips.error()));
  }
  auto [v4, v6] = SplitFamilies(network, *ips);
  std::vector<IP> first = v4, second = v6;
  // The family of the first answer leads, as the platform's own racing does.
  if (!ips->empty() && !(*ips)[0].Is4()) std::swap(first, second);
  // The leading family may have been filtered out: under "tcp4", a first answer in IPv6 leaves its
  // list empty.
  if (first.empty()) std::swap(first, second);
  core::Result<ConnPtr> r = core::Fail(core::Error());
  if (first.empty()) {
    r = core::Fail(NetErr(op, "",
                          core::Error(std::make_shared<AddrError>("no suitable address found", hp->first))));
  } else if (network == "tcp") {
    r = RaceFamilies(bounded, network, std::move(first), std::move(second), *port, *this);
  } else {
    // "tcp4" and "tcp6" have one family left, and "udp" tries both in turn, the leading one first.
    first.insert(first.end(), second.begin(), second.end());
    r = DialSerial(bounded, network, first, *port);
  }
  cancel();
  return r;
}

core::Result<ConnPtr> Dialer::DialDirect(const core::Context& ctx, std::string_view network_in,
                                         std::string_view address) const {
  std::string network = Network(network_in);
  if (doh) {
    auto hp = SplitHostPort(address);
    // Literals need no lookup, and an address that does not split falls through too, so that
    // PlatformDial words the error.
    if (hp && !ParseIPLiteral(hp->first)) {
      auto port = ParsePort(hp->second, network);
      if (!port) return core::Fail(NetErr("dial " + network, "", port.error()));
      // Runs under the caller's context, so the connect time-out starts afresh in DialIPs once the
      // addresses are known.
      auto ips = LookupIP(ctx, LookupNetwork(network), hp->first);
      if (!ips) return core::Fail(NetErr("dial " + network, "", ips.error()));
      return DialIPs(ctx, network, *ips, *port);
    }
  }
  auto r = PlatformDial(ctx, network, address, connect);
  if (!r) return core::Fail(FixDNSError(r.error()));
  return r;
}

core::Result<std::vector<IP>> Dialer::LookupIP(const core::Context& ctx, std::string_view network,
                                               std::string_view host) const {
  // A literal comes back whatever family was asked for; the dial functions filter by network
  // later.
  if (auto ip = ParseIPLiteral(host)) return std::vector<IP>{*ip};
  // The DNS servers are the settings' (the local user's choice), whoever the lookup is for.
  auto [hop, cancel] = core::WithLocalHop(ctx);
  if (doh) {
    auto r = doh->LookupIP(hop, network, host);
    cancel();
    return r;
  }
  auto res = resolver ? resolver : SystemResolver();
  auto r = res->LookupIP(hop, network, host);
  cancel();
  if (!r) return core::Fail(FixDNSError(r.error()));
  return r;
}

core::Error ProxyError(const core::Context& ctx, const ProxySpec& proxy, core::Error err) {
  if (!err) return err;
  if (auto done = ctx.Err()) return done;
  if (core::As<core::TaskError>(err)) return err;
  // A lookup failure for the proxy's own host is the proxy's failure; one for another name, such
  // as the target resolved locally, keeps its identity.
  if (auto dns = core::As<core::DNSError>(err); dns && dns->name != proxy.Host()) return err;
  std::string text = err.Message();
  std::string lower = core::AsciiLower(text);
  auto te = core::NewError(core::ErrorKind::kProxy, "connect",
                           "proxy " + proxy.scheme + "://" + proxy.addr + ": " + text, err);
  te->host = proxy.Host();
  // The decision rests on the wording of the error, so rewording a SOCKS failure text can change
  // whether it is retried.
  te->retryable = lower.find("authentication") == std::string::npos &&
                  lower.find("no acceptable") == std::string::npos;
  return core::Error(te);
}

core::Error ConnectStatusError(const ProxySpec& proxy, int status) {
  auto te = core::NewError(core::ErrorKind::kProxy, "connect",
                           fmt::format("proxy {}://{} refused CONNECT: {} {}", proxy.scheme,
                                       proxy.addr, status, core::StatusText(status)));
  te->code = status;
  te->host = proxy.Host();
  // A 407 or 403 is therefore final, while a 503 may be tried again.
  te->retryable = status >= 500 || status == 429 || status == 408;
  return core::Error(te);
}

}  // namespace dovrik::netx
