/*
 * Turns the output lines of a failed yt-dlp run into one task error with a kind, a reason, a
 * status and a message that tells the user what to do. MapError gathers what is known into Facts,
 * Classify passes them through five steps until one answers, and TransientError may replace the
 * result with a retryable network error when the lines show a stream breaking off. Much of the
 * matching looks for phrases in lower-cased text, so the order of the steps, and of the tests
 * inside them, decides when a line fits several.
 */
#include "media/ytdlp/failure.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include <re2/re2.h>

#include "core/cookie_source.h"
#include "core/text.h"
#include "core/url.h"
#include "security/redact.h"

namespace dovrik::media::ytdlp {

namespace {

using core::ErrorKind;
using Words = std::initializer_list<std::string_view>;

constexpr size_t kMaxDetail = 500;

// The phrases must be lower case, here and in the lists down to kConnectionWords, as Has gets text
// that went through AsciiLower. At namespace scope the array behind an initializer_list lives as
// long as the list, so these constants can be passed by value.
const Words kDiskFull = {"no space left", "[errno 28]", "not enough space on the disk",
                         "[winerror 112]"};
const Words kNameTooLong = {"file name too long", "filename too long", "[errno 36]", "[errno 63]",
                            "[winerror 206]"};
// Leaves out the plain "permission denied", which can also be a server's answer; LocalFailure
// accepts that one only without an HTTP status.
const Words kLocalPermission = {"[errno 13]", "[winerror 5]", "access is denied"};
const Words kPythonModule = {"module mutagen was not found", "no module named"};
const Words kImpersonation = {"impersonate targets are available", "impersonation, but none of",
                              "missing dependencies required to support this target"};
const Words kFFmpegMissing = {"ffmpeg is not installed", "ffmpeg not found",
                              "ffprobe and ffmpeg not found", "ffmpeg could not be found"};
const Words kDRM = {"drm protected", "drm-protected", "drm protection"};
const Words kGeo = {"not available in your country",
                    "not available from your location",
                    "geo restrict",
                    "geo-restrict",
                    "not made this video available in your country",
                    "not available in your region",
                    "blocked in your country"};
const Words kBadLogin = {"unable to log in",
                         "bad username or password",
                         "invalid username or password",
                         "incorrect username or password",
                         "wrong username or password",
                         "login failed"};
const Words kVideoPassword = {"protected by a password", "--video-password", "wrong video password",
                              "wrong password"};
// Tested before kLogin: "Sign in to confirm you're not a bot" fits both, through "not a bot" here
// and "sign in to confirm" there, and this list gives the more exact reason. kAge wins in the same
// way for "Sign in to confirm your age".
const Words kBotCheck = {"not a bot", "the page needs to be reloaded", "anti-bot challenge",
                         "confirm you are human"};
const Words kAge = {"confirm your age", "age-restricted", "age restricted",
                    "inappropriate for some users", "age verification"};
const Words kPrivate = {"private video",           "this video is private", "this post is private",
                        "this account is private", "account is private",    "private account"};
const Words kLoggedInWebClient = {"web client only works when logged-in"};
// Holds parts of yt-dlp's own advice, such as "use --cookies", so the line has to be classified
// with that advice still in it; StripBoilerplate shortens just the detail.
const Words kLogin = {"--cookies-from-browser",
                      "--cookies for the authentication",
                      "use --cookies",
                      "--username and --password",
                      "to provide account credentials",
                      "login required",
                      "login is required",
                      "requires login",
                      "requiring login",
                      "log in to access",
                      "log in for access",
                      "log into an account",
                      "you need to log in",
                      "please log in",
                      "must be logged in",
                      "need to be logged in",
                      "redirected to the login page",
                      "login details are needed",
                      "sign in to confirm",
                      "sign in if you've been granted access",
                      "please sign in",
                      "requires authentication",
                      "authentication is required",
                      "account authentication is required",
                      "only available for registered users",
                      "registered users who follow",
                      "members-only",
                      "members only",
                      "available to this channel's members",
                      "empty media response",
                      "nsfw tweet requires authentication",
                      "not authorized to view",
                      "you do not have permission to view",
                      "an account that has opted in",
                      "an account that has been approved",
                      "limits who can view"};
const Words kIPBlocked = {"your ip address is blocked", "ip address is blocked",
                          "your ip may be blocked", "ip address is unable to access",
                          "blocked due to its tls fingerprint"};
// Phrases with an apostrophe use the plain one; ReplaceQuotes brings the line into that form
// first.
const Words kRateLimit = {"too many requests", "rate-limit", "rate limit",
                          "isn't available, try again later"};
const Words kUnavailable = {"video unavailable",
                            "this video is unavailable",
                            "does not exist",
                            "has been removed",
                            "was removed",
                            "no longer available",
                            "has been terminated",
                            "has been deleted",
                            "was deleted",
                            "video not available, status code",
                            "this content is no longer",
                            "post isn't available",
                            "page isn't available",
                            "content isn't available right now",
                            "tweet is unavailable",
                            "post is unavailable",
                            "video is not available",
                            "no longer exists",
                            "suspended account",
                            "account has been suspended",
                            "account is suspended"};
const Words kNoVideoInPost = {"there is no video in this post",
                              "no video could be found in this tweet",
                              "no video could be found in this post", "no video in this post"};
const Words kNotLive = {"is not currently live", "not currently live", "channel is offline",
                        "is offline"};
// Shares phrases with kRequestedFormat and kExtractorFailed, so PageFailure has to test it before
// them. Otherwise a missing JavaScript runtime would be reported as a missing format or a failed
// extractor.
const Words kYouTubeNoFormats = {"no video formats found", "requested format is not available",
                                 "only images are available"};
const Words kRequestedFormat = {"requested format is not available"};
const Words kInvalidAddress = {"is not a valid url"};
const Words kUpcomingLive = {"live event will begin", "premieres in", "this live event",
                             "is upcoming"};
const Words kTLS = {"certificate_verify_failed", "certificate verify failed", "ssl: wrong_version",
                    "sslcertverificationerror"};
const Words kExtractorFailed = {
    "please report this issue on", "unable to extract", "cannot parse data",
    "failed to parse json",        "unable to parse",   "no video formats found"};
// Wide words such as "timeout" and "fragment" fit many lines, so PageFailure tries this list after
// the more exact ones.
const Words kNetwork = {"unable to download",
                        "connection refused",
                        "timed out",
                        "timeout",
                        "temporary failure in name resolution",
                        "name or service not known",
                        "nodename nor servname",
                        "getaddrinfo",
                        "network is unreachable",
                        "connection reset",
                        "remote end closed",
                        "incompleteread",
                        "urlopen error",
                        "transporterror",
                        "connection aborted",
                        "broken pipe",
                        "unable to connect",
                        "failed to establish a new connection",
                        "giving up after",
                        "got error:",
                        "fragment"};
const Words kUndecrypted = {"cannot decrypt v10 cookies", "cannot decrypt v11 cookies",
                            "unknown cookie version",     "failed to decrypt cookie",
                            "could not be decrypted",     "failed to read from keyring"};
// FindTransientLine skips a line without one of these, so trouble with the page itself does not
// pass for a broken stream.
const Words kStreamWords = {"m3u8", "manifest", "mpd", "f4m", "fragment", "got error:"};
// The part of kStreamWords that makes TransientError speak of the manifest; without one of these
// it speaks of a fragment.
const Words kManifestWords = {"m3u8", "manifest", "mpd", "f4m"};
const Words kConnectionWords = {"connection reset", "connection aborted", "remote end closed",
                                "timed out", "timeout"};

// Where yt-dlp's advice to the user begins; it says nothing about this failure.
const Words kBoilerplate = {"; please report this issue on",
                            ". Use --cookies",
                            " Use --cookies",
                            "; Try selecting another format",
                            ". See  https://github.com/yt-dlp/yt-dlp",
                            "See  https://github.com/yt-dlp/yt-dlp",
                            ". Confirm you are on the latest version",
                            " (caused by "};

// Subdomains need no entry, as IsYouTube accepts them for each host listed.
constexpr std::array<std::string_view, 3> kYouTubeHosts = {"youtube.com", "youtu.be",
                                                           "youtube-nocookie.com"};

// The pattern is a static local, as in the functions below: it is built at the first call, once
// even with several threads, and reused afterwards.
const RE2& HTTPStatus() {
  static const RE2 re(R"(HTTP Error (\d{3}))");
  return re;
}
// Captures youtube from "[youtube] abc: ...". The class has no space, so "[Errno 28] " is not
// taken for an extractor.
const RE2& ExtractorPrefix() {
  static const RE2 re(R"(^\[([A-Za-z0-9_:.-]+)\] )");
  return re;
}
// Matches the bracket and an id with its colon, if there is one: "[youtube] abc: Private video"
// leaves "Private video". It takes "[Errno 28] " as well, so the lists with errno codes are tested
// on f.v, where the prefix is still present.
const RE2& LinePrefix() {
  static const RE2 re(R"(^\[[^\]]+\] (?:[^\s:]+: )?)");
  return re;
}
// Case-sensitive and bound to a whole word, so it needs text that was not lower-cased; the
// lower-case phrases are in kDRM.
const RE2& DRMWord() {
  static const RE2 re(R"(\bDRM\b)");
  return re;
}
// Addresses are blanked out before site phrases are matched. Otherwise a path such as
// /members-only would count as a demand to sign in.
const RE2& EmbeddedAddress() {
  static const RE2 re(R"(\b[A-Za-z][A-Za-z0-9+.-]*://\S+)");
  return re;
}
// Tells whether a line names a browser's cookie store, by a file name, a path that ends in
// cookies, or the words "cookie database". The pattern ignores case, so it can run on the original
// line.
const RE2& CookieDatabase() {
  static const RE2 re(
      R"((?i)cookies\.sqlite|\.binarycookies|[/\\]cookies(?:['"]|$)|cookies? database)");
  return re;
}

