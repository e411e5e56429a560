// The checks that turn the arguments of `dovrik get` into a job, and the key that ties a
// download's saved state to its URL and target folder. Pure apart from reading the current
// folder and the home folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace dovrik::get {

inline constexpr int kMaxConnections = 64;

// The values of the command's flags.
struct GetFlags {
  std::string dir;          // --dir
  std::string output;       // --output, -o
  std::string checksum;     // --checksum
  std::string speed_limit;  // --speed-limit
  int64_t connections = 0;  // --connections
  bool quiet = false;       // --quiet, -q
  bool verbose = false;     // --verbose, -v
  std::vector<std::string> headers;  // --header, repeatable
};

// A validated job.
struct GetJob {
  std::string url;   // re-serialised, http or https
  std::string dir;   // absolute target folder
  std::string name;  // from -o; empty: the server's name
  int connections = 0;  // 0: the settings' default
  int64_t speed_limit = 0;  // bytes per second, 0: none
  std::optional<core::Checksum> checksum;
  std::optional<std::map<std::string, std::string>> headers;
  bool quiet = false;
  bool verbose = false;
  bool explicit_name = false;  // -o named a file: fixed name, an existing file is replaced
};

// Errors carry the message to show; the command reports them as usage errors.
[[nodiscard]] core::Result<GetJob> PrepareGet(std::string_view url, const GetFlags& flags);

// 16 lower-case hex characters of SHA-256(url ‖ 0x00 ‖ dir).
std::string GetStateKey(std::string_view url, std::string_view dir);

}  // namespace dovrik::get
