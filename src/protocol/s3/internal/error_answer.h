// Turns an S3 server's refusal (status, headers and, when one was read, the XML error document)
// into the task error the engine and the user see: kind, retryable flag, retry-after and a
// message that says what to change. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/errors.h"
#include "core/http.h"

namespace dovrik::s3 {

// The fields of an S3 error document; all empty when there was none.
struct ErrorDoc {
  std::string code;
  std::string message;
  std::string region;
  std::string endpoint;
  std::string server_time;

  bool Empty() const {
    return code.empty() && message.empty() && region.empty() && endpoint.empty() &&
           server_time.empty();
  }
};

// The most error-body bytes anyone reads.
inline constexpr size_t kMaxErrorBody = 65536;

// The document of body; empty when body is no XML, declares a DTD, or its root is not Error.
ErrorDoc ParseErrorDoc(std::string_view body);

// The task error of a refused request. now is the downloader's clock; at is the system time.
std::shared_ptr<core::TaskError> MapError(int status, const core::Header& headers,
                                          std::string_view host, std::string_view op,
                                          bool anonymous, const ErrorDoc& doc, core::Time now);

// The message of RequestTimeTooSkewed.
std::string SkewMessage(const core::Header& headers, core::Time now, const ErrorDoc& doc);

// Server text made safe for a message: trimmed, control characters as spaces, bad UTF-8 as
// U+FFFD, cut at max bytes (on a character boundary) plus "...".
std::string Clip(std::string_view text, size_t max);

// Whether text is 1 to 64 bytes of [a-z0-9-].
bool ValidRegion(std::string_view text);

}  // namespace dovrik::s3
