/*
 * Fills a head buffer once, then answers range reads from it and goes back to the source only when
 * a range runs past the buffered bytes. Both read loops accept short reads, advancing by the count
 * returned until the buffer is full or a read gives zero.
 */
#include "organize/internal/sniffer.h"

#include <algorithm>

namespace dovrik::organize::internal {

core::Result<Sniffer> Sniffer::Open(Source& file, int64_t size) {
  std::string head(static_cast<size_t>(std::clamp<int64_t>(size, 0, kHeadSize)), '\0');
  size_t have = 0;
  while (have < head.size()) {
    auto got = file.ReadAt(static_cast<int64_t>(have), head.data() + have, head.size() - have);
    if (!got) return core::Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  if (have == 0) return core::Fail(core::Error::New("read: the file ended before its first byte"));
  head.resize(have);
  return Sniffer(file, size, std::move(head));
}

std::string Sniffer::ReadAt(int64_t offset, int64_t n) const {
  if (offset < 0 || offset >= size_ || n <= 0) return {};
  n = std::min(n, size_ - offset);
  // A range that only starts in the head is read whole from the source: with a 65536-byte head,
  // offset 65530 and n 10 end at 65540.
  if (offset + n <= static_cast<int64_t>(head_.size())) {
    return head_.substr(static_cast<size_t>(offset), static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n), '\0');
  size_t have = 0;
  while (have < out.size()) {
    auto got =
        file_->ReadAt(offset + static_cast<int64_t>(have), out.data() + have, out.size() - have);
    if (!got) return {};
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

}  // namespace dovrik::organize::internal
