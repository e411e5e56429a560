/*
 * Installs yt-dlp in an order that leaves the working copy alone until the new one has been
 * checked. The checksum list is read first, then the build is downloaded under a temporary name,
 * compared, made executable and swapped in by renames. Two undo steps split the work: a scope
 * guard deletes the download while it still has its temporary name, and a restore function puts
 * the old copy back once the swap has begun. The metadata is written last, so it describes a copy
 * that is in place and, where a verify function is set, has run.
 */
#include "media/components/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::media::components {
namespace {

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone; it would be in
// the way of the new file all the same.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Call it straight after the failed rename, before another system call can change errno.
core::Error RenameError(const std::string& to) { return platform::Errno("rename", to); }

}  // namespace

// Unlisted processors fall back to the general build of their system: windows to "yt-dlp.exe",
// linux to plain "yt-dlp", as for "386". On darwin the processor makes no difference.
std::string YtDlpAsset(std::string_view os, std::string_view arch) {
  if (os == "windows") {
    if (arch == "386") return "yt-dlp_x86.exe";
    if (arch == "arm64") return "yt-dlp_arm64.exe";
    return "yt-dlp.exe";
  }
  if (os == "linux") {
    if (arch == "amd64") return "yt-dlp_linux";
    if (arch == "arm64") return "yt-dlp_linux_aarch64";
    if (arch == "arm") return "yt-dlp_linux_armv7l";
    return "yt-dlp";
  }
  if (os == "darwin") return "yt-dlp_macos";
  return "yt-dlp";
}

// The result always ends in "/". Latest removes that character unchecked, and Install appends file
// names to it.
std::string Updater::Base() const {
  return WithSlash(base_url.empty() ? std::string(kYtDlpBaseURL) : base_url);
}

std::string Updater::OS() const { return os_name.empty() ? HostOS() : os_name; }

ReleaseClient Updater::Releases() const {
  ReleaseClient rc{.http = http, .clock = clock};
  // An address that does not parse leaves the client's host at its default; no error is raised
  // here.
  if (auto u = core::ParseURL(Base())) rc.host = u->Hostname();
  return rc;
}

std::string Updater::ManagedPath() const {
  return dir + (OS() == "windows" ? "/yt-dlp.exe" : "/yt-dlp");
}

std::string Updater::PreviousPath() const { return PreviousName(ManagedPath()); }

core::Result<std::string> Updater::Latest(const core::Context& ctx) const {
  std::string latest = latest_url;
  if (latest.empty()) {
    latest = Base();
    // For the default address, ".../releases/latest/download/" first loses its slash and then
    // "/download", which leaves ".../releases/latest". An address without that ending loses the
    // slash alone.
    latest.pop_back();
    if (latest.ends_with("/download"))
      latest.resize(latest.size() - std::string_view("/download").size());
  }
  return LatestTag(ctx, Releases(), latest);
}