bool Has(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string Trimmed(std::string_view s) { return std::string(core::TrimUnicodeSpace(s)); }

// Empty both for an address that does not parse and for one without a host; callers do not tell
// the two apart.
std::string URLHost(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u.has_value()) return {};
  return u->Hostname();
}

// Searches from the end, so the last ERROR line wins, and drops the six characters of "ERROR:".
// Without such a line the last line serves as it is. No lines at all give an empty text, which no
// step names and Unexplained handles.
std::string ErrorLine(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->starts_with("ERROR:")) return Trimmed(std::string_view(*it).substr(6));
  }
  return lines.empty() ? std::string() : lines.back();
}

// Cuts at the earliest marker. An absent marker gives npos, the largest size_t, so min ignores it,
// and a text without markers comes back whole.
std::string_view StripBoilerplate(std::string_view text) {
  size_t cut = text.size();
  for (std::string_view marker : kBoilerplate) {
    cut = std::min(cut, text.find(marker));
  }
  return text.substr(0, cut);
}

// Redacts before cutting, so that the length limit cannot first split a secret into a piece
// RedactString would not recognize.
std::string DetailOf(std::string_view line) {
  return core::CutUtf8(security::RedactString(core::TrimUnicodeSpace(StripBoilerplate(line))),
                       kMaxDetail);
}

