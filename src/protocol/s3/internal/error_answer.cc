/*
 * Turns a refusal by an S3 server into a TaskError with a kind, a retry decision and a readable
 * message. ParseErrorDoc reads the XML body into an ErrorDoc, and MapError combines that with
 * status, headers and time; the server's code takes precedence over the HTTP status. A document
 * that cannot be read comes back empty, and MapError then works from the status alone. No state is
 * kept between calls.
 */
#include "protocol/s3/internal/error_answer.h"

#include <expat.h>

#include <chrono>
#include <cmath>

#include "core/classify.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "security/redact.h"

namespace dovrik::s3 {
namespace {

using core::ErrorKind;

constexpr std::string_view kAnonymousDenied =
    "access denied to an anonymous request: the bucket is not public, store an S3 credential for it";
constexpr std::string_view kSkewAdvice =
    "signed requests are only accepted within 15 minutes of the server time: correct the date, "
    "time and time zone of this computer";

// State of one parse. field points into doc while a wanted element is open, so the struct must not
// be copied or moved during the parse.
struct DocParser {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool root_ok = false;
  std::string* field = nullptr;
  ErrorDoc doc;
};

// With namespaces on, expat reports a name as URI, separator, local name. XML does not allow the
// character 0x01, so the last one is always the separator, and a name without it is already local.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t sep = n.rfind('\x01');
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

void OnStart(void* data, const char* name, const char**) {
  auto* p = static_cast<DocParser*>(data);
  ++p->depth;
  std::string_view local = LocalName(name);
  if (p->depth == 1) {
    p->root_ok = local == "Error";
    // XML_FALSE makes the stop final, so XML_Parse reports an error and the document is dropped.
    if (!p->root_ok) XML_StopParser(p->parser, XML_FALSE);
    return;
  }
  // Cleared for each new element, so only text directly inside a child of the root is kept. In
  // <Code>A<x/>B</Code> the inner element ends the collection and the code is "A".
  p->field = nullptr;
  if (p->depth != 2) return;
  if (local == "Code") p->field = &p->doc.code;
  if (local == "Message") p->field = &p->doc.message;
  if (local == "Region") p->field = &p->doc.region;
  if (local == "Endpoint") p->field = &p->doc.endpoint;
  if (local == "ServerTime") p->field = &p->doc.server_time;
}

void OnEnd(void* data, const char*) {
  auto* p = static_cast<DocParser*>(data);
  --p->depth;
  p->field = nullptr;
}

void OnText(void* data, const char* text, int len) {
  auto* p = static_cast<DocParser*>(data);
  // Expat may deliver one text in several pieces, and without a terminating zero, so pieces are
  // appended by length.
  if (p->field != nullptr && p->depth == 2) p->field->append(text, static_cast<size_t>(len));
}

// A document type may declare entities; an error answer never needs one.
void OnDoctype(void* data, const char*, const char*, const char*, int) {
  auto* p = static_cast<DocParser*>(data);
  p->root_ok = false;
  XML_StopParser(p->parser, XML_FALSE);
}

struct CodeRule {
  ErrorKind kind;
  bool retryable;
};

// Codes match exactly, case included. An unknown or empty code gives nullopt, which leaves the
// decision to the HTTP status.
std::optional<CodeRule> RuleFor(std::string_view code) {
  auto in = [&](std::initializer_list<std::string_view> codes) {
    for (auto c : codes)
      if (c == code) return true;
    return false;
  };
  if (in({"SlowDown", "Throttling", "ThrottlingException", "TooManyRequests",
          "TooManyRequestsException", "RequestThrottled", "RequestLimitExceeded"}))
    return CodeRule{ErrorKind::kRateLimited, true};
  if (in({"NoSuchKey", "NoSuchBucket", "NoSuchVersion"})) return CodeRule{ErrorKind::kNotFound, false};
  if (code == "InvalidRange") return CodeRule{ErrorKind::kRangeNotSatisfiable, false};
  if (in({"InternalError", "ServiceUnavailable"})) return CodeRule{ErrorKind::kServerError, true};
  if (code == "RequestTimeout") return CodeRule{ErrorKind::kTimeout, true};
  if (in({"NotImplemented", "InvalidObjectState"})) return CodeRule{ErrorKind::kUnsupported, false};
  if (in({"AccessDenied", "AllAccessDisabled", "AccountProblem", "InvalidPayer"}))
    return CodeRule{ErrorKind::kForbidden, false};
  if (in({"InvalidAccessKeyId", "SignatureDoesNotMatch", "RequestTimeTooSkewed",
          "AuthorizationHeaderMalformed", "ExpiredToken", "InvalidToken", "TokenRefreshRequired",
          "InvalidSecurity", "MissingSecurityHeader", "CredentialsNotSupported",
          "AuthorizationQueryParametersError"}))
    return CodeRule{ErrorKind::kAuthRequired, false};
  if (in({"InvalidURI", "InvalidRequest", "InvalidArgument", "InvalidBucketName",
          "KeyTooLongError", "PermanentRedirect", "TemporaryRedirect",
          "IllegalLocationConstraintException"}))
    return CodeRule{ErrorKind::kInvalidInput, false};
  return std::nullopt;
}

std::string RegionMessage(const core::Header& headers, const ErrorDoc& doc) {
  std::string candidate(core::TrimSpace(doc.region));
  // The header is used only when the document names no region. A region that is present but
  // malformed gives no message at all.
  if (candidate.empty()) candidate = std::string(core::TrimSpace(headers.Get("X-Amz-Bucket-Region")));
  if (!ValidRegion(candidate)) return "";
  return "the bucket is in region " + candidate + ": set this region in the S3 credential";
}

// Returns an empty string when there is nothing better to say than the server's own message;
// MapError then uses that one.
std::string OwnMessage(std::string_view code, const core::Header& headers, bool anonymous,
                       const ErrorDoc& doc, core::Time now) {
  if (RuleFor(code) && RuleFor(code)->kind == ErrorKind::kRateLimited) {
    return "the S3 server asks to slow down (" + std::string(code) + ")";
  }
  if (code == "InvalidObjectState") {
    return "the object is archived (Glacier / Deep Archive storage class): restore it before "
           "downloading";
  }
  if (code == "AccessDenied" || code == "AllAccessDisabled" || code == "AccountProblem" ||
      code == "InvalidPayer") {
    // With a credential the server's message is more use than a guess, so only the anonymous case
    // gets its own wording.
    return anonymous ? std::string(kAnonymousDenied) : "";
  }
  if (code == "InvalidAccessKeyId") {
    return "the access key id of the S3 credential is unknown to the server";
  }
  if (code == "SignatureDoesNotMatch") {
    return "the request signature does not match: check the secret access key of the S3 credential";
  }
  if (code == "RequestTimeTooSkewed") return SkewMessage(headers, now, doc);
  if (code == "AuthorizationHeaderMalformed") return RegionMessage(headers, doc);
  if (code == "PermanentRedirect" || code == "TemporaryRedirect" ||
      code == "IllegalLocationConstraintException") {
    std::string region = RegionMessage(headers, doc);
    // A region is something the user can set in the credential, so it goes before the endpoint.
    if (!region.empty()) return region;
    std::string_view endpoint = core::TrimSpace(doc.endpoint);
    if (!endpoint.empty()) {
      return "the bucket must be addressed through endpoint " + Clip(endpoint, 128);
    }
  }
  return "";
}

// Rounds to a whole multiple of unit, halves away from zero (d is never negative here).
core::Duration RoundTo(core::Duration d, core::Duration unit) {
  // Integer division drops the remainder: 90 s in minutes is (90 + 30) / 60 = 2, and 89 s gives 1.
  return ((d + unit / 2) / unit) * unit;
}

}  // namespace

// Accepts 1 to 64 lower-case letters, digits and hyphens, which keeps arbitrary server text out of
// the region advice.
bool ValidRegion(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

ErrorDoc ParseErrorDoc(std::string_view body) {
  DocParser p;
  p.parser = XML_ParserCreateNS(nullptr, '\x01');
  if (p.parser == nullptr) return {};
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.parser, OnText);
  XML_SetStartDoctypeDeclHandler(p.parser, OnDoctype);
  // XML_TRUE marks the body as complete, so a truncated or empty one is an error. Fields read
  // before the break are then discarded as well.
  auto status = XML_Parse(p.parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  XML_ParserFree(p.parser);
  if (status != XML_STATUS_OK || !p.root_ok) return {};
  // RuleFor compares exactly, so white space around the code would hide a known one. The other
  // fields are trimmed where they are used.
  p.doc.code = std::string(core::TrimSpace(p.doc.code));
  return p.doc;
}

std::string Clip(std::string_view text, size_t max) {
  return core::CleanCut(core::TrimSpace(text), max, "...");
}

// Takes the server's time from the document, then from the Date header; if neither parses, the
// message gives no amount.
std::string SkewMessage(const core::Header& headers, core::Time now, const ErrorDoc& doc) {
  std::optional<core::Time> server;
  if (auto t = core::ParseRFC3339(core::TrimSpace(doc.server_time))) server = *t;
  if (!server) {
    if (auto t = core::ParseHTTPDate(headers.Get("Date"))) server = *t;
  }
  if (!server) {
    return "the clock of this computer differs too much from the S3 server's "
           "(RequestTimeTooSkewed): " +
           std::string(kSkewAdvice);
  }
  // Positive means this computer is ahead. With 12:00 here and 12:20 at the server the difference
  // is -20 minutes, reported as 20m0s behind.
  core::Duration diff = now - *server;
  std::string direction = "ahead of";
  if (diff < core::Duration{0}) {
    direction = "behind";
    diff = -diff;
  }
  // The unit is chosen before rounding: below a minute whole seconds, otherwise whole minutes.
  diff = diff < std::chrono::minutes(1) ? RoundTo(diff, std::chrono::seconds(1))
                                        : RoundTo(diff, std::chrono::minutes(1));
  return "the clock of this computer is " + core::FormatDuration(diff) + " " + direction +
         " the S3 server's (RequestTimeTooSkewed): " + std::string(kSkewAdvice);
}

std::shared_ptr<core::TaskError> MapError(int status, const core::Header& headers,
                                          std::string_view host, std::string_view op,
                                          bool anonymous, const ErrorDoc& doc, core::Time now) {
  auto base = core::HTTPStatusKind(status);
  auto te = std::make_shared<core::TaskError>();
  te->kind = base.kind;
  te->retryable = base.retryable;
  // A known code overrides both values from the status: a 503 with SlowDown becomes a rate limit
  // instead of a server error.
  if (auto rule = RuleFor(doc.code)) {
    te->kind = rule->kind;
    te->retryable = rule->retryable;
  }
  std::string own = doc.code.empty() ? "" : OwnMessage(doc.code, headers, anonymous, doc, now);
  std::string message;
  if (!own.empty()) {
    // The code is put in front only where the wording lacks it. The skew text already names
    // RequestTimeTooSkewed, while an anonymous AccessDenied becomes "S3 AccessDenied: access
    // denied to...".
    message = own.find(doc.code) == std::string::npos ? "S3 " + Clip(doc.code, 64) + ": " + own
                                                      : own;
  } else if (!doc.code.empty()) {
    message = "S3 " + Clip(doc.code, 64);
    if (!core::TrimSpace(doc.message).empty()) message += ": " + Clip(doc.message, 300);
  } else if (status == 403 && anonymous) {
    message = std::string(kAnonymousDenied);
  } else {
    message = std::to_string(status) + " " + std::string(core::StatusText(status));
  }
  // Redaction runs on the finished text, so it covers the server's own words too.
  te->message = security::RedactString(message);
  te->code = status;
  te->op = std::string(op);
  te->host = std::string(host);
  // Retry-After may be a number of seconds or a date, and a date needs now to become a delay.
  // "120" gives 120000 ms; a zero delay leaves the field untouched.
  auto retry_after = core::ParseRetryAfter(headers.Get("Retry-After"), now);
  if (retry_after > core::Duration{0}) {
    te->retry_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(retry_after).count();
  }
  te->at = core::SystemClock().Now();
  return te;
}

}  // namespace dovrik::s3
