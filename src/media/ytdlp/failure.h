// What a failed yt-dlp process left on its standard error, turned into one task error (operation
// "ytdlp") whose cause is a Failure: a media failure reason, the cleaned error line and whether the
// refusal is worth an immediate second try. Download runs and page inspection both classify with
// MapError; the reason codes are the vocabulary the media service ranks and maps. IsYouTube is the
// one test of YouTube addresses. Pure functions over tables built once; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/errors.h"
#include "media/ytdlp/options.h"

namespace dovrik::media::ytdlp {

// The cause inside a classified task error. Reach it with FailureOf.
struct Failure final : core::ErrorDetail {
  Failure() = default;
  Failure(std::string r, std::string d, bool t = false)
      : reason(std::move(r)), detail(std::move(d)), transient(t) {}

  std::string reason;  // "drm", "login_required", ...; empty when no code of its own applies
  std::string detail;  // the error line without yt-dlp's advice, redacted, at most 500 bytes
  bool transient = false;

  // "yt-dlp: <detail>", or "yt-dlp failed" without a detail.
  std::string Message() const override;
};

// The Failure along err's chain, or null.
std::shared_ptr<const Failure> FailureOf(const core::Error& err);

// What of the request changes the classification: the browser whose cookies yt-dlp read (only when
// the request has none of its own), whether cookies of the request itself were sent, and whether
// JavaScript runtimes were given to yt-dlp.
struct FailureContext {
  std::string browser_cookies;
  bool own_cookies = false;
  bool runtimes = false;
};

FailureContext CtxFor(const Request& req);

// The task error for a failed run: lines are the kept standard-error lines (trimmed, non-empty,
// in order), page_url the address given to yt-dlp. Never null. Transient refusals of one manifest
// or fragment request become retryable network errors; everything else follows the rule table.
std::shared_ptr<core::TaskError> MapError(const std::vector<std::string>& lines,
                                          std::string_view page_url, const FailureContext& fc);

// Whether the URL's host is YouTube's (its main, short-link or privacy-enhanced host, or a
// subdomain of one). An unparsable URL is not.
bool IsYouTube(std::string_view url);

// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string CutUtf8(std::string_view text, size_t max);

}  // namespace dovrik::media::ytdlp
