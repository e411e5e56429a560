// What the HTTP downloader is built from and what every run derives from it: the construction
// options with their defaults, the sources callers hand over (SourceSpec), the effective
// configuration of one run (RunConfig, from the settings and the task), the retry delay (Backoff)
// and the names of a run's part and control files.
//
// Plain records and free functions that keep no state: safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/http.h"
#include "core/task.h"

namespace dovrik::httpdl {

// The learned per-host connection limits shared by every run (host_stats.h).
class HostStats;

// How long learned host limits are kept, and for how many hosts, when New makes its own table.
inline constexpr core::Duration kHostStatsTTL = std::chrono::minutes(30);
inline constexpr int kHostStatsMaxHosts = 4096;

// Construction options; a member left at its zero value takes the default noted beside it.
struct Options {
  std::shared_ptr<HostStats> hosts;     // none: a table of 30 minutes and 4,096 hosts
  core::Duration probe_timeout{0};      // 30 s: response headers of probes and mirror samples
  int probe_retries = 0;                // 3: most retries of the probe's GET
  core::Duration progress_interval{0};  // at least 250 ms
  core::Duration segments_interval{0};  // at least 500 ms
  core::Duration adaptive_interval{0};  // 2 s
  int64_t mirror_sample_size = 0;       // 16,384 bytes
  int64_t mirror_request_span = 0;      // 0 or less: computed by the segmented transfer
  int hard_max_connections = 0;         // 64: upper bound of RunConfig::max_conns
  bool allow_http2 = false;
  std::string default_user_agent;  // when neither the task nor the settings give one
  const core::Clock* clock = nullptr;  // the system clock: the stall timers of requests

  // A copy with the defaults applied (hosts is left as it is).
  Options WithDefaults() const;
};

// Called last on every request to a source (the S3 downloader signs requests here). An error
// fails the request: a task error unchanged, any other as auth_required.
using PrepareHook = std::function<core::Error(core::HTTPRequest&)>;

// One source of a download as a caller hands it to a run.
struct SourceSpec {
  std::string url;  // absolute http or https URL; surrounding white space is ignored
  std::optional<core::Header> header;  // set on every request to this source, after the task's
  PrepareHook prepare;
};

// The effective settings of one run or probe.
struct RunConfig {
  int connections = 0;
  int max_conns = 0;
  int64_t min_segment = 0;
  bool adaptive = false;
  std::string prealloc;
  int64_t reserve = 0;  // bytes downloads.minFreeDiskMb keeps free, checked with the size
  int64_t buf_size = 0;
  core::Duration state_every{0};
  core::Duration stall{0};
  int max_retries = 0;
  core::Duration base_delay{0};
  core::Duration max_delay{0};
  std::set<int> retry_on;
  std::string user_agent;
  bool https_creds = false;  // security.requireHttpsForCredentials
  std::optional<core::Checksum> checksum;
  // The digests a segmented transfer computes while it runs (prefix_digest.h).
  std::vector<std::string> digests;
};

// Bounds of the copy buffer, whatever downloads.writeBufferKb says.
inline constexpr int64_t kMinBufSize = 16 * 1024;
inline constexpr int64_t kMaxBufSize = 16 * 1024 * 1024;

// The delay before retry number attempt (from 1): a uniform draw from 0 to base doubled per
// attempt and capped at max, but never below base / 4. Thread-safe.
core::Duration Backoff(core::Duration base, core::Duration max, int attempt);

// The User-Agent of a request: own when set, else the settings' downloads.userAgent, else
// "Dovrik/<version>" ("dev" without a version).
std::string UserAgent(const core::Env& env, std::string_view own);

// Whether a task id may name a file: not empty, ".", or "..", at most 128 bytes, no control
// character, space, DEL or any of / \ : * ? " < > |.
bool SafeTaskID(std::string_view id);

// The part file (temp_dir/<id>.part) and its control file (the part file + ".state.json").
std::pair<std::string, std::string> PartPaths(const core::Job& job);

}  // namespace dovrik::httpdl
