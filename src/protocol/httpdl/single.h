// The single-stream transfer: the whole resource over one connection, for servers without byte
// ranges or resources of unknown size. No range can be asked for, so every retry empties the part
// file and starts again from byte 0; the digests are computed while writing. The first attempt
// reads the full answer the probe kept open, so such a server is asked for the body only once.
//
// Thread-safety: runs on the run's task thread; beside it only a progress thread (reading atomics)
// and the watchdog's timer run.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/http.h"
#include "core/stall_timer.h"
#include "integrity/hasher.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/options.h"
#include "protocol/httpdl/probe.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/results.h"
#include "segfile/part_file.h"

namespace dovrik::httpdl {

// The counters of one single-stream transfer, read by its progress thread.
struct SingleCounters {
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> total{-1};
  std::atomic<int32_t> connections{0};
  int challenges = 0;  // answerable 401s in a row; the attempt loop's own
};

// Downloads src from byte 0 into the part file, keeping the control file, and returns the staged
// result with the "sha256" digest (and the task checksum's algorithm when it is known). Takes
// over the probe's kept answer (info is left without it) and reads it first. first_type is the
// Content-Type of the run's first answer (none: the one info has). Errors: the part file's, the
// last task error once no retry is left (a Retry-After beyond the maximum delay ends at once,
// a web page in place of the file at once), or ctx's own error; a non-resumable checkpoint is
// saved for these last two.
core::Result<core::JobResult> RunSingle(Downloader& d, const core::Context& ctx, Requester& rq,
                                        const core::Job& job, Source& src, ProbeInfo& info,
                                        const std::string& part_path,
                                        const std::string& control_path,
                                        std::optional<std::string> first_type = std::nullopt);

// Reads one answer into pf from offset counters.written, hashing what it writes; ctx is the run's.
// Returns the bytes read from this answer and the error: ErrRetryNow after an answerable 401
// (three in a row at most), the status error, the web-page error for an HTML answer where the
// run's first answer (of first_type) was none, a retryable network error for a body that ends
// before its Content-Length or is cut (no last chunk, TLS without close-notify), the part file's
// error, or a stall timeout.
Delivered StreamSingle(Downloader& d, const core::Context& ctx, Requester& rq, const core::Job& job,
                       Source& src, core::HTTPResponse& resp, std::string_view first_type,
                       core::StallTimer& wd, segfile::PartFile& pf, integrity::MultiHasher& hasher,
                       SingleCounters& counters);

// Whether to try again after err, the delay, and the error to end with: the counted-retry rule
// of retry.h over the run's settings. ErrRetryNow retries at once without counting.
struct RetryDecision {
  bool retry = false;
  core::Duration delay{0};
  core::Error err;
};
RetryDecision SingleRetry(const core::Context& ctx, Requester& rq, const core::Error& err,
                          int& attempt);

}  // namespace dovrik::httpdl
