/*
 * Builds task errors and sorts failures into kinds. Both classifiers return null for no error,
 * then ask Settled, and apply their own rows only when it has no answer. The storage classifier
 * goes by errno first, and its disk-full test falls back to the wording of the message.
 */
#include "protocol/torrent/internal/errors.h"

#include "core/classify.h"
#include "core/clock.h"
#include "core/text.h"
#include "platform/sys_error.h"

namespace dovrik::torrent {

const core::Error ErrUnsafeTorrentPath = core::Error::New("unsafe path in torrent");
const core::Error ErrV2OnlyTorrent =
    core::Error::New("BitTorrent v2-only torrents are not supported");
const core::Error ErrCorruptDB = core::Error::New("corrupted database");

namespace {

// The errno of a failed system call along the chain, whichever layer made the error.
int ErrnoAlong(const core::Error& err) {
  // Zero means no errno was found here, so a core::SysError in the chain is tried next.
  if (int e = platform::ErrnoOf(err); e != 0) return e;
  if (auto sys = core::As<core::SysError>(err)) return sys->code;
  return 0;
}

// The rows both classifiers begin with: an existing task error wins; a path refusal is unsafe_path.
std::shared_ptr<const core::TaskError> Settled(const core::Error& err, std::string_view op) {
  // The existing object itself is returned, so its own op, message and retry flag stay and the
  // caller's op is ignored.
  if (auto te = core::As<core::TaskError>(err)) return te;
  if (core::Is(err, ErrUnsafeTorrentPath)) {
    return NewErr(core::ErrorKind::kUnsafePath, std::string(op), false, err, err.Message());
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<core::TaskError> NewErr(core::ErrorKind kind, std::string op, bool retryable,
                                        core::Error cause, std::string message) {
  auto e = std::make_shared<core::TaskError>();
  e->kind = kind;
  e->op = std::move(op);
  e->message = std::move(message);
  e->retryable = retryable;
  e->err = std::move(cause);
  e->at = core::SystemClock().Now();
  return e;
}

std::shared_ptr<const core::TaskError> ClassifyLayoutErr(const core::Error& err,
                                                         std::string_view op) {
  if (!err) return nullptr;
  if (auto te = Settled(err, op)) return te;
  using K = core::ErrorKind;
  if (core::Is(err, ErrV2OnlyTorrent)) {
    return NewErr(K::kUnsupported, std::string(op), false, err, err.Message());
  }
  return NewErr(K::kInvalidInput, std::string(op), false, err,
                "invalid torrent metadata: " + err.Message());
}

std::shared_ptr<const core::TaskError> ClassifyIOErr(const core::Error& err, std::string_view op) {
  if (!err) return nullptr;
  if (auto te = Settled(err, op)) return te;
  using K = core::ErrorKind;
  // An error without an errno reaches this test as 0.
  if (core::IsPermission(ErrnoAlong(err))) {
    return NewErr(K::kPermission, std::string(op), false, err, err.Message());
  }
  // The one row made here with the retry flag set.
  if (IsDiskFull(err)) return NewErr(K::kDiskFull, std::string(op), true, err, err.Message());
  return NewErr(K::kIO, std::string(op), false, err, err.Message());
}

bool IsDiskFull(const core::Error& err) {
  if (!err) return false;
  // The namespace matters: this is the errno test from core, not a call back into this function.
  if (core::IsDiskFull(ErrnoAlong(err))) return true;
  if (auto te = core::ClassifyNetError(err, "", ""); te && te->kind == core::ErrorKind::kDiskFull) {
    return true;
  }
  // The search words are lower case, so the message is lowered first; "Not enough space" would not
  // match otherwise.
  std::string text = core::AsciiLower(err.Message());
  for (std::string_view word : {"no space left", "disk full", "not enough space"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dovrik::torrent