// Turns the typographic apostrophe U+2019, three bytes in UTF-8, into a plain one. Other bytes are
// copied unchanged, so the rest of the text stays valid.
std::string ReplaceQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      out += '\'';
      // Two here and one from the loop step over the three bytes.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// 0 stands for "no status" throughout the rules below. The pattern is case-sensitive, so pass the
// original line and not the lower-cased one.
int StatusOf(std::string_view text) {
  int code = 0;
  re2::StringPiece in(text.data(), text.size());
  if (RE2::PartialMatch(in, HTTPStatus(), &code)) return code;
  return 0;
}

// Compares in lower case but returns the line in its original case, because it becomes part of the
// detail. The first such line wins.
std::string UndecryptedWarning(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (Has(core::AsciiLower(line), kUndecrypted)) return Trimmed(line);
  }
  return {};
}

// The readable reason when the browser's cookies could not be used at all; empty otherwise.
std::string BrowserCookieFailure(std::string_view e, std::string_view v, bool cookies_browser) {
  if (!cookies_browser) return {};
  constexpr std::string_view kLocked =
      "the browser keeps its cookie database locked while it runs: close it completely and "
      "retry, or use Firefox";
  // The general system errors below count only if the line names the cookie store. Otherwise they
  // may concern another file, and LocalFailure goes on to its own tests.
  bool database = RE2::PartialMatch(re2::StringPiece(e.data(), e.size()), CookieDatabase());
  // Has to come before the "cookie database" test further down, which also fits "could not copy
  // chrome cookie database" and would report a missing database where it is locked.
  if (Has(v, {"could not copy chrome cookie database", "database is locked"}))
    return std::string(kLocked);
  if (database && Has(v, {"[winerror 32]", "being used by another process"})) {
    return std::string(kLocked);
  }
  if (Has(v, {"failed to decrypt with dpapi", "cannot decrypt v10 cookies",
              "cannot decrypt v11 cookies", "failed to decrypt cookie", "could not be decrypted",
              "app-bound", "app bound"})) {
    return "the cookies are encrypted in a way yt-dlp cannot read (app-bound encryption of recent "
           "Chrome and Edge on Windows): use Firefox, or the Dovrik button on the video";
  }
  if (Has(v, {"cookies database", "cookie database", "could not find firefox container",
              "could not read containers.json", "could not find local state file"})) {
    return "no cookie database was found for this browser or profile: check the browser and the "
           "profile name";
  }
  if (Has(v, {"unsupported browser", "unknown browser", "unsupported keyring"})) {
    return "yt-dlp does not support this browser";
  }
  if (Contains(v, "unsupported platform")) return "this browser is not available on this system";
  if (database && Has(v, {"[errno 13]", "permission denied", "[winerror 5]", "access is denied"})) {
    return "permission denied while reading the browser's cookies";
  }
  return {};
}

