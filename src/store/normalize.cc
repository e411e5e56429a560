/*
 * Turns a link into the text by which equal downloads are recognised. NormalizeURL trims and
 * parses the link, hands magnet links to NormalizeMagnet, and otherwise edits the parsed URL step
 * by step, host and port first and the query after, before printing it back as the key. The order
 * matters: the scheme is lower-cased before it is compared with "magnet" or the port table, and
 * the host before ToASCII, which returns ASCII hosts as they are.
 */
#include "store/normalize.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/chars.h"
#include "core/host.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::store {

namespace {

struct DefaultPort {
  std::string_view scheme, port;
};
constexpr std::array<DefaultPort, 11> kDefaultPorts = {{{"http", "80"},
                                                        {"https", "443"},
                                                        {"ftp", "21"},
                                                        {"ftps", "990"},
                                                        {"sftp", "22"},
                                                        {"webdav", "80"},
                                                        {"dav", "80"},
                                                        {"webdavs", "443"},
                                                        {"davs", "443"},
                                                        {"ws", "80"},
                                                        {"wss", "443"}}};

// Entries must be lower case, because IsTracking lower-cases a name before it searches here. The
// array size must match the list: a spare slot would be an empty name and match a piece such as
// "=x".
constexpr std::array<std::string_view, 12> kTrackingParams = {
    "fbclid", "gclid",  "dclid", "gbraid", "wbraid", "msclkid",
    "mc_cid", "mc_eid", "yclid", "igshid", "_hsenc", "_hsmi"};

std::string ToASCII(const std::string& host) {
  // An ASCII host converts to its lower-cased self or is refused and kept lower-cased, so it needs
  // no conversion; libidn2 would silently drop some refused characters ("_") instead.
  if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) return host;
  char* out = nullptr;
  // The result is allocated by libidn2, so it is copied and then released with idn2_free.
  // Non-transitional processing keeps letters such as "ß" distinct from "ss".
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()),
                          reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return host;
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii.empty() ? host : ascii;
}

bool IsTracking(std::string_view piece) {
  auto raw_name = piece.substr(0, piece.find('='));
  // The name is unescaped for the comparison only, so "ut%6D_x=1" counts as "utm_x"; a name that
  // cannot be unescaped is compared as written.
  auto decoded = core::QueryUnescape(raw_name);
  auto name = core::AsciiLower(decoded ? *decoded : std::string(raw_name));
  if (name.size() >= 4 && name.starts_with("utm_")) return true;
  return std::find(kTrackingParams.begin(), kTrackingParams.end(), name) != kTrackingParams.end();
}

// Standard base32 (RFC 4648) of 32 upper-case characters into 20 bytes.
bool DecodeBase32(std::string_view text, std::string& hex) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint64_t acc = 0;
  int bits = 0;
  std::vector<uint8_t> bytes;
  for (char c : text) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    // Each character adds 5 bits and a byte leaves once 8 are there: "YE" is 24 and 4, giving
    // 1100000100, so 0xc1 goes out and 2 bits wait. Old bits shifted off the top were already
    // written.
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  hex = core::HexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return true;
}

std::string NormalizeMagnet(const core::URL& u) {
  std::vector<std::string> entries;
  for (const auto& xt : u.Query().GetAll("xt")) {
    auto lower = core::AsciiLower(xt);
    if (!lower.starts_with("urn:btih:")) {
      entries.push_back(std::move(lower));
      continue;
    }
    std::string hash = xt.substr(9);
    // 41 is the 9 characters of "urn:btih:" plus a 32-character base32 hash. A hash of another
    // length, or one that fails to decode, is just lower-cased.
    if (xt.size() == 41) {
      std::string upper(hash);
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      std::string hex;
      if (DecodeBase32(upper, hex)) hash = hex;
    }
    entries.push_back("urn:btih:" + core::AsciiLower(hash));
  }
  if (entries.empty()) return "magnet:?" + u.raw_query;
  std::sort(entries.begin(), entries.end());
  std::string key = "magnet:?xt=";
  for (size_t i = 0; i < entries.size(); ++i) key += (i ? "&xt=" : "") + entries[i];
  return key;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string NormalizeURL(std::string_view link) {
  auto trimmed = core::TrimSpace(link);
  auto parsed = core::ParseURL(trimmed);
  if (!parsed || parsed->scheme.empty()) return std::string(trimmed);
  core::URL u = std::move(*parsed);
  u.scheme = core::AsciiLower(u.scheme);
  if (u.scheme == "magnet") return NormalizeMagnet(u);

  u.user.reset();
  u.fragment.clear();
  u.raw_fragment.clear();

  if (!u.host.empty()) {
    std::string host = u.host;
    std::string port;
    bool has_port = false;
    // An IPv6 host without a port, "[::1]", leaves "1]" after its last colon and so is not split.
    // "h:" is split with an empty port, and the colon is dropped below.
    if (auto colon = host.rfind(':');
        colon != std::string::npos && AllDigits(std::string_view(host).substr(colon + 1))) {
      port = host.substr(colon + 1);
      has_port = true;
      host.resize(colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    host = core::AsciiLower(host);
    if (!core::IsIPLiteral(host.substr(0, host.find('%')))) {  // an IPv6 zone follows "%"
      host = core::NormalizeHost(ToASCII(host));
    }
    for (const auto& d : kDefaultPorts) {
      // Ports are compared as text, so "021" is not taken for "21" and stays in the key.
      if (d.scheme == u.scheme && d.port == port) has_port = false;
    }
    // With the port cut off, a remaining colon means an IPv6 address, which needs its brackets
    // back before a port can follow.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    u.host = has_port && !port.empty() ? host + ":" + port : host;
    u.raw_host.clear();
    if (u.path.empty() && u.opaque.empty()) {
      u.path.assign(1, '/');  // assign: g++ 12 misreports "=" of a short literal (-Wrestrict)
      u.raw_path.clear();
    }
  }

  if (!u.raw_query.empty()) {
    std::string kept;
    // rest views u.raw_query, so the result is gathered in kept and assigned after the loop.
    // Pieces keep their order: "a=1&b=2" and "b=2&a=1" give different keys.
    std::string_view rest = u.raw_query;
    while (true) {
      auto amp = rest.find('&');
      auto piece = rest.substr(0, amp);
      if (!piece.empty() && !IsTracking(piece)) {
        if (!kept.empty()) kept += '&';
        kept += piece;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    u.raw_query = kept;
    u.force_query = false;
  }
  return u.String();
}

}  // namespace dovrik::store
