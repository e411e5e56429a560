/*
 * Feeds invented yt-dlp error lines to MapError and checks the task error and the Failure inside
 * it, then tests the helpers IsYouTube and CtxFor directly. Ordinary refusals go through one table
 * whose rows Check runs one at a time; refusals of a single fragment or manifest request have
 * their own test, because they must come out transient and retryable where the table rows must
 * not. Expected messages are spelled out to the user-visible wording, so a changed phrase in the
 * classifier needs the matching row changed here. The tests share only constants, so they can run
 * in any order.
 */
#include "media/ytdlp/failure.h"

#include <gtest/gtest.h>

#include "core/enum_names.h"
#include "core/text.h"

namespace dovrik::media::ytdlp {
namespace {

using core::ErrorKind;

// One run of MapError and the error it must give. The rows of the table are filled by position, so
// a new field belongs after the existing ones and needs a default, or the rows stop matching their
// fields.
struct Row {
  std::string name;
  // Order and prefixes matter. With "[info] x", "ERROR: something odd", "trailing text" the detail
  // comes from the ERROR line in the middle; with "first", "Traceback: boom" there is no such line
  // and the last one is used. A WARNING line counts too: the "cannot decrypt" warning turns a
  // plain login failure into "browser_cookies".
  std::vector<std::string> lines;
  // The same text can map differently by context: "Could not copy Chrome cookie database" is an
  // authentication error when a browser's cookies were read, and a plain internal error when none
  // were.
  FailureContext fc;
  ErrorKind kind;
  // Checked apart from kind because neither settles the other: kAuthRequired is shared by
  // "browser_cookies", "bot_check", "age_restricted", "private", "login_required" and the empty
  // reason.
  std::string reason;
  // Usually the HTTP status found in the line, 0 without one. Some phrases bring a code although
  // the line holds no number: a blocked IP address gives 403, a removed video 404 and "Too many
  // requests" 429.
  int64_t code;
  std::string message;  // exact, or a prefix when it ends with "…"
  // Stays last so that most rows can leave it out. Its host is the one named in the messages,
  // whatever extractor stands in the line: the "[youtube] abc" bot check still speaks of
  // media.example.com. Rows that need YouTube's own rules set a YouTube address, and "not a url"
  // shows the wording without a host, "rate limited by the site".
  std::string url = "https://media.example.com/watch?v=1";
};

const FailureContext kNone{};
// Cookies sent with the request itself. They change the advice in the message, and on a YouTube
// page they turn an otherwise unknown failure into "bot_check".
const FailureContext kOwn{.own_cookies = true};
// Cookies read from a browser. The messages then name that browser; a profile after a colon is
// dropped, as "edge:Profile 1" gives "the cookies of edge".
const FailureContext kChrome{.browser_cookies = "chrome"};

// Runs one row and compares kind, code, message, reason and retry flags. It has to return void
// because the ASSERT macros leave the function with a plain return; that ends only this row, and
// the caller's loop goes on to the next.
void Check(const Row& row) {
  // Adds the row's name to each failure reported below; without it a failure would show only a
  // line in this shared function.
  SCOPED_TRACE(row.name);
  auto err = MapError(row.lines, row.url, row.fc);
  // Stops here on null, since the checks below dereference err.
  ASSERT_TRUE(err);
  // Compares the kinds by name, so a mismatch reads as text in the test output.
  EXPECT_EQ(core::ToString(err->kind), core::ToString(row.kind));
  EXPECT_EQ(err->op, "ytdlp");
  EXPECT_EQ(err->code, row.code);
  // The ellipsis is one character but three bytes in UTF-8, hence the 3 taken off the end. "media
  // unavailable: …" thus requires the message to start with "media unavailable: ", including the
  // space after the colon.
  if (row.message.ends_with("…")) {
    std::string prefix = row.message.substr(0, row.message.size() - 3);
    EXPECT_TRUE(err->message.starts_with(prefix)) << err->message;
  } else {
    EXPECT_EQ(err->message, row.message);
  }
  // Wraps the task error in a core::Error and looks the cause up through the chain, the same way a
  // caller of MapError gets at it.
  auto failure = FailureOf(core::Error(err));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, row.reason);
  // Holds for the whole table: a row whose lines describe a transient refusal would fail here and
  // belongs in TransientRefusals.
  EXPECT_FALSE(failure->transient);
  // An ordinary failure takes its retry flag from its kind alone. Only the transient refusals may
  // depart from this.
  EXPECT_EQ(err->retryable, core::DefaultRetryable(row.kind));
  EXPECT_LE(failure->detail.size(), 500u);
}

// Several rows pin the order of the rules, because their text fits more than one. "HTTP Error 403:
// Permission denied" must be a refusal by the site, not a local file permission. "Sign in to
// confirm you're not a bot" must be a bot check, not a login. An age refusal with status 403 keeps
// "age_restricted" and still carries 403. "DRM" counts as a word of the message, but not inside an
// address. Moving a rule in the classifier can break one row while its neighbors still pass.
TEST(MapError, RuleTable) {
  // The advice after a refusal when the request's own cookies were sent. The login rows can't
  // reuse it: they put a semicolon before "sign in to the site", where this text has a colon.
  const std::string kSuffixOwn =
      "; media.example.com did not accept the session cookies that were sent (signed out or "
      "expired): sign in to the site in the browser and send the download again";
  // The advice when no cookies were sent at all. It is appended to the age row and to the bot
  // check for a named extractor's 403; the variant for browser cookies is written out in the
  // "private" row.
  const std::string kSuffixNone =
      "; open the video in the browser, then send the download again with the cookies of the site "
      "(the Dovrik button on the video)";
  // Neighboring rows often differ in one input, to show what decides the outcome. Status 403 from
  // "[generic]" is plain forbidden, while from "[tiktok]" it is a bot check. The Vimeo web client
  // line means "login_required" without cookies but an internal error once cookies were sent.
  // "Requested format is not available" on YouTube with own cookies is a missing JavaScript
  // runtime, unless runtimes were given, when it is just an unsupported format. Keep such pairs
  // together when changing either row.
  const std::vector<Row> rows = {
      {"no lines",
       {},
       kNone,
       ErrorKind::kInternal,
       "",
       0,
       "yt-dlp: yt-dlp failed without an error message"},
      {"locked cookie database with a browser",
       {"ERROR: Could not copy Chrome cookie database. See  "
        "https://github.com/yt-dlp/yt-dlp/issues/7271"},
       kChrome,
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of chrome (media.cookiesFromBrowser): the browser keeps its cookie "
       "database locked while it runs: close it completely and retry, or use Firefox"},
      {"locked cookie database without a browser",
       {"ERROR: Could not copy Chrome cookie database"},
       kNone,
       ErrorKind::kInternal,
       "",
       0,
       "yt-dlp: Could not copy Chrome cookie database"},
      {"cookie file in use",
       {"ERROR: [WinError 32] being used by another process: 'C:\\x\\Cookies'"},
       FailureContext{.browser_cookies = "edge:Profile 1"},
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of edge (media.cookiesFromBrowser): the browser keeps…"},
      {"app-bound cookies",
       {"ERROR: Failed to decrypt with DPAPI"},
       kChrome,
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of chrome (media.cookiesFromBrowser): the cookies are encrypted…"},
      {"no cookie database",
       {"ERROR: could not find firefox cookies database in /home/u"},
       FailureContext{.browser_cookies = "firefox"},
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of firefox (media.cookiesFromBrowser): no cookie database was "
       "found…"},
      {"unsupported browser",
       {"ERROR: unsupported browser specified for cookies: \"x\""},
       kChrome,
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of chrome (media.cookiesFromBrowser): yt-dlp does not support this "
       "browser"},
      {"cookie database permission",
       {"ERROR: [Errno 13] Permission denied: '/p/Cookies'"},
       kChrome,
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of chrome (media.cookiesFromBrowser): permission denied while "
       "reading the browser's cookies"},
      {"disk full",
       {"ERROR: unable to write data: [Errno 28] No space left on device"},
       kNone,
       ErrorKind::kDiskFull,
       "",
       0,
       "disk full: unable to write data: [Errno 28] No space left on device"},
      {"name too long",
       {"ERROR: [Errno 36] File name too long: 'x'"},
       kNone,
       ErrorKind::kIO,
       "",
       0,
       "file name too long for the file system: [Errno 36] File name too long: 'x'"},
      {"local permission",
       {"ERROR: [Errno 13] Permission denied: '/x/a.mp4'"},
       kNone,
       ErrorKind::kPermission,
       "",
       0,
       "local permission denied: [Errno 13] Permission denied: '/x/a.mp4'"},
      {"permission denied with a status",
       {"ERROR: [generic] x: Unable to download webpage: HTTP Error 403: Permission denied"},
       kNone,
       ErrorKind::kForbidden,
       "",
       403,
       "access forbidden: [generic] x: Unable to download webpage: HTTP Error 403: Permission "
       "denied"},
      {"python module",
       {"ERROR: Postprocessing: module mutagen was not found. Please install"},
       kNone,
       ErrorKind::kToolMissing,
       "tool_missing",
       0,
       "a Python module needed by yt-dlp is missing: Postprocessing: module mutagen was not found. "
       "Please install"},
      {"impersonation",
       {"ERROR: [x] 1: The extractor specified to use impersonation, but none of the available "
        "impersonate targets are available"},
       kNone,
       ErrorKind::kToolMissing,
       "tool_missing",
       0,
       "media.example.com needs a yt-dlp that can impersonate a browser, which the installed one "
       "cannot (curl_cffi is missing); install the video tools of Dovrik (Settings > Video & audio "
       "> Video tools)"},
      {"ffmpeg missing",
       {"ERROR: You have requested merging of multiple formats but ffmpeg is not installed"},
       kNone,
       ErrorKind::kToolMissing,
       "tool_missing",
       0,
       "ffmpeg is required for this download: …"},
      {"drm words",
       {"ERROR: [x] 1: This video is DRM protected"},
       kNone,
       ErrorKind::kDRMProtected,
       "drm",
       0,
       "protected content (DRM) cannot be downloaded"},
      {"drm word in capitals",
       {"ERROR: [x] 1: The stream uses DRM"},
       kNone,
       ErrorKind::kDRMProtected,
       "drm",
       0,
       "protected content (DRM) cannot be downloaded"},
      {"drm only in the address",
       {"ERROR: [x] 1: gone https://h/DRM/x"},
       kNone,
       ErrorKind::kInternal,
       "",
       0,
       "yt-dlp: [x] 1: gone https://h/DRM/x"},
      {"geo",
       {"ERROR: [x] 1: The uploader has not made this video available in your country"},
       kNone,
       ErrorKind::kForbidden,
       "geo_restricted",
       0,
       "geo-restricted: this media is not available from your location"},
      {"bad login",
       {"ERROR: [x] Unable to log in: HTTP Error 400: Bad Request"},
       kNone,
       ErrorKind::kAuthRequired,
       "",
       400,
       "the site refused the login (user name or password of the credential): [x] Unable to log "
       "in: HTTP Error 400: Bad Request"},
      {"video password",
       {"ERROR: [vimeo] 1: This video is protected by a password, use the --video-password option"},
       kNone,
       ErrorKind::kAuthRequired,
       "",
       0,
       "this video is protected by its own password, which Dovrik cannot send to the site"},
      {"bot check before login words, own cookies",
       {"ERROR: [youtube] abc: Sign in to confirm you\xE2\x80\x99re not a bot. Use "
        "--cookies-from-browser "
        "or --cookies for the authentication. See  https://github.com/yt-dlp/yt-dlp/wiki/FAQ"},
       kOwn,
       ErrorKind::kAuthRequired,
       "bot_check",
       0,
       "bot check: media.example.com asks to confirm that you are not a robot" + kSuffixOwn},
      {"age",
       {"ERROR: [x] 1: Sign in to confirm your age. HTTP Error 403: Forbidden"},
       kNone,
       ErrorKind::kAuthRequired,
       "age_restricted",
       403,
       "age-restricted: media.example.com only gives this media to a signed-in adult account" +
           kSuffixNone},
      {"private, browser cookies",
       {"ERROR: [x] 1: Private video. Sign in if you've been granted access"},
       kChrome,
       ErrorKind::kAuthRequired,
       "private",
       0,
       "private media: media.example.com only gives it to the accounts allowed to see it; "
       "media.example.com did not accept the cookies of chrome (media.cookiesFromBrowser): sign in "
       "to the site in that browser, or choose the browser you use for it"},
      {"vimeo web client",
       {"ERROR: [vimeo] 1: The web client only works when logged-in"},
       kNone,
       ErrorKind::kAuthRequired,
       "login_required",
       0,
       "login required: yt-dlp only reads this Vimeo page with a signed-in session (the player "
       "address of a public video needs none)"},
      {"vimeo web client with cookies",
       {"ERROR: [vimeo] 1: The web client only works when logged-in"},
       kOwn,
       ErrorKind::kInternal,
       "",
       0,
       "yt-dlp: [vimeo] 1: The web client only works when logged-in"},
      {"login, nothing sent",
       {"ERROR: [x] 1: This video is only available for registered users"},
       kNone,
       ErrorKind::kAuthRequired,
       "login_required",
       0,
       "login required: media.example.com only gives this media to signed-in users; send the "
       "browser session (the Dovrik button on the video, or media.cookiesFromBrowser)"},
      {"login, own cookies",
       {"ERROR: [x] 1: login required"},
       kOwn,
       ErrorKind::kAuthRequired,
       "login_required",
       0,
       "login required: media.example.com did not accept the session cookies that were sent "
       "(signed out or expired); sign in to the site in the browser and send the download again"},
      {"login, browser cookies",
       {"ERROR: [x] 1: login required"},
       kChrome,
       ErrorKind::kAuthRequired,
       "login_required",
       0,
       "login required: media.example.com did not accept the cookies of chrome "
       "(media.cookiesFromBrowser); sign in to the site in that browser, or choose the browser you "
       "use for it"},
      {"login, browser cookies not decrypted",
       {"WARNING: cannot decrypt v10 cookies: no key found",
        "ERROR: [x] 1: This video is only available for registered users"},
       kChrome,
       ErrorKind::kAuthRequired,
       "browser_cookies",
       0,
       "cannot read the cookies of chrome (media.cookiesFromBrowser): yt-dlp could not decrypt "
       "them…"},
      {"401",
       {"ERROR: [generic] Unable to download webpage: HTTP Error 401: Unauthorized"},
       kNone,
       ErrorKind::kAuthRequired,
       "login_required",
       401,
       "login required: …"},
      {"ip blocked",
       {"ERROR: [x] 1: Your IP address is blocked from accessing this post"},
       kNone,
       ErrorKind::kForbidden,
       "",
       403,
       "the site blocks requests from your IP address or this client (VPN, proxy or data center "
       "address)"},
      {"429",
       {"ERROR: [generic] Unable to download webpage: HTTP Error 429: Too Many Requests"},
       kNone,
       ErrorKind::kRateLimited,
       "rate_limited",
       429,
       "rate limited by media.example.com; retry later"},
      {"403 generic",
       {"ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden"},
       kNone,
       ErrorKind::kForbidden,
       "",
       403,
       "access forbidden: [generic] Unable to download webpage: HTTP Error 403: Forbidden"},
      {"403 named",
       {"ERROR: [tiktok] 7: Unable to download webpage: HTTP Error 403: Forbidden"},
       kNone,
       ErrorKind::kAuthRequired,
       "bot_check",
       403,
       "bot check: media.example.com refused the request of an automated client (HTTP 403)" +
           kSuffixNone},
      {"404",
       {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found"},
       kNone,
       ErrorKind::kNotFound,
       "unavailable",
       404,
       "media unavailable: removed, deleted or never published at this address"},
      {"410",
       {"ERROR: [generic] Unable to download webpage: HTTP Error 410: Gone"},
       kNone,
       ErrorKind::kNotFound,
       "unavailable",
       410,
       "media unavailable: …"},
      {"removal phrase",
       {"ERROR: [x] 1: This video has been removed by the uploader"},
       kNone,
       ErrorKind::kNotFound,
       "unavailable",
       404,
       "media unavailable: …"},
      {"407",
       {"ERROR: Unable to download webpage: HTTP Error 407: Proxy Authentication Required"},
       kNone,
       ErrorKind::kAuthRequired,
       "",
       407,
       "proxy authentication required: …"},
      {"503",
       {"ERROR: [generic] Unable to download webpage: HTTP Error 503: Service Unavailable"},
       kNone,
       ErrorKind::kServerError,
       "",
       503,
       "server error: …"},
      {"unsupported url",
       {"ERROR: Unsupported URL: https://media.example.com/watch?v=1"},
       kNone,
       ErrorKind::kUnsupported,
       "unsupported_url",
       0,
       "unsupported site or URL: media.example.com"},
      {"no video in post",
       {"ERROR: [twitter] 1: No video could be found in this tweet"},
       kNone,
       ErrorKind::kUnsupported,
       "no_video_in_post",
       0,
       "this post has no video"},
      {"not live",
       {"ERROR: [twitch:stream] x: The channel is not currently live"},
       kNone,
       ErrorKind::kUnsupported,
       "not_live",
       0,
       "the live stream is not online at the moment"},
      {"youtube session without runtime",
       {"ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a list"},
       kOwn,
       ErrorKind::kToolMissing,
       "js_runtime_missing",
       0,
       "YouTube needs a JavaScript runtime…",
       "https://music.youtube.com/watch?v=abc"},
      {"youtube session with runtime",
       {"ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a list"},
       FailureContext{.own_cookies = true, .runtimes = true},
       ErrorKind::kUnsupported,
       "",
       0,
       "the requested format is not available: [youtube] abc: Requested format is not available. "
       "Use --list-formats for a list",
       "https://www.youtube.com/watch?v=abc"},
      {"invalid url",
       {"ERROR: 'abc' is not a valid URL. Set --default-search"},
       kNone,
       ErrorKind::kInvalidInput,
       "",
       0,
       "invalid URL: 'abc' is not a valid URL. Set --default-search"},
      {"upcoming",
       {"ERROR: [youtube] abc: This live event will begin in 3 hours"},
       kNone,
       ErrorKind::kUnsupported,
       "not_live",
       0,
       "the live event has not started yet: …"},
      {"tls",
       {"ERROR: [generic] Unable to download webpage: <urlopen error [SSL: "
        "CERTIFICATE_VERIFY_FAILED] "
        "certificate verify failed> (caused by CertificateVerifyError())"},
       kNone,
       ErrorKind::kTLS,
       "",
       0,
       "TLS certificate verification failed: [generic] Unable to download webpage: <urlopen error "
       "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed>"},
      {"extractor failed",
       {"ERROR: [foo] 1: Unable to extract title; please report this issue on  "
        "https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the template"},
       kNone,
       ErrorKind::kUnsupported,
       "extractor_failed",
       0,
       "yt-dlp could not read this page of media.example.com (the site changed, or it answered "
       "this client differently); update the video tools: [foo] 1: Unable to extract title"},
      {"network",
       {"ERROR: Unable to download webpage: <urlopen error [Errno 111] Connection refused>"},
       kNone,
       ErrorKind::kNetwork,
       "network",
       0,
       "network error: Unable to download webpage: <urlopen error [Errno 111] Connection refused>"},
      {"youtube session refused",
       {"ERROR: [youtube] abc: Something odd happened"},
       kOwn,
       ErrorKind::kAuthRequired,
       "bot_check",
       0,
       "bot check: YouTube refused the request of this session: [youtube] abc: Something odd "
       "happened",
       "https://youtu.be/abc"},
      {"anything else",
       {"[info] x", "ERROR: something odd", "trailing text"},
       kNone,
       ErrorKind::kInternal,
       "",
       0,
       "yt-dlp: something odd"},
      {"no error line",
       {"first", "Traceback: boom"},
       kNone,
       ErrorKind::kInternal,
       "",
       0,
       "yt-dlp: Traceback: boom"},
      {"no host",
       {"ERROR: [x] 1: Too many requests"},
       kNone,
       ErrorKind::kRateLimited,
       "rate_limited",
       429,
       "rate limited by the site; retry later",
       "not a url"},
  };
  // Each row calls MapError afresh, so rows can be added or moved without affecting others.
  for (const auto& row : rows) Check(row);
}

// An empty list of lines still yields a Failure with a detail. Message() puts "yt-dlp: " before
// any detail, so the prefix and the fallback text both say yt-dlp here; only a Failure with an
// empty detail gives the bare "yt-dlp failed".
TEST(MapError, NoLinesGiveTheFallbackDetail) {
  auto failure = FailureOf(core::Error(MapError({}, "https://h/x", {})));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->detail, "yt-dlp failed without an error message");
  EXPECT_EQ(failure->Message(), "yt-dlp: yt-dlp failed without an error message");
  EXPECT_EQ(Failure().Message(), "yt-dlp failed");
}

// A refused fragment or manifest request replaces the final error only when that error says
// little, such as an extractor failure or an unknown one. A blocked IP address, a full disk or a
// missing login keeps its own kind and reason, because a second try would not cure it.
TEST(MapError, TransientRefusals) {
  const std::string url = "https://media.example.com/watch?v=1";
  // A warning about a fragment, placed before the final ERROR line in the cases that use it. The
  // cases vary that last line to show which errors it may replace.
  const std::string fragment403 =
      "WARNING: [download] Got error: HTTP Error 403: Forbidden. Retrying fragment 3 (1/10)...";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool transient;
    ErrorKind kind;
    // For a transient refusal this is the status of the refused request, 403 or 429, and 0 when
    // the connection broke without one. In the fragment 500 case it is 0: the status in the
    // warning is not carried over to the extractor failure.
    int64_t code;
    // Follows the same convention as Row::message: an ellipsis at the end means a prefix.
    std::string message;
  };
  // The first two cases differ in the fragment's status: 403 makes the run transient, 500 leaves
  // the extractor failure in place. The manifest case shows that a connection reset needs no
  // status and no second line to qualify.
  const std::vector<Case> cases = {
      {"fragment 403 behind an extractor failure",
       {fragment403, "ERROR: [foo] 1: Unable to extract formats"},
       true,
       ErrorKind::kNetwork,
       403,
       "media.example.com refused the request this time (HTTP 403 on a fragment of the video): "
       "try again"},
      {"fragment 500 is not transient",
       {"WARNING: [download] Got error: HTTP Error 500: Oops. Retrying fragment 3",
        "ERROR: [foo] 1: Unable to extract formats"},
       false,
       ErrorKind::kUnsupported,
       0,
       "yt-dlp could not read this page…"},
      {"manifest connection reset",
       {"ERROR: [generic] 1: Unable to download m3u8 manifest: Connection reset by peer"},
       true,
       ErrorKind::kNetwork,
       0,
       "the connection to media.example.com broke while reading the video's manifest this time: "
       "try again"},
      {"429 on a fragment behind an unknown failure",
       {"ERROR: fragment 9: HTTP Error 429: slow down", "ERROR: mystery"},
       true,
       ErrorKind::kNetwork,
       429,
       "media.example.com refused the request this time (HTTP 429 on a fragment of the video): try "
       "again"},
      {"ip block is never transient",
       {fragment403, "ERROR: [x] 1: Your IP address is blocked"},
       false,
       ErrorKind::kForbidden,
       403,
       "the site blocks requests…"},
      {"disk full is never replaced",
       {fragment403, "ERROR: [Errno 28] No space left on device"},
       false,
       ErrorKind::kDiskFull,
       0,
       "disk full: …"},
      {"a login failure keeps its reason",
       {fragment403, "ERROR: [x] 1: login required"},
       false,
       ErrorKind::kAuthRequired,
       0,
       "login required: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty context, so no cookies or runtimes influence the result and the lines alone decide.
    auto err = MapError(c.lines, url, {});
    auto failure = FailureOf(core::Error(err));
    // Unlike in Check, a failure here leaves the whole test, so the remaining cases do not run.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->transient, c.transient);
    EXPECT_EQ(core::ToString(err->kind), core::ToString(c.kind));
    EXPECT_EQ(err->code, c.code);
    // The host is set from the page address for transient and ordinary errors alike.
    EXPECT_EQ(err->host, "media.example.com");
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(err->message.starts_with(c.message.substr(0, c.message.size() - 3)))
          << err->message;
    } else {
      EXPECT_EQ(err->message, c.message);
    }
    // The retry flag and the reason "network" go together with transient, even when the refused
    // request had a status such as 403, which on its own would be a forbidden error.
    if (c.transient) {
      EXPECT_TRUE(err->retryable);
      EXPECT_EQ(failure->reason, "network");
    }
  }
  // The detail of a replaced error keeps both lines, the refusal first and the final error after "
  // | ", each without its WARNING or ERROR prefix, so the original extractor failure is not lost.
  auto err = MapError({fragment403, "ERROR: [foo] 1: Unable to extract formats"}, url, {});
  EXPECT_EQ(FailureOf(core::Error(err))->detail,
            "[download] Got error: HTTP Error 403: Forbidden. Retrying fragment 3 (1/10)... | "
            "[foo] 1: Unable to extract formats");
}

TEST(MapError, DetailIsCutRedactedAndWholeCharacters) {
  // Once "ERROR: " is removed, "[x] 1: " takes 7 bytes and the letters 492, together 499. The
  // first two-byte "é" therefore covers bytes 500 and 501 and straddles the limit.
  std::string long_line = "ERROR: [x] 1: " + std::string(492, 'a') + "\xC3\xA9\xC3\xA9 tail";
  auto failure = FailureOf(core::Error(MapError({long_line}, "https://h/x", {})));
  ASSERT_TRUE(failure);
  // The 500th byte is the first half of "é": the cut falls before it.
  EXPECT_EQ(failure->detail.size(), 499u);
  // A cut at exactly 500 bytes would leave a lone 0xC3 at the end, which is not valid UTF-8.
  EXPECT_TRUE(core::ValidUtf8(failure->detail));

  // The address inside the error line carries a key in its query, and the detail must not repeat
  // its value.
  auto secret = FailureOf(core::Error(MapError(
      {"ERROR: [generic] Unable to download https://h/v.mp4?api_key=SECRETKEY&x=1: HTTP Error "
       "500"},
      "https://h/x", {})));
  ASSERT_TRUE(secret);
  // Only the absence of the value is checked, which leaves open how the redacted address is
  // written.
  EXPECT_EQ(secret->detail.find("SECRETKEY"), std::string::npos) << secret->detail;
}

// The host must equal a YouTube host or end in one after a dot, regardless of letter case.
// "notyoutube.com" has the right ending but no dot before it, and "youtube.com.evil.example" has
// the name at the wrong end, so a plain search for the text would accept both wrongly. A broken or
// empty address gives false.
TEST(IsYouTube, Hosts) {
  struct Case {
    std::string url;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"https://www.youtube.com/watch?v=1", true},
                                         {"https://m.youtube.com/watch?v=1", true},
                                         {"https://music.youtube.com/x", true},
                                         {"https://YOUTUBE.COM/x", true},
                                         {"https://youtu.be/abc", true},
                                         {"https://www.youtube-nocookie.com/embed/x", true},
                                         {"https://notyoutube.com/x", false},
                                         {"https://youtube.com.evil.example/x", false},
                                         {"http://[bad", false},
                                         {"", false}}) {
    EXPECT_EQ(IsYouTube(c.url), c.want) << c.url;
  }
}

// The request's own cookies take precedence over the browser's, which decides whose cookies the
// error messages talk about.
TEST(CtxFor, WhatTheRequestSent) {
  auto browser = CtxFor({.url = "https://h/", .cookies_from_browser = "firefox"});
  EXPECT_EQ(browser.browser_cookies, "firefox");
  EXPECT_FALSE(browser.own_cookies);
  EXPECT_FALSE(browser.runtimes);
  // Sets both cookie sources at once to show which one wins.
  auto own = CtxFor({.url = "https://h/",
                     .cookies = "a=b",
                     .cookies_from_browser = "firefox",
                     .js_runtimes = {"deno"}});
  // The browser name must be empty although the request gave "firefox"; otherwise a refusal would
  // be blamed on browser cookies that were not used.
  EXPECT_EQ(own.browser_cookies, "");
  EXPECT_TRUE(own.own_cookies);
  // A single entry in the list of runtimes is enough to set the flag; the first request, which
  // lists none, leaves it false.
  EXPECT_TRUE(own.runtimes);
}

}  // namespace
}  // namespace dovrik::media::ytdlp
