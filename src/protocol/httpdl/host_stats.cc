/*
 * Keeps a table of what each host has been seen to tolerate. Throttling sets a cap, streaming
 * connections can raise it, and age clears it. No timer runs: an overdue cap is cleared when Cap,
 * Get or an observation next touches the entry. Methods ending in Locked expect the caller to hold
 * mu_.
 */
#include "protocol/httpdl/host_stats.h"

#include "core/json.h"

#include <algorithm>

#include "protocol/httpdl/options.h"

namespace dovrik::httpdl {

HostStats::HostStats(core::Duration ttl, int max_hosts, const core::Clock& clock)
    : ttl_(ttl), max_hosts_(max_hosts), clock_(clock) {}

std::shared_ptr<HostStats> NewHostStats() {
  return std::make_shared<HostStats>(kHostStatsTTL, kHostStatsMaxHosts);
}

void HostStats::ExpireLocked(HostInfo& info, core::Time now) const {
  // The comparison is strict, so a cap still holds at exactly ttl_. The entry and its counters
  // survive.
  if (info.max_connections != 0 && now - info.last_throttle > ttl_) info.max_connections = 0;
}

HostInfo& HostStats::EntryLocked(const std::string& host, core::Time now) {
  auto it = hosts_.find(host);
  if (it != hosts_.end()) {
    // Must come before the caller's update, or ObserveConcurrency could raise a cap that has
    // already lapsed.
    ExpireLocked(it->second, now);
  } else {
    // The emptiness check matters when max_hosts_ is 0: erase must not be given end().
    if (static_cast<int>(hosts_.size()) >= max_hosts_ && !hosts_.empty()) {
      auto oldest = hosts_.begin();
      for (auto i = hosts_.begin(); i != hosts_.end(); ++i) {
        if (i->second.updated_at < oldest->second.updated_at) oldest = i;
      }
      hosts_.erase(oldest);
    }
    it = hosts_.emplace(host, HostInfo{.host = host}).first;
  }
  // Observations refresh the age here; Cap and Get use find, so asking about a host does not save
  // it from eviction.
  it->second.updated_at = now;
  return it->second;
}

int HostStats::Cap(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return 0;
  ExpireLocked(it->second, clock_.Now());
  return it->second.max_connections;
}

void HostStats::ObserveThrottle(const std::string& host, int conns, int status,
                                core::Duration retry_after) {
  std::lock_guard lock(mu_);
  core::Time now = clock_.Now();
  HostInfo& e = EntryLocked(host, now);
  // A 0 would read as no cap at all, hence the minimum of 1.
  e.max_connections = conns > 0 ? conns : 1;
  e.throttles++;
  e.last_status = status;
  e.last_throttle = now;
  e.retry_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(retry_after).count();
}

void HostStats::ObserveConcurrency(const std::string& host, int n) {
  std::lock_guard lock(mu_);
  HostInfo& e = EntryLocked(host, clock_.Now());
  e.peak_connections = std::max(e.peak_connections, n);
  // More connections than the cap streamed, so the server tolerates them.
  if (e.max_connections > 0 && e.max_connections < n) e.max_connections = n;
}

void HostStats::ObserveThroughput(const std::string& host, int64_t bps) {
  std::lock_guard lock(mu_);
  HostInfo& e = EntryLocked(host, clock_.Now());
  e.best_throughput = std::max(e.best_throughput, bps);
}

std::optional<HostInfo> HostStats::Get(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  ExpireLocked(it->second, clock_.Now());
  return it->second;
}

std::vector<HostInfo> HostStats::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<HostInfo> out;
  out.reserve(hosts_.size());
  for (const auto& [host, info] : hosts_) out.push_back(info);
  return out;
}

void HostStats::Forget(const std::string& host) {
  std::lock_guard lock(mu_);
  hosts_.erase(host);
}

}  // namespace dovrik::httpdl

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::httpdl::HostInfo);
