// The probe: what a source serves before anything is transferred from it (final URL after redirects,
// size, whether byte ranges work, validators, media type, file name, announced digests), learned with
// at most two HEADs and a GET of the first byte with its own retry loop. The run loop chooses the
// transfer from it, the downloader's Probe answers the API with it, re-resolution and mirror
// verification compare with it. A probe may keep the body of a plain 2xx answer open (with its
// request and its host slot) so the single stream reads the file from that very answer.
//
// Also here: the Content-Range parser, the cancellable sleep and the error of a refused host slot,
// shared by the transfers.
//
// Thread-safety: probes of different sources may run at once; a probe touches shared state only
// through its source's authentication state and the factory's host slots. A ProbeInfo belongs to
// its caller; its Cancel may be called from several threads and acts once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/task.h"
#include "protocol/httpdl/requester.h"

namespace dovrik::httpdl {

// The facts one probe learned (copyable; ProbeInfo adds the kept answer).
struct ProbeFacts {
  std::string final_url;  // URL of the request that produced the ranged GET's answer
  std::string requested;  // the source URL that was probed
  int64_t size = -1;      // -1: unknown
  bool segmentable = false;
  std::string etag;           // as received, weak form included
  std::string last_modified;  // as received
  std::string content_type;
  std::string disposition;
  std::string server;
  std::string accept_ranges;
  std::string name;  // the file name that follows from the answers
  bool name_from_cd = false;
  int64_t head_length = -1;  // Content-Length of a successful HEAD; -1 when none
  std::vector<core::Checksum> checksums;  // announced digests, at most one per algorithm
};

// What one probe learned. Move-only: a kept answer has one owner, and destroying the record ends
// it (as CloseBody does), so no path leaks the request or its host slot.
struct ProbeInfo : ProbeFacts {
  // The kept open answer of a 2xx GET other than 206 (only when the caller asked for it). Its
  // request stays open and its host slot taken until CloseBody or Cancel.
  std::optional<core::HTTPResponse> resp;
  // Ends the kept answer: cancels its request with the cause (none: plain cancel) and returns the
  // host slot. Effective once; null without a kept answer.
  core::CancelCauseFunc cancel;

  ProbeInfo() = default;
  ~ProbeInfo();
  ProbeInfo(ProbeInfo&&) noexcept;
  ProbeInfo& operator=(ProbeInfo&&) noexcept;
  ProbeInfo(const ProbeInfo&) = delete;
  ProbeInfo& operator=(const ProbeInfo&) = delete;

  // Closes the kept body, calls cancel with no cause, clears resp and cancel. Nothing without one.
  void CloseBody();
  // etag, lastModified, contentType, server, acceptRanges when not empty, and finalUrl (redacted)
  // when redirected and the redacted text is not empty.
  core::StringMap Meta() const;
  // Whether the probe was redirected: final_url differs from requested once user information and
  // fragment are dropped (text compared unchanged when it does not parse). False without final_url;
  // true without requested.
  bool Redirected() const;
  // final_url redacted when Redirected(), else "".
  std::string FinalURLIfRedirected() const;
};

// The probe of one source from its given URL (never its current data URL), with the downloader's
// probe timeout as the header timeout of every request. HEAD failures never fail it; the ranged
// GET's error does. keep_body: keep the answer of a plain 2xx GET open in ProbeInfo::resp.
core::Result<ProbeInfo> RunProbe(const core::Context& ctx, Requester& r, Source& src,
                                 bool keep_body);

// The ranged GET of the probe with its retry loop: at most min(max_retries, probe retries) counted
// retries, plus free retries after accepted 401 challenges (at most 3) and activated credentials.
// A retry-after beyond the maximum delay returns the error without waiting.
core::Result<ProbeInfo> ProbeGet(const core::Context& ctx, Requester& r, Source& src,
                                 const std::string& url, bool keep_body,
                                 core::Duration header_timeout);

// One ranged GET ("Range: bytes=0-0"). On failure, free_retry tells whether the attempt may be
// repeated without counting it; auth_count counts accepted 401 challenges of the enclosing loop.
core::Result<ProbeInfo> ProbeGetOnce(const core::Context& ctx, Requester& r, Source& src,
                                     const std::string& url, bool keep_body,
                                     core::Duration header_timeout, int& auth_count,
                                     bool& free_retry);

// A parsed Content-Range value.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;  // -1 for "*"
};

// "bytes a-b/total", "bytes */total" (first = last = -1) or the "bytes=" form; nullopt when the
// value is invalid (last before first, last not below a known total, a negative number, ...).
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Waits d or until ctx ends; true when the whole duration passed. d <= 0 returns whether ctx is
// still live.
bool SleepCtx(const core::Context& ctx, core::Duration d);

// The error of a refused host slot: ctx's error once it ended, else err classified for "connect"
// and the source's acquire host.
core::Error AcquireErr(const core::Context& ctx, const core::Error& err, const Source& src);

}  // namespace dovrik::httpdl
