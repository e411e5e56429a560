// Seams of the remote-access state for tests: the peer-owner lookup, the account the daemon runs
// as, the machine's addresses and host name. Only tests include this file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"
#include "apiutil/testing/http_testing.h"

namespace dovrik::api {

struct RemoteTesting {
  static void SetPeerUser(Server& s,
                          std::function<core::Result<int64_t>(const apiutil::Access&)> lookup) {
    s.peer_user_ = std::move(lookup);
  }
  static int64_t DaemonUID(const Server& s) { return s.uid_; }
  static void SetMachine(Server& s, std::vector<std::string> addresses,
                         std::optional<std::string> host) {
    s.lan_addrs_ = [addresses] { return addresses; };
    s.host_name_ = [host] { return host; };
  }
  static std::vector<std::string> CertHosts(const Server& s, const std::string& ip) {
    return s.CertHosts(ip);
  }
  static AuthState& Auth(Server& s) { return *s.auth_; }
  // Listeners started afterwards serve at most limit connections at once.
  static void SetConnLimit(Server& s, size_t limit) { s.remote_conn_limit_ = limit; }
  static void Apply(Server& s) { s.ApplySettings(); }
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

}  // namespace dovrik::api
