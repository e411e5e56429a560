// Installs archived tools (Deno, FFmpeg with ffprobe) into the tools directory: the release's
// checksum listing names the build, whose SHA-256 is checked before anything is unpacked; the
// executables found in the archive replace the installed ones (each keeping one previous copy),
// the main one is run to read its version, and a failure puts every executable back.
//
// Thread-safety: a ToolInstaller keeps no state between calls and has no lock; the media service
// runs one installation at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "media/components/release.h"
#include "media/components/tool.h"

namespace dovrik::media::components {

inline constexpr int64_t kMaxExtractBytes = 2'147'483'648;
inline constexpr int64_t kMaxExtractFiles = 4096;

class ToolInstaller {
 public:
  std::shared_ptr<core::HTTPClientFactory> http;
  std::string dir;      // the tools directory
  std::string os_name;  // empty: this system's (HostOS)
  core::Logger logger;
  // Runs an installed executable of a tool and gives its version; may be empty.
  std::function<core::Result<std::string>(const core::Context&, const std::string& tool,
                                          const std::string& path)>
      verify;
  // Download progress of a tool; may be empty.
  std::function<void(const std::string& tool, int64_t received, int64_t total)> progress;
  const core::Clock* clock = nullptr;  // retry waits and the installation time; null: system

  // The installed executable of name ("<Dir>/<name>", ".exe" on windows) and its previous copy.
  std::string Path(const std::string& name) const;
  std::string previous(const std::string& name) const;
  // The record "<Dir>/<tool>.json"; nothing when there is none.
  [[nodiscard]] core::Result<std::optional<Installed>> Metadata(const std::string& tool) const;
  // What the release offers for this system: the asset and its published digest.
  struct Offer {
    std::string asset;
    std::string digest;
  };
  [[nodiscard]] core::Result<Offer> remote(const core::Context& ctx, const Tool& tool) const;
  // Installs the tool's chosen build; a failure leaves every executable and the record as they
  // were.
  [[nodiscard]] core::Result<Installed> Install(const core::Context& ctx, const Tool& tool) const;

 private:
  std::string OS() const;
  std::string Exe(const std::string& name) const;
  ReleaseClient Releases(const Tool& tool) const;
};

// The regular file under root named file (any letter case) with the fewest path separators, the
// first in lexical walking order among equals; "" when there is none.
std::string FindExecutable(const std::string& root, const std::string& file);

// "feature not available: Dovrik has no <name> build to install on this system".
core::Error NotInstallableError(const std::string& name);

}  // namespace dovrik::media::components
