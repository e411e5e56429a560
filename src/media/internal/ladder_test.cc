/*
 * Checks the ladder and its free functions without a network or a real yt-dlp. Most ladder tests
 * fill a Script with the error for each address and cookie choice, pass its Run function to Do,
 * Pages or Native, and then compare the steps that ran with the attempts recorded. The two differ
 * on purpose in places, since skipped or late steps can be recorded without running. The choice of
 * the final failure is tested on ladders filled directly through Record. Time budgets use a fake
 * clock, while the limit of a single attempt runs on real time.
 */
#include "media/internal/ladder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "media/internal/recipes.h"
#include "media/ytdlp/failure.h"

namespace dovrik::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A yt-dlp refusal with a failure reason, as page inspection reports it.
core::Error YtdlpRefusalError(const std::string& reason, const std::string& detail = "refused") {
  // The kind follows from the reason, as it does for notes in FailureError, with the same
  // fallback. The Failure goes in as the cause, where ytdlp::FailureOf finds it, so ReasonOf
  // returns the given reason and not one mapped from the kind.
  core::ErrorKind kind = core::MediaErrorKind(reason);
  if (kind == core::ErrorKind::kNone) kind = core::ErrorKind::kUnsupported;
  return core::NewError(kind, "ytdlp", "yt-dlp: " + detail,
                        core::Error(std::make_shared<ytdlp::Failure>(reason, detail)));
}

// Carries no yt-dlp Failure, so ReasonOf has to go by the kind. For kToolMissing this makes the
// difference between yt-dlp itself missing and a helper it lacks.
core::Error KindError(core::ErrorKind kind, std::string message = "failed") {
  return core::NewError(kind, "probe", std::move(message));
}

// Scripted attempts: the error (or success) of each address with or without cookies, the steps
// run in order, and time the fake clock moves by each attempt.
struct Script {
  std::map<std::pair<std::string, bool>, core::Error> errors;  // missing: success
  std::vector<std::pair<std::string, bool>> ran;
  core::FakeClock* clock = nullptr;
  core::Duration cost{};

  // An address left out succeeds, so a step that should not have run shows up as a success or as
  // an extra entry in ran.
  void Fail(const std::string& url, bool cookies, core::Error err) {
    errors[{url, cookies}] = std::move(err);
  }
  void FailBoth(const std::string& url, core::Error err) {
    // Copied here, because the next line moves err away.
    errors[{url, false}] = err;
    errors[{url, true}] = std::move(err);
  }
  // The function points back to this Script, which must outlive it. Every function made this way
  // adds to the same ran list, so counts run on over several calls.
  AttemptFunc Run() {
    return [this](const core::Context&, const Step& s) -> core::Result<void> {
      // Noted before the result is looked up, so failed steps are listed too.
      ran.emplace_back(s.url, s.cookies);
      // The time passes before the answer, failure or not, as with a slow server.
      if (clock) clock->Advance(cost);
      auto it = errors.find({s.url, s.cookies});
      if (it == errors.end()) return {};
      return core::Fail(it->second);
    };
  }
};

// The kind matters: Do applies the yt-dlp rules, such as the skip note and the update, to page
// steps only.
Step PageStep(std::string url, bool cookies = false) {
  return Step{.kind = "page", .url = std::move(url), .cookies = cookies};
}

