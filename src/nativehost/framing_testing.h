// Byte streams for tests of the frame reader and writer: input served in pieces of chosen sizes,
// output collected in memory or refused after a number of writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/classify.h"
#include "nativehost/framing.h"

namespace dovrik::nativehost {

// Serves data, at most piece bytes per Read (0: all that fits), then ErrEOF.
class PieceReader final : public Reader {
 public:
  explicit PieceReader(std::string data, size_t piece = 0)
      : data_(std::move(data)), piece_(piece) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return core::Fail(core::ErrEOF);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (piece_ > 0) n = std::min(n, piece_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Collects every Write; fails (without taking anything) from write number fail_at on, when set.
class MemoryWriter final : public Writer {
 public:
  core::Result<void> Write(std::string_view bytes) override {
    ++calls;
    if (fail_at > 0 && calls >= fail_at) return core::Fail(core::Error::New("broken pipe"));
    data.append(bytes);
    return {};
  }
  std::string data;
  int calls = 0;
  int fail_at = 0;
};

// A frame: the little-endian length of body, then body.
inline std::string Frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(body);
  return out;
}

// A frame header announcing n bytes, without a body.
inline std::string Prefix(uint32_t n) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out;
}

}  // namespace dovrik::nativehost
