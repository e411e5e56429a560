// The update feed's content: the release it names (Feed) and its downloadable files (Asset), the
// rules both must pass with their messages, the HTTPS address rule that feed and asset addresses
// share, and the decoding of a verified document into a Feed. Plain values; functions keep no
// state and are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_tree.h"
#include "core/error.h"
#include "core/timefmt.h"

namespace dovrik::updater {

inline constexpr size_t kMaxAssets = 256;
inline constexpr size_t kMaxNoteBytes = 65536;
inline constexpr int64_t kMaxAssetSize = int64_t{1} << 31;

struct Asset {
  std::string os;      // "windows", "linux", ...
  std::string arch;    // "amd64", "arm64"; "universal" serves every processor
  std::string kind;    // "archive", "binary" or "installer"
  std::string url;     // HTTPS only
  std::string sha256;  // 64 hexadecimal digits of either case
  int64_t size = 0;    // bytes

  // The first broken rule: "os: invalid value <q>", "arch: invalid value <q>", "kind: <q> is not
  // archive, installer or binary", "url: <CheckHTTPS's message>", "sha256: want 64 hexadecimal
  // characters", "size: must be between 1 and 2147483648 bytes".
  [[nodiscard]] core::Result<void> Validate() const;

  template <class V>
  void Fields(V& v) {
    v("os", os);
    v("arch", arch);
    v("kind", kind);
    v("url", url);
    v("sha256", sha256);
    v("size", size);
  }
};

struct Feed {
  std::string version;
  std::string channel;                       // "stable" or "beta"
  core::OffsetTime published_at;             // with the offset the feed gave; zero when absent
  std::map<std::string, std::string> notes;  // release notes by language
  std::vector<Asset> assets;
  std::string signature;  // padded standard base64 of the 64-byte signature

  // The first broken rule, in this order: "version: <why>", "channel: <q> is not \"stable\" or
  // \"beta\"", "publishedAt: required (RFC 3339)", "notes: invalid language <q>" (a key of 1 to 16
  // bytes), "notes.<key>: longer than 65536 bytes", "assets: at least one asset is required",
  // "assets: more than 256 assets", "assets[<i>]: <the asset's rule>".
  [[nodiscard]] core::Result<void> Validate() const;
};

// An acceptable download address, or one of: "required", "longer than 4096 characters", "not a
// valid URL", "only https URLs are accepted" (the scheme in any case is fine), "host required",
// "credentials in URLs are not accepted" (even an empty user information). Callers add their
// prefix.
[[nodiscard]] core::Result<void> CheckHTTPS(std::string_view text);

// The Feed that a document's root object describes. Members match fields without regard to case
// and others are ignored; null leaves a field empty. Errors name the member and what was wrong:
// "assets[0].size: want an integer, got string"; "publishedAt: invalid RFC 3339 time ...". Leaves
// signature empty: it is not part of the content.
[[nodiscard]] core::Result<Feed> DecodeFeed(const config::JsonValue& root);

}  // namespace dovrik::updater