// Everything classify knows about one failure.
struct Facts {
  // A reference, so the caller's lines must outlive the Facts.
  const std::vector<std::string>& lines;
  // Four forms of the error line: e as yt-dlp wrote it, v in lower case with plain apostrophes, w
  // with plain apostrophes but without line prefix and addresses, and x as w in lower case.
  // Matching on x keeps a word in a video's id or address from counting; v serves where nothing
  // may be lost, such as a leading "[Errno 28]".
  std::string e, v, x, w;
  // Already redacted and cut, so the steps put it into messages as it is.
  std::string detail;
  // site is for messages and falls back to "the site"; raw_host goes into the error's host field
  // and stays empty when the page address has none.
  std::string site, raw_host;
  int code = 0;
  std::string extractor;
  // True when an extractor other than generic or download wrote the line; RefusalFailure reads a
  // 403 as a bot check only then.
  bool named = false;
  bool youtube = false;
  std::string browser;
  // own means the request carried session cookies, cookies_browser that a browser's cookies were
  // configured. Where both are set, the messages about a refused sign-in go by own.
  bool own = false, cookies_browser = false, runtimes = false;
};

std::string WithDetail(std::string message, const std::string& detail) {
  if (!detail.empty()) message += ": " + detail;
  return message;
}

// The advice at the end of the messages about refused access. It tests own before cookies_browser,
// as LoginFailure does, so both blame the same cookies when both are set.
std::string Suffix(const Facts& f) {
  if (f.own) {
    return "; " + f.site +
           " did not accept the session cookies that were sent (signed out or expired): sign in "
           "to the site in the browser and send the download again";
  }
  if (f.cookies_browser) {
    return "; " + f.site + " did not accept the cookies of " + f.browser +
           " (media.cookiesFromBrowser): sign in to the site in that browser, or choose the "
           "browser you use for it";
  }
  return "; open the video in the browser, then send the download again with the cookies of the "
         "site (the Dovrik button on the video)";
}

std::string BrowserName(const Facts& f) { return f.browser.empty() ? "the browser" : f.browser; }

// A failure's task error, or null when a step does not name it.
using Verdict = std::shared_ptr<core::TaskError>;

constexpr std::string_view kTools =
    "install the video tools of Dovrik (Settings > Video & audio > Video tools)";

// The steps build their errors here, so host and detail are filled in the same way. Without an
// explicit detail f.detail is used. An empty reason matters later: TransientError may replace such
// an error when its kind is a general one.
Verdict Make(const Facts& f, ErrorKind kind, std::string reason, int64_t code, std::string message,
             std::optional<std::string> detail = std::nullopt) {
  auto err =
      NewFailureError(kind, "ytdlp", std::move(message),
                      std::make_shared<Failure>(std::move(reason), detail ? *detail : f.detail));
  err->code = code;
  err->host = f.raw_host;
  return err;
}

// The status a refusal of the site's own keeps: 401 and 403, else none.
int64_t AuthCode(const Facts& f) { return (f.code == 401 || f.code == 403) ? f.code : 0; }

// This machine: the browser's cookies, the disk, the file system, the tools.
Verdict LocalFailure(const Facts& f) {
  const std::string& v = f.v;
  const int code = f.code;
  // Comes before the disk and permission tests, since a "permission denied" on the cookie store
  // would otherwise become a local permission error that does not mention the browser.
  if (f.cookies_browser) {
    if (auto t = BrowserCookieFailure(f.e, v, true); !t.empty()) {
      return Make(
          f, ErrorKind::kAuthRequired, "browser_cookies", 0,
          "cannot read the cookies of " + BrowserName(f) + " (media.cookiesFromBrowser): " + t);
    }
  }
  if (Has(v, kDiskFull))
    return Make(f, ErrorKind::kDiskFull, "", 0, WithDetail("disk full", f.detail));
  if (Has(v, kNameTooLong)) {
    return Make(f, ErrorKind::kIO, "", 0,
                WithDetail("file name too long for the file system", f.detail));
  }
  // Without an HTTP status "permission denied" is taken as coming from this machine; with a 403 in
  // the line, for example, it is left to the later steps.
  if (Has(v, kLocalPermission) || (Contains(v, "permission denied") && code == 0)) {
    return Make(f, ErrorKind::kPermission, "", 0, WithDetail("local permission denied", f.detail));
  }
  if (Has(v, kPythonModule)) {
    return Make(f, ErrorKind::kToolMissing, "tool_missing", 0,
                WithDetail("a Python module needed by yt-dlp is missing", f.detail));
  }
  if (Has(v, kImpersonation)) {
    return Make(f, ErrorKind::kToolMissing, "tool_missing", 0,
                f.site +
                    " needs a yt-dlp that can impersonate a browser, which the installed one "
                    "cannot (curl_cffi is missing); " +
                    std::string(kTools));
  }
  if (Has(v, kFFmpegMissing)) {
    return Make(f, ErrorKind::kToolMissing, "tool_missing", 0,
                WithDetail("ffmpeg is required for this download", f.detail));
  }
  return nullptr;
}

