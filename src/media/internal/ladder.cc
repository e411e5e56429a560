/*
 * Tries addresses one after another and remembers how each went. Pages and Native choose the order
 * of steps and whether cookies go along, and hand each step to Do, which runs it through
 * RunLimited, records the outcome and decides from the error whether later steps still make sense.
 * The flags stopped_, ytdlp_missing_ and updated_ carry those decisions from one step to the next
 * and are not reset here. Record grows attempts_ and errs_ together, and FailureError reads them
 * by the same index once nothing has worked. The cookie policy and yt-dlp update functions at the
 * end keep no state of their own.
 */
#include "media/internal/ladder.h"

#include <array>

#include "core/text.h"
#include "media/internal/recipes.h"
#include "media/ytdlp/failure.h"
#include "security/redact.h"

namespace dovrik::media {
namespace {

// Marks that RunLimited started nothing. Do compares with it to tell this case from a failure of
// the attempt itself, and records a note in its place.
const core::Error& ErrOutOfTime() {
  static const core::Error err = core::Error::New("media: out of time");
  return err;
}

// Exactly three seconds left still starts an attempt; anything less, or a deadline already passed,
// does not.
constexpr core::Duration kMinLeft = std::chrono::seconds(3);
constexpr size_t kMaxAttemptMessage = 300;

// Reasons a retry with cookies may cure.
bool CookieCurable(std::string_view reason) {
  // A reason missing here, such as geo_restricted, gets no second try with cookies in Pages.
  return reason == "private" || reason == "bot_check" || reason == "rate_limited" ||
         reason == "age_restricted" || reason == "login_required";
}

// An error that carries no task error gives kNone, which matches none of the kinds tested in this
// file.
core::ErrorKind KindOf(const core::Error& err) {
  auto te = core::AsTaskError(err);
  return te ? te->kind : core::ErrorKind::kNone;
}

}  // namespace

// Its kind has no entry in ReasonOf, so FailureError recognises this error itself and ranks it
// apart.
const core::Error& ErrUnpairedTracks() {
  static const core::Error err = core::NewError(
      core::ErrorKind::kUnsupported, "probe",
      "the page loaded several videos of the same length as separate picture and sound files, "
      "and nothing tells which sound goes with which picture; open the video on its own page");
  return err;
}

// Only the order of the numbers matters. Reasons with the same number, such as private and
// age_restricted, leave the choice to the tie rules of FailureError.
int ReasonPriority(std::string_view reason) {
  struct Row {
    std::string_view reason;
    int priority;
  };
  static constexpr std::array<Row, 16> kRows = {{
      {"drm", 100},
      {"tool_missing", 90},
      {"js_runtime_missing", 85},
      {"age_restricted", 80},
      {"private", 80},
      {"browser_cookies", 78},
      {"login_required", 75},
      {"bot_check", 70},
      {"rate_limited", 60},
      {"geo_restricted", 55},
      {"not_live", 50},
      {"no_video_in_post", 50},
      {"unavailable", 45},
      {"extractor_failed", 40},
      {"unsupported_url", 30},
      {"network", 20},
  }};
  for (const auto& row : kRows) {
    if (row.reason == reason) return row.priority;
  }
  return 0;
}

// Redaction comes before the cut, since a secret cut in half might no longer be recognised as one.
std::string AttemptMessage(const core::Error& err) {
  auto te = core::AsTaskError(err);
  if (!te) return "";
  // A byte cut inside a character would make the answer invalid UTF-8, which the JSON writer
  // refuses; the cut goes back to the last whole character.
  return core::CutUtf8(security::RedactString(te->message), kMaxAttemptMessage);
}

// The reason yt-dlp gave is more exact than the kind, so it wins; a Failure with an empty reason
// falls through to the kind. Kinds without an entry, kForbidden among them, give "", which scores
// 0 in FailureError.
std::string ReasonOf(const core::Error& err) {
  if (!err) return "";
  if (auto f = ytdlp::FailureOf(err); f && !f->reason.empty()) return f->reason;
  switch (KindOf(err)) {
    case core::ErrorKind::kDNS:
    case core::ErrorKind::kTLS:
    case core::ErrorKind::kProxy:
    case core::ErrorKind::kNetwork:
    case core::ErrorKind::kOffline:
    case core::ErrorKind::kTimeout:
    case core::ErrorKind::kServerError:
    case core::ErrorKind::kConnectionRefused:
      return "network";
    case core::ErrorKind::kNotFound:
      return "unavailable";
    case core::ErrorKind::kRateLimited:
      return "rate_limited";
    case core::ErrorKind::kToolMissing:
      return "tool_missing";
    case core::ErrorKind::kAuthRequired:
      return "login_required";
    case core::ErrorKind::kDRMProtected:
      return "drm";
    default:
      return "";
  }
}

// The reason of an AttemptsError is returned even when empty; it is not worked out again from the
// wrapped error.
std::string Reason(const core::Error& err) {
  if (auto ae = core::As<AttemptsError>(err)) return ae->reason;
  return ReasonOf(err);
}

// The limit is the smaller of the time left and attempt_limit: 10 s left with a limit of 30 s
// gives 10 s. With neither set, the attempt runs directly under the caller's context.
core::Result<void> Ladder::RunLimited(const core::Context& ctx, const AttemptFunc& run,
                                      const Step& step) {
  std::optional<core::Duration> limit;
  if (cfg_.deadline) {
    const core::Duration left = *cfg_.deadline - clock_->Steady();
    if (left < kMinLeft) return core::Fail(ErrOutOfTime());
    limit = left;
    if (cfg_.attempt_limit > core::Duration::zero()) limit = std::min(*limit, cfg_.attempt_limit);
  } else if (cfg_.attempt_limit > core::Duration::zero()) {
    limit = cfg_.attempt_limit;
  }
  if (!limit) return run(ctx, step);
  auto [actx, cancel] = core::WithTimeout(ctx, *limit);
  auto done = run(actx, step);
  core::Error err = done ? core::Error() : done.error();
  // An attempt cut off by its limit may report the broken read instead of the lateness, so its
  // error is replaced by a timeout. The caller's context must still be live, as otherwise the end
  // came from there. An attempt that succeeded late stays a success.
  if (err && !ctx.IsDone() && core::Is(actx.Err(), core::ErrDeadlineExceeded) &&
      KindOf(err) != core::ErrorKind::kTimeout) {
    err = core::NewError(core::ErrorKind::kTimeout, "probe", "no answer in time", actx.Err());
  }
  cancel();
  if (err) return core::Fail(err);
  return {};
}

std::pair<bool, std::string> Ladder::Do(const core::Context& ctx, const AttemptFunc& run,
                                        Step step) {
  if (stopped_) return {false, ""};
  // The end of the context says nothing about the address, so no attempt is recorded; FailureError
  // answers with the context's own error.
  if (ctx.IsDone()) {
    stopped_ = true;
    return {false, ""};
  }
  const bool page = step.kind == "page";
  if (page) {
    if (ytdlp_missing_) return {false, "tool_missing"};
    if (step.cookies && cfg_.skip && ytdlp::IsYouTube(step.url)) {
      // An empty error with a reason is a note: Record marks it as not ok, and FailureError can
      // still choose it.
      Record({}, cfg_.skip->reason, cfg_.skip->message, step);
      return {false, cfg_.skip->reason};
    }
  }
  auto error_of = [](const core::Result<void>& r) { return r ? core::Error() : r.error(); };
  core::Error err = error_of(RunLimited(ctx, run, step));
  // Checked before the reason is worked out, because nothing ran. The note's reason, network, has
  // the lowest priority in the table, so a more telling earlier failure still wins.
  if (err == ErrOutOfTime()) {
    stopped_ = true;
    Record({}, "network", "not tried: the time allowed for the request was over", step);
    return {false, ""};
  }
  // A failure that arrives with the context ended is taken as a result of that end and not
  // recorded. A success is kept even then.
  if (err && ctx.IsDone()) {
    stopped_ = true;
    return {false, ""};
  }
  std::string reason = ReasonOf(err);
  if (err && reason == "extractor_failed" && page && !updated_ && cfg_.update_ytdlp) {
    // Set before the hook runs, so an update that fails is not tried again by this ladder either.
    updated_ = true;
    if (cfg_.update_ytdlp(ctx)) {
      // The first failure is recorded here only because a second run follows and replaces err.
      // Without an update, the common path below records it once.
      Record(err, reason, AttemptMessage(err), step);
      err = error_of(RunLimited(ctx, run, step));
      if (err == ErrOutOfTime()) {
        stopped_ = true;
        Record({}, "network", "not tried: the time allowed for the request was over", step);
        return {false, ""};
      }
      if (err && ctx.IsDone()) {
        stopped_ = true;
        return {false, ""};
      }
      reason = ReasonOf(err);
    }
  }
  if (!err) {
    Record({}, "", "", step);
    return {true, ""};
  }
  Record(err, reason, AttemptMessage(err), step);
  const core::ErrorKind kind = KindOf(err);
  if (reason == "drm") {
    stopped_ = true;
  } else if (auto f = ytdlp::FailureOf(err); kind == core::ErrorKind::kToolMissing &&
                                             reason != "js_runtime_missing" && page &&
                                             (!f || f->reason.empty())) {
    // A missing tool without a reason from yt-dlp means yt-dlp itself could not be run, so later
    // page steps are pointless. Stream steps go on.
    ytdlp_missing_ = true;
  } else if (reason == "tool_missing" && page && cfg_.on_lacking) {
    auto te = core::AsTaskError(err);
    // Here yt-dlp did run and named a helper it lacks, so it stays in use for later pages.
    cfg_.on_lacking(te ? te->message : err.Message());
    return {false, reason};
  } else if (kind == core::ErrorKind::kDiskFull || kind == core::ErrorKind::kIO ||
             kind == core::ErrorKind::kPermission || kind == core::ErrorKind::kInvalidInput ||
             kind == core::ErrorKind::kUnsafePath || kind == core::ErrorKind::kCanceled) {
    // These failures concern the local machine, the input or a cancellation, not one address, so
    // another address would not help.
    stopped_ = true;
  }
  return {false, reason};
}

void Ladder::Record(const core::Error& err, std::string reason, std::string message,
                    const Step& step) {
  core::MediaAttempt a;
  a.kind = step.kind;
  a.url = step.kind == "stream" ? security::RedactMediaURL(step.url) : security::RedactURL(step.url);
  a.cookies = step.cookies;
  // Must be worked out before reason is moved away below. An error with an empty reason is still
  // not ok.
  a.ok = !err && reason.empty();
  a.reason = std::move(reason);
  a.message = std::move(message);
  attempts_.push_back(a);
  errs_.push_back(err);
  if (cfg_.on_attempt) cfg_.on_attempt(attempts_.back());
}

// The step's own address is checked, since a repair may lead to another site than the page did.
// With no site set, no address gets cookies.
bool Ladder::CookiesUsable(const Step& step) const {
  return cfg_.have_cookies && cfg_.policy != "never" && !cfg_.site.empty() &&
         SiteOf(step.url) == cfg_.site;
}

// Each address gives a list of steps, the page and its repairs. A walled page runs the list with
// cookies first and then without; any other page runs it without cookies first and repeats only
// the refused steps that cookies may cure.
std::optional<Step> Ladder::Pages(const core::Context& ctx,
                                  const std::vector<std::string>& addresses,
                                  const std::string& referer, const AttemptFunc& run,
                                  bool recipe_cookies, const std::string& recipe_repair) {
  for (const std::string& page : addresses) {
    std::vector<Step> steps = {Step{.kind = "page", .url = page, .referer = referer}};
    for (auto& r : Repairs(page)) {
      Step s{.kind = "page",
             .url = std::move(r.url),
             .referer = r.referer.empty() ? referer : std::move(r.referer),
             .repair = r.name};
      // The repair that the recipe names goes before even the unchanged page, and the others keep
      // their order behind it.
      if (!recipe_repair.empty() && r.name == recipe_repair) {
        steps.insert(steps.begin(), std::move(s));
      } else {
        steps.push_back(std::move(s));
      }
    }
    const bool walled = cfg_.policy == "always" || recipe_cookies || LoginWalled(page);
    bool skip_plain = false;
    if (walled) {
      for (Step s : steps) {
        if (!CookiesUsable(s)) continue;
        s.cookies = true;
        auto [ok, reason] = Do(ctx, run, s);
        if (ok) return s;
        // Neither reason is a matter of cookies, so a run without them would probably meet the
        // same trouble.
        if (reason == "network" || reason == "rate_limited") skip_plain = true;
      }
    }
    if (!skip_plain) {
      // Same positions as steps, so that each refusal is matched to the step to repeat.
      std::vector<std::string> reasons(steps.size());
      for (size_t i = 0; i < steps.size(); ++i) {
        Step s = steps[i];
        s.cookies = false;
        auto [ok, reason] = Do(ctx, run, s);
        if (ok) return s;
        if (!walled) reasons[i] = reason;
      }
      if (!walled) {
        for (size_t i = 0; i < steps.size(); ++i) {
          Step s = steps[i];
          if (!CookieCurable(reasons[i]) || !CookiesUsable(s)) continue;
          s.cookies = true;
          auto [ok, reason] = Do(ctx, run, s);
          if (ok) return s;
        }
      }
    }
    // Do already refuses further steps at this point; leaving saves building them for the
    // remaining addresses.
    if (stopped_) break;
  }
  return std::nullopt;
}

std::pair<Step, bool> Ladder::Native(const core::Context& ctx, bool cookies_available,
                                     const AttemptFunc& run, Step step) {
  bool ok = false;
  (void)UnderPolicy(cfg_.policy, cookies_available, [&](bool cookies) -> core::Result<void> {
    step.cookies = cookies;
    // Keeps the attempt's full result, because UnderPolicy decides by the error kind and Do
    // returns only the reason text. It stays a success if Do answers without running the attempt,
    // so no second try follows.
    core::Result<void> got;
    ok = Do(
             ctx,
             [&](const core::Context& actx, const Step& s) -> core::Result<void> {
               got = run(actx, s);
               return got;
             },
             step)
             .first;
    // A stopped ladder is not tried again with cookies.
    if (stopped_) return {};
    return got;
  });
  // step was changed in place, so it shows the cookie choice of the last try.
  return {step, ok};
}

core::Error Ladder::FailureError(const core::Context& ctx) const {
  if (ctx.IsDone()) return ctx.Err();
  std::optional<size_t> best;
  int best_score = 0;
  for (size_t i = 0; i < attempts_.size(); ++i) {
    const auto& a = attempts_[i];
    if (a.ok) continue;
    int score = ReasonPriority(a.reason);
    // Scores 31, just above unsupported_url at 30 and below extractor_failed at 40.
    if (core::Is(errs_[i], ErrUnpairedTracks())) score = ReasonPriority("unsupported_url") + 1;
    bool take = false;
    if (!best || score > best_score) {
      take = true;
    } else if (score == best_score) {
      const bool has = static_cast<bool>(errs_[i]);
      const bool best_has = static_cast<bool>(errs_[*best]);
      if (has && !best_has) {
        take = true;
      } else if (has == best_has) {
        // Between equals the later attempt wins, unless that would trade one with cookies for one
        // without.
        take = a.cookies || !attempts_[*best].cookies;
      }
    }
    if (take) {
      best = i;
      best_score = score;
    }
  }
  if (!best) {
    return core::NewError(core::ErrorKind::kUnsupported, "probe",
                          "no media was found at this address");
  }
  // When cookies might have cured the chosen refusal and a page attempt with cookies failed for
  // another reason, that reason explains more. For example, login_required (75) without cookies
  // gives way to network (20) with them.
  if (!attempts_[*best].cookies && CookieCurable(attempts_[*best].reason)) {
    std::optional<size_t> better;
    for (size_t i = 0; i < attempts_.size(); ++i) {
      const auto& a = attempts_[i];
      if (a.ok || a.kind != "page" || !a.cookies || !errs_[i] || CookieCurable(a.reason)) continue;
      if (!better || ReasonPriority(a.reason) >= ReasonPriority(attempts_[*better].reason)) {
        better = i;
      }
    }
    if (better) best = better;
  }
  const auto& chosen = attempts_[*best];
  core::Error err = errs_[*best];
  // The chosen attempt is a note, so an error is built from its reason and message.
  if (!err) {
    core::ErrorKind kind = core::MediaErrorKind(chosen.reason);
    if (kind == core::ErrorKind::kNone) kind = core::ErrorKind::kUnsupported;
    err = ytdlp::NewFailureError(kind, "probe", chosen.message,
                                 std::make_shared<ytdlp::Failure>(chosen.reason, chosen.message));
  }
  auto out = std::make_shared<AttemptsError>();
  out->err = std::move(err);
  out->reason = chosen.reason;
  out->attempts = attempts_;
  return core::Error(std::move(out));
}

core::Result<bool> UnderPolicy(std::string_view policy, bool cookies_available,
                               const std::function<core::Result<void>(bool)>& try_once) {
  const bool may = cookies_available && policy != "never";
  auto with_cookies = [&]() -> core::Result<bool> {
    if (auto done = try_once(true); !done) return core::Fail(done.error());
    return true;
  };
  // With policy always but no cookies available, the plain try below runs instead.
  if (policy == "always" && may) return with_cookies();
  auto done = try_once(false);
  if (may && !done) {
    const core::ErrorKind kind = KindOf(done.error());
    if (kind == core::ErrorKind::kAuthRequired || kind == core::ErrorKind::kForbidden) {
      // If this second try fails too, its error is returned and the first one is dropped.
      return with_cookies();
    }
  }
  if (!done) return core::Fail(done.error());
  return false;
}

core::Result<std::string> CookiesPolicy(const core::MediaSettings& settings,
                                        std::string_view requested) {
  // Checked before the settings, so an unknown value is refused even where the settings say never.
  if (!requested.empty() && requested != "fallback" && requested != "always" &&
      requested != "never") {
    return core::Fail(core::InvalidError("cookiesPolicy", "must be fallback, always or never"));
  }
  if (settings.cookies_policy == "never") return std::string("never");
  if (!requested.empty()) return std::string(requested);
  const std::string& s = settings.cookies_policy;
  if (s == "fallback" || s == "always") return s;
  // An unknown value in the settings is treated as fallback, not as an error.
  return std::string("fallback");
}

bool StaleYtDlp(const core::MediaSettings& settings, core::Time now, const ytdlp::Command& command,
                const std::function<core::Result<std::string>(const ytdlp::Command&)>& version) {
  // The cheap tests come first, so version is not called for a command that could not be stale
  // anyway.
  if (!settings.auto_update_yt_dlp || command.source != "managed" || !version) return false;
  auto v = version(command);
  if (!v) return false;
  // The dated form "YYYY.M.D" (month and day of one or two digits) at the start.
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  const std::string& text = *v;
  // The least and most digits of each part. The upper bound also keeps the numbers small; text
  // after the day is ignored.
  const size_t widths[3][2] = {{4, 4}, {1, 2}, {1, 2}};
  for (int p = 0; p < 3; ++p) {
    if (p > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t n = 0;
    while (i < text.size() && n < widths[p][1] && text[i] >= '0' && text[i] <= '9') {
      parts[p] = parts[p] * 10 + (text[i] - '0');
      ++i;
      ++n;
    }
    if (n < widths[p][0]) return false;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Refuses digits that form no real date, such as 2025.02.30.
  if (!ymd.ok()) return false;
  const core::Time released = std::chrono::sys_days(ymd);
  // Age counts from midnight UTC of the release day and must exceed 14 full days.
  return now - released > std::chrono::days(14);
}

bool UpdateStaleYtDlp(
    const core::Context& ctx, core::Duration limit,
    const std::function<core::Result<UpdateOutcome>(const core::Context&)>& update,
    const core::Logger& log) {
  if (!update) return false;
  auto [uctx, cancel] = core::WithTimeout(ctx, limit);
  auto res = update(uctx);
  cancel();
  // A failed update is only logged, so the caller carries on with the failure it already had.
  if (!res) {
    auto te = core::AsTaskError(res.error());
    log.Warn("yt-dlp update after an extractor failure did not succeed",
             {core::Attr("error", core::Value(te ? te->message : res.error().Message()))});
    return false;
  }
  if (res->updated) {
    log.Info("yt-dlp updated after an extractor failure",
             {core::Attr("version", core::Value(res->version))});
  }
  return res->updated;
}

}  // namespace dovrik::media
