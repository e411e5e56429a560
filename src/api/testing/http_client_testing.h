// A blocking libcurl client for the server's tests: one request, the whole answer back. Only tests
// include this file.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovrik::api {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl would send
  std::optional<std::string> body;
  bool chunked = false;     // send the body without a declared length
  bool path_as_is = false;  // send "/../" segments as written
  bool insecure = false;    // https: accept any certificate and host name
  std::string pinned_pubkey;  // https: "sha256//<base64>" the server's key must match
  // Generous: the largest batch takes over a minute under the sanitizers on a loaded machine.
  std::chrono::seconds timeout{300};
};

struct FetchResult {
  int status = 0;  // 0: the transfer failed (see error)
  std::map<std::string, std::string> headers;  // lower-cased names, the last value of each
  std::string body;
  std::string error;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

FetchResult Fetch(const FetchRequest& request);

// A TCP port on 127.0.0.1 held open (bound and listening) for as long as the value lives.
// A listening socket at a free port of 127.0.0.1, or of [::1] (port 0 where that cannot be had).
class HeldPort {
 public:
  explicit HeldPort(bool ipv6 = false);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace dovrik::api