// What the site protects: DRM, regions, passwords, bot checks, age and privacy.
Verdict ProtectionFailure(const Facts& f) {
  const std::string& x = f.x;
  const int code = f.code;
  const int64_t auth_code = AuthCode(f);
  if (RE2::PartialMatch(f.w, DRMWord()) || Has(x, kDRM)) {
    return Make(f, ErrorKind::kDRMProtected, "drm", 0,
                "protected content (DRM) cannot be downloaded");
  }
  if (Has(x, kGeo)) {
    return Make(f, ErrorKind::kForbidden, "geo_restricted", 0,
                "geo-restricted: this media is not available from your location");
  }
  // Keeps whatever status the line had, unlike the tests with auth_code, which let just 401 and
  // 403 through.
  if (Has(x, kBadLogin)) {
    return Make(f, ErrorKind::kAuthRequired, "", code,
                WithDetail("the site refused the login (user name or password of the credential)",
                           f.detail));
  }
  if (Has(x, kVideoPassword)) {
    return Make(f, ErrorKind::kAuthRequired, "", 0,
                "this video is protected by its own password, which Dovrik cannot send to the "
                "site");
  }
  if (Has(x, kBotCheck)) {
    return Make(f, ErrorKind::kAuthRequired, "bot_check", auth_code,
                "bot check: " + f.site + " asks to confirm that you are not a robot" + Suffix(f));
  }
  if (Has(x, kAge)) {
    return Make(f, ErrorKind::kAuthRequired, "age_restricted", auth_code,
                "age-restricted: " + f.site +
                    " only gives this media to a signed-in adult account" + Suffix(f));
  }
  if (Has(x, kPrivate)) {
    return Make(f, ErrorKind::kAuthRequired, "private", auth_code,
                "private media: " + f.site + " only gives it to the accounts allowed to see it" +
                    Suffix(f));
  }
  // With cookies in use the phrase explains nothing by itself, so the line goes on to the later
  // steps.
  if (Has(x, kLoggedInWebClient) && !f.own && !f.cookies_browser) {
    return Make(f, ErrorKind::kAuthRequired, "login_required", 0,
                "login required: yt-dlp only reads this Vimeo page with a signed-in session (the "
                "player address of a public video needs none)");
  }
  return nullptr;
}

// A sign-in the site asks for, told apart by the cookies that were sent.
Verdict LoginFailure(const Facts& f) {
  const std::string& x = f.x;
  const int code = f.code;
  const int64_t auth_code = AuthCode(f);
  // A 401 is enough without a phrase. A 403 without one is left to RefusalFailure, which decides
  // it by the extractor.
  if (Has(x, kLogin) || code == 401) {
    if (f.own) {
      return Make(f, ErrorKind::kAuthRequired, "login_required", auth_code,
                  "login required: " + f.site +
                      " did not accept the session cookies that were sent (signed out or "
                      "expired); sign in to the site in the browser and send the download again");
    }
    if (f.cookies_browser) {
      // When the cookies cannot be decrypted, the site sees a signed-out visitor and asks for a
      // login, so the error line shows just the symptom. The cause is in a warning on another
      // line, hence the search through all of them.
      if (auto warning = UndecryptedWarning(f.lines); !warning.empty()) {
        // The detail joins the warning and f.detail with " | " and is cut once more, as two parts
        // together can exceed the limit. f.detail was redacted before, so here RedactString has to
        // treat the warning alone.
        return Make(f, ErrorKind::kAuthRequired, "browser_cookies", 0,
                    "cannot read the cookies of " + BrowserName(f) +
                        " (media.cookiesFromBrowser): yt-dlp could not decrypt them (the key is "
                        "in the system keyring, or app-bound encryption of recent Chrome and Edge "
                        "on Windows), so the site saw a signed-out visitor: use Firefox, or the "
                        "Dovrik button on the video",
                    core::CutUtf8(security::RedactString(warning) + " | " + f.detail, kMaxDetail));
      }
      return Make(f, ErrorKind::kAuthRequired, "login_required", auth_code,
                  "login required: " + f.site + " did not accept the cookies of " + f.browser +
                      " (media.cookiesFromBrowser); sign in to the site in that browser, or "
                      "choose the browser you use for it");
    }
    return Make(f, ErrorKind::kAuthRequired, "login_required", auth_code,
                "login required: " + f.site +
                    " only gives this media to signed-in users; send the browser session (the "
                    "Dovrik button on the video, or media.cookiesFromBrowser)");
  }
  return nullptr;
}