TEST(Ladder, DoStopsAndRecords) {
  const auto bg = core::Context::Background();
  Script script;
  // The default Config has no deadline, no attempt limit and no hooks, so only the error decides
  // what happens.
  Ladder ladder({});
  // Stopping kinds stop the ladder; later attempts answer at once, unrecorded.
  script.Fail("https://a.example/1", false, KindError(core::ErrorKind::kDiskFull));
  auto [ok, reason] = ladder.Do(bg, script.Run(), PageStep("https://a.example/1"));
  EXPECT_FALSE(ok);
  // kDiskFull has no reason of its own in ReasonOf, yet it stops the ladder by its kind.
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(ladder.stopped());
  EXPECT_EQ(ladder.Do(bg, script.Run(), PageStep("https://a.example/2")),
            std::make_pair(false, std::string()));
  // One run and one record after two calls: the second call reached neither the script nor Record.
  EXPECT_EQ(script.ran.size(), 1u);
  EXPECT_EQ(ladder.attempts().size(), 1u);

  struct Row {
    std::string name;
    core::Error err;
    bool stops;
  };
  // drm stops through its reason, the next five through their kind. A login refusal or a DNS
  // failure belongs to one address, so the ladder goes on.
  const std::vector<Row> rows = {
      {"drm", YtdlpRefusalError("drm"), true},
      {"io", KindError(core::ErrorKind::kIO), true},
      {"permission", KindError(core::ErrorKind::kPermission), true},
      {"invalid_input", KindError(core::ErrorKind::kInvalidInput), true},
      {"unsafe_path", KindError(core::ErrorKind::kUnsafePath), true},
      {"canceled", KindError(core::ErrorKind::kCanceled), true},
      {"login", YtdlpRefusalError("login_required"), false},
      {"network", KindError(core::ErrorKind::kDNS), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new ladder for each row, since a stopped one stays stopped.
    Ladder l({});
    Script s;
    s.Fail("https://a.example/", false, row.err);
    l.Do(bg, s.Run(), PageStep("https://a.example/"));
    EXPECT_EQ(l.stopped(), row.stops);
  }

  // An ended context stops the ladder without recording.
  auto [ctx, cancel] = core::WithCancel(bg);
  // Cancelled before the call. The script has no error for this address, so the false answer can
  // only come from the context.
  cancel();
  Ladder ended({});
  EXPECT_FALSE(ended.Do(ctx, script.Run(), PageStep("https://a.example/")).first);
  EXPECT_TRUE(ended.stopped());
  EXPECT_TRUE(ended.attempts().empty());
}

TEST(Ladder, MissingYtDlpSkipsLaterPagesOnly) {
  const auto bg = core::Context::Background();
  Script script;
  std::vector<std::string> lacking;
  Ladder ladder({.on_lacking = [&](const std::string& m) { lacking.push_back(m); }});
  // yt-dlp reporting a missing helper is told to on_lacking and yt-dlp stays in use.
  script.Fail("https://a.example/lack", false, YtdlpRefusalError("tool_missing", "ffmpeg missing"));
  // This error holds a Failure with the reason tool_missing, so Do takes it as a message from a
  // working yt-dlp.
  EXPECT_EQ(ladder.Do(bg, script.Run(), PageStep("https://a.example/lack")).second, "tool_missing");
  EXPECT_EQ(lacking, std::vector<std::string>{"yt-dlp: ffmpeg missing"});
  EXPECT_FALSE(ladder.ytdlp_missing());
  // yt-dlp itself not found.
  script.Fail("https://a.example/1", false, KindError(core::ErrorKind::kToolMissing, "no yt-dlp"));
  // The same reason text comes back, but without a Failure behind it, so this time ytdlp_missing
  // is set.
  EXPECT_EQ(ladder.Do(bg, script.Run(), PageStep("https://a.example/1")).second, "tool_missing");
  EXPECT_TRUE(ladder.ytdlp_missing());
  EXPECT_EQ(ladder.Do(bg, script.Run(), PageStep("https://a.example/2")),
            std::make_pair(false, std::string("tool_missing")));
  EXPECT_EQ(ladder.attempts().size(), 2u) << "the skipped page is not recorded";
  // Stream steps do not need yt-dlp and still run.
  EXPECT_TRUE(
      ladder.Do(bg, script.Run(), Step{.kind = "stream", .url = "https://cdn.example/m.m3u8"})
          .first);
  // The two failed pages and the stream; the skipped page never reached the script.
  EXPECT_EQ(script.ran.size(), 3u);
}

TEST(Ladder, YouTubeCookieStepsBecomeTheSkipNote) {
  const auto bg = core::Context::Background();
  Script script;
  Ladder ladder({.skip = Skipped{"js_runtime_missing", "a JavaScript runtime is needed"}});
  // The script would let this step succeed, so the refusal comes from the skip note alone.
  auto [ok, reason] = ladder.Do(bg, script.Run(), PageStep("https://www.youtube.com/watch?v=x", true));
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "js_runtime_missing");
  EXPECT_TRUE(script.ran.empty());
  ASSERT_EQ(ladder.attempts().size(), 1u);
  EXPECT_EQ(ladder.attempts()[0].message, "a JavaScript runtime is needed");
  // The note has no error, but its reason is enough to mark the attempt as failed.
  EXPECT_FALSE(ladder.attempts()[0].ok);
  // Without cookies, or for another site, the attempt runs.
  EXPECT_TRUE(ladder.Do(bg, script.Run(), PageStep("https://www.youtube.com/watch?v=x")).first);
  EXPECT_TRUE(ladder.Do(bg, script.Run(), PageStep("https://a.example/", true)).first);
  EXPECT_EQ(script.ran.size(), 2u);
}

