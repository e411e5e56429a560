/*
 * Builds the description of a tool's archive for one system and ranks the builds a release lists.
 * DenoTool and FFmpegTool turn a system and architecture into a Tool; Pick then chooses from a
 * parsed checksum listing, and PublishedSum finds the digest of the chosen build. Branch reads the
 * release branch out of an asset name and VersionOf makes it comparable; Pick, Downgrade and
 * WorthUpdating rest on that pair. A Tool without a stable pattern has no branches, so only digest
 * and age decide whether to replace its installed build.
 */
#include "media/components/tool.h"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include "core/text.h"

namespace dovrik::media::components {
namespace {

std::string Slashed(std::string_view base, std::string_view fallback) {
  std::string s(base.empty() ? fallback : base);
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string EscapeDots(std::string_view ext) {
  std::string out;
  for (char c : ext) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Parts compare as integers, so "7.10" gives {7, 10} and ranks above "7.9", which a text
// comparison would reverse. An empty part, as in "7." or "7..1", a stray character or a number too
// large for int64_t rejects the whole text.
std::optional<std::vector<int64_t>> VersionOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v < 0) {
      return std::nullopt;
    }
    out.push_back(v);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string Tool::Branch(std::string_view asset_name) const {
  if (!stable) return "";
  std::string capture;
  if (!RE2::FullMatch(asset_name, *stable, &capture)) return "";
  // A matching name can still hold a number too large for int64_t, which gives "" as well. Callers
  // rely on this when they dereference VersionOf of a non-empty branch unchecked.
  return VersionOf(capture) ? capture : "";
}

std::string Tool::Pick(const std::map<std::string, std::string>& listing) const {
  if (!stable) return asset;
  std::string best;
  std::vector<int64_t> best_version;
  for (const auto& [build, digest] : listing) {
    auto v = VersionOf(Branch(build));
    // Strictly greater: of two builds on the same branch, the first in map order stays.
    if (v && (best.empty() || *v > best_version)) {
      best = build;
      best_version = *v;
    }
  }
  return best.empty() ? asset : best;
}

std::string Tool::Downgrade(std::string_view installed, std::string_view listed) const {
  if (!stable) return "";
  const std::string have = Branch(installed);
  // A development build has no branch to step back from, so replacing one is not a downgrade.
  if (have.empty()) return "";
  const std::string offered = Branch(listed);
  if (offered.empty()) {
    return "the release lists no build of a release branch of " + name +
           " for this system today, only the development one";
  }
  if (*VersionOf(offered) < *VersionOf(have)) {
    return "the release lists the " + name + " " + offered + " branch, older than the installed " +
           have;
  }
  return "";
}

bool Tool::WorthUpdating(const std::optional<Installed>& installed, std::string_view listed,
                         std::string_view digest, core::Time now) const {
  if (!installed) return true;
  if (installed->sha256 == digest) return false;
  if (!Downgrade(installed->asset, listed).empty()) return false;
  const std::string offered = Branch(listed);
  // A higher branch is taken at once: 7.0 gives way to 7.1 whatever its age. The same branch with
  // another digest falls through to the age test and waits until the installed build is over 30
  // days old.
  if (!offered.empty()) {
    const std::string have = Branch(installed->asset);
    if (have.empty() || *VersionOf(offered) > *VersionOf(have)) return true;
  }
  return now - installed->installed_at > kRebuildAge;
}

Tool DenoTool(std::string_view base, std::string_view os, std::string_view arch) {
  Tool t{.name = "deno", .base_url = Slashed(base, kDenoBaseURL), .files = {"deno"}};
  std::string cpu = arch == "amd64" ? "x86_64" : arch == "arm64" ? "aarch64" : "";
  std::string sys = os == "linux"     ? "unknown-linux-gnu"
                    : os == "windows" ? "pc-windows-msvc"
                    : os == "darwin"  ? "apple-darwin"
                                      : "";
  // Both halves must be known; otherwise asset stays empty and Install refuses the tool.
  if (!cpu.empty() && !sys.empty()) {
    t.asset = "deno-" + cpu + "-" + sys + ".zip";
    t.sums = t.asset + ".sha256sum";
  }
  return t;
}

Tool FFmpegTool(std::string_view base, std::string_view os, std::string_view arch) {
  Tool t{.name = "ffmpeg",
         .base_url = Slashed(base, kFFmpegBaseURL),
         .sums = "checksums.sha256",
         .files = {"ffmpeg", "ffprobe"}};
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> kBuilds = {
      {"linux/amd64", {"linux64", ".tar.xz"}},
      {"linux/arm64", {"linuxarm64", ".tar.xz"}},
      {"windows/amd64", {"win64", ".zip"}},
      {"windows/arm64", {"winarm64", ".zip"}},
  };
  auto it = kBuilds.find(std::string(os) + "/" + std::string(arch));
  if (it == kBuilds.end()) return t;
  const auto& [build, ext] = it->second;
  t.asset = "ffmpeg-master-latest-" + build + "-gpl" + ext;
  // For linux/amd64 this matches "ffmpeg-n7.1-latest-linux64-gpl-7.1.tar.xz" and captures "7.1". A
  // digit must follow "-gpl-", so a name with "-gpl-shared-" does not match.
  t.stable = std::make_shared<const re2::RE2>("^ffmpeg-n(\\d+(?:\\.\\d+)+)-latest-" + build +
                                              "-gpl-\\d+(?:\\.\\d+)+" + EscapeDots(ext) + "$");
  return t;
}

std::optional<std::string> PublishedSum(std::string_view sums, std::string_view asset) {
  const auto listed = ParseSums(sums);
  if (auto it = listed.find(std::string(asset)); it != listed.end()) return it->second;
  // A listing that names other files but not this asset ends the search, since a lone digest in it
  // would belong to another file.
  if (!listed.empty()) return std::nullopt;
  static const re2::RE2 kDigest("(?i)\\b([0-9a-f]{64})\\b");
  std::set<std::string> seen;
  re2::StringPiece input(sums.data(), sums.size());
  std::string word;
  while (RE2::FindAndConsume(&input, kDigest, &word)) seen.insert(core::AsciiLower(word));
  if (seen.size() == 1) return *seen.begin();
  return std::nullopt;
}

}  // namespace dovrik::media::components