// The site or a server on the way refused: blocked, rate limited, or an HTTP status.
Verdict RefusalFailure(const Facts& f) {
  const std::string& x = f.x;
  const int code = f.code;
  // Sets 403 whatever status the line had and leaves the reason empty, which is why TransientError
  // tests the same phrases once more.
  if (Has(x, kIPBlocked)) {
    return Make(f, ErrorKind::kForbidden, "", 403,
                "the site blocks requests from your IP address or this client (VPN, proxy or data "
                "center address)");
  }
  // Either sign is enough, and the error carries 429 even when just a phrase was found.
  if (code == 429 || Has(x, kRateLimit)) {
    return Make(f, ErrorKind::kRateLimited, "rate_limited", 429,
                "rate limited by " + f.site + "; retry later");
  }
  if (code == 403) {
    // The same status means two things: from a line such as "[youtube] abc: ..." it is read as the
    // site turning away an automated client, and the message adds advice on cookies. From
    // "[generic]" or "[download]", or without a bracket, it is a plain refusal.
    if (f.named) {
      return Make(f, ErrorKind::kAuthRequired, "bot_check", 403,
                  "bot check: " + f.site +
                      " refused the request of an automated client (HTTP 403)" + Suffix(f));
    }
    return Make(f, ErrorKind::kForbidden, "", 403, WithDetail("access forbidden", f.detail));
  }
  // A phrase without a status gets 404; a status that was found is kept, so 410 stays 410.
  if (code == 404 || code == 410 || Has(x, kUnavailable)) {
    return Make(f, ErrorKind::kNotFound, "unavailable", code == 0 ? 404 : code,
                "media unavailable: removed, deleted or never published at this address");
  }
  if (code == 407) {
    return Make(f, ErrorKind::kAuthRequired, "", 407,
                WithDetail("proxy authentication required", f.detail));
  }
  // Other statuses, such as 400, match nothing here and go on to PageFailure.
  if (code >= 500 && code <= 599) {
    return Make(f, ErrorKind::kServerError, "", code, WithDetail("server error", f.detail));
  }
  return nullptr;
}

// What the page holds or how it was read: no video, not live, formats, TLS, the extractor, the
// network.
Verdict PageFailure(const Facts& f) {
  const std::string& v = f.v;
  const std::string& x = f.x;
  const int code = f.code;
  // Tested on e in its original case, so the capital letters matter.
  if (Contains(f.e, "Unsupported URL")) {
    return Make(f, ErrorKind::kUnsupported, "unsupported_url", 0,
                "unsupported site or URL: " + f.raw_host);
  }
  if (Has(x, kNoVideoInPost)) {
    return Make(f, ErrorKind::kUnsupported, "no_video_in_post", 0, "this post has no video");
  }
  if (Has(x, kNotLive)) {
    return Make(f, ErrorKind::kUnsupported, "not_live", 0,
                "the live stream is not online at the moment");
  }
  // All of it must hold: YouTube, cookies in use, no runtime and one of the phrases. With a
  // runtime present the same phrases fall to the format and extractor tests below.
  if (f.youtube && (f.own || f.cookies_browser) && !f.runtimes && Has(v, kYouTubeNoFormats)) {
    return Make(f, ErrorKind::kToolMissing, "js_runtime_missing", 0,
                "YouTube needs a JavaScript runtime for the requests of a signed-in session and "
                "none is installed; " +
                    std::string(kTools));
  }
  if (Has(v, kRequestedFormat)) {
    return Make(f, ErrorKind::kUnsupported, "", 0,
                WithDetail("the requested format is not available", f.detail));
  }
  if (Has(v, kInvalidAddress)) {
    return Make(f, ErrorKind::kInvalidInput, "", 0, WithDetail("invalid URL", f.detail));
  }
  if (Has(v, kUpcomingLive)) {
    return Make(f, ErrorKind::kUnsupported, "not_live", 0,
                WithDetail("the live event has not started yet", f.detail));
  }
  // Has to come before kNetwork, because a line can hold both "unable to download" and the
  // certificate error. As a network error it could be turned into a retry, while TransientError
  // returns kTLS untouched.
  if (Has(v, kTLS)) {
    return Make(f, ErrorKind::kTLS, "", 0,
                WithDetail("TLS certificate verification failed", f.detail));
  }
  if (Has(v, kExtractorFailed)) {
    return Make(f, ErrorKind::kUnsupported, "extractor_failed", 0,
                WithDetail("yt-dlp could not read this page of " + f.site +
                               " (the site changed, or it answered this client differently); "
                               "update the video tools",
                           f.detail));
  }
  // Passes the status on, as it can be one that no earlier step claimed, such as 400.
  if (Has(v, kNetwork)) {
    return Make(f, ErrorKind::kNetwork, "network", code, WithDetail("network error", f.detail));
  }
  // The last guess for a YouTube session with cookies: a line from a named extractor that nothing
  // above explained is put down to the session. An empty detail is left to Unexplained.
  if (f.youtube && f.named && (f.own || f.cookies_browser) && !f.detail.empty()) {
    return Make(f, ErrorKind::kAuthRequired, "bot_check", 0,
                WithDetail("bot check: YouTube refused the request of this session", f.detail));
  }
  return nullptr;
}

