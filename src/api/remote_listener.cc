// The remote HTTPS listener: following the remote settings (start, stop, restart on a change of
// enabled, bind address or port), its self-signed certificate and the names it covers, and the
// machine addresses under which it can be reached.
#include "api/internal/remote_listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "api/pipeline.h"
#include "core/text.h"
#include "security/certificate.h"

namespace dovrik::api {

namespace {

// Keeps at most one remote listener in step with the settings. WatchSettings runs a thread that
// calls ApplySettings after a change or a listener failure; ApplySettings stops the old listener,
// starts one with StartRemote and publishes it in rem_. A listener that fails on its own moves
// itself to dead_ and wakes that thread, which cleans it up. remote_mu_ serializes whole changes,
// while mu_ guards the shared fields for short moments; where both are needed, remote_mu_ is taken
// first.
constexpr auto kRemoteStopBound = std::chrono::seconds(5);
constexpr auto kRemoteRetryPause = std::chrono::seconds(1);

bool IsIPText(const std::string& text, bool* v4) {
  in_addr a{};
  in6_addr b{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
    *v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &b) == 1) {
    *v4 = IN6_IS_ADDR_V4MAPPED(&b);
    return true;
  }
  return false;
}

// The dotted form of an IPv4 address, also when written IPv4-mapped.
std::string DottedIPv4(const std::string& text) {
  in6_addr b{};
  if (inet_pton(AF_INET6, text.c_str(), &b) == 1 && IN6_IS_ADDR_V4MAPPED(&b)) {
    char out[INET_ADDRSTRLEN] = {};
    // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence the offset of 12.
    inet_ntop(AF_INET, b.s6_addr + 12, out, sizeof(out));
    return out;
  }
  return text;
}

// IPv6 text has colons of its own, so it is bracketed to keep the port apart: "::" with port 8443
// gives "[::]:8443".
std::string AddressWithPort(const std::string& bind, int64_t port) {
  return bind.find(':') != std::string::npos ? fmt::format("[{}]:{}", bind, port)
                                             : fmt::format("{}:{}", bind, port);
}

}  // namespace

