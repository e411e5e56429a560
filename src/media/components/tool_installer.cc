/*
 * Fetches a tool's archive, checks it and swaps its executables into the tools directory. Install
 * drives everything: remote picks the asset and its digest, the download is compared with that
 * digest, the archive is unpacked into a temporary directory, and FindExecutable locates each
 * program there. Only then are installed files renamed aside and new ones renamed in, with an undo
 * list that reverses the swap if a later placement or the verify run fails. The metadata record is
 * written last, so a failed installation leaves the old record in place. Scope guards remove the
 * download and the unpacked tree on every return after their creation.
 */
#include "media/components/tool_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "core/errors.h"
#include "core/text.h"
#include "platform/dir_entries.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::media::components {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a dangling symbolic link counts as present and is moved aside
// like a file.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes the directory and everything in it when the scope ends.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Depth counts directories below the root: a file directly in it has depth 0. best_depth means
// something only once best is non-empty, which is why both tests check best first.
void WalkSorted(const fs::path& dir, size_t depth, const std::string& want, std::string& best,
                size_t& best_depth) {
  for (const auto& e : platform::SortedEntries(dir)) {
    std::error_code sec;
    // symlink_status looks at the link itself, so links are neither descended into nor accepted as
    // the executable, and a link cycle cannot trap the walk.
    auto st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // Past the best depth nothing better can be found.
      if (best.empty() || depth + 1 < best_depth)
        WalkSorted(e.path(), depth + 1, want, best, best_depth);
    } else if (fs::is_regular_file(st) &&
               core::EqualFoldAscii(e.path().filename().string(), want)) {
      // An equal depth does not replace the earlier hit, so the sorted order settles ties.
      if (best.empty() || depth < best_depth) {
        best = e.path().string();
        best_depth = depth;
      }
    }
  }
}

}  // namespace

core::Error NotInstallableError(const std::string& name) {
  return core::WithMessage(core::ErrFeatureNotAvailable,
                           fmt::format("{}: Dovrik has no {} build to install on this system",
                                       core::ErrFeatureNotAvailable.Message(), name));
}

std::string FindExecutable(const std::string& root, const std::string& file) {
  std::string best;
  size_t depth = 0;
  WalkSorted(fs::path(root), 0, file, best, depth);
  return best;
}

std::string ToolInstaller::OS() const { return os_name.empty() ? HostOS() : os_name; }

std::string ToolInstaller::Exe(const std::string& name) const {
  return OS() == "windows" ? name + ".exe" : name;
}

std::string ToolInstaller::Path(const std::string& name) const { return dir + "/" + Exe(name); }

std::string ToolInstaller::previous(const std::string& name) const {
  return PreviousName(Path(name));
}

ReleaseClient ToolInstaller::Releases(const Tool& tool) const {
  ReleaseClient rc{.http = http, .clock = clock};
  // If the base address does not parse, the client keeps its default host.
  if (auto u = core::ParseURL(tool.base_url)) rc.host = u->Hostname();
  return rc;
}

core::Result<std::optional<Installed>> ToolInstaller::Metadata(const std::string& tool) const {
  return ReadMeta(dir + "/" + tool + ".json");
}

core::Result<ToolInstaller::Offer> ToolInstaller::remote(const core::Context& ctx,
                                                         const Tool& tool) const {
  // Checked before any request, so an unsupported system causes no network traffic.
  if (tool.asset.empty()) return core::Fail(NotInstallableError(tool.name));
  auto sums = FetchSmall(ctx, Releases(tool), tool.base_url + tool.sums, kMaxSumsBytes);
  if (!sums) return core::Fail(sums.error());
  // When the checksum file has no listing lines, Pick sees an empty map and returns the default
  // asset; PublishedSum can then still accept a lone digest from the same text.
  Offer offer{.asset = tool.Pick(ParseSums(*sums))};
  auto digest = PublishedSum(*sums, offer.asset);
  if (!digest) {
    return core::Fail(UpdateError(core::ErrorKind::kUnsupported,
                                  "the release has no checksum for " + offer.asset));
  }
  offer.digest = *digest;
  return offer;
}