// A failure no rule names: its detail as it is.
Verdict Unexplained(const Facts& f) {
  // The fixed text is passed as the detail too, so the Failure does not end up with an empty one.
  if (f.detail.empty()) {
    constexpr std::string_view kNoMessage = "yt-dlp failed without an error message";
    return Make(f, ErrorKind::kInternal, "", 0, "yt-dlp: " + std::string(kNoMessage),
                std::string(kNoMessage));
  }
  return Make(f, ErrorKind::kInternal, "", 0, "yt-dlp: " + f.detail);
}

// The first step, in this order, that names the failure decides it.
std::shared_ptr<core::TaskError> Classify(const Facts& f) {
  // The order carries meaning: trouble on this machine comes before anything the site said, and
  // ProtectionFailure comes before LoginFailure, whose phrases are wider. The functions have one
  // signature, so the list holds plain function pointers.
  for (auto step : {LocalFailure, ProtectionFailure, LoginFailure, RefusalFailure, PageFailure}) {
    if (Verdict err = step(f)) return err;
  }
  return Unexplained(f);
}

// status is 403 or 429, or 0 for a connection that broke without an HTTP answer.
struct TransientLine {
  std::string text;
  int status = 0;
};

// Searches from the end for the latest sign of a broken stream, in warnings as well as errors.
// "Got error: HTTP Error 403: Forbidden" gives status 403, and "fragment 3: timed out" gives 0.
std::optional<TransientLine> FindTransientLine(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t = Trimmed(*it);
    std::string l = core::AsciiLower(t);
    if (!Has(l, kStreamWords)) continue;
    // A status decides the line by itself: with another one, such as 404, the line is skipped even
    // if it also mentions a timeout.
    if (int status = StatusOf(t); status != 0) {
      if (status == 403 || status == 429) return TransientLine{t, status};
      continue;
    }
    if (Has(l, kConnectionWords)) return TransientLine{t, 0};
  }
  return std::nullopt;
}

// Takes the classified error and returns it unchanged unless a broken stream explains the failure
// better. Example: after "[download] Got error: HTTP Error 403: Forbidden" comes "ERROR: unable to
// download video data". Classify gives the reason network, the search finds the first line with
// status 403, and the result is a retryable kNetwork error with code 403 that speaks of a fragment
// of the video.
std::shared_ptr<core::TaskError> TransientError(std::shared_ptr<core::TaskError> r,
                                                const std::vector<std::string>& lines,
                                                const std::string& error_line,
                                                const std::string& site) {
  auto found = FindTransientLine(lines);
  if (!found) return r;
  // These kinds have a cause of their own, which a broken stream elsewhere in the output does not
  // override.
  switch (r->kind) {
    case ErrorKind::kIO:
    case ErrorKind::kTLS:
    case ErrorKind::kDiskFull:
    case ErrorKind::kPermission:
    case ErrorKind::kToolMissing:
    case ErrorKind::kDRMProtected:
    case ErrorKind::kInvalidInput:
      return r;
    default:
      break;
  }
  // Can be null when the error holds no Failure, so the uses below check it.
  auto failure = FailureOf(r->err);
  std::string reason = failure ? failure->reason : std::string();
  // Replaces when the broken stream is the error line itself, when the reason is a vague one, or
  // when there is no reason and the kind is general. A specific reason such as geo_restricted
  // stays unless the first case holds. Contains is needed there because found->text still has the
  // "ERROR:" that error_line has lost.
  bool replace =
      (!error_line.empty() && Contains(found->text, error_line)) || reason == "extractor_failed" ||
      reason == "network" ||
      (reason.empty() && (r->kind == ErrorKind::kInternal || r->kind == ErrorKind::kUnsupported ||
                          r->kind == ErrorKind::kForbidden));
  if (!replace) return r;
  // An IP block is kForbidden with an empty reason, so the rule above would make it a retry; this
  // keeps it as it is.
  if (Has(core::AsciiLower(error_line), kIPBlocked)) return r;

  std::string lower = core::AsciiLower(found->text);
  std::string what =
      Has(lower, kManifestWords) ? "the video's manifest" : "a fragment of the video";
  std::string_view rest = found->text;
  // Both labels can stand in a row. The trim between the two tests lets "ERROR:" be found after
  // "WARNING: ".
  if (rest.starts_with("WARNING:")) rest.remove_prefix(8);
  rest = core::TrimUnicodeSpace(rest);
  if (rest.starts_with("ERROR:")) rest.remove_prefix(6);
  std::string detail = security::RedactString(
      core::TrimUnicodeSpace(StripBoilerplate(core::TrimUnicodeSpace(rest))));
  // When both details come from the same line, the new one already contains the old one and
  // nothing is added, so the text does not appear twice.
  if (!error_line.empty() && failure && !failure->detail.empty() &&
      !Contains(detail, failure->detail)) {
    detail += " | " + failure->detail;
  }
  std::string message =
      found->status != 0
          ? fmt::format("{} refused the request this time (HTTP {} on {}): try again", site,
                        found->status, what)
          : fmt::format("the connection to {} broke while reading {} this time: try again", site,
                        what);
  auto out = NewFailureError(
      ErrorKind::kNetwork, "ytdlp", std::move(message),
      std::make_shared<Failure>("network", core::CutUtf8(detail, kMaxDetail), true));
  // 0 when the connection broke without an answer; the message above then names no HTTP status.
  out->code = found->status;
  out->host = r->host;
  out->retryable = true;
  return out;
}

}  // namespace