core::Result<Installed> Updater::Install(const core::Context& ctx) const {
  using core::ErrorKind;
  if (auto made = platform::MakeDirs(dir, 0755); !made) {
    return core::Fail(UpdateError(ErrorKind::kIO,
                                  "cannot create the tools directory: " + made.error().Message(),
                                  made.error()));
  }
  const std::string os = OS();
  const std::string asset = YtDlpAsset(os, arch_name.empty() ? HostArch() : arch_name);
  const ReleaseClient rc = Releases();
  const std::string base = Base();

  auto sums_text = FetchSmall(ctx, rc, base + "SHA2-256SUMS", kMaxSumsBytes);
  if (!sums_text) return core::Fail(sums_text.error());
  const auto sums = ParseSums(*sums_text);
  auto listed = sums.find(asset);
  // Checked before the download, so a release that does not list this build costs one small
  // request.
  if (listed == sums.end()) {
    return core::Fail(
        UpdateError(ErrorKind::kUnsupported, "the release has no checksum for " + asset));
  }

  // The temporary file goes into the tools directory, because rename works only within one
  // filesystem. On windows the name keeps its ".exe" ending.
  auto got = FetchAsset(ctx, rc, base + asset, dir, progress,
                        os == "windows" ? ".yt-dlp-download-*.exe" : ".yt-dlp-download-*");
  if (!got) return core::Fail(got.error());
  bool placed = false;
  // Holds references, so it sees the value "placed" has on return. It must be declared after both
  // "got" and "placed", as locals are destroyed in reverse order.
  struct Cleanup {
    const std::string& path;
    const bool& placed;
    ~Cleanup() {
      if (!placed) ::unlink(path.c_str());
    }
  } cleanup{got->path, placed};

  if (got->sha256 != listed->second) {
    return core::Fail(UpdateError(ErrorKind::kChecksumMismatch,
                                  fmt::format("checksum mismatch for {}: expected {}, got {}",
                                              asset, listed->second, got->sha256)));
  }
  // On windows the result is ignored, since execute permission there does not come from mode bits.
  if (::chmod(got->path.c_str(), 0755) != 0 && os != "windows") {
    return core::Fail(UpdateError(ErrorKind::kIO, "cannot make the binary executable",
                                  platform::Errno("chmod", got->path)));
  }

  const std::string managed = ManagedPath();
  const std::string previous = PreviousPath();
  bool moved = false;
  if (Exists(managed)) {
    ::unlink(previous.c_str());
    // If this fails, the managed copy is still under its own name and needs no restoring; the
    // older previous copy is already deleted by then.
    if (::rename(managed.c_str(), previous.c_str()) != 0) {
      auto cause = RenameError(previous);
      return core::Fail(UpdateError(ErrorKind::kIO,
                                    "cannot keep the previous yt-dlp: " + cause.Message(), cause));
    }
    moved = true;
  }
  // Puts the previous copy back at the managed path. When that fails the caller's own failure is
  // only logged: a missing managed copy is what the user must hear about.
  auto restore = [&](core::Error err) -> core::Error {
    ::unlink(managed.c_str());
    // On a first installation nothing was moved, so deleting the new file is the whole undo and
    // the caller's error goes back unchanged.
    if (moved && ::rename(previous.c_str(), managed.c_str()) != 0) {
      auto cause = RenameError(managed);
      logger.Warn("yt-dlp installation failed", {core::Attr("error", core::Value(err.Message()))});
      return UpdateError(ErrorKind::kIO, "cannot restore the previous yt-dlp: " + cause.Message(),
                         cause);
    }
    return err;
  };
  if (::rename(got->path.c_str(), managed.c_str()) != 0) {
    auto cause = RenameError(managed);
    return core::Fail(
        restore(UpdateError(ErrorKind::kIO, "cannot install yt-dlp: " + cause.Message(), cause)));
  }
  // From here the temporary name no longer exists, and a later failure has to go through restore.
  placed = true;

  std::string version;
  if (verify) {
    auto v = verify(ctx, managed);
    if (!v) {
      // A cancelled or expired context can make the run fail too. Its own error is returned then,
      // so that a good download is not reported as corrupted.
      if (core::Error done = ctx.Err()) return core::Fail(restore(done));
      return core::Fail(restore(
          UpdateError(ErrorKind::kCorrupted,
                      "the downloaded yt-dlp does not run: " + v.error().Message(), v.error())));
    }
    version = *v;
  }

  Installed rec{.version = version,
                .path = managed,
                .sha256 = got->sha256,
                .asset = asset,
                .previous = moved ? previous : "",
                .installed_at = (clock ? *clock : core::SystemClock()).Now()};
  // The new copy is already in place, so a failed record is logged and the installation still
  // counts as done.
  if (auto w = WriteMetaFile(dir, dir + "/yt-dlp.json", rec); !w) {
    logger.Warn("cannot record yt-dlp installation metadata",
                {core::Attr("error", core::Value(w.error().Message()))});
  }
  logger.Info("yt-dlp installed", {core::Attr("version", core::Value(rec.version)),
                                   core::Attr("asset", core::Value(rec.asset))});
  return rec;
}

}  // namespace dovrik::media::components