std::vector<std::string> LanAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::string> v4, v6;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null; this test has
    // to precede the reads of sa_family.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0 ||
        (it->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      in_addr a = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
      // In host byte order the first octet is on top, so the shifts compare prefixes: 169.254.x.x
      // shifted by 16 is 0xA9FE (link-local), and a first octet of 224 to 239 shifted by 28 is 0xE
      // (multicast).
      uint32_t host = ntohl(a.s_addr);
      bool skip = (host >> 24) == 127 || (host >> 16) == 0xA9FE || (host >> 28) == 0xE ||
                  host == 0 || host == 0xFFFFFFFF;
      if (skip) continue;
      inet_ntop(AF_INET, &a, text, sizeof(text));
      v4.emplace_back(text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      in6_addr a = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof(text));
        v4.emplace_back(text);
        continue;
      }
      if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
          IN6_IS_ADDR_UNSPECIFIED(&a)) {
        continue;
      }
      inet_ntop(AF_INET6, &a, text, sizeof(text));
      v6.emplace_back(text);
    }
  }
  freeifaddrs(list);
  // std::unique drops only neighbouring duplicates, so sorting comes first. It also makes the
  // result independent of interface order; IPv4 addresses precede IPv6 ones.
  std::sort(v4.begin(), v4.end());
  v4.erase(std::unique(v4.begin(), v4.end()), v4.end());
  std::sort(v6.begin(), v6.end());
  v6.erase(std::unique(v6.begin(), v6.end()), v6.end());
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::optional<std::string> MachineHostName() {
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the name is cut
  // off.
  if (gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> Server::ReachableIPs(const std::string& ip) const {
  if (ip.empty()) return {};
  // A wildcard bind is no address a client can dial, so it expands to the machine's own addresses;
  // a specific one stands for itself.
  if (ip == "0.0.0.0" || ip == "::") return lan_addrs_();
  return {ip};
}

std::vector<std::string> Server::CertHosts(const std::string& ip) const {
  // Each dot-separated label has 1 to 63 characters (1 + 61 + 1) and begins and ends with a letter
  // or digit. A name with an underscore fails and is left out of the certificate.
  static const RE2 kHostName(
      "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$");
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (auto name = host_name_(); name && name->size() <= 253 && RE2::FullMatch(*name, kHostName)) {
    std::string lower = core::AsciiLower(*name);
    hosts.push_back(lower);
    // A single-label name is also covered in its .local form: "Box" adds "box" and "box.local",
    // while "box.lan" adds only itself.
    if (lower.find('.') == std::string::npos) hosts.push_back(lower + ".local");
  }
  for (const std::string& address : ReachableIPs(ip)) {
    bool v4 = false;
    // Beyond ::1, IPv6 addresses are not added; mapped ones enter in dotted form.
    if (IsIPText(address, &v4) && v4) hosts.push_back(DottedIPv4(address));
  }
  return hosts;
}

core::Result<std::unique_ptr<RemoteListener>> Server::StartRemote(const RemoteConfig& cfg) {
  if (opts_.paths.data.empty()) {
    return core::Fail(core::Error::New("no data directory to store the TLS certificate"));
  }
  bool v4 = false;
  if (!IsIPText(cfg.bind, &v4)) {
    return core::Fail(core::Errorf("invalid bind address {}", core::Quote(cfg.bind)));
  }
  std::string tls_dir = (std::filesystem::path(opts_.paths.data) / "tls").string();
  auto files = security::GenerateSelfSigned(CertHosts(cfg.bind), tls_dir);
  if (!files) return core::Fail(core::Wrap(files.error(), "certificate"));
  auto tls = LoadTLSContext(files->cert_path, files->key_path);
  if (!tls) return core::Fail(core::Wrap(tls.error(), "certificate"));

  auto listener = std::make_unique<RemoteListener>();
  listener->cfg = cfg;
  listener->fingerprint = files->fingerprint;
  // Whatever a request of this listener has the daemon do is done for another device: the
  // connections made for it may not reach this machine (netx/own_machine.h).
  auto [base, cancel] = core::WithRemoteCaller(base_ctx_);
  // Streams get a context apart from that of the requests, so StopRemote can end them first and
  // let ordinary requests finish.
  std::tie(listener->streams, listener->stop_streams) = core::WithCancel(stream_ctx_);
  listener->cancel = cancel;
  ListenerOptions options{
      .handler = [this](ServerRequest& r, ServerResponse& w) { pipeline_->Serve(r, w, true); },
      .base = base,
      .log = log_,
      .tls = *tls,
      .streams = listener->streams,
      .max_conns = std::min(remote_conn_limit_, ConnectionBudget()),
      // Bodies of a caller without a token arrive within the public routes' deadline.
      .body_deadline = [this](std::string_view method, std::string_view path)
          -> std::optional<std::chrono::milliseconds> {
        if (!routes_.PublicRoute(method, path)) return std::nullopt;
        return kPublicReadTimeout;
      },
      // The remote event streams and as many requests beside them.
      .max_workers = 64,
  };
  auto srv = HTTPListener::Listen(cfg.bind, static_cast<int>(cfg.port), std::move(options));
  if (!srv) {
    // No listener will reach StopRemote on this path, so both contexts are ended here.
    cancel();
    listener->stop_streams();
    return core::Fail(srv.error());
  }
  listener->srv = std::move(*srv);
  // The port is asked of the listener, while cfg keeps the wanted values for ApplySettings to
  // compare.
  listener->port = listener->srv->Port();
  // The unique_ptr moves between holders but the object does not, so the raw pointer holds as long
  // as the thread is joined before the listener is destroyed.
  RemoteListener* self = listener.get();
  listener->serve = std::jthread([this, self] {
    auto served = self->srv->Serve();
    if (served || core::Is(served.error(), ErrServerClosed)) return;
    const core::Error& e = served.error();
    log_.Error("api: remote listener stopped", {{"error", e}});
    // A dead listener must not be advertised: it is dropped, its failure recorded, and the
    // settings watcher tries again.
    std::lock_guard lock(mu_);
    // ApplySettings may already have taken this listener out of rem_ to stop it, and then the
    // cleanup is its job.
    if (rem_.get() != self) return;
    // Parked rather than destroyed: destroying it here would make this thread join itself.
    dead_ = std::move(rem_);
    remote_err_ = e.Message();
    if (retry_remote_) retry_remote_();
  });
  return listener;
}

void Server::StopRemote(const core::Context& ctx, RemoteListener& listener) {
  // Long-lived streams are ended first so that they do not hold up the graceful Shutdown, which
  // has until ctx expires before connections are closed outright.
  listener.stop_streams();
  if (auto done = listener.srv->Shutdown(ctx); !done) listener.srv->Close();
  listener.cancel();
  listener.srv->Close();
  // Callers must not hold mu_ here: a failing serve thread takes it before it ends, and the join
  // would never return.
  if (listener.serve.joinable()) listener.serve.join();
}

RemoteState Server::CurrentRemote() const {
  RemoteState state;
  // Only mu_ is taken, so a status query does not wait behind a listener stop that may last
  // seconds.
  std::lock_guard lock(mu_);
  if (rem_) {
    state.listening = true;
    state.fingerprint = rem_->fingerprint;
    state.bind = rem_->cfg.bind;
    state.port = rem_->port;
  }
  state.error = remote_err_;
  return state;
}

core::Result<void> Server::StorePasswordHash(const std::string& hash) {
  // Held until last_hash_ matches the stored hash. An ApplySettings set off by this update then
  // sees no change and does not revoke the sessions.
  std::lock_guard remote_lock(remote_mu_);
  auto updated = opts_.settings->Update([&](core::Settings& s) -> core::Result<void> {
    s.api.remote.password_hash = hash;
    return {};
  });
  if (!updated) return core::Fail(updated.error());
  last_hash_ = hash;
  return {};
}

void Server::ApplySettings() {
  std::lock_guard remote_lock(remote_mu_);
  std::unique_ptr<RemoteListener> dead;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kRunning) return;
    dead = std::move(dead_);
  }
  if (dead) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRemoteStopBound);
    StopRemote(ctx, *dead);
    cancel();
  }
  core::Settings settings = opts_.settings->Get();
  const core::RemoteSettings& remote = settings.api.remote;
  // A hash that changed by another way than StorePasswordHash ends every session. This comes
  // before the comparison of configurations, so it works even when the listener stays as it is.
  if (remote.password_hash != last_hash_) {
    last_hash_ = remote.password_hash;
    auth_->RevokeAll();
  }
  RemoteConfig wanted{remote.enabled, remote.bind_address, remote.port};
  std::unique_ptr<RemoteListener> running;
  {
    std::lock_guard lock(mu_);
    if (rem_ && rem_->cfg == wanted) return;
    // Already off: only the error of an earlier failure is left to clear.
    if (!wanted.enabled && !rem_) {
      remote_err_.clear();
      return;
    }
    running = std::move(rem_);
  }
  if (!wanted.enabled) {
    // Its streams end as the listener's (1001) before their sessions do.
    if (running) running->stop_streams();
    auth_->RevokeAll();
  }
  // The old listener goes before the new one starts, since both may want the same port when only
  // the bind address changed.
  if (running) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRemoteStopBound);
    StopRemote(ctx, *running);
    cancel();
    log_.Info("api: remote listener stopped", {{"port", running->port}});
  }
  if (!wanted.enabled) return;
  auto started = StartRemote(wanted);
  if (!started) {
    {
      std::lock_guard lock(mu_);
      remote_err_ = started.error().Message();
    }
    log_.Error("api: cannot start the remote listener",
               {{"address", AddressWithPort(wanted.bind, wanted.port)},
                {"error", started.error()}});
    return;
  }
  // Copied now because the listener is moved into rem_ below, where another thread may take it
  // once mu_ is released.
  std::string fingerprint = (*started)->fingerprint;
  int port = (*started)->port;
  {
    std::lock_guard lock(mu_);
    remote_err_.clear();
    rem_ = std::move(*started);
  }
  log_.Info("api: remote listener started",
            {{"address", AddressWithPort(wanted.bind, port)}, {"fingerprint", fingerprint}});
  // Written only on a difference. Should the write bring the watcher back here, the next pass
  // finds the configuration unchanged and returns early.
  if (remote.cert_fingerprint != fingerprint) {
    auto recorded = opts_.settings->Update([&](core::Settings& s) -> core::Result<void> {
      s.api.remote.cert_fingerprint = fingerprint;
      return {};
    });
    if (!recorded) {
      log_.Warn("api: cannot record the remote certificate fingerprint",
                {{"error", recorded.error()}});
    }
  }
}