std::string Failure::Message() const {
  return detail.empty() ? std::string("yt-dlp failed") : "yt-dlp: " + detail;
}

std::shared_ptr<const Failure> FailureOf(const core::Error& err) { return core::As<Failure>(err); }

std::shared_ptr<core::TaskError> NewFailureError(core::ErrorKind kind, std::string op,
                                                 std::string message,
                                                 std::shared_ptr<Failure> failure) {
  // Copied before failure is moved into the Error below, which leaves the pointer null. The caller
  // must pass a failure that is not null.
  std::string reason = failure->reason;
  auto err =
      core::NewError(kind, std::move(op), std::move(message), core::Error(std::move(failure)));
  err->reason = std::move(reason);
  return err;
}

// Reduces the request to what the classification needs; of the runtimes it keeps just whether
// there is at least one.
FailureContext CtxFor(const Request& req) {
  return {.browser_cookies = BrowserCookies(req),
          .own_cookies = HasOwnCookies(req),
          .runtimes = !req.js_runtimes.empty()};
}

// Traced for "ERROR: [youtube] abc: Sign in to confirm you're not a bot": e loses "ERROR:", w also
// loses "[youtube] abc: ", and x is w in lower case. The extractor is youtube, so named and
// youtube are true. LocalFailure finds nothing, and ProtectionFailure answers with bot_check. The
// cookies in fc decide which advice ends the message.
std::shared_ptr<core::TaskError> MapError(const std::vector<std::string>& lines,
                                          std::string_view page_url, const FailureContext& fc) {
  Facts f{.lines = lines};
  f.e = ErrorLine(lines);
  std::string quoted = ReplaceQuotes(f.e);
  f.v = core::AsciiLower(quoted);
  f.w = quoted;
  RE2::Replace(&f.w, LinePrefix(), "");
  RE2::GlobalReplace(&f.w, EmbeddedAddress(), " ");
  // Made after both replacements, so that x lacks the prefix and the addresses just as w does.
  f.x = core::AsciiLower(f.w);
  f.detail = DetailOf(f.e);
  f.raw_host = URLHost(page_url);
  f.site = f.raw_host.empty() ? "the site" : f.raw_host;
  f.code = StatusOf(f.e);
  std::string extractor;
  if (RE2::PartialMatch(f.e, ExtractorPrefix(), &extractor)) {
    f.extractor = core::AsciiLower(extractor);
  }
  f.named = !f.extractor.empty() && f.extractor != "generic" && f.extractor != "download";
  // Either sign will do: another site's page can lead to a YouTube extractor, and names such as
  // youtube:tab count too.
  f.youtube = IsYouTube(page_url) || f.extractor.starts_with("youtube");
  auto source = core::ParseCookiesFromBrowser(fc.browser_cookies);
  // Falls back on the setting as written when it does not parse or names no browser, so that the
  // messages can still show it.
  f.browser = source.has_value() && !source->browser.empty() ? source->browser : fc.browser_cookies;
  f.own = fc.own_cookies;
  f.cookies_browser = !fc.browser_cookies.empty();
  f.runtimes = fc.runtimes;
  // Comes after Classify because it needs the finished kind and reason to decide whether a retry
  // fits better.
  return TransientError(Classify(f), lines, f.e, f.site);
}

bool IsYouTube(std::string_view url) {
  std::string host = core::AsciiLower(URLHost(url));
  if (host.empty()) return false;
  return std::any_of(kYouTubeHosts.begin(), kYouTubeHosts.end(), [&](std::string_view h) {
    // Equal or a subdomain: for m.youtube.com the index is 13 - 11 - 1 = 1, the dot, while
    // notyoutube.com has a t in that place. The size test keeps the subtraction from wrapping
    // around.
    return host == h ||
           (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.');
  });
}

}  // namespace dovrik::media::ytdlp
