// Seams of the remote-access state for tests: the peer-owner lookup, the account the daemon runs
// as, the machine's addresses and host name. Only tests include this file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "api/server_testing.h"
#include "apiutil/testing/http_testing.h"
#include "core/json.h"

namespace dovrik::api {

struct RemoteTesting {
  static void SetPeerUser(Server& s,
                          std::function<core::Result<int64_t>(const apiutil::Access&)> lookup) {
    s.auth_routes_->peer_user_ = std::move(lookup);
  }
  static int64_t DaemonUID(const Server& s) { return s.auth_routes_->uid_; }
  static void SetMachine(Server& s, std::vector<std::string> addresses,
                         std::optional<std::string> host) {
    s.lan_addrs_ = [addresses] { return addresses; };
    s.host_name_ = [host] { return host; };
  }
  static bool BrowserSessionLive(Server& s, std::string_view token) {
    return s.browser_->Lookup(token).has_value();
  }
  static std::vector<std::string> CertHosts(const Server& s, const std::string& ip) {
    return s.CertHosts(ip);
  }
  static AuthState& Auth(Server& s) { return *s.auth_; }
  // Listeners started afterwards serve at most limit connections at once.
  static void SetConnLimit(Server& s, size_t limit) { s.remote_conn_limit_ = limit; }
  static void Apply(Server& s) { s.ApplySettings(); }
  // Runs applied on the settings watcher's thread after each change it applied (nullptr: none).
  static void AfterWatchedApply(Server& s, std::function<void()> applied) {
    std::lock_guard lock(s.mu_);
    s.watch_applied_ = std::move(applied);
  }
  // Changes published to the settings watcher and not yet taken (0 or 1, only the newest waits).
  static size_t PendingChanges(const Server& s) { return s.settings_sub_.channel->Size(); }
  static void SetResolver(Server& s, HostResolver resolve) { s.resolve_host_ = std::move(resolve); }
};

// A request that reached a route through the remote listener (remote true) or the loopback one,
// from peer.
inline apiutil::MemoryRequest RemoteRequest(std::string method, std::string path,
                                            std::optional<std::string> body, bool remote = true,
                                            std::string peer = "203.0.113.5:40000") {
  apiutil::MemoryRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  if (body) r.body.emplace(*body);
  r.access = {.remote = remote,
              .client = remote ? "remote" : "",
              .peer = std::move(peer),
              .local = "127.0.0.1:9811"};
  return r;
}

// Switches h's remote listener on (loopback, a held port), sets the remote password and logs in
// over it: the session token, empty after a failure the test reports. Home: a ServerHome or an
// EngineServerHome.
template <class Home>
std::string EnableRemoteLogin(Home& h) {
  auto updated = h.home.settings->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.enabled = true;
    s.api.remote.bind_address = "127.0.0.1";
    s.api.remote.port = HeldPort().port();
    return {};
  });
  if (!updated) {
    ADD_FAILURE() << updated.error().Message();
    return "";
  }
  RemoteTesting::Apply(*h.server);
  if (h.server->RemotePort() == 0) {
    ADD_FAILURE() << "no remote listener";
    return "";
  }
  const std::string password = R"({"password":"correct horse battery"})";
  if (FetchResult set = h.Call("POST", "/api/v1/remote/password", password); set.status != 204) {
    ADD_FAILURE() << set.status << " " << set.body;
    return "";
  }
  FetchResult login =
      Fetch({.method = "POST",
             .url = fmt::format("https://127.0.0.1:{}/api/v1/auth/login", h.server->RemotePort()),
             .body = password,
             .insecure = true});
  if (login.status != 200) {
    ADD_FAILURE() << login.status << " " << login.body << login.error;
    return "";
  }
  return core::Json::parse(login.body)["token"].get<std::string>();
}

// A request on h's remote listener with the session token.
template <class Home>
FetchResult RemoteCall(const Home& h, const std::string& method,
                              const std::string& path, const std::string& token,
                              std::optional<std::string> body = std::nullopt) {
  return Fetch({.method = method,
                .url = fmt::format("https://127.0.0.1:{}{}", h.server->RemotePort(), path),
                .headers = {"Authorization: Bearer " + token},
                .body = std::move(body),
                .insecure = true});
}

}  // namespace dovrik::api