TEST(Ladder, TimeBudget) {
  const auto bg = core::Context::Background();
  core::FakeClock clock;
  // Each attempt runs under min(time left, attempt limit).
  {
    // The smaller value counts: 10 s of budget against a limit of 30 s gives the attempt 10 s.
    Ladder ladder({.deadline = clock.Steady() + seconds(10), .attempt_limit = seconds(30)}, clock);
    std::optional<core::Context::Clock::time_point> deadline;
    // The budget is measured on the fake clock but the context's deadline on the real one. The
    // deadline is therefore checked against real times taken before and after the attempt.
    const auto before = core::Context::Clock::now();
    ladder.Do(bg,
              [&](const core::Context& actx, const Step&) {
                deadline = actx.Deadline();
                return core::Result<void>();
              },
              PageStep("https://a.example/"));
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + seconds(10));
    EXPECT_LE(*deadline, core::Context::Clock::now() + seconds(10));
  }
  // With 2.9 s left nothing starts: the out-of-time note, and the ladder stops.
  {
    // 2900 ms is just under the 3 s an attempt needs to start.
    Ladder ladder({.deadline = clock.Steady() + milliseconds(2900)}, clock);
    Script script;
    EXPECT_EQ(ladder.Do(bg, script.Run(), PageStep("https://a.example/?token=s3cret")),
              std::make_pair(false, std::string()));
    EXPECT_TRUE(script.ran.empty());
    EXPECT_TRUE(ladder.stopped());
    ASSERT_EQ(ladder.attempts().size(), 1u);
    const auto& a = ladder.attempts()[0];
    EXPECT_EQ(a.reason, "network");
    EXPECT_EQ(a.message, "not tried: the time allowed for the request was over");
    // A note goes through the same redaction as a real attempt, so the token is gone from the
    // recorded address.
    EXPECT_EQ(a.url.find("s3cret"), std::string::npos);
  }
  // Attempts use up the budget: the third finds less than 3 s left.
  {
    // Two attempts of 4 s take the 10 s budget to 6 s and then to 2 s, which is below the 3 s
    // minimum.
    Script script{.clock = &clock, .cost = seconds(4)};
    Ladder ladder({.deadline = clock.Steady() + seconds(10)}, clock);
    script.FailBoth("https://a.example/1", YtdlpRefusalError("unavailable"));
    script.FailBoth("https://a.example/2", YtdlpRefusalError("unavailable"));
    ladder.Do(bg, script.Run(), PageStep("https://a.example/1"));
    ladder.Do(bg, script.Run(), PageStep("https://a.example/2"));
    ladder.Do(bg, script.Run(), PageStep("https://a.example/3"));
    EXPECT_EQ(script.ran.size(), 2u);
    // Two attempts ran, but three are recorded: the last is the note about the time.
    ASSERT_EQ(ladder.attempts().size(), 3u);
    EXPECT_EQ(ladder.attempts()[2].message, "not tried: the time allowed for the request was over");
  }
  // An attempt that overruns its own limit reports "no answer in time".
  {
    // No deadline is set here, so the 20 ms limit is the only one, and it passes in real time.
    Ladder ladder({.attempt_limit = milliseconds(20)}, clock);
    ladder.Do(
        bg,
        [](const core::Context& actx, const Step&) -> core::Result<void> {
          // Blocks until the attempt's context ends, here by its limit.
          actx.Wait();
          // Reports the lateness as a plain network error, the case that RunLimited turns into a
          // timeout.
          return core::Fail(
              core::NewError(core::ErrorKind::kNetwork, "probe", "read: aborted", actx.Err()));
        },
        Step{.kind = "stream", .url = "https://cdn.example/a/b/m.m3u8?sig=1"});
    ASSERT_EQ(ladder.attempts().size(), 1u);
    const auto& a = ladder.attempts()[0];
    EXPECT_EQ(a.reason, "network");
    EXPECT_EQ(a.message, "no answer in time");
    // Stream addresses lose their directories and their query; the host and the file name remain.
    EXPECT_EQ(a.url, "https://cdn.example/…/m.m3u8");
    auto te = core::AsTaskError(ladder.errors()[0]);
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
    EXPECT_EQ(te->op, "probe");
    // Only this attempt ran late; the caller's context is still live, so other steps may follow.
    EXPECT_FALSE(ladder.stopped());
  }
}

