#include "media/ytdlp/internal/progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/text.h"

namespace dovrik::media::ytdlp {

namespace {

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool IsConverter(std::string_view name) {
  return name == "ExtractAudio" || name == "VideoRemuxer" || name == "VideoConvertor" ||
         name == "SubtitlesConvertor" || name == "ThumbnailsConvertor";
}

}  // namespace

std::optional<int64_t> ParseNum(std::string_view text) {
  if (text.empty() || text == "NA" || text == "None") return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  int64_t whole = 0;
  if (auto [end, ec] = std::from_chars(first, last, whole); ec == std::errc() && end == last) {
    if (whole < 0) return std::nullopt;
    return whole;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || end != last || !std::isfinite(value) || value < 0) return std::nullopt;
  // 2^63 is the first value past int64_t; a cast of it or above is undefined.
  if (value >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(value);
}

void Progress::Line(std::string_view line) {
  if (line.starts_with("[dovrik] ")) {
    auto fields = Fields(line.substr(9));
    if (fields.size() < 3) return;
    auto done = ParseNum(fields[0]);
    if (!done) return;
    auto total = ParseNum(fields[1]);
    if (!total) total = ParseNum(fields[2]);
    if (!started_) {
      started_ = true;
      accounted_ = base_ + std::min(*done, resume_at_);
    }
    cur_ = *done;
    SetPhase("downloading");
    int64_t size = total && *total > 0 ? base_ + std::max(*total, *done) : -1;
    report_->Progress(base_ + *done, size);
    Account();
    return;
  }
  if (line.starts_with("[download] Destination:")) {
    base_ += cur_;
    cur_ = 0;
    started_ = false;
    resume_at_ = 0;
    SetPhase("downloading");
    return;
  }
  constexpr std::string_view kResume = "[download] Resuming download at byte ";
  if (line.starts_with(kResume)) {
    if (auto at = ParseNum(core::TrimUnicodeSpace(line.substr(kResume.size())))) resume_at_ = *at;
    return;
  }
  if (line.starts_with("[dovrik-pp] ")) {
    auto fields = Fields(line.substr(12));
    if (fields.size() < 2 || fields[0] != "started") return;
    // Older yt-dlp writes the next line straight after the template: the name ends at "[".
    std::string_view name = fields[1].substr(0, fields[1].find('['));
    if (name == "MoveFiles") return;
    SetPhase(IsConverter(name) ? "converting" : "merging");
  }
}

void Progress::Account() {
  while (accounted_ < base_ + cur_) {
    int64_t n = std::min(base_ + cur_ - accounted_, kAccountPiece);
    if (!limiter_->WaitN(ctx_, n).has_value()) return;
    accounted_ += n;
  }
}

void Progress::SetPhase(std::string_view phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  report_->Phase(phase);
}

}  // namespace dovrik::media::ytdlp
