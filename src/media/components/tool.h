// What to fetch of one archived tool (Deno, FFmpeg with ffprobe) on one system, and the choices
// about its builds: which listed build to take, whether a listed build is a step back from the
// installed one, and whether an installed build is worth replacing.
//
// A Tool is a plain value; its methods are pure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "media/components/release.h"

namespace re2 {
class RE2;
}

namespace dovrik::media::components {

// The newest releases' download addresses of the Deno project and of the FFmpeg build project.
inline constexpr std::string_view kDenoBaseURL =
    "https://github.com/denoland/deno/releases/latest/download/";
inline constexpr std::string_view kFFmpegBaseURL =
    "https://github.com/BtbN/FFmpeg-Builds/releases/latest/download/";

// A newer build of the same branch is taken at most this often.
inline constexpr core::Duration kRebuildAge = std::chrono::seconds(2'592'000);

struct Tool {
  std::string name;      // "deno" or "ffmpeg": also the base of its record and temporary names
  std::string base_url;  // ends with "/"
  std::string asset;     // the default build; empty: nothing to install on this system
  std::string sums;      // the release's checksum file
  std::vector<std::string> files;          // executables, the main one first, without extension
  std::shared_ptr<const re2::RE2> stable;  // release-branch builds; capture 1 is the branch

  // The branch version of a release-branch build's asset name, or "".
  std::string Branch(std::string_view asset_name) const;
  // The build to install from a checksum listing: the highest release branch, else Asset.
  std::string Pick(const std::map<std::string, std::string>& listing) const;
  // "" or why the listed build would be a step back from the installed one.
  std::string Downgrade(std::string_view installed, std::string_view listed) const;
  // Whether the installed build (none: nothing installed) should give way to the listed one.
  bool WorthUpdating(const std::optional<Installed>& installed, std::string_view listed,
                     std::string_view digest, core::Time now) const;
};

Tool DenoTool(std::string_view base, std::string_view os, std::string_view arch);
Tool FFmpegTool(std::string_view base, std::string_view os, std::string_view arch);

// The published digest of asset: its line in the checksum file, else the file's only 64-digit
// hexadecimal word when it holds no checksum line at all.
std::optional<std::string> PublishedSum(std::string_view sums, std::string_view asset);

// The dotted version of a branch text (every part a decimal integer), or nothing.
std::optional<std::vector<int64_t>> VersionOf(std::string_view text);

}  // namespace dovrik::media::components