TEST(Ladder, StaleYtDlpRetriedOncePerLadder) {
  const auto bg = core::Context::Background();
  int updates = 0;
  bool answer = true;
  // Counts its calls and reads answer by reference, so the test can change the outcome later.
  Ladder ladder({.update_ytdlp = [&](const core::Context&) {
    ++updates;
    return answer;
  }});
  Script script;
  int calls = 0;
  // Script gives the same address the same result each time, so this counter is needed to make the
  // retry end differently.
  AttemptFunc run = [&](const core::Context&, const Step&) -> core::Result<void> {
    // The first try fails as an extractor failure; the one after the update succeeds.
    if (++calls == 1) return core::Fail(YtdlpRefusalError("extractor_failed"));
    return {};
  };
  EXPECT_TRUE(ladder.Do(bg, run, PageStep("https://a.example/1")).first);
  EXPECT_EQ(updates, 1);
  // The failure before the update and the success after it are both kept.
  ASSERT_EQ(ladder.attempts().size(), 2u);
  EXPECT_EQ(ladder.attempts()[0].reason, "extractor_failed");
  EXPECT_TRUE(ladder.attempts()[1].ok);
  // A second extractor failure does not update again.
  script.Fail("https://a.example/2", false, YtdlpRefusalError("extractor_failed"));
  // The update was already used up on the first address, so this failure goes straight to the
  // caller.
  EXPECT_EQ(ladder.Do(bg, script.Run(), PageStep("https://a.example/2")).second,
            "extractor_failed");
  EXPECT_EQ(updates, 1);
  // No update also means no second run of the step.
  EXPECT_EQ(script.ran.size(), 1u);

  // A hook that did not update records the failure once.
  answer = false;
  Ladder other({.update_ytdlp = [&](const core::Context&) {
    ++updates;
    return answer;
  }});
  other.Do(bg, script.Run(), PageStep("https://a.example/2"));
  // The counter is shared by both ladders: one update from the first and one from this ladder,
  // which has its own allowance.
  EXPECT_EQ(updates, 2);
  EXPECT_EQ(other.attempts().size(), 1u);
}

// One recorded attempt for the failure choice.
struct Rec {
  // An empty error makes the record a note, or a success if the reason is empty too.
  core::Error err;
  std::string reason;
  bool cookies = false;
  std::string kind = "page";
};

// Fills a ladder through Record alone, so any mix of errors, notes and cookies can be set up
// without running an attempt. The counter gives each record its own address, and a note's message
// is "note " with its reason.
Ladder Recorded(const std::vector<Rec>& recs) {
  Ladder ladder({});
  int i = 0;
  for (const auto& r : recs) {
    ladder.Record(r.err, r.reason, r.err ? AttemptMessage(r.err) : "note " + r.reason,
                  Step{.kind = r.kind, .url = fmt::format("https://a.example/{}", i++),
                       .cookies = r.cookies});
  }
  return ladder;
}

TEST(Ladder, FailureChoosesTheBestExplanation) {
  const auto bg = core::Context::Background();
  struct Row {
    std::string name;
    std::vector<Rec> recs;
    size_t want;  // index of the attempt whose URL the chosen error belongs to
    std::string want_reason;
    core::ErrorKind want_kind;
  };
  // One error object used by several rows.
  auto login = YtdlpRefusalError("login_required");
  // In the first row login_required (75) beats network (20) in the first pass, but the network
  // failure came with cookies and replaces it in the second. The private and age_restricted rows
  // tie at 80, so order and cookies decide. The unpaired-tracks row scores 31 against 30 on either
  // side, so it wins although a later attempt follows.
  const std::vector<Row> rows = {
      {"a cookie failure cookies cannot cure explains a refusal without cookies",
       {{login, "login_required"}, {KindError(core::ErrorKind::kNetwork), "network", true}},
       1,
       "network",
       core::ErrorKind::kNetwork},
      {"the later cookie refusal on equal priority",
       {{login, "login_required"},
        {YtdlpRefusalError("login_required", "again"), "login_required", true}},
       1,
       "login_required",
       core::ErrorKind::kAuthRequired},
      {"private then age_restricted: the later one",
       {{YtdlpRefusalError("private"), "private", true},
        {YtdlpRefusalError("age_restricted"), "age_restricted", true}},
       1,
       "age_restricted",
       core::ErrorKind::kAuthRequired},
      {"a later tie without cookies does not replace an earlier one with cookies",
       {{YtdlpRefusalError("private"), "private", true},
        {YtdlpRefusalError("age_restricted"), "age_restricted", false}},
       0,
       "private",
       core::ErrorKind::kAuthRequired},
      {"the unpaired-tracks error ranks just above unsupported_url",
       {{YtdlpRefusalError("unsupported_url"), "unsupported_url"},
        {ErrUnpairedTracks(), "", false, "stream"},
        {YtdlpRefusalError("unsupported_url"), "unsupported_url"}},
       1,
       "",
       core::ErrorKind::kUnsupported},
      {"an attempt with an error wins a tie over a note",
       {{core::Error(), "network"}, {KindError(core::ErrorKind::kTimeout), "network"}},
       1,
       "network",
       core::ErrorKind::kTimeout},
      {"a note never replaces an attempt with an error",
       {{KindError(core::ErrorKind::kTimeout), "network"}, {core::Error(), "network", true}},
       0,
       "network",
       core::ErrorKind::kTimeout},
      {"successes are skipped",
       {{core::Error(), ""}, {YtdlpRefusalError("unavailable"), "unavailable"}},
       1,
       "unavailable",
       core::ErrorKind::kNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ladder ladder = Recorded(row.recs);
    core::Error err = ladder.FailureError(bg);
    auto ae = core::As<AttemptsError>(err);
    ASSERT_TRUE(ae) << err.Message();
    // For the unpaired-tracks row this is empty, as that error has no reason, and Reason below
    // must hand the empty text on unchanged.
    EXPECT_EQ(ae->reason, row.want_reason);
    // The error carries the full list, successes and losing attempts included.
    EXPECT_EQ(ae->attempts.size(), row.recs.size());
    EXPECT_EQ(Reason(err), row.want_reason);
    const core::Error& want_err = row.recs[row.want].err;
    if (want_err) {
      // Finds the chosen attempt's error by unwrapping the AttemptsError.
      EXPECT_TRUE(core::Is(err, want_err)) << err.Message();
    }
    auto te = core::AsTaskError(err);
    // The task error stays within reach through the wrapper, so callers can read the kind as
    // usual.
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, row.want_kind);
  }
}