core::Result<Installed> ToolInstaller::Install(const core::Context& ctx, const Tool& tool) const {
  using core::ErrorKind;
  if (tool.asset.empty()) return core::Fail(NotInstallableError(tool.name));
  // tool.files.front() is used below without further checks, so an empty list has to stop here.
  if (tool.files.empty()) {
    return core::Fail(UpdateError(ErrorKind::kInternal, tool.name + " names no executable"));
  }
  if (auto made = platform::MakeDirs(dir, 0755); !made) {
    return core::Fail(UpdateError(ErrorKind::kIO,
                                  "cannot create the tools directory: " + made.error().Message(),
                                  made.error()));
  }
  auto offer = remote(ctx, tool);
  if (!offer) return core::Fail(offer.error());
  const std::string& asset = offer->asset;
  const std::string& name = tool.name;

  std::string pattern = "." + name + "-download-*";
  if (asset.ends_with(".tar.xz")) {
    pattern += ".tar.xz";
  } else if (asset.ends_with(".zip")) {
    pattern += ".zip";
  }
  ProgressFunc fetch_progress;
  if (progress) {
    // name refers to tool.name, which outlives the callback because the fetch finishes within this
    // call.
    fetch_progress = [this, &name](int64_t received, int64_t total) {
      progress(name, received, total);
    };
  }
  // The archive is downloaded into the tools directory, and it is unpacked there too, so the later
  // renames stay within one directory tree instead of crossing from a system temporary directory.
  auto got = FetchAsset(ctx, Releases(tool), tool.base_url + asset, dir, fetch_progress, pattern);
  if (!got) return core::Fail(got.error());
  RemoveFile download{got->path};

  // This has to come before extraction: until the digest matches, the unpacker must not read the
  // bytes.
  if (got->sha256 != offer->digest) {
    return core::Fail(UpdateError(ErrorKind::kChecksumMismatch,
                                  fmt::format("checksum mismatch for {}: expected {}, got {}",
                                              asset, offer->digest, got->sha256)));
  }

  auto tmp = MakeTempDir(dir, "." + name + "-extract-*");
  if (!tmp) {
    return core::Fail(UpdateError(ErrorKind::kIO,
                                  "cannot create a temporary directory: " + tmp.error().Message(),
                                  tmp.error()));
  }
  RemoveTree extract_dir{*tmp};
  auto unpacked = archive::Extract(
      ctx, got->path, *tmp,
      archive::Options{
          .max_total_bytes = kMaxExtractBytes, .max_files = kMaxExtractFiles, .overwrite = false});
  if (!unpacked) {
    // A cancelled call is reported as cancelled; otherwise an interrupted extraction would look
    // like a corrupted archive.
    if (core::Error done = ctx.Err()) return core::Fail(done);
    return core::Fail(UpdateError(ErrorKind::kCorrupted,
                                  "cannot extract " + asset + ": " + unpacked.error().Message(),
                                  unpacked.error()));
  }

  std::vector<std::pair<std::string, std::string>> found;  // executable name, file in the archive
  for (const std::string& file : tool.files) {
    std::string at = FindExecutable(*tmp, Exe(file));
    if (at.empty()) {
      // Only the first executable is required. Another one missing from the archive is skipped,
      // and its installed copy stays untouched.
      if (file == tool.files.front()) {
        return core::Fail(
            UpdateError(ErrorKind::kCorrupted, asset + " does not contain " + Exe(file)));
      }
      continue;
    }
    found.emplace_back(file, std::move(at));
  }

  const core::Clock& install_clock = clock ? *clock : core::SystemClock();
  Installed rec{.path = Path(tool.files.front()),
                .sha256 = got->sha256,
                .asset = asset,
                .installed_at = install_clock.Now()};

  // One entry for each executable already placed. An entry is added only after its rename
  // succeeded, so roll_back never unlinks a file that this call did not put there.
  struct Undo {
    std::string path, previous;  // previous: "" when nothing was moved aside
  };
  std::vector<Undo> undo;
  // Every executable back to what it was, the latest first.
  auto roll_back = [&](core::Error err) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      ::unlink(it->path.c_str());
      // On a first installation previous is empty and removing the new file is enough. A failed
      // restore is logged, and the loop goes on with the remaining executables.
      if (!it->previous.empty() && ::rename(it->previous.c_str(), it->path.c_str()) != 0) {
        logger.Warn(
            "cannot restore the previous executable",
            {core::Attr("tool", core::Value(name)), core::Attr("path", core::Value(it->path)),
             core::Attr("error", core::Value(platform::Errno("rename", it->path).Message()))});
      }
    }
    return core::Fail(std::move(err));
  };

  for (const auto& [file, at] : found) {
    // The mode is set while the file is still in the temporary directory, so it never appears
    // under its final name without execute permission. On windows a chmod failure is ignored.
    if (::chmod(at.c_str(), 0755) != 0 && OS() != "windows") {
      return roll_back(UpdateError(ErrorKind::kIO, "cannot make " + file + " executable",
                                   platform::Errno("chmod", at)));
    }
    const std::string dst = Path(file);
    const std::string prev = previous(file);
    bool moved = false;
    if (PathExists(dst)) {
      ::unlink(prev.c_str());
      if (::rename(dst.c_str(), prev.c_str()) != 0) {
        auto cause = platform::Errno("rename", prev);
        return roll_back(UpdateError(
            ErrorKind::kIO, "cannot keep the previous " + file + ": " + cause.Message(), cause));
      }
      moved = true;
      // The record names only the main executable's previous copy, although each replaced one has
      // its own.
      if (file == tool.files.front()) rec.previous = prev;
    }
    if (::rename(at.c_str(), dst.c_str()) != 0) {
      auto cause = platform::Errno("rename", dst);
      // This file is not in the undo list yet, so its old copy goes back here before roll_back
      // handles the earlier ones.
      if (moved) ::rename(prev.c_str(), dst.c_str());
      return roll_back(
          UpdateError(ErrorKind::kIO, "cannot install " + file + ": " + cause.Message(), cause));
    }
    undo.push_back(Undo{dst, moved ? prev : ""});
  }

  // The check runs the executable at its final path, so it has to follow the placement, and a
  // failure must undo the whole set. Without a verify function the version is not filled in.
  if (verify) {
    auto v = verify(ctx, name, rec.path);
    if (!v) {
      // Cancellation during the check also rolls back, but returns the context's own error.
      if (core::Error done = ctx.Err()) return roll_back(done);
      return roll_back(UpdateError(
          ErrorKind::kCorrupted, "the downloaded " + name + " does not run: " + v.error().Message(),
          v.error()));
    }
    rec.version = *v;
  }

  // A record that cannot be written only produces a warning: the executables are in place by now,
  // and the caller still receives rec.
  if (auto w = WriteMetaFile(dir, dir + "/" + name + ".json", rec); !w) {
    logger.Warn("cannot record the installation metadata",
                {core::Attr("tool", core::Value(name)),
                 core::Attr("error", core::Value(w.error().Message()))});
  }
  logger.Info("media tool installed", {core::Attr("tool", core::Value(name)),
                                       core::Attr("version", core::Value(rec.version)),
                                       core::Attr("asset", core::Value(asset))});
  return rec;
}

}  // namespace dovrik::media::components
