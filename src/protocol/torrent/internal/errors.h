// The torrent package's task errors: the sentinels its refusals wrap, the constructor of its task
// errors, and the two classifiers that turn metadata, layout and storage failures into task errors
// of the right kind. Pure functions over immutable values: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/errors.h"

namespace dovrik::torrent {

// "unsafe path in torrent": wrapped by every refusal of a payload path.
extern const core::Error ErrUnsafeTorrentPath;
// "BitTorrent v2-only torrents are not supported".
extern const core::Error ErrV2OnlyTorrent;
// "corrupted database": the piece-completion file could not be read as a database.
extern const core::Error ErrCorruptDB;

// A task error with the caller's retryable flag (not the kind's default), made now; code, host and
// retry delay stay empty.
std::shared_ptr<core::TaskError> NewErr(core::ErrorKind kind, std::string op, bool retryable,
                                        core::Error cause, std::string message);

template <class... Args>
std::shared_ptr<core::TaskError> NewErrf(core::ErrorKind kind, std::string op, bool retryable,
                                         core::Error cause, fmt::format_string<Args...> format,
                                         Args&&... args) {
  return NewErr(kind, std::move(op), retryable, std::move(cause),
                fmt::format(format, std::forward<Args>(args)...));
}

// A metadata or layout failure as a task error of op: a task error along the chain unchanged;
// unsafe_path for ErrUnsafeTorrentPath, unsupported for ErrV2OnlyTorrent (both with the error's
// text); else invalid_input "invalid torrent metadata: <text>". None retryable. Null for no error.
std::shared_ptr<const core::TaskError> ClassifyLayoutErr(const core::Error& err,
                                                         std::string_view op);

// A storage failure as a task error of op: a task error along the chain unchanged; unsafe_path
// for ErrUnsafeTorrentPath; permission for a refused access; a retryable disk_full (IsDiskFull);
// else io. Messages are the error's text. Null for no error.
std::shared_ptr<const core::TaskError> ClassifyIOErr(const core::Error& err, std::string_view op);

// Whether err says the disk or quota is full: by its task error, its errno or its words ("no space
// left", "disk full", "not enough space").
bool IsDiskFull(const core::Error& err);

}  // namespace dovrik::torrent
