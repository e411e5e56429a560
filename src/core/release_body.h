// A response body that gives a per-host connection slot back once it is closed: the metadata
// requests of the S3 and WebDAV downloaders hold their slot until the caller is done with the
// answer. One thread at a time, like any body.
#pragma once

#include <memory>
#include <span>

#include "core/http.h"
#include "core/services.h"

namespace dovrik::core {

class ReleaseBody final : public HTTPBody {
 public:
  ReleaseBody(std::unique_ptr<HTTPBody> body, ReleaseFunc release);
  ~ReleaseBody() override;
  // Passes straight through to the wrapped body.
  Result<size_t> Read(std::span<char> buf) override;
  // Closes the wrapped body, then releases the slot, exactly once however often it is called.
  void Close() override;

 private:
  std::unique_ptr<HTTPBody> body_;
  ReleaseFunc release_;
};

}  // namespace dovrik::core
