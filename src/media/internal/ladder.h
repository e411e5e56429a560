// The attempt ladder of media information requests and yt-dlp download runs: it runs one attempt
// at a time under the request's time budget and a per-attempt limit, records each attempt
// (kind, redacted address, cookies, outcome, reason, message), decides when cookies are sent or
// withheld, stops early on failures no other attempt can cure, updates a stale yt-dlp once, and
// at the end picks the one failure that best explains why nothing worked.
//
// A Ladder belongs to one request or run and is used from one thread; its hooks may reach shared
// state, which guards itself. The free functions are pure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/media_info.h"
#include "core/settings_media.h"
#include "media/ytdlp/command.h"

namespace dovrik::media {

// One attempt, passed by value.
struct Step {
  std::string kind;  // page or stream
  std::string url;
  std::string referer;
  bool cookies = false;  // send the cookies
  std::string repair;    // the repair that made the address; empty otherwise
  friend bool operator==(const Step&, const Step&) = default;
};

// The note recorded in place of a YouTube page attempt with cookies that cannot be served.
struct Skipped {
  std::string reason;
  std::string message;
};

// The failure of a whole ladder. Its text is that of err and it unwraps to err, so the task error
// stays reachable through it.
struct AttemptsError final : core::ErrorDetail {
  core::Error err;
  std::string reason;  // of the chosen attempt; may be empty
  std::vector<core::MediaAttempt> attempts;
  std::string Message() const override { return err.Message(); }
  core::Error Cause() const override { return err; }
};

// unsupported (probe): the page's separate picture and sound files cannot be paired.
const core::Error& ErrUnpairedTracks();

// The rung's work for one step under the attempt's context.
using AttemptFunc = std::function<core::Result<void>(const core::Context&, const Step&)>;

class Ladder {
 public:
  // Set by the owner before the first attempt.
  struct Config {
    // End of the information budget on the clock's monotonic time; none for a download's ladder.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    core::Duration attempt_limit{};  // 0: no limit of its own
    std::string policy = "fallback";  // fallback, always or never
    bool have_cookies = false;        // own cookies, or browser cookies configured
    std::string site;                 // SiteOf the requested address
    std::optional<Skipped> skip;
    std::function<bool(const core::Context&)> update_ytdlp;  // true when yt-dlp was updated
    std::function<void(const core::MediaAttempt&)> on_attempt;
    std::function<void(const std::string&)> on_lacking;  // a missing-tool message from yt-dlp
  };

  explicit Ladder(Config cfg, const core::Clock& clock = core::SystemClock())
      : cfg_(std::move(cfg)), clock_(&clock) {}

  // Runs one attempt; (ok, reason). Stopped ladders and ended contexts answer (false, "") at
  // once; page steps after yt-dlp was found missing answer (false, "tool_missing") unrecorded.
  std::pair<bool, std::string> Do(const core::Context& ctx, const AttemptFunc& run, Step step);

  // Removes the last attempt record (a probe that proved the address is no stream).
  void EraseLast() {
    if (attempts_.empty()) return;
    attempts_.pop_back();
    errs_.pop_back();
  }
  // Appends one attempt record (redacted address) and tells on_attempt.
  void Record(const core::Error& err, std::string reason, std::string message, const Step& step);

  // The page rung over the addresses and their repairs; the step that succeeded, or none.
  std::optional<Step> Pages(const core::Context& ctx, const std::vector<std::string>& addresses,
                            const std::string& referer, const AttemptFunc& run,
                            bool recipe_cookies, const std::string& recipe_repair);

  // One stream or content attempt under the cookie policy: the step as last tried and whether
  // the last attempt succeeded.
  std::pair<Step, bool> Native(const core::Context& ctx, bool cookies_available,
                               const AttemptFunc& run, Step step);

  // The failure to report once every rung failed: the context's error when it ended, else an
  // AttemptsError around the best explanation.
  [[nodiscard]] core::Error FailureError(const core::Context& ctx) const;

  bool stopped() const { return stopped_; }
  bool ytdlp_missing() const { return ytdlp_missing_; }
  const std::vector<core::MediaAttempt>& attempts() const { return attempts_; }
  const std::vector<core::Error>& errors() const { return errs_; }
  const Config& config() const { return cfg_; }

 private:
  core::Result<void> RunLimited(const core::Context& ctx, const AttemptFunc& run, const Step& step);
  bool CookiesUsable(const Step& step) const;

  Config cfg_;
  const core::Clock* clock_;
  std::vector<core::MediaAttempt> attempts_;
  std::vector<core::Error> errs_;  // same positions as attempts_; each may be none
  bool stopped_ = false;
  bool ytdlp_missing_ = false;
  bool updated_ = false;
};

// The priority of a failure reason; 0 for unknown ones.
int ReasonPriority(std::string_view reason);

// The redacted message of a failed attempt, at most 300 bytes, cut on a character boundary.
std::string AttemptMessage(const core::Error& err);

// The failure reason of an error: its yt-dlp Failure's, else one mapped from its task kind.
std::string ReasonOf(const core::Error& err);
// The reason of an AttemptsError along the chain, else ReasonOf.
std::string Reason(const core::Error& err);

// The cookie policy for native reads: whether the last try used cookies, or its failure.
core::Result<bool> UnderPolicy(std::string_view policy, bool cookies_available,
                               const std::function<core::Result<void>(bool)>& try_once);

// The policy of a request: validation error on cookiesPolicy for anything but empty, fallback,
// always or never; the settings' "never" wins.
[[nodiscard]] core::Result<std::string> CookiesPolicy(const core::MediaSettings& settings,
                                                      std::string_view requested);

// Whether the command is a managed yt-dlp, auto-updates are on, and its dated version is more
// than 14 days old. version reads the command's version (only asked for a managed command).
bool StaleYtDlp(const core::MediaSettings& settings, core::Time now, const ytdlp::Command& command,
                const std::function<core::Result<std::string>(const ytdlp::Command&)>& version);

struct UpdateOutcome {
  bool updated = false;
  std::string version;
};
// Runs update (the yt-dlp component update) under a context limited to limit and logs how it
// went; true when yt-dlp was updated.
bool UpdateStaleYtDlp(
    const core::Context& ctx, core::Duration limit,
    const std::function<core::Result<UpdateOutcome>(const core::Context&)>& update,
    const core::Logger& log);

}  // namespace dovrik::media