TEST(Ladder, FailureOfNotesAndEmptyLadders) {
  const auto bg = core::Context::Background();
  // A js_runtime_missing note beats an extractor failure and answers tool_missing.
  Ladder ladder = Recorded({{core::Error(), "js_runtime_missing"},
                            {YtdlpRefusalError("extractor_failed"), "extractor_failed"}});
  // js_runtime_missing scores 85 and extractor_failed 40, so the note wins although it has no
  // error behind it.
  core::Error err = ladder.FailureError(bg);
  auto te = core::AsTaskError(err);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kToolMissing);
  EXPECT_EQ(te->op, "probe");
  // The note's message becomes the message of the error built for it.
  EXPECT_EQ(te->message, "note js_runtime_missing");
  // The built error holds a Failure as well, so it can be read like one that came from yt-dlp.
  auto f = ytdlp::FailureOf(err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->reason, "js_runtime_missing");
  EXPECT_EQ(Reason(err), "js_runtime_missing");

  struct NoteRow {
    std::string reason;
    core::ErrorKind kind;
    bool retryable;
  };
  // Each row is a single note, so the kind can only come from its reason. The reason odd has no
  // kind and falls back to kUnsupported.
  for (const auto& row : std::vector<NoteRow>{{"network", core::ErrorKind::kNetwork, true},
                                              {"geo_restricted", core::ErrorKind::kForbidden, false},
                                              {"bot_check", core::ErrorKind::kAuthRequired, false},
                                              {"rate_limited", core::ErrorKind::kRateLimited, true},
                                              {"odd", core::ErrorKind::kUnsupported, false}}) {
    SCOPED_TRACE(row.reason);
    // The ladder is a temporary; the error holds its own copy of the attempts and outlives it.
    auto note = core::AsTaskError(Recorded({{core::Error(), row.reason}}).FailureError(bg));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, row.kind);
    EXPECT_EQ(note->retryable, row.retryable);
  }

  // An empty error with an empty reason counts as a success, so there is no failure to choose and
  // the general answer is given.
  auto none = core::AsTaskError(Recorded({{core::Error(), ""}}).FailureError(bg));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "no media was found at this address");
  EXPECT_EQ(none->kind, core::ErrorKind::kUnsupported);

  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  // This ladder has recorded failures, but the ended context takes precedence over them.
  EXPECT_TRUE(core::Is(ladder.FailureError(ctx), core::ErrCanceled));
}

