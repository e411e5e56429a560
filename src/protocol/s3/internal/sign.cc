#include "protocol/s3/internal/sign.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/chars.h"
#include "core/text.h"

namespace dovrik::s3 {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string HostValue(const core::HTTPRequest& request) {
  std::string host = request.header.Get("Host");
  return host.empty() ? request.url.host : host;
}

std::string SignedHeadersList(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> CanonicalInput::Canonical() const {
  std::string text = method + "\n" + uri + "\n" + query + "\n";
  for (const auto& [name, value] : headers) text += name + ":" + TrimAll(value) + "\n";
  std::string signed_headers = SignedHeadersList(headers);
  text += "\n" + signed_headers + "\n" + payload_hash;
  return {std::move(text), std::move(signed_headers)};
}

std::string UriEncode(std::string_view text, bool path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (unsigned char c : text) {
    if (Unreserved(c) || (path && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SetCanonicalPath(core::URL& url) {
  if (url.path.empty()) url.path = "/";
  std::string uri = UriEncode(url.path, true);
  url.raw_path = uri;
  return uri;
}

std::string CanonicalQuery(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& params) {
  std::vector<Pair> pairs;
  for (const auto& [name, values] : params) {
    std::string k = UriEncode(name, false);
    if (values.empty()) {
      pairs.push_back({k, ""});
      continue;
    }
    for (const auto& v : values) pairs.push_back({k, UriEncode(v, false)});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return a.k != b.k ? a.k < b.k : a.v < b.v;
  });
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += '&';
    out += p.k + "=" + p.v;
  }
  return out;
}

std::string CanonicalQuery(const core::QueryValues& values) {
  std::vector<std::pair<std::string, std::vector<std::string>>> params;
  for (const auto& [name, value] : values.Pairs()) params.push_back({name, {value}});
  return CanonicalQuery(params);
}

std::string TrimAll(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  if (text.find_first_of(" \t") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::string DateStamp(core::Time instant) {
  auto day = std::chrono::floor<std::chrono::days>(instant);
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string RequestTime(core::Time instant) {
  auto day = std::chrono::floor<std::chrono::days>(instant);
  std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(instant - day)};
  return fmt::format("{}T{:02}{:02}{:02}Z", DateStamp(instant), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string Scope(const Signer& signer, core::Time instant) {
  return DateStamp(instant) + "/" + signer.region + "/" + signer.service + "/aws4_request";
}

std::string SHA256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string HmacSHA256(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string StringToSign(const Signer& signer, core::Time instant, std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + RequestTime(instant) + "\n" + Scope(signer, instant) + "\n" +
         SHA256Hex(canonical);
}

std::string SigningKey(const Signer& signer, core::Time instant) {
  std::string key = HmacSHA256("AWS4" + signer.keys.secret_key, DateStamp(instant));
  key = HmacSHA256(key, signer.region);
  key = HmacSHA256(key, signer.service);
  return HmacSHA256(key, "aws4_request");
}

std::string Signature(const Signer& signer, core::Time instant, std::string_view canonical) {
  return core::HexLower(
      HmacSHA256(SigningKey(signer, instant), StringToSign(signer, instant, canonical)));
}

void SignHeaders(const Signer& signer, core::HTTPRequest& request, core::Time instant) {
  request.header.Set("X-Amz-Date", RequestTime(instant));
  request.header.Set("X-Amz-Content-Sha256", std::string(kEmptyPayloadHash));
  if (!signer.keys.session_token.empty()) {
    request.header.Set("X-Amz-Security-Token", signer.keys.session_token);
  } else {
    request.header.Del("X-Amz-Security-Token");
  }
  request.header.Del("Authorization");

  CanonicalInput in{.method = request.method, .payload_hash = std::string(kEmptyPayloadHash)};
  in.headers["host"] = HostValue(request);
  for (const auto& [name, values] : request.header) {
    std::string lower = core::AsciiLower(name);
    if (!lower.starts_with("x-amz-")) continue;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ',';
      joined += TrimAll(values[i]);
    }
    in.headers[lower] = joined;
  }
  in.uri = SetCanonicalPath(request.url);
  in.query = CanonicalQuery(request.url.Query());
  request.url.raw_query = in.query;
  request.url.force_query = false;

  auto [canonical, signed_headers] = in.Canonical();
  request.header.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + signer.keys.access_key +
                                          "/" + Scope(signer, instant) +
                                          ", SignedHeaders=" + signed_headers +
                                          ", Signature=" + Signature(signer, instant, canonical));
}

void Presign(const Signer& signer, core::HTTPRequest& request, core::Time instant,
             core::Duration expiry) {
  static constexpr std::string_view kOwn[] = {
      "X-Amz-Algorithm",     "X-Amz-Credential", "X-Amz-Date",          "X-Amz-Expires",
      "X-Amz-SignedHeaders", "X-Amz-Signature",  "X-Amz-Security-Token"};
  core::QueryValues given = request.url.Query();
  core::QueryValues params;
  for (const auto& [name, value] : given.Pairs()) {
    bool own = std::any_of(std::begin(kOwn), std::end(kOwn),
                           [&](std::string_view o) { return core::EqualFoldAscii(name, o); });
    if (!own) params.Add(name, value);
  }
  params.Add("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  params.Add("X-Amz-Credential", signer.keys.access_key + "/" + Scope(signer, instant));
  params.Add("X-Amz-Date", RequestTime(instant));
  params.Add("X-Amz-Expires",
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry).count()));
  params.Add("X-Amz-SignedHeaders", "host");
  if (!signer.keys.session_token.empty()) {
    params.Add("X-Amz-Security-Token", signer.keys.session_token);
  }

  CanonicalInput in{.method = request.method, .payload_hash = "UNSIGNED-PAYLOAD"};
  in.uri = SetCanonicalPath(request.url);
  in.query = CanonicalQuery(params);
  in.headers["host"] = HostValue(request);
  auto [canonical, signed_headers] = in.Canonical();
  request.url.raw_query = in.query + "&X-Amz-Signature=" + Signature(signer, instant, canonical);
  request.url.force_query = false;
}

}  // namespace dovrik::s3
