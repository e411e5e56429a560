#include "media/internal/proc/tail.h"

#include "core/text.h"

namespace dovrik::media::proc {

namespace {
constexpr size_t kDefaultTail = 65536;
}

Tail::Tail(long max) : max_(max <= 0 ? kDefaultTail : static_cast<size_t>(max)) {}

void Tail::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= max_) {
    buf_.assign(bytes.substr(bytes.size() - max_));
    return;
  }
  buf_.append(bytes);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string Tail::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> Tail::Lines() const {
  std::string text = String();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view line =
        core::TrimUnicodeSpace(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace dovrik::media::proc