TEST(Ladder, PagesOrderUnderPolicies) {
  const auto bg = core::Context::Background();
  // An address that LoginWalled accepts, so cookies are tried first without any help from the
  // policy or the recipe.
  const std::string walled = "https://www.instagram.com/stories/x/1";
  const std::string plain = "https://a.example/v";
  struct Row {
    std::string name;
    std::string policy;
    std::string page;
    std::map<std::pair<std::string, bool>, core::Error> errors;
    bool recipe_cookies = false;
    // The steps in the order they must run, each with its cookie choice.
    std::vector<std::pair<std::string, bool>> want;
  };
  auto login = YtdlpRefusalError("login_required");
  auto rate = YtdlpRefusalError("rate_limited");
  auto gone = YtdlpRefusalError("unavailable");
  // Steps without an error would succeed and end the run. In the rate-limit row a try without
  // cookies would therefore have worked, and its absence from the list shows that it was skipped.
  // In the last row a try with cookies would have worked, but unavailable is not a reason cookies
  // may cure.
  const std::vector<Row> rows = {
      {"never: a walled page only without cookies",
       "never",
       walled,
       {{{walled, false}, login}},
       false,
       {{walled, false}}},
      {"always: cookies first, then without",
       "always",
       plain,
       {{{plain, true}, login}, {{plain, false}, login}},
       false,
       {{plain, true}, {plain, false}}},
      {"walled cookie attempt rate limited: no attempt without cookies",
       "fallback",
       walled,
       {{{walled, true}, rate}},
       false,
       {{walled, true}}},
      {"a remembered cookie site is walled",
       "fallback",
       plain,
       {{{plain, true}, gone}, {{plain, false}, gone}},
       true,
       {{plain, true}, {plain, false}}},
      {"fallback: a curable refusal is retried with cookies",
       "fallback",
       plain,
       {{{plain, false}, YtdlpRefusalError("bot_check")}},
       false,
       {{plain, false}, {plain, true}}},
      {"fallback: an incurable refusal is not",
       "fallback",
       plain,
       {{{plain, false}, gone}},
       false,
       {{plain, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The site is taken from the page itself, so the policy and not the address decides about
    // cookies.
    Ladder ladder({.policy = row.policy, .have_cookies = true, .site = SiteOf(row.page)});
    Script script{.errors = row.errors};
    // The returned step is ignored, as the order of the runs is what counts here.
    ladder.Pages(bg, {row.page}, "", script.Run(), row.recipe_cookies, "");
    EXPECT_EQ(script.ran, row.want);
  }
}

TEST(Ladder, PagesRepairsCookieSitesAndNextAddress) {
  const auto bg = core::Context::Background();
  const std::string page = "https://vimeo.com/123456?utm_source=x";
  const std::string player = "https://player.vimeo.com/video/123456";
  const std::string clean = "https://vimeo.com/123456";
  // The remembered repair comes first; cookies are only for addresses of the ladder's site.
  Ladder ladder({.have_cookies = true, .site = "vimeo.com"});
  Script script;
  // All three forms of the first address fail with and without cookies, and private is curable, so
  // each is tried twice before the next address gets its turn.
  script.FailBoth(clean, YtdlpRefusalError("private"));
  script.FailBoth(page, YtdlpRefusalError("private"));
  script.FailBoth(player, YtdlpRefusalError("private"));
  std::vector<Step> seen;
  // Script notes only the address and the cookies; this wrapper also keeps the whole step, for its
  // repair and referer.
  AttemptFunc run = [&](const core::Context& c, const Step& s) {
    seen.push_back(s);
    return script.Run()(c, s);
  };
  auto got = ladder.Pages(bg, {page, "https://b.example/next"}, "https://ref.example/", run, false,
                          "clean-url");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "https://b.example/next");
  // First the three steps without cookies, with the remembered repair in front, then the same
  // three with cookies, then the second address, which succeeds at once.
  const std::vector<std::pair<std::string, bool>> want = {
      {clean, false}, {page, false}, {player, false},
      {clean, true}, {page, true},  // the player host's site (vimeo.com) matches too
      {player, true}, {"https://b.example/next", false}};
  EXPECT_EQ(script.ran, want);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].repair, "clean-url");
  // This repair brings no referer of its own and takes the one given to Pages, while the player
  // repair below uses the page it came from.
  EXPECT_EQ(seen[0].referer, "https://ref.example/");
  EXPECT_EQ(seen[2].repair, "vimeo-player");
  EXPECT_EQ(seen[2].referer, page);

  // Another site's address never gets the cookies.
  Ladder foreign({.policy = "always", .have_cookies = true, .site = "other.example"});
  Script s2;
  foreign.Pages(bg, {"https://a.example/v"}, "", s2.Run(), false, "");
  EXPECT_EQ(s2.ran, (std::vector<std::pair<std::string, bool>>{{"https://a.example/v", false}}));
}

