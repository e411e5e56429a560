#include "plugin/internal/ring_log.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/timefmt.h"
#include "plugin/internal/manifest.h"
#include "security/redact.h"

namespace dovrik::plugin {

std::string SanitizeText(std::string_view text) {
  return core::KeepRunes(text, [](char32_t r) {
    return r == U'\t' || (!core::IsControlRune(r) && !core::IsBidiControl(r));
  });
}

void RingLog::Add(std::string_view source, std::string_view text) {
  std::string clean = ClipText(security::RedactString(SanitizeText(text)), kRingLineBytes);
  auto now = std::chrono::floor<std::chrono::seconds>(clock_->Now());
  std::string line = fmt::format("{} [{}] {}", core::FormatRFC3339(now), source, clean);
  std::lock_guard lock(mu_);
  lines_[next_] = std::move(line);
  next_ = (next_ + 1) % kRingLines;
  if (next_ == 0) full_ = true;
}

std::vector<std::string> RingLog::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (full_) {
    out.insert(out.end(), lines_.begin() + static_cast<ptrdiff_t>(next_), lines_.end());
  }
  out.insert(out.end(), lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(next_));
  return out;
}

}  // namespace dovrik::plugin
