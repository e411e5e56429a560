// In-memory forms of the request view and the response writer, for handler tests: a request built
// from plain members and a writer that records what a handler sent. Not for serving; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiutil/http.h"

namespace dovrik::apiutil {

// A body held in memory, handed out at most chunk bytes per Read; after the text, Read fails with
// fail_with when that is set.
class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::string text, size_t chunk = 64 * 1024, core::Error fail_with = {})
      : text_(std::move(text)), chunk_(chunk == 0 ? 1 : chunk), fail_with_(std::move(fail_with)) {}

  core::Result<size_t> Read(std::span<char> buffer) override;
  // The bytes handed out so far.
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  core::Error fail_with_;
  size_t pos_ = 0;
};

class MemoryRequest : public Request {
 public:
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string, std::less<>> path_values;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  std::optional<MemoryBody> body;  // none: the request has no body
  uint64_t body_limit = UINT64_MAX;  // reported only: MemoryBody does not enforce it
  core::Context context = core::Context::Background();
  Access access;

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::vector<std::string> QueryValues(std::string_view name) const override;
  std::string PathValue(std::string_view name) const override;
  std::string_view Header(std::string_view name) const override;
  std::vector<std::string> HeaderValues(std::string_view name) const override;
  BodyReader* Body() override { return body ? &*body : nullptr; }
  uint64_t BodyLimit() const override { return body_limit; }
  core::Context Context() const override { return context; }
  const Access& Caller() const override { return access; }
};

class MemoryResponse : public ResponseWriter {
 public:
  int status = 0;                                            // 0 until sent
  std::vector<std::pair<std::string, std::string>> headers;  // as set before the status
  std::string body;
  bool fail_writes = false;  // Write fails, as on a connection the client closed

  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int code) override;
  core::Result<void> Write(std::string_view data) override;

  // The value of the header, or empty.
  std::string Header(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pending_;
};

}  // namespace dovrik::apiutil