TEST(Ladder, NativeUnderPolicy) {
  const auto bg = core::Context::Background();
  const std::string url = "https://cdn.example/m.m3u8";
  struct Row {
    std::string policy;
    bool available;
    core::Error plain;
    std::vector<std::pair<std::string, bool>> want;
    bool want_ok;
  };
  // kForbidden has no reason text, so this also shows that the retry goes by the kind of the
  // error.
  auto denied = KindError(core::ErrorKind::kForbidden, "403 Forbidden");
  // A try with cookies has no error scripted and succeeds. The second row has no cookies to offer,
  // and in the third kNotFound is not a refusal that leads to a second try.
  const std::vector<Row> rows = {
      {"fallback", true, denied, {{url, false}, {url, true}}, true},
      {"fallback", false, denied, {{url, false}}, false},
      {"fallback", true, KindError(core::ErrorKind::kNotFound), {{url, false}}, false},
      {"always", true, denied, {{url, true}}, true},
      {"never", true, denied, {{url, false}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy);
    Ladder ladder({.policy = row.policy});
    Script script;
    script.Fail(url, false, row.plain);
    auto [step, ok] = ladder.Native(bg, row.available, script.Run(), Step{.kind = "stream", .url = url});
    EXPECT_EQ(script.ran, row.want);
    EXPECT_EQ(ok, row.want_ok);
    // The returned step shows the cookie choice of the last try, not of the step passed in.
    EXPECT_EQ(step.cookies, row.want.back().second);
  }
  // A ladder stopped by the first try is not tried with cookies.
  Ladder ladder({});
  Script script;
  script.Fail(url, false, KindError(core::ErrorKind::kDRMProtected));
  ladder.Native(bg, true, script.Run(), Step{.kind = "stream", .url = url});
  EXPECT_EQ(script.ran.size(), 1u);
}

TEST(AttemptMessage, RedactedAndCutOnACharacter) {
  // Holds a token in an address and another in a header, two places where a secret can turn up in
  // a message.
  auto err = KindError(core::ErrorKind::kNetwork,
                       "GET https://a.example/v?token=abcdef failed: Authorization: Bearer xyz");
  std::string msg = AttemptMessage(err);
  EXPECT_EQ(msg.find("abcdef"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("xyz"), std::string::npos) << msg;

  // "é" takes bytes 300 and 301 (counted from 1): the cut leaves it out whole.
  const std::string text = std::string(299, 'a') + "é" + std::string(10, 'b');
  // 299 bytes and a character of two bytes make 301, one over the limit of 300, so the whole
  // character goes.
  msg = AttemptMessage(KindError(core::ErrorKind::kNetwork, text));
  EXPECT_EQ(msg, std::string(299, 'a'));
  const std::string euro = std::string(298, 'a') + "€b";  // € takes bytes 299 to 301
  msg = AttemptMessage(KindError(core::ErrorKind::kNetwork, euro));
  // Two of the three bytes of € would still fit, but a partial character is not kept, which leaves
  // 298.
  EXPECT_EQ(msg, std::string(298, 'a'));
  // A character that ends at byte 300 stays.
  msg = AttemptMessage(KindError(core::ErrorKind::kNetwork, std::string(298, 'a') + "éb"));
  EXPECT_EQ(msg, std::string(298, 'a') + "é");
  core::MediaAttempt a{.kind = "page", .message = msg};
  // The writer refuses invalid UTF-8, so this would throw if the cut had split the character.
  EXPECT_NO_THROW((void)core::DumpJson(core::ToJson(a)));
  EXPECT_EQ(AttemptMessage(core::Error()), "");
}

TEST(ReasonOf, KindsAndFailures) {
  struct Row {
    core::Error err;
    std::string want;
  };
  // A Failure with an empty reason falls back to the kind, and kUnsupported gives none. The last
  // row wraps the plain deadline error instead of building a task error, and still has to count as
  // network.
  const std::vector<Row> rows = {
      {core::Error(), ""},
      {YtdlpRefusalError("geo_restricted"), "geo_restricted"},
      {core::NewError(core::ErrorKind::kUnsupported, "ytdlp", "x",
                      core::Error(std::make_shared<ytdlp::Failure>("", "x"))),
       ""},
      {KindError(core::ErrorKind::kTLS), "network"},
      {KindError(core::ErrorKind::kServerError), "network"},
      {KindError(core::ErrorKind::kConnectionRefused), "network"},
      {KindError(core::ErrorKind::kNotFound), "unavailable"},
      {KindError(core::ErrorKind::kRateLimited), "rate_limited"},
      {KindError(core::ErrorKind::kToolMissing), "tool_missing"},
      {KindError(core::ErrorKind::kAuthRequired), "login_required"},
      {KindError(core::ErrorKind::kDRMProtected), "drm"},
      {KindError(core::ErrorKind::kForbidden), ""},
      {core::Wrap(core::ErrDeadlineExceeded, "read"), "network"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReasonOf(rows[i].err), rows[i].want);
  }
}

TEST(CookiesPolicy, RequestAndSettings) {
  struct Row {
    std::string setting, requested, want, want_error;
  };
  // The never of the settings beats a request for always, while a request may tighten always or
  // fallback to never. An odd setting becomes fallback, but a request must match exactly, so
  // Always with a capital is refused.
  const std::vector<Row> rows = {
      {"never", "always", "never", ""},
      {"always", "", "always", ""},
      {"fallback", "never", "never", ""},
      {"odd", "", "fallback", ""},
      {"always", "Always", "", "cookiesPolicy: must be fallback, always or never"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting + "/" + row.requested);
    core::MediaSettings s;
    s.cookies_policy = row.setting;
    auto got = CookiesPolicy(s, row.requested);
    if (!row.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.want_error);
      // The type matters as well as the text, so that callers can tell a bad request from other
      // failures.
      EXPECT_TRUE(core::As<core::ValidationError>(got.error()));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.want);
    }
  }
}

