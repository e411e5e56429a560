/*
 * Turns loosely filled options, settings and task fields into values the downloader can use
 * without further range checks. ResolveConfig does the main work in layers: settings first, then
 * the task's overrides, then defaults for what is still unset, and last the limits that tie fields
 * together. The order of these layers decides which source wins. The other functions supply single
 * values: the completed construction options, a User-Agent, a retry delay, a check on task ids and
 * the paths of a run's files.
 */
#include "protocol/httpdl/options.h"

#include <algorithm>

#include "core/backoff.h"
#include "core/file_path.h"
#include "core/settings.h"
#include "core/text.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/prefix_digest.h"
#include "segfile/resume_state.h"

namespace dovrik::httpdl {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace

// Two rules are at work: most unset members are replaced by a default, while the two reporting
// intervals are raised to a minimum, so 0 and 100 ms of progress_interval both become 250 ms, and
// 2 s stays.
Options Options::WithDefaults() const {
  Options o = *this;
  if (o.probe_timeout <= core::Duration{0}) o.probe_timeout = seconds(30);
  if (o.probe_retries <= 0) o.probe_retries = 3;
  o.progress_interval = std::max<core::Duration>(o.progress_interval, milliseconds(250));
  o.segments_interval = std::max<core::Duration>(o.segments_interval, milliseconds(500));
  if (o.adaptive_interval <= core::Duration{0}) o.adaptive_interval = seconds(2);
  if (o.mirror_sample_size <= 0) o.mirror_sample_size = 16384;
  if (o.hard_max_connections <= 0) o.hard_max_connections = 64;
  // The clock is held by a plain pointer, so one that a caller supplies must outlive every copy of
  // these options.
  if (o.clock == nullptr) o.clock = &core::SystemClock();
  return o;
}

std::string UserAgent(const core::Env& env, std::string_view own) {
  if (!own.empty()) return std::string(own);
  // Two absences are handled: no settings function at all, and a function that returns a null
  // snapshot. Both lead to the version string below.
  if (env.settings) {
    if (auto s = env.settings(); s && !s->downloads.user_agent.empty()) {
      return s->downloads.user_agent;
    }
  }
  return "Dovrik/" + (env.version.empty() ? std::string("dev") : env.version);
}

// Reads one settings snapshot for the whole call, so all fields come from the same state of the
// settings even if they are replaced meanwhile. The shared pointer also keeps alive the object
// that dl refers to.
RunConfig Downloader::ResolveConfig(const core::Env& env, const core::Task& task) const {
  std::shared_ptr<const core::Settings> snapshot;
  if (env.settings) snapshot = env.settings();
  if (!snapshot) snapshot = std::make_shared<const core::Settings>(core::DefaultSettings(""));
  const core::DownloadSettings& dl = snapshot->downloads;

  RunConfig c;
  // The lower bound of -1 keeps "not set" recognizable for the defaults below; the upper bound
  // makes the cast to int lossless.
  c.connections = static_cast<int>(std::clamp<int64_t>(dl.default_connections, -1, 1 << 20));
  c.max_conns = static_cast<int>(std::clamp<int64_t>(dl.max_connections_per_task, -1, 1 << 20));
  c.min_segment = dl.min_segment_size;
  c.adaptive = dl.adaptive_connections;
  c.prealloc = dl.preallocate;
  // Mebibytes to bytes: the largest product is 2^40 * 2^20 = 2^60, which still fits in 64 bits.
  c.reserve = std::clamp<int64_t>(dl.min_free_disk_mb, 0, int64_t{1} << 40) * (1 << 20);
  // Multiplied in 64 bits after a clamp, so a huge setting cannot overflow before the range check.
  c.buf_size = std::clamp<int64_t>(dl.write_buffer_kb, -1, kMaxBufSize) * 1024;
  c.state_every = milliseconds(std::max<int64_t>(dl.state_save_interval_ms, 0));
  c.stall = seconds(std::clamp<int64_t>(dl.stall_timeout_sec, 0, int64_t{1} << 32));
  c.max_retries = static_cast<int>(std::clamp<int64_t>(dl.retry.max_retries, -1, 1 << 20));
  c.base_delay = milliseconds(std::clamp<int64_t>(dl.retry.base_delay_ms, 0, int64_t{1} << 40));
  c.max_delay = milliseconds(std::clamp<int64_t>(dl.retry.max_delay_ms, 0, int64_t{1} << 40));
  for (int64_t code : dl.retry.retry_on_http) c.retry_on.insert(static_cast<int>(code));
  c.user_agent = dl.user_agent;
  c.https_creds = snapshot->security.require_https_for_credentials;

  const core::TaskOptions& to = task.options;
  // Only a positive task value overrides; zero or less leaves the setting in force.
  if (to.connections > 0) c.connections = static_cast<int>(std::min<int64_t>(to.connections, 1 << 20));
  if (to.max_connections > 0) {
    c.max_conns = static_cast<int>(std::min<int64_t>(to.max_connections, 1 << 20));
  }
  if (!to.user_agent.empty()) c.user_agent = to.user_agent;
  if (to.checksum && !to.checksum->value.empty()) c.checksum = to.checksum;
  // Must follow the checksum choice above, since the algorithm of the task's checksum is one of
  // the inputs.
  c.digests = StreamedDigests(dl.compute_sha256, dl.verify_checksums,
                              c.checksum ? c.checksum->algo : std::string());
  // Placed after the overrides so that it wins over them: a task with 8 connections and a maximum
  // of 8 still ends with 1 and 1.
  if (to.no_segmentation) {
    c.connections = 1;
    c.max_conns = 1;
    c.adaptive = false;
  }

  if (c.connections <= 0) c.connections = 8;
  if (c.max_conns <= 0) c.max_conns = 16;
  // A count the user asked for without a maximum is a ceiling too: a server that bans several
  // connections, or a fair-use limit, must see no more than that, whatever the adaptive rule finds.
  if (to.connections > 0 && to.max_connections <= 0)
    c.max_conns = std::min(c.max_conns, c.connections);
  c.max_conns = std::min(c.max_conns, opts_.hard_max_connections);
  // Runs after every change to max_conns, which keeps connections <= max_conns. A task asking for
  // 100 with a maximum of 500 gets 64 and 64 under the default hard limit.
  c.connections = std::min(c.connections, c.max_conns);
  if (c.min_segment <= 0) c.min_segment = 1 << 20;
  // Must precede the clamp: otherwise an unset size would become the 16 KiB minimum instead of 256
  // KiB.
  if (c.buf_size <= 0) c.buf_size = 256 * 1024;
  c.buf_size = std::clamp(c.buf_size, kMinBufSize, kMaxBufSize);
  if (c.state_every <= core::Duration{0}) c.state_every = seconds(1);
  if (c.stall <= core::Duration{0}) c.stall = seconds(30);
  // Zero is a real choice here, meaning no retries, so a negative value becomes 0 and not some
  // default count.
  if (c.max_retries < 0) c.max_retries = 0;
  if (c.base_delay <= core::Duration{0}) c.base_delay = seconds(1);
  if (c.max_delay <= core::Duration{0}) c.max_delay = seconds(120);
  // Keeps max_delay >= base_delay: 5 s and 2 s become 5 s and 5 s.
  c.max_delay = std::max(c.max_delay, c.base_delay);
  // The embedder's default ranks below task and settings but above the version string; the free
  // function UserAgent has no such step.
  if (c.user_agent.empty()) c.user_agent = opts_.default_user_agent;
  if (c.user_agent.empty()) c.user_agent = "Dovrik/" + (env.version.empty() ? "dev" : env.version);
  return c;
}

// With a base of 1 s and a maximum of 120 s, attempt 3 draws up to 4 s and attempt 8 up to 120 s,
// since 128 s is capped; the floor is 250 ms in both cases.
core::Duration Backoff(core::Duration base, core::Duration max, int attempt) {
  return core::Backoff({.base = base,
                        .max = max,
                        .spread = core::Spread::kZeroToDelay,
                        .floor = core::Duration(base.count() / 4)},
                       attempt);
}

bool SafeTaskID(std::string_view id) {
  // The limit counts bytes, not characters, so an id of non-ASCII letters reaches it sooner.
  if (id.empty() || id == "." || id == ".." || id.size() > 128) return false;
  for (size_t i = 0; i < id.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(id, i, r);
    if (n == 0) {
      // An invalid byte decodes as U+FFFD, which is allowed.
      ++i;
      continue;
    }
    // The r < 128 test must come before the cast: a wider character cut down to one byte could
    // look like a forbidden one, as U+012F would become "/".
    if (r <= 32 || r == 127 || (r < 128 && std::string_view("/\\:*?\"<>|").find(
                                               static_cast<char>(r)) != std::string_view::npos)) {
      return false;
    }
    i += n;
  }
  return true;
}

// The id enters the path unchanged, so it must already satisfy SafeTaskID. The control path is
// derived from part before part is moved from.
std::pair<std::string, std::string> PartPaths(const core::Job& job) {
  std::string part = core::JoinFilePath(job.temp_dir, job.task.id + ".part");
  std::string control = segfile::ControlPath(part);
  return {std::move(part), std::move(control)};
}

}  // namespace dovrik::httpdl