void Server::WatchSettings() {
  config::Subscription sub = opts_.settings->Follow(config::Hook::kRemoteListener);
  std::lock_guard start_lock(mu_);
  // A shutdown that came first would never end this subscription.
  if (state_ != State::kRunning) {
    if (sub.cancel) sub.cancel();
    return;
  }
  settings_sub_ = std::move(sub);
  settings_watch_ = std::jthread([this, channel = settings_sub_.channel] {
    while (true) {
      // A cancelled context stays cancelled, so each round needs a new one.
      auto [wake, wake_up] = core::WithCancel(core::Context::Background());
      bool retry = false;
      {
        std::lock_guard lock(mu_);
        if (state_ != State::kRunning) return;
        retry_remote_ = wake_up;
        // A listener that failed while the last change was being applied woke the wait before
        // this one: nothing would wake this one for it.
        retry = dead_ != nullptr;
      }
      if (!retry) {
        auto next = channel->Receive(wake);
        // Woken for a retry after a listener failed; else the subscription ended.
        if (!next && !wake.IsDone()) return;
        retry = !next;
      }
      // The pause keeps a listener that fails again and again from spinning this loop; the end of
      // stream_ctx_ cuts it short and ends the thread.
      if (retry && stream_ctx_.WaitFor(kRemoteRetryPause)) return;
      ApplySettings();
      std::function<void()> applied;
      {
        // Copied under the lock but called without it, so the callback may use methods that take
        // mu_.
        std::lock_guard lock(mu_);
        applied = watch_applied_;
      }
      if (applied) applied();
    }
  });
}

}  // namespace dovrik::api