TEST(StaleYtDlp, ManagedDatedAndOld) {
  // The extra hour puts a release of 6 March at 14 days and 1 hour, just over the limit, and one
  // of 7 March at 13 days and 1 hour, just under it.
  const core::Time now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 20) + std::chrono::hours(1);
  struct Row {
    std::string name;
    bool auto_update;
    std::string source;
    core::Result<std::string> version;
    bool want;
  };
  // The rows for other sources and for switched-off updates use a version years old, so only the
  // source or the setting can make the answer false. The nightly row has a valid date, but not at
  // the start of the text.
  const std::vector<Row> rows = {
      {"old managed", true, "managed", std::string("2025.03.05"), true},
      {"exactly 14 days and an hour", true, "managed", std::string("2025.3.6"), true},
      {"within 14 days", true, "managed", std::string("2025.03.07"), false},
      {"found on the path", true, "path", std::string("2020.01.01"), false},
      {"given in the settings", true, "settings", std::string("2020.01.01"), false},
      {"auto-update off", false, "managed", std::string("2020.01.01"), false},
      {"not dated", true, "managed", std::string("nightly-2020.01.01"), false},
      {"unreadable version", true, "managed", core::Fail(core::Error::New("no version")), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::MediaSettings s;
    s.auto_update_yt_dlp = row.auto_update;
    ytdlp::Command cmd{.path = "/tools/yt-dlp", .source = row.source};
    // The result is scripted too, which lets one row stand for a version that could not be read.
    EXPECT_EQ(StaleYtDlp(s, now, cmd, [&](const ytdlp::Command&) { return row.version; }),
              row.want);
  }
}

TEST(UpdateStaleYtDlp, LogsAndAnswersTheUpdatedFlag) {
  // Shared with the log handler, so the test can read what was written after both calls.
  auto lines = std::make_shared<core::MemoryWriter>();
  core::Logger log(core::NewJSONHandler(lines, {.level = core::Level::kDebug}));
  const auto bg = core::Context::Background();
  std::optional<core::Context::Clock::time_point> deadline;
  EXPECT_TRUE(UpdateStaleYtDlp(bg, seconds(30),
                               [&](const core::Context& c) -> core::Result<UpdateOutcome> {
                                 // Kept to show that the update ran under a context with a
                                 // deadline, though the one passed in has none.
                                 deadline = c.Deadline();
                                 return UpdateOutcome{.updated = true, .version = "2025.09.01"};
                               },
                               log));
  EXPECT_TRUE(deadline);
  // The failure gives a plain false; its message appears only in the log.
  EXPECT_FALSE(UpdateStaleYtDlp(
      bg, seconds(30),
      [](const core::Context&) -> core::Result<UpdateOutcome> {
        return core::Fail(core::NewError(core::ErrorKind::kNetwork, "update", "release unreachable"));
      },
      log));
  // Both calls wrote to the same log, so the success with its version and the failure with its
  // cause must all be found here.
  const std::string all = lines->Contents();
  EXPECT_NE(all.find("yt-dlp updated after an extractor failure"), std::string::npos);
  EXPECT_NE(all.find("2025.09.01"), std::string::npos);
  EXPECT_NE(all.find("yt-dlp update after an extractor failure did not succeed"), std::string::npos);
  EXPECT_NE(all.find("release unreachable"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::media
