// DNS over HTTPS (RFC 8484): POST of a wire query with id 0 to the configured https URL, never
// through a proxy and never following a redirect, with a cache of positive (TTL clamped to
// 5 s .. 1 h) and negative (30 s) answers, at most 4,096 entries, and one shared query per name
// and type at a time. Errors are never cached. The query runs detached from its callers under its
// own 5 s limit, so an impatient caller never cancels it for the others.
//
// DoHResolver is safe for concurrent use; its destructor waits for running queries (at most 5 s).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "netx/resolver.h"

namespace dovrik::netx {

struct DoHOptions {
  std::string endpoint;  // https URL
  std::string ca_file;   // extra trusted roots (PEM) on top of the system's; may be empty
  core::Duration timeout = std::chrono::seconds(15);  // connect and TLS handshake limit
  std::string user_agent;
  const core::Clock* clock = nullptr;  // the system clock when null
  // The limit of one shared query; tests on a loaded machine raise it.
  core::Duration query_limit = std::chrono::seconds(5);
};

class DoHResolver final : public Resolver {
 public:
  // Refuses an endpoint that is not an https URL with a host (invalid_input, operation dns).
  [[nodiscard]] static core::Result<std::shared_ptr<DoHResolver>> New(DoHOptions opts);
  ~DoHResolver() override;

  [[nodiscard]] core::Result<std::vector<IP>> LookupIP(const core::Context& ctx,
                                                       std::string_view network,
                                                       std::string_view host) override;
  // Drops the kept connections.
  void CloseIdleConnections();
  // The server's host name, as DNS errors name it.
  const std::string& Server() const { return server_; }
  size_t CacheSize();

  struct Impl;

 private:
  DoHResolver() = default;

  struct Key {
    std::string name;
    uint16_t qtype;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::vector<IP> ips;
    bool not_found = false;
    core::Time expires{};
  };
  struct Call;

  [[nodiscard]] core::Result<std::vector<IP>> LookupType(const core::Context& ctx,
                                                         const std::string& name, uint16_t qtype);
  [[nodiscard]] core::Result<std::vector<IP>> Query(const core::Context& ctx,
                                                    const std::string& name, uint16_t qtype);
  void Store(const Key& key, Entry entry);

  // Set at construction.
  DoHOptions opts_;
  std::string server_;
  std::unique_ptr<Impl> impl_;  // the HTTP side (libcurl handles)

  std::mutex mu_;  // guards cache_, calls_ and workers_; never held across a query
  std::map<Key, Entry> cache_;
  std::map<Key, std::shared_ptr<Call>> calls_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> workers_;
};

}  // namespace dovrik::netx
