/*
 * Turns a media file into another audio format or container by letting FFmpeg write into a file
 * created beforehand. Convert checks the input, the folder and the format in that order, then asks
 * for the runner, and reserves the output through ReserveName last, so a refusal leaves nothing to
 * remove. Once the name is reserved, a failed or cancelled run deletes that file again. Nothing is
 * remembered between calls; the file system alone tells which names are taken.
 */
#include "media/internal/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "media/internal/names/names.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"

namespace dovrik::media {

namespace {

using core::ErrorKind;

constexpr int kDefaultNameLimit = 200;
// The plain name counts as number 0, so up to 1000 candidates are tried.
constexpr int kMaxNumbered = 999;
constexpr std::array<std::string_view, 4> kVideoContainers = {"mp4", "mkv", "webm", "mov"};

core::Error PostprocessError(ErrorKind kind, std::string message, core::Error cause = {}) {
  return core::NewError(kind, "postprocess", std::move(message), std::move(cause));
}

// The extension of the file's name in lower case, without its dot.
std::string OwnExtension(const std::string& path) {
  // A dot at the start of the name begins no extension: ".mkv" gives an empty string, "a.b.MKV"
  // gives "mkv".
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.starts_with('.')) ext.erase(0, 1);
  return core::AsciiLower(ext);
}

core::Result<void> CheckInput(const std::string& path) {
  // Missing, unreadable and non-regular inputs share one message; the cause tells them apart where
  // a system call failed.
  auto missing = [](core::Error cause) {
    return core::Fail(PostprocessError(ErrorKind::kInvalidInput,
                                       "the file to convert does not exist", std::move(cause)));
  };
  struct stat st;
  // lstat: a link is refused like any other file that is not a regular one.
  if (::lstat(path.c_str(), &st) != 0) return missing(platform::Errno("stat", path));
  if (!S_ISREG(st.st_mode)) return missing({});
  if (::access(path.c_str(), R_OK) != 0) return missing(platform::Errno("access", path));
  return {};
}

}  // namespace

core::Result<std::string> ReserveName(const std::string& folder, std::string_view name,
                                      std::string_view ext, int limit) {
  for (int n = 0; n <= kMaxNumbered; ++n) {
    std::string candidate = n == 0 ? std::string(name) : fmt::format("{} ({})", name, n);
    auto path = security::SafeJoin(folder, names::FileName(candidate, ext, limit));
    if (!path.has_value()) return core::Fail(path.error());
    // O_EXCL makes the test for a free name and its creation one step. Anything under that name,
    // even a dangling link, gives EEXIST and moves on to the next number.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      // Other errors, such as a missing folder, would come back for each number, so they end the
      // search at once.
      return core::Fail(PostprocessError(ErrorKind::kIO, "cannot create the converted file",
                                         platform::Errno("create", *path)));
    }
    if (::close(fd) != 0) {
      // Taken before unlink, which may overwrite errno.
      core::Error err = platform::Errno("close", *path);
      ::unlink(path->c_str());
      return core::Fail(PostprocessError(ErrorKind::kIO, "cannot create the converted file", err));
    }
    return *path;
  }
  return core::Fail(PostprocessError(ErrorKind::kIO, "no free file name for the converted file"));
}

core::Result<std::string> Converter::Convert(const core::Context& ctx, const std::string& path,
                                             const std::string& folder, std::string_view format,
                                             std::string_view quality) const {
  // Spaces go before the dot, so that " .MKV" becomes "mkv".
  std::string_view f = core::TrimUnicodeSpace(format);
  if (f.starts_with('.')) f.remove_prefix(1);
  std::string fmt_name = core::AsciiLower(f);

  if (auto r = CheckInput(path); !r) return core::Fail(r.error());
  std::string target = folder.empty() ? std::filesystem::path(path).parent_path().string() : folder;
  // A bare "clip.mp4" has no parent path and means the current folder.
  if (target.empty()) target = ".";
  struct stat st;
  // Unlike the input, the folder may be a link, since stat follows it.
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Fail(
        PostprocessError(ErrorKind::kInvalidInput, "the conversion directory does not exist"));
  }

  std::string ext;
  bool audio = false;
  // The extension can differ from the format's name: "vorbis" is written as ogg.
  if (auto audio_ext = ffmpeg::AudioExt(fmt_name)) {
    ext = *audio_ext;
    audio = true;
  } else if (std::find(kVideoContainers.begin(), kVideoContainers.end(), fmt_name) !=
             kVideoContainers.end()) {
    ext = fmt_name;
  } else {
    return core::Fail(
        PostprocessError(ErrorKind::kUnsupported, "unsupported conversion format " + fmt_name));
  }

  auto runner = ffmpeg_runner ? ffmpeg_runner() : core::Result<ffmpeg::Runner>(ffmpeg::Runner{});
  if (!runner.has_value()) return core::Fail(runner.error());

  // Audio is extracted even when the extension already matches. The runner was asked for first, so
  // its error is returned even where the input would do.
  if (!audio && OwnExtension(path) == ext) return path;

  int limit = max_filename_length ? max_filename_length() : 0;
  if (limit < 1) limit = kDefaultNameLimit;
  std::string stem = std::filesystem::path(path).stem().string();
  auto out = ReserveName(target, stem, ext, limit);
  if (!out.has_value()) return core::Fail(out.error());

  core::Result<void> done;
  if (audio) {
    done = runner->Extract(ctx, path, *out, fmt_name, quality, "", nullptr);
  } else {
    done = runner->Remux(ctx, path, *out);
    // A second, full encoding is tried when the copy was refused as unsupported, and not once the
    // context has ended.
    if (!done.has_value() && !ctx.IsDone()) {
      auto te = core::As<core::TaskError>(done.error());
      if (te != nullptr && te->kind == ErrorKind::kUnsupported) {
        done = runner->Transcode(ctx, path, *out);
      }
    }
  }
  if (done.has_value()) return out;
  ::unlink(out->c_str());
  // The context's error takes precedence over whatever the interrupted run reported.
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  return core::Fail(done.error());
}

}  // namespace dovrik::media
