// The parallel transfer engine shared by the FTP and SFTP downloaders: downloads one remote file
// into a part file in the task's temporary folder over one or more protocol connections, splits
// and re-splits the byte range between them (work stealing), retries each connection on its own,
// watches every read for stalls, reports progress and segments, saves resumable state through the
// job's reporter, hashes the file's written prefix as it grows (so that the finished file is not
// read again to hash it) and returns a staged result for the download engine to move into place.
// It knows nothing of the protocols: they supply connections through conn.h.
//
// Threads: Run blocks its caller; inside it runs one thread per connection, one background thread
// (progress reports, state saves), one digest thread and one watchdog per open stream. Reporter
// calls come from all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/contracts.h"
#include "protocol/xfer/conn.h"
#include "protocol/xfer/state.h"

namespace dovrik::xfer {

struct Params {
  core::Job job;  // env and report must be set; temp_dir, state and limiter are read
  std::string proto;               // "ftp" or "sftp", kept in the resume state
  std::string resource;            // the caller's identity of the remote file
  std::string host;                // copied into every error and segment source
  std::string file_name;           // the wanted part-file name
  Remote remote;
  DialFunc dial;
  std::unique_ptr<Conn> first;  // the connection the caller probed with; may be null
  int64_t connections = 1;
  // Tuning; zero selects the defaults (settings, 65,536-byte buffers, 500 ms reports).
  int64_t min_segment_size = 0;
  int64_t buffer_size = 0;
  core::Duration report_interval{0};
  core::StringMap meta;                // copied into the result
  const core::Clock* clock = nullptr;  // times the stall watchdog; null: the system clock
};

// The staged part file on success (files = its path, staged, size, name, meta, and checksums: the
// file's "sha256" when downloads.computeSha256 is on and the task's checksum algorithm when it is
// verified, none when they could not be computed as it was written); the caller's context error
// itself when ctx ended; otherwise a task error. first is closed in every outcome.
core::Result<core::JobResult> Run(const core::Context& ctx, Params params);

}  // namespace dovrik::xfer
