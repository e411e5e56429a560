// The resume state of one FTP or SFTP transfer and the directory-listing record both protocols
// share. The state is compact JSON handed to the download engine through the reporter and given
// back with the next job; Validate decides whether the next run may take it over. Pure functions
// over plain records: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::xfer {

// What the caller knows of the remote file.
struct Remote {
  int64_t size = -1;     // negative: unknown
  core::Time mod_time{};  // zero: unknown
  bool resumable = false;  // a stream can start at a non-zero offset
};

struct State {
  int64_t v = 1;
  std::string proto;     // "ftp" or "sftp"
  std::string resource;  // the caller's identity of the remote file
  std::string file;      // the part file's name inside the task's temporary folder
  int64_t size = -1;     // negative: unknown
  core::Time mod_time{};  // zero: unknown, and left out of the JSON
  bool resumable = false;
  std::vector<core::Segment> segments;  // sorted by start; end -1: to the end of the stream
};

// {"v":..,"proto":..,"resource":..,"file":..,"size":..,"mtime":..,"resumable":..,"segments":[..]}
// without spaces; segments carry index, start, end, done and active.
std::string EncodeState(const State& state);

// No value and no error for empty bytes; "decode resume state: <cause>" for bytes that are no
// state. Unknown members are ignored.
core::Result<std::optional<State>> DecodeState(std::string_view bytes);

// The saved part file's full path when the state can be taken over for this remote file, else the
// reason it cannot (the error's text is the reason).
core::Result<std::string> Validate(const State& state, std::string_view proto,
                                   std::string_view resource, const std::string& temp_dir,
                                   const Remote& remote);

// Whether name is a clean file name: sanitizing it with room to spare leaves it as it is.
bool CleanName(std::string_view name);

// One line of a remote directory listing; every member is always written.
struct Entry {
  std::string name;
  int64_t size = 0;
  core::Time mod_time{};
  bool is_dir = false;
  std::string url;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("size", size);
    v("modTime", mod_time);
    v("isDir", is_dir);
    v("url", url);
  }
};

// A directory listing as the remote-files routes answer it. A listing cut at one of its bounds
// (entries, bytes) says so: the first entries alone must not pass for the whole folder.
struct ListResult {
  std::vector<Entry> entries;
  bool truncated = false;
  template <class V>
  void Fields(V& v) {
    v("entries", entries);
    v("truncated", truncated, core::kOmitEmpty);
  }
};

// Whether a listed name may become an entry: not empty, not "." or "..", and without "/", NUL, CR
// or LF (which no single path segment holds).
bool ListableName(std::string_view name);

// The most entries a listing returns.
inline constexpr size_t kMaxListEntries = 100000;

}  // namespace dovrik::xfer
