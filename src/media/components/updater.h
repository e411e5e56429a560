// The managed copy of yt-dlp: the newest release's build for this system, fetched with its
// checksum file, checked by SHA-256, put in place with the copy it replaces kept as the previous
// copy, run once to read its version and recorded in "yt-dlp.json" beside it.
//
// Thread-safety: an Updater keeps no state between calls; the media service runs one update at a
// time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "media/components/release.h"

namespace dovrik::media::components {

// The newest yt-dlp release's download address.
inline constexpr std::string_view kYtDlpBaseURL =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";

// Runs a freshly placed executable and gives its version.
using VerifyFunc =
    std::function<core::Result<std::string>(const core::Context& ctx, const std::string& path)>;

// The release asset of yt-dlp for a system and processor ("yt-dlp_linux", "yt-dlp.exe", ...).
std::string YtDlpAsset(std::string_view os, std::string_view arch);

class Updater {
 public:
  std::shared_ptr<core::HTTPClientFactory> http;
  std::string base_url;    // empty: kYtDlpBaseURL; "/" appended when missing
  std::string latest_url;  // empty: BaseURL without its final "download/"
  std::string dir;         // the tools directory
  std::string os_name;     // empty: this system's (HostOS)
  std::string arch_name;   // empty: this system's (HostArch)
  VerifyFunc verify;       // may be empty
  core::Logger logger;
  ProgressFunc progress;               // may be empty
  const core::Clock* clock = nullptr;  // retry waits and the installation time; null: system

  // "<Dir>/yt-dlp" (".exe" on windows) and its previous copy's name.
  std::string ManagedPath() const;
  std::string PreviousPath() const;
  // The newest release's tag.
  [[nodiscard]] core::Result<std::string> Latest(const core::Context& ctx) const;
  // Installs the newest release's build; on failure the managed copy is as it was.
  [[nodiscard]] core::Result<Installed> Install(const core::Context& ctx) const;

 private:
  std::string Base() const;
  std::string OS() const;
  ReleaseClient Releases() const;
};

}  // namespace dovrik::media::components
