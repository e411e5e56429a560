// The browser's host of this run ("<16 hex digits>.localhost") and the port a request came in on:
// the only origin the web interface is served from and whose pages may call the API.
//
// Thread-safety: set while the server is constructed, read-only afterwards.
#pragma once

#include <functional>
#include <string>

#include "api/internal/exchange.h"

namespace dovrik::api {

class BrowserHost {
 public:
  // port: the local listener's port, for a request that cannot tell its own.
  BrowserHost(std::string host, std::function<int()> port)
      : host_(std::move(host)), port_(std::move(port)) {}

  const std::string& host() const { return host_; }
  int ConnPort(const ServerRequest& request) const;
  // Whether the request's Host header is the browser's host of this run.
  bool At(const ServerRequest& request) const;

 private:
  const std::string host_;
  const std::function<int()> port_;
};

}  // namespace dovrik::api
