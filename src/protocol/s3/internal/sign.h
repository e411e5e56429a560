// AWS Signature Version 4 for S3: header signing of the downloader's own metadata requests and
// query presigning of every data request the HTTP transfer sends. Only host and x-amz-* headers
// are signed; no body is ever signed.
//
// Pure functions over values; a Signer is read-only while requests are signed, so presigning may
// run on many connection threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/http.h"
#include "core/url.h"

namespace dovrik::s3 {

struct Keys {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty when the credential has none
};

struct Signer {
  Keys keys;
  std::string region;
  std::string service = "s3";
};

// One query parameter after encoding.
struct Pair {
  std::string k;
  std::string v;
};

// What the canonical request is built from. headers maps lower-case names to one value each.
struct CanonicalInput {
  std::string method;
  std::string uri;
  std::string query;
  std::map<std::string, std::string> headers;
  std::string payload_hash;

  // The canonical request text and the signed-headers list ("host;x-amz-date").
  std::pair<std::string, std::string> Canonical() const;
};

// The SHA-256 hex digest of an empty payload.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Byte-wise percent encoding with upper-case hex; unreserved bytes kept, "/" only for paths.
std::string UriEncode(std::string_view text, bool path);
// The canonical URI of url (an empty path becomes "/" first), stored as its encoded path too.
std::string SetCanonicalPath(core::URL& url);
// Parameters sorted by encoded name then encoded value, "name=value" joined by "&"; a name
// without values gives "name=".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::vector<std::string>>>& params);
std::string CanonicalQuery(const core::QueryValues& values);
// Outer white space removed; inner runs of spaces and tabs made one space.
std::string TrimAll(std::string_view text);

// "20130524" and "20130524T000000Z" of the instant in UTC.
std::string DateStamp(core::Time instant);
std::string RequestTime(core::Time instant);

std::string Scope(const Signer& signer, core::Time instant);
std::string StringToSign(const Signer& signer, core::Time instant, std::string_view canonical);
std::string SigningKey(const Signer& signer, core::Time instant);
std::string Signature(const Signer& signer, core::Time instant, std::string_view canonical);
std::string HmacSHA256(std::string_view key, std::string_view text);
std::string SHA256Hex(std::string_view data);

// Signs the request through X-Amz-Date, X-Amz-Content-Sha256, X-Amz-Security-Token and
// Authorization; its path and query are rewritten to exactly what was signed.
void SignHeaders(const Signer& signer, core::HTTPRequest& request, core::Time instant);
// Rewrites the request's query into a presigned one valid for expiry; headers stay untouched.
void Presign(const Signer& signer, core::HTTPRequest& request, core::Time instant,
             core::Duration expiry);

}  // namespace dovrik::s3
