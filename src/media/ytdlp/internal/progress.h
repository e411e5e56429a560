// The progress reading of one yt-dlp download run: the lines yt-dlp prints on its standard output
// (the "[dovrik]" and "[dovrik-pp]" templates, new destinations, resumes) become the task's phase,
// one growing byte count over every file of the run, and bandwidth charges. Owned by the thread
// that copies the standard output; not safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/contracts.h"
#include "core/services.h"

namespace dovrik::media::ytdlp {

// Longest piece charged to the limiter at once, so a throttled task's waits stay short.
inline constexpr int64_t kAccountPiece = 262144;

// The whole part of a non-negative decimal number (fractions and exponents allowed); nothing for
// "NA", "None", "", negatives, NaN, infinities and values past 64 bits.
std::optional<int64_t> ParseNum(std::string_view text);

class Progress {
 public:
  // report and limiter must outlive the object; phase is the one already reported.
  Progress(core::Context ctx, core::Reporter* report, core::Limiter* limiter,
           std::string phase = {})
      : ctx_(std::move(ctx)), report_(report), limiter_(limiter), phase_(std::move(phase)) {}

  // One trimmed line of standard output.
  void Line(std::string_view line);

  int64_t accounted() const { return accounted_; }

 private:
  // Charges the limiter with the bytes reported beyond what it was charged already; stops at the
  // first refusal (the run's context ended).
  void Account();
  void SetPhase(std::string_view phase);

  core::Context ctx_;
  core::Reporter* report_;
  core::Limiter* limiter_;
  int64_t base_ = 0;       // bytes of the earlier files of this run
  int64_t cur_ = 0;        // bytes of the current file
  int64_t resume_at_ = 0;  // where yt-dlp resumed the current file
  bool started_ = false;   // a progress line of the current file was seen
  int64_t accounted_ = 0;  // bytes charged to the limiter
  std::string phase_;
};

}  // namespace dovrik::media::ytdlp
