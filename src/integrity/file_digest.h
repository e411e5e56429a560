// Hashing of files: one read of the file feeds any number of algorithms. Reads go through 1 MiB
// buffers taken from a shared pool, so repeated verifications allocate no new buffers. Safe to call
// from many threads at once (the pool is locked; each call has its own file and buffer).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace dovrik::integrity {

// Receives the bytes of a file in order; an error stops the hashing.
using Sink = std::function<core::Result<void>(std::string_view)>;

// Streams the bytes of path into sink. Task errors of operation "verify": kind canceled ("hashing
// canceled") when ctx ends, internal (the sink's message) when the sink fails, permission
// ("permission denied reading <base>"), io ("file not found: <base>") or io with the system's
// message for the file itself.
[[nodiscard]] core::Result<void> HashFile(const core::Context& ctx, const std::string& path,
                                          const Sink& sink);

// The digests of path for algos (an empty list means sha256), canonical name to lower-case hex.
// An unknown algorithm is a task error of kind unsupported; file errors as HashFile.
[[nodiscard]] core::Result<std::map<std::string, std::string>> FileDigests(
    const core::Context& ctx, const std::string& path, const std::vector<std::string>& algos);

}  // namespace dovrik::integrity
