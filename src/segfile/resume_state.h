// The resume state of an HTTP download: which file it belongs to (URL, validators, size) and which
// byte ranges of the part file are written. Stored by the engine with the task and as a control
// file beside the part file; this file holds its format, validation, the range arithmetic that
// rebuilds a plan from it, and the control-file reader and writer. Pure functions and plain
// records; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::segfile {

// "segfile: invalid resume state"; every refusal of a state wraps it.
extern const core::Error ErrInvalidResumeState;

// The states at most one download may have: enough for any plan the planner makes, small enough
// that a hostile state cannot make the planner allocate without bound.
inline constexpr size_t kMaxStateSegments = 65536;

// The half-open byte range [start, end).
struct Range {
  int64_t start = 0;
  int64_t end = 0;
  int64_t Len() const { return end - start; }
  friend bool operator==(const Range&, const Range&) = default;
};

// The ranges without empty ones, sorted by start, overlapping or touching ones joined.
std::vector<Range> MergeRanges(std::vector<Range> ranges);

// A segment [start, end) whose first done bytes are written; end is -1 for the one open-ended
// segment of a download of unknown size.
struct SegmentState {
  int64_t start = 0;
  int64_t end = 0;
  int64_t done = 0;
  friend bool operator==(const SegmentState&, const SegmentState&) = default;
  template <class V>
  void Fields(V& v) {
    v("start", start);
    v("end", end);
    v("done", done);
  }
};

struct State {
  int64_t version = 0;
  std::string url;        // secrets removed
  std::string final_url;  // secrets removed
  int64_t size = 0;       // -1 when unknown
  std::string etag;
  std::string last_modified;
  std::string content_type;
  bool resumable = false;
  std::string name;
  std::vector<SegmentState> segments;
  core::Time updated_at{};

  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("url", url, core::kOmitEmpty);
    v("finalUrl", final_url, core::kOmitEmpty);
    v("size", size);
    v("etag", etag, core::kOmitEmpty);
    v("lastModified", last_modified, core::kOmitEmpty);
    v("contentType", content_type, core::kOmitEmpty);
    v("resumable", resumable);
    v("name", name, core::kOmitEmpty);
    v("segments", segments);
    v("updatedAt", updated_at);
  }

  // Sets version 1 when it is 0, validates, and returns the compact JSON. A state that fails
  // validation is not encoded.
  core::Result<std::string> Encode();
  // The first broken rule, wrapping ErrInvalidResumeState; none for a valid state.
  core::Result<void> Validate() const;
  // The sum of done over all segments.
  int64_t Downloaded() const;
  // The written ranges [start, start+done) of every segment with done > 0, merged.
  std::vector<Range> DoneRanges() const;
};

// Decodes and validates a state. Member names match without regard to case; unknown members are
// ignored; a null segments list reads as empty. Errors wrap ErrInvalidResumeState.
core::Result<State> DecodeState(std::string_view bytes);

// The control file of a part file: its path followed by ".state.json".
std::string ControlPath(const std::string& part_path);

// Replaces path with data so that a reader or a crash sees the old or the new content, never a mix.
// Failure: IOError("write", cause); no temporary file is left behind.
[[nodiscard]] core::Result<void> WriteFileAtomic(const std::string& path, std::string_view data);

// The control file of a run that starts from nothing, whose engine holds the fresh state: where no
// control file is on disk none is written, since a restart with the engine's fresh state and no
// file starts from zero as the file would have it (the first checkpoint creates it); over an
// existing one it is WriteFileAtomic, so that a stale file cannot outlive the reset. Failure:
// IOError("write", cause).
[[nodiscard]] core::Result<void> WriteFreshControlFile(const std::string& path,
                                                       std::string_view data);

// Reads and decodes a control file. A missing or unreadable file gives the platform's error
// unchanged (platform::IsNotExist tells a missing one); a file above 16 MiB, an empty or malformed
// one, a state error.
core::Result<State> LoadControlFile(const std::string& path);

}  // namespace dovrik::segfile

DOVRIK_JSON_CODEC(dovrik::segfile::SegmentState);
DOVRIK_JSON_CODEC(dovrik::segfile::State);
