/*
 * Finds out what media an address offers by trying sources in turn until one answers. InfoFor
 * cleans the request with Normalize and hands it to an InfoFlow that lives for that one call. Its
 * Run either reads a manifest directly or climbs a ladder: pages through yt-dlp, streams that came
 * with the request, and last the content of the address itself. The Ladder records the attempts;
 * Finish combines that record with the winning step into the result's source and updates the
 * recipe book, which influences the order of later requests.
 */
#include "media/internal/info.h"

#include <cmath>
#include <set>

#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "media/internal/drm.h"
#include "media/internal/recipes.h"
#include "media/internal/service_deps.h"
#include "media/internal/streams.h"
#include "media/service.h"
#include "media/ytdlp/failure.h"
#include "media/ytdlp/runner.h"

namespace dovrik::media {
namespace {

// The explicit length of 3 keeps the NUL in the set; a view made from the bare literal would end
// before it.
bool HasCRLFNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool AbsoluteHTTPURL(std::string_view raw) {
  auto u = core::ParseURL(raw);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

bool InSet(std::string_view reason, std::initializer_list<std::string_view> set) {
  for (auto r : set) {
    if (r == reason) return true;
  }
  return false;
}

// One request's flow: the ladder and everything the rungs share.
class InfoFlow {
 public:
  InfoFlow(Service& svc, const core::Context& ctx, InfoRequest& req, const Normalized& norm,
           std::shared_ptr<const core::Settings> settings)
      : svc_(svc),
        ctx_(ctx),
        req_(req),
        pages_(norm.pages),
        policy_(norm.policy),
        settings_(std::move(settings)),
        deps_(DepsOf(svc)) {}

  core::Result<core::MediaInfo> Run(std::string_view credential_id);

 private:
  core::Result<void> PageAttempt(const core::Context& actx, const Step& step);
  core::MediaInfo Finish(core::MediaInfo media, const std::string& engine, const Step& step);

  Service& svc_;
  const core::Context& ctx_;
  InfoRequest& req_;
  std::vector<std::string> pages_;
  std::string policy_;
  std::shared_ptr<const core::Settings> settings_;
  MediaDeps deps_;

  NetParams params_;
  std::string engine_;
  std::string site_;
  // Empty until Run has gathered its configuration. Finish dereferences it, so it may only be
  // called once the ladder exists.
  std::optional<Ladder> ladder_;
  std::optional<ytdlp::Command> ytdlp_;
  // Set when yt-dlp was not found; ytdlp_ is empty then.
  core::Error ytdlp_err_;
  std::string ffmpeg_;
  std::vector<std::string> runtimes_;
  // The yt-dlp command and its version joined by "@", or empty when the version is unknown. It is
  // stored with a streams-first note and passed again when that note is looked up.
  std::string tools_;
  // Valid only while Run is active, which removes the folder on return.
  std::string scratch_;
  bool cookies_usable_ = false;
  // Carries the media out of an attempt, whose return value can only tell success from failure.
  core::MediaInfo page_result_;
};

core::Result<core::MediaInfo> InfoFlow::Run(std::string_view credential_id) {
  const std::string& address = req_.url;
  params_.url = address;
  params_.referer = req_.referer;
  params_.user_agent = settings_->downloads.user_agent;
  std::tie(params_.headers, params_.secret) = SplitHeaders(&req_.headers);
  params_.cookies = req_.cookies;
  params_.proxy = req_.proxy;
  if (auto r = ApplyCredential(ctx_, deps_, params_, credential_id); !r) {
    return core::Fail(r.error());
  }

  // The request's engine comes before the one in the settings, and "auto" fills in when both are
  // empty. Lower case makes "Native" equal to "native".
  engine_ = core::AsciiLower(req_.engine.empty() ? settings_->media.default_engine : req_.engine);
  if (engine_.empty()) engine_ = "auto";
  const bool is_auto = engine_ == "auto";
  if (is_auto) pages_ = PagesOnly(pages_, req_.streams);
  // Normalize puts the address first, but PagesOnly drops it when it is also one of the request's
  // streams. Then leads is false, and the address is left to the stream attempts instead of being
  // read again as a manifest or by content.
  const bool leads = !pages_.empty() && pages_.front() == address;

  // Returns before the tool lookups, the scratch folder and the ladder, so a result from here has
  // no recorded attempts and leaves the recipe book alone.
  if (engine_ == "native" || (is_auto && leads && !ManifestKind(address).empty())) {
    return DirectInfo(ctx_, deps_, policy_, params_, req_);
  }
  if (!is_auto && engine_ != "ytdlp" && engine_ != "yt-dlp") {
    return core::Fail(core::InvalidError("media.engine", "unknown engine {} (auto, ytdlp, native)",
                                         core::Quote(req_.engine)));
  }

  site_ = SiteOf(address);
  Ladder::Config cfg{.deadline = svc_.clock().Steady() + svc_.budget(),
                     .attempt_limit = svc_.attempt_to(),
                     .policy = policy_,
                     .site = site_};
  // ffmpeg is optional here: when it is not found the path stays empty and the flow goes on.
  if (auto ff = svc_.discovery().FindFFmpeg()) ffmpeg_ = ff->ffmpeg;
  auto found = svc_.discovery().YtDlp();
  if (!found) {
    // A missing yt-dlp does not end the request. It becomes the reason for skipping the pages, and
    // streams or content may still succeed.
    ytdlp_err_ = found.error();
    auto te = core::AsTaskError(ytdlp_err_);
    cfg.skip = Skipped{"tool_missing", "not tried: " + (te ? te->message : ytdlp_err_.Message())};
  } else {
    ytdlp_ = *found;
    runtimes_ = svc_.discovery().JsRuntimes(ctx_, *ytdlp_);
    if (auto skip = svc_.discovery().YoutubeSession(ctx_, runtimes_, *ytdlp_)) {
      cfg.skip = Skipped{skip->reason, skip->message};
    }
    // The callbacks capture this and dereference ytdlp_, which is set above and not reset. They
    // are kept in ladder_, a member of the same object, so they do not outlive what they use.
    cfg.on_lacking = [this](const std::string& message) {
      svc_.discovery().NoteLacking(ctx_, message, *ytdlp_);
    };
    if (auto v = svc_.discovery().YtdlpVersion(ctx_, *ytdlp_)) tools_ = ytdlp_->String() + "@" + *v;
    auto version = [this](const ytdlp::Command& cmd) {
      return svc_.discovery().YtdlpVersion(ctx_, cmd);
    };
    // The update callback is installed only for a stale yt-dlp; otherwise the ladder has none to
    // call.
    if (StaleYtDlp(settings_->media, svc_.clock().Now(), *ytdlp_, version)) {
      cfg.update_ytdlp = [this](const core::Context& c) {
        return UpdateStaleYtDlp(
            c, svc_.attempt_to(),
            [this](const core::Context& uc) -> core::Result<UpdateOutcome> {
              auto r = svc_.tool_manager().UpdateComponent(uc, "yt-dlp");
              if (!r) return core::Fail(r.error());
              return UpdateOutcome{.updated = r->updated, .version = r->version};
            },
            svc_.log());
      };
    }
  }
  // Asked of the complete yt-dlp request and not of params_.cookies alone, because the request can
  // name a browser as its cookie source too.
  cfg.have_cookies = ytdlp::HasCookies(YtdlpRequest(ctx_, deps_, params_));
  // cfg is moved from here on; later code reads the configuration through the ladder.
  ladder_.emplace(std::move(cfg), svc_.clock());

  auto tmp = svc_.TmpDir();
  if (!tmp) return core::Fail(tmp.error());
  // Runs on each return below, failures included, so the scratch folder goes away whichever rung
  // ends the flow.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{tmp->cleanup};
  scratch_ = tmp->path;

  RecipeBook& book = svc_.recipes();
  // The choice of cookies and repair that last worked for this site, as Finish stored it; the
  // pages below get it as their starting point.
  const Recipe recipe = book.Get(site_);
  cookies_usable_ = ladder_->config().have_cookies && policy_ != "never" && !site_.empty();
  // True while the request's streams are still to be tried. An early failed try clears it, so that
  // they are not tried a second time after the pages.
  bool streams_open = is_auto && !req_.streams.empty();
  const StreamsRequest streams{.streams = req_.streams,
                               .hint_duration = req_.hint ? req_.hint->duration : 0,
                               .user_agent = req_.user_agent};

  // An earlier request for this address may have shown that its pages fail in a lasting way while
  // a stream works. The lookup takes the cookie state and the tools as well, which Finish saved
  // with the note. Without pages this branch is not needed, since the streams come next anyway.
  if (streams_open && !pages_.empty() &&
      book.StreamsFirst(address, cookies_usable_, tools_, svc_.clock().Now())) {
    Step step;
    if (auto got = TryStreams(ctx_, *ladder_, deps_, params_, streams, &step)) {
      return Finish(std::move(*got), "native", step);
    }
    streams_open = false;
  }
  AttemptFunc page = [this](const core::Context& actx, const Step& step) {
    return PageAttempt(actx, step);
  };
  // A returned step means that PageAttempt succeeded and has filled page_result_.
  if (auto step = ladder_->Pages(ctx_, pages_, req_.referer, page, recipe.cookies, recipe.repair)) {
    return Finish(std::move(page_result_), "ytdlp", *step);
  }
  if (streams_open && !ladder_->stopped()) {
    Step step;
    if (auto got = TryStreams(ctx_, *ladder_, deps_, params_, streams, &step)) {
      return Finish(std::move(*got), "native", step);
    }
  }
  // The last rung reads the address itself, for media whose URL does not look like a manifest. It
  // needs leads, because otherwise the address was already among the streams.
  if (is_auto && leads && !ladder_->stopped()) {
    auto [media, step, ok] = ContentInfo(ctx_, *ladder_, deps_, params_, req_);
    if (ok) return Finish(std::move(media), "native", step);
  }
  return core::Fail(ladder_->FailureError(ctx_));
}

core::Result<void> InfoFlow::PageAttempt(const core::Context& actx, const Step& step) {
  if (!ytdlp_ && ytdlp_err_) return core::Fail(ytdlp_err_);
  if (!ytdlp_) return {};
  ytdlp::Runner runner{.cmd = *ytdlp_, .ffmpeg = ffmpeg_, .logger = svc_.log()};
  // The attempt's own context bounds the inspection and the DRM reads after it, so both share the
  // time of one attempt. Its page and cookie choice come from step, which may be a candidate and
  // not the requested address.
  auto got = runner.Inspect(actx, req_.playlist, scratch_,
                            PageRequest(actx, deps_, runtimes_, params_, step));
  if (!got) return core::Fail(got.error());
  core::MediaInfo& media = got->info;
  const DRMCheck drm{.http = deps_.env.http, .version = deps_.env.version, .logger = svc_.log()};
  // Only the plain headers are handed over, not params_.secret or the cookies. The page is
  // step.url, since the referer has to match the page that was inspected.
  drm.FlagProtected(
      actx, step.url, req_.user_agent, media,
      DRMParams{
          .proxy = params_.proxy, .user_agent = params_.user_agent, .headers = params_.headers},
      got->hls);
  // A playlist with entries counts as a result even without formats of its own. When both are
  // missing the attempt fails, so that the ladder can move on instead of returning an empty
  // listing.
  if (media.formats.empty() && (!media.playlist || media.playlist->entries.empty())) {
    auto err = ytdlp::NewFailureError(
        core::ErrorKind::kUnsupported, "ytdlp", "this page lists no video",
        std::make_shared<ytdlp::Failure>("unsupported_url", "this page lists no video"));
    err->host = HostOf(step.url);
    err->retryable = false;
    return core::Fail(err);
  }
  // Stored only after all checks, so a failed attempt leaves nothing behind for Finish.
  page_result_ = std::move(media);
  return {};
}

// A page result is final and returns early. A stream result also takes over the hint's title,
// tells why the pages failed and may leave a note that puts streams first next time.
core::MediaInfo InfoFlow::Finish(core::MediaInfo media, const std::string& engine,
                                 const Step& step) {
  const std::string& address = req_.url;
  RecipeBook& book = svc_.recipes();
  const core::Time now = svc_.clock().Now();
  media.source = core::MediaSource{
      .kind = step.kind, .url = step.url, .cookies = step.cookies, .engine = engine};
  media.attempts = ladder_->attempts();
  if (step.kind == "page") {
    book.Put(site_, step.cookies, step.repair);
    // Takes back a streams-first note that an earlier request may have left for this address, now
    // that a page works.
    book.PutStream(address, false, false, "", now);
    if (engine_ == "auto" && !req_.streams.empty()) {
      // The same streams are stored under each address that can lead to this page. The address is
      // named explicitly because PagesOnly may have removed it from pages_; entries can repeat.
      std::vector<std::string> keys = {step.url, address};
      keys.insert(keys.end(), pages_.begin(), pages_.end());
      book.PutPageStreams(keys, req_.streams, req_.hint ? req_.hint->duration : 0, now);
    }
    return media;
  }
  if (req_.hint) {
    // A blank title does not replace the one that was read from the stream.
    std::string title(core::TrimSpace(req_.hint->title));
    if (!title.empty()) media.title = std::move(title);
  }
  std::string degraded;
  bool any_page = false;
  // Starts true and is cleared by a single page attempt with another reason. After login_required
  // and then rate_limited, the result names one of them as degraded, but nothing is remembered and
  // the next request tries the pages first again.
  bool all_curable = true;
  for (const auto& a : ladder_->attempts()) {
    if (a.kind != "page") continue;
    any_page = true;
    if (!InSet(a.reason, {"private", "bot_check", "age_restricted", "login_required",
                          "unsupported_url", "extractor_failed", "no_video_in_post"})) {
      all_curable = false;
    }
    // The two lists differ on purpose of use: unsupported_url and no_video_in_post justify a note
    // without degrading the result, while rate_limited, tool_missing and js_runtime_missing
    // degrade it without justifying a note.
    if (a.ok ||
        !InSet(a.reason, {"private", "bot_check", "rate_limited", "tool_missing", "age_restricted",
                          "login_required", "extractor_failed", "js_runtime_missing"})) {
      continue;
    }
    // The strict comparison keeps the earlier reason when two have equal priority.
    if (degraded.empty() || ReasonPriority(a.reason) > ReasonPriority(degraded)) {
      degraded = a.reason;
    }
  }
  media.source->degraded = degraded;
  // any_page is needed because all_curable is still true when no page was attempted.
  if (any_page && all_curable) book.PutStream(address, true, cookies_usable_, tools_, now);
  return media;
}

}  // namespace

// One shared object, so that ContentInfo can recognise this outcome by comparing errors. A static
// local is initialised once, even with several threads calling.
const core::Error& ErrNotAStream() {
  static const core::Error err = core::NewError(core::ErrorKind::kUnsupported, "probe",
                                                "the address is a web page, not a stream");
  return err;
}

core::Result<core::MediaInfo> Info(Service& svc, const core::Context& ctx, InfoRequest request) {
  return InfoFor(svc, ctx, "", std::move(request));
}

// The request is taken by value because Normalize edits it and the flow keeps a reference to it;
// both locals outlive Run. The settings are fetched once, so normalizing and the flow see the same
// ones.
core::Result<core::MediaInfo> InfoFor(Service& svc, const core::Context& ctx,
                                      std::string_view credential_id, InfoRequest request) {
  auto settings = DepsOf(svc).Settings();
  auto norm = Normalize(settings->media, request);
  if (!norm) return core::Fail(norm.error());
  InfoFlow flow(svc, ctx, request, *norm, settings);
  return flow.Run(credential_id);
}

// Edits req in place and returns the pages and the policy. The URL has to be trimmed before
// CleanPages, which puts that text first in the list; Run later compares the first page with it.
core::Result<Normalized> Normalize(const core::MediaSettings& settings, InfoRequest& req) {
  req.url = std::string(core::TrimSpace(req.url));
  if (!AbsoluteHTTPURL(req.url)) {
    return core::Fail(core::NewError(core::ErrorKind::kInvalidInput, "probe",
                                     "media URLs must be absolute http or https URLs"));
  }
  if (req.url.size() > kMaxInfoURL) return core::Fail(core::InvalidError("url", "URL too long"));
  auto pages = CleanPages(req.url, req.candidates);
  if (!pages) return core::Fail(pages.error());
  auto policy = CookiesPolicy(settings, req.cookies_policy);
  if (!policy) return core::Fail(policy.error());
  if (req.user_agent.size() > kMaxInfoUserAgent || HasCRLFNul(req.user_agent)) {
    return core::Fail(core::InvalidError("userAgent", "invalid user agent"));
  }
  auto streams = CleanStreams(std::move(req.streams));
  if (!streams) return core::Fail(streams.error());
  req.streams = std::move(*streams);
  if (req.hint) {
    const auto& h = *req.hint;
    // NaN needs its own test, since every ordered comparison with it is false and "duration < 0"
    // would let it through.
    if (std::isnan(h.duration) || h.duration < 0 || h.width < 0 || h.height < 0 ||
        h.title.size() > kMaxHintTitle) {
      return core::Fail(core::InvalidError("hint", "invalid video hint"));
    }
  }
  return Normalized{.pages = std::move(*pages), .policy = std::move(*policy)};
}

// The limit applies to the list as received, before blanks and repeats are dropped, and the
// messages count positions from 0 in that list. For address A and candidates " A ", "", B, B the
// result is A, B.
core::Result<std::vector<std::string>> CleanPages(const std::string& address,
                                                  const std::vector<std::string>& candidates) {
  if (candidates.size() > kMaxCandidates) {
    return core::Fail(
        core::InvalidError("candidates", "at most {} candidate URLs", kMaxCandidates));
  }
  std::vector<std::string> pages = {address};
  std::set<std::string> seen = {address};
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::string c(core::TrimSpace(candidates[i]));
    if (c.empty() || seen.contains(c)) continue;
    if (c.size() > kMaxInfoURL) {
      return core::Fail(core::InvalidError(
          "candidates", "candidate {} is longer than {} characters", i, kMaxInfoURL));
    }
    if (!AbsoluteHTTPURL(c)) {
      return core::Fail(
          core::InvalidError("candidates", "candidate {} is not an absolute http or https URL", i));
    }
    seen.insert(c);
    pages.push_back(std::move(c));
  }
  return pages;
}

// Compares the exact text and keeps the order; the result is empty when every page is also a
// stream.
std::vector<std::string> PagesOnly(const std::vector<std::string>& pages,
                                   const std::vector<core::MediaStream>& streams) {
  std::vector<std::string> out;
  for (const auto& p : pages) {
    const bool is_stream =
        std::any_of(streams.begin(), streams.end(), [&](const auto& s) { return s.url == p; });
    if (!is_stream) out.push_back(p);
  }
  return out;
}

// The media means something only when the last member is true; the step tells whether the latest
// try used cookies.
std::tuple<core::MediaInfo, Step, bool> ContentInfo(const core::Context& ctx, Ladder& ladder,
                                                    const MediaDeps& deps, const NetParams& params,
                                                    const InfoRequest& request) {
  Step step{.kind = "stream", .url = request.url, .referer = request.referer};
  // Cookies are offered only while the address belongs to the site the ladder was set up for.
  const bool available = NativeCookies(params) && SiteOf(request.url) == ladder.config().site;
  core::MediaInfo media;
  bool ok = false;
  (void)UnderPolicy(ladder.config().policy, available, [&](bool cookies) -> core::Result<void> {
    step.cookies = cookies;
    core::Error refused;
    const size_t before = ladder.attempts().size();
    ok = ladder
             .Do(
                 ctx,
                 [&](const core::Context& actx, const Step& s) -> core::Result<void> {
                   auto client = NativeClient(deps, std::make_shared<core::UnlimitedLimiter>(),
                                              s.cookies, params);
                   if (!client) return core::Fail(client.error());
                   auto kind = SniffKind(actx, **client, s.url);
                   if (!kind) {
                     auto te = core::AsTaskError(kind.error());
                     if (te && (te->kind == core::ErrorKind::kAuthRequired ||
                                te->kind == core::ErrorKind::kForbidden)) {
                       // The ladder is told that this is no stream, while the real refusal is kept
                       // aside for the cookie policy.
                       refused = kind.error();
                     }
                     return core::Fail(ErrNotAStream());
                   }
                   if (kind->empty()) return core::Fail(ErrNotAStream());
                   auto info = NativeInfo(actx, **client, s.url, *kind);
                   if (!info) return core::Fail(info.error());
                   media = std::move(*info);
                   return {};
                 },
                 step)
             .first;
    // Finding a web page here is no news, so that attempt is removed and the failures of the pages
    // stay the ones reported. The size check makes sure that the last entry belongs to this try,
    // as Do may have added none.
    if (ladder.attempts().size() > before && ladder.errors().back() == ErrNotAStream()) {
      ladder.EraseLast();
    }
    if (refused) return core::Fail(refused);
    return {};
  });
  return {std::move(media), step, ok};
}

// Works without a ladder: its errors go straight to the caller, and the cookie policy alone
// decides about a further try.
core::Result<core::MediaInfo> DirectInfo(const core::Context& ctx, const MediaDeps& deps,
                                         std::string_view policy, const NetParams& params,
                                         const InfoRequest& request) {
  NetParams p = params;
  if (!request.user_agent.empty()) p.user_agent = request.user_agent;
  const core::MediaStream* own = nullptr;
  for (const auto& s : request.streams) {
    if (s.url == request.url) {
      own = &s;
      break;
    }
  }
  // When the address is one of the request's streams, that stream's own cookies decide whether any
  // are available, and the client is built from that stream; the first match counts.
  const bool available = own ? !own->cookies.empty() : NativeCookies(p);
  auto unlimited = std::make_shared<core::UnlimitedLimiter>();
  core::MediaInfo media;
  auto used = UnderPolicy(policy, available, [&](bool cookies) -> core::Result<void> {
    auto client = own ? StreamClient(deps, request.user_agent, cookies, p, *own)
                      : NativeClient(deps, unlimited, cookies, p);
    if (!client) return core::Fail(client.error());
    auto info = NativeInfo(ctx, **client, request.url, ManifestKind(request.url));
    if (!info) return core::Fail(info.error());
    media = std::move(*info);
    return {};
  });
  if (!used) return core::Fail(used.error());
  media.source =
      core::MediaSource{.kind = "stream", .url = request.url, .cookies = *used, .engine = "native"};
  return media;
}

// A step without cookies must lose them from every source: the cookie list, "Cookie" entries among
// the plain and secret headers, and the browser. The browser source is cleared last because
// YtdlpRequest may fill it in.
ytdlp::Request PageRequest(const core::Context& ctx, const MediaDeps& deps,
                           const std::vector<std::string>& runtimes, const NetParams& params,
                           const Step& step) {
  NetParams p = params;
  p.url = step.url;
  // An empty referer in the step keeps the one from the parameters.
  if (!step.referer.empty()) p.referer = step.referer;
  if (!step.cookies) {
    p.cookies.clear();
    p.headers = WithoutCookie(&params.headers);
    p.secret = WithoutCookie(&params.secret);
  }
  ytdlp::Request req = YtdlpRequest(ctx, deps, p);
  if (!step.cookies) req.cookies_from_browser.clear();
  req.js_runtimes = runtimes;
  return req;
}

// Matches the name in any case, so "COOKIE" goes too; a null map gives an empty one.
core::StringMap WithoutCookie(const core::StringMap* headers) {
  core::StringMap out;
  if (headers == nullptr) return out;
  for (const auto& [k, v] : *headers) {
    if (!core::EqualFoldAscii(k, "Cookie")) out.emplace(k, v);
  }
  return out;
}

std::string HostOf(std::string_view address) {
  auto u = core::ParseURL(address);
  return u ? u->Hostname() : "";
}

}  // namespace dovrik::media
