/*
 * Backs handler tests with plain memory: a body is handed out in pieces, lookups scan the
 * request's members, and the response records what was sent. Headers collect in a pending list and
 * are copied to the visible one when the status is set, so the status acts as the switch between
 * the two phases.
 */
#include "apiutil/http_testing.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace dovrik::apiutil {

core::Result<size_t> MemoryBody::Read(std::span<char> buffer) {
  // The smallest limit wins: ten bytes with a chunk of 4 come out as 4, 4, 2 and then 0.
  size_t n = std::min({buffer.size(), chunk_, text_.size() - pos_});
  // The failure waits until the text is used up; an empty buffer before that gives 0 without an
  // error.
  if (n == 0 && pos_ == text_.size() && fail_with_) return core::Fail(fail_with_);
  std::memcpy(buffer.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::vector<std::string> MemoryRequest::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : query) {
    if (key == name) out.push_back(value);
  }
  return out;
}

std::string_view MemoryRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::EqualFoldAscii(key, name)) return value;
  }
  return {};
}

std::vector<std::string> MemoryRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (core::EqualFoldAscii(key, name)) out.push_back(value);
  }
  return out;
}

std::string MemoryRequest::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

void MemoryResponse::SetHeader(std::string_view name, std::string_view value) {
  if (status != 0) return;
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& h) { return core::EqualFoldAscii(h.first, name); });
  if (it != pending_.end()) {
    it->second = value;
  } else {
    pending_.emplace_back(name, value);
  }
}

void MemoryResponse::WriteHeader(int code) {
  if (status != 0) return;
  status = code;
  // Headers set later never reach this copy, so a test sees what a client would.
  headers = pending_;
}

core::Result<void> MemoryResponse::Write(std::string_view data) {
  // Runs before the failure check, so a failed write still leaves a status and headers behind, but
  // no body.
  WriteHeader(200);
  if (fail_writes) return core::Fail(core::Error::New("connection closed"));
  body += data;
  return {};
}

std::string MemoryResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::EqualFoldAscii(key, name)) return value;
  }
  return {};
}

}  // namespace dovrik::apiutil
