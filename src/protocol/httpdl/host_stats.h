// Learned host limits: per server host, how many parallel connections the server tolerated before
// it started refusing (throttling answers), how many were seen streaming at once and the best
// throughput reached. The segmented transfer asks for a learned cap before it opens connections and
// feeds the table with what it observes. One table lives as long as the downloader holding it, so
// what is learned carries over from task to task; nothing is written to disk.
//
// Thread-safe: one mutex guards the table; every operation holds it briefly and calls nothing that
// locks, so callers may hold their own locks (a run's mutex comes first).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_fwd.h"

namespace dovrik::httpdl {

// One host's entry. Host keys are a source's label: its URL's host, with the port when one is
// written.
struct HostInfo {
  std::string host;
  int max_connections = 0;  // learned cap; 0 = none
  int peak_connections = 0;
  int throttles = 0;
  int last_status = 0;  // of the last throttling answer
  core::Time last_throttle{};
  int64_t retry_after_ms = 0;   // of the last throttling answer
  int64_t best_throughput = 0;  // bytes per second
  core::Time updated_at{};

  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("maxConnections", max_connections);
    v("peakConnections", peak_connections);
    v("throttles", throttles);
    v("lastStatus", last_status, core::kOmitEmpty);
    v("lastThrottle", last_throttle);
    v("retryAfterMs", retry_after_ms, core::kOmitEmpty);
    v("bestThroughput", best_throughput);
    v("updatedAt", updated_at);
  }
};

class HostStats {
 public:
  // A cap stays valid for ttl after the host's last throttling answer; at most max_hosts entries
  // are kept (the least recently updated goes first). The clock must outlive the table.
  HostStats(core::Duration ttl, int max_hosts, const core::Clock& clock = core::SystemClock());
  HostStats(const HostStats&) = delete;
  HostStats& operator=(const HostStats&) = delete;

  // The host's valid learned cap, 0 when none. Creates no entry and does not refresh its age.
  int Cap(const std::string& host);

  // The server refused a connection while conns others were streaming from it: the cap becomes
  // conns (at least 1). status is the HTTP status (0 for a refused or reset connection);
  // retry_after is the answer's Retry-After (0 when none).
  void ObserveThrottle(const std::string& host, int conns, int status, core::Duration retry_after);

  // n connections are streaming from the host now; a cap below n rises to n.
  void ObserveConcurrency(const std::string& host, int n);

  // A throughput measured for the host, in bytes per second.
  void ObserveThroughput(const std::string& host, int64_t bps);

  // A copy of the host's entry (an expired cap cleared first), or none.
  std::optional<HostInfo> Get(const std::string& host);

  // Copies of every entry, sorted by host in byte order. Expired caps are left as they are.
  std::vector<HostInfo> Snapshot();

  void Forget(const std::string& host);

 private:
  // The entry observations update, made (evicting the oldest when full) when missing.
  HostInfo& EntryLocked(const std::string& host, core::Time now);
  void ExpireLocked(HostInfo& info, core::Time now) const;

  const core::Duration ttl_;
  const int max_hosts_;
  const core::Clock& clock_;

  std::mutex mu_;
  std::map<std::string, HostInfo> hosts_;  // guarded by mu_
};

// The daemon's table: caps valid kHostStatsTTL (30 minutes), at most kHostStatsMaxHosts (4,096)
// hosts, the system clock.
std::shared_ptr<HostStats> NewHostStats();

}  // namespace dovrik::httpdl

DOVRIK_JSON_CODEC(dovrik::httpdl::HostInfo);
