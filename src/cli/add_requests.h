// The requests `dovrik add` sends: its URL arguments, the URLs of its --pattern templates and a
// .torrent or Metalink file turned into add requests, every flag checked before anything is sent.
// Pure apart from reading the named files and the current folder; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/requests.h"

namespace dovrik::cli {

// The values of the flags of `dovrik add`, empty when a flag is absent.
struct AddFlags {
  std::string dir;
  std::string name;
  std::string queue;
  std::string priority;
  std::string speed_limit;
  std::string checksum;
  std::string referer;
  std::string schedule;
  std::string torrent_file;
  std::string metalink_file;
  std::string credential;
  int64_t connections = 0;
  bool start = false;
  bool paused = false;
  std::vector<std::string> headers;
  std::vector<std::string> mirrors;
  std::vector<std::string> patterns;
};

// One request per URL (arguments first, then the pattern URLs in order), or the single request of
// a file flag given without a URL. An argument without a URL scheme that ends in .torrent,
// .metalink or .meta4 (any case) is read as that file, a request of its own, as its flag would. The first failing check ends it with its message, e.g. "give at
// least one URL (or --pattern, --torrent-file / --metalink-file)", "--name needs a single URL",
// "empty URL".
[[nodiscard]] core::Result<std::vector<core::AddRequest>> BuildAddRequests(
    const std::vector<std::string>& urls, const AddFlags& flags);

// The bytes of a .torrent or Metalink file (path as typed). Errors: the open or read error,
// "larger than 16 MiB", "empty file".
[[nodiscard]] core::Result<core::Bytes> ReadMetaFile(const std::string& path);

}  // namespace dovrik::cli
