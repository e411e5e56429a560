/*
 * Turns loose spellings of hash names and digest values into one canonical form by table lookup
 * and trial decoding. NormalizeDigestValue ties the parts together: it resolves the algorithm,
 * looks up its byte length, then tries hexadecimal and four base64 forms until one yields exactly
 * that length. A canonical name in the alias table needs a row in the size table too, or its
 * length reads as 0.
 */
#include "integrity/algo.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/text.h"

namespace dovrik::integrity {
namespace {

struct Algo {
  std::string_view name;
  size_t size;
};

// Sizes are in bytes. Supported() returns the rows as they stand, so they must stay sorted by
// name.
constexpr std::array<Algo, 10> kAlgos = {{
    {"blake2b-256", 32},
    {"blake2b-512", 64},
    {"crc32", 4},
    {"crc32c", 4},
    {"md5", 16},
    {"sha1", 20},
    {"sha224", 28},
    {"sha256", 32},
    {"sha384", 48},
    {"sha512", 64},
}};

struct Alias {
  std::string_view reduced;
  std::string_view canonical;
};

// Keys must already be in the form Reduce gives: a key "sha-256" could never match. Each canonical
// name must itself reduce to a key leading back to it, because callers pass canonical names in
// again.
constexpr std::array<Alias, 20> kAliases = {{
    {"md5", "md5"},
    {"sha", "sha1"},
    {"sha1", "sha1"},
    {"sha224", "sha224"},
    {"sha2224", "sha224"},
    {"sha256", "sha256"},
    {"sha2256", "sha256"},
    {"sha384", "sha384"},
    {"sha2384", "sha384"},
    {"sha512", "sha512"},
    {"sha2512", "sha512"},
    {"crc32", "crc32"},
    {"crc", "crc32"},
    {"crc32ieee", "crc32"},
    {"crc32c", "crc32c"},
    {"blake2b256", "blake2b-256"},
    {"b2256", "blake2b-256"},
    {"blake2b", "blake2b-512"},
    {"blake2b512", "blake2b-512"},
    {"b2", "blake2b-512"},
}};

std::string Reduce(std::string_view name) {
  std::string out;
  for (char c : core::TrimSpace(name)) {
    if (c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// One of the four base64 forms, strictly: the text must use only that form's alphabet and padding.
std::optional<std::string> DecodeBase64(std::string_view text, bool url_safe, bool padded) {
  std::string s(text);
  if (url_safe) {
    // Must come before the replacement, after which a text mixing both alphabets would look valid.
    if (s.find_first_of("+/") != std::string::npos) return std::nullopt;
    std::replace(s.begin(), s.end(), '-', '+');
    std::replace(s.begin(), s.end(), '_', '/');
  } else if (s.find_first_of("-_") != std::string::npos) {
    return std::nullopt;
  }
  if (!padded) {
    // A remainder of 1 cannot occur: one base64 character carries 6 bits, less than a byte.
    if (s.find('=') != std::string::npos || s.size() % 4 == 1) return std::nullopt;
    // 43 characters take one '='; the outer modulo turns 4 into 0 when the length is already a
    // multiple of 4.
    s.append((4 - s.size() % 4) % 4, '=');
  }
  auto decoded = core::Base64Decode(s);
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::string_view TrimEnds(std::string_view v, std::string_view chars) {
  while (!v.empty() && chars.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && chars.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

}  // namespace

std::pair<std::string, bool> NormalizeAlgo(std::string_view name) {
  std::string reduced = Reduce(name);
  for (const Alias& a : kAliases) {
    if (a.reduced == reduced) return {std::string(a.canonical), true};
  }
  return {"", false};
}

std::vector<std::string> Supported() {
  std::vector<std::string> out;
  for (const Algo& a : kAlgos) out.emplace_back(a.name);
  return out;
}

size_t DigestSize(std::string_view canonical) {
  for (const Algo& a : kAlgos) {
    if (a.name == canonical) return a.size;
  }
  return 0;
}

core::Error UnsupportedAlgoError(std::string_view name) {
  return core::Errorf("integrity: unsupported hash algorithm {}", core::Quote(name));
}

core::Result<std::string> NormalizeDigestValue(std::string_view algo, std::string_view value) {
  auto [canonical, known] = NormalizeAlgo(algo);
  if (!known) return core::Fail(UnsupportedAlgoError(algo));
  const size_t n = DigestSize(canonical);

  std::string_view v = TrimEnds(core::TrimSpace(value), ":\"");
  // The exact length, 66 for sha256, is required so that other text starting with "0x" keeps its
  // first two characters.
  if (v.size() == 2 * n + 2 && (v.starts_with("0x") || v.starts_with("0X"))) v.remove_prefix(2);
  // Length alone does not prove hexadecimal: a 4-byte sum in padded base64, such as "4waSgw==",
  // also has 8 characters, so a failed decode falls through to base64.
  if (v.size() == 2 * n) {
    if (auto bytes = core::DecodeHex(v)) return core::HexLower(*bytes);
  }
  for (bool url_safe : {false, true}) {
    for (bool padded : {true, false}) {
      auto bytes = DecodeBase64(v, url_safe, padded);
      if (bytes && bytes->size() == n) return core::HexLower(*bytes);
    }
  }
  return core::Fail(core::Errorf("integrity: invalid {} digest value", canonical));
}

// Two identical texts that fail to normalize are not equal.
bool Equal(std::string_view algo, std::string_view a, std::string_view b) {
  auto x = NormalizeDigestValue(algo, a);
  auto y = NormalizeDigestValue(algo, b);
  return x && y && *x == *y;
}

}  // namespace dovrik::integrity
