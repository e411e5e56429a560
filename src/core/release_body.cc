/*
 * Wraps a response body and runs a release callback after closing it.
 */
#include "core/release_body.h"

#include <utility>

namespace dovrik::core {

ReleaseBody::ReleaseBody(std::unique_ptr<HTTPBody> body, ReleaseFunc release)
    : body_(std::move(body)), release_(std::move(release)) {}

ReleaseBody::~ReleaseBody() { Close(); }

Result<size_t> ReleaseBody::Read(std::span<char> buf) { return body_->Read(buf); }

void ReleaseBody::Close() {
  body_->Close();
  if (release_) {
    // Emptied before the call, so a nested or later Close finds no callback to run.
    ReleaseFunc release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

}  // namespace dovrik::core
