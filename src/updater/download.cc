// Asset downloads: one verified pass under a stall watchdog, and the desktop installer's hand-off
// folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/classify.h"
#include "core/errors.h"
#include "core/text.h"
#include "integrity/hasher.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"
#include "security/safe_path.h"
#include "updater/internal/write_all.h"
#include "updater/updater.h"

namespace dovrik::updater {

// The cause the watchdog cancels with. Download looks for it to tell a stall from a cancel by the
// caller, since both end the transfer through the same context.
const core::Error ErrNoDataReceived = core::Error::New("no data received");

namespace {

constexpr size_t kCopyBuffer = 256 << 10;
constexpr int kInstallerNameBytes = 128;

core::Error WriteFailureError(const core::Error& cause) {
  return core::NewError(core::ErrorKind::kIO, "write", cause.Message(), cause);
}

// The bytes are taken as unsigned char because a negative char would shift to a negative index
// into kDigits. The byte 0xAF gives "af".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

// Loops because write may take fewer bytes than it is given. An interrupted call has taken none,
// so the same data is offered again. Empty data succeeds without a call.
core::Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("write", path));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

std::string InstallerName(std::string_view url, std::string_view version) {
  std::string candidate;
  if (auto u = core::ParseURL(url)) {
    std::string_view path = u->path;
    if (path.empty()) {
      candidate = ".";
    } else {
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      if (path == "/") {
        candidate = "/";
      } else {
        size_t slash = path.rfind('/');
        candidate = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
      }
    }
  }
  std::string name = security::SanitizeFilename(candidate, kInstallerNameBytes);
  if (name.empty() || name == "." || name == "/" || name == "download") {
    return security::SanitizeFilename(fmt::format("dovrik-{}-installer", version),
                                      kInstallerNameBytes);
  }
  return name;
}

// Writes to the caller's descriptor and leaves it open. Bytes go out before they are verified, so
// after an error the file may hold part or all of a rejected body, and the caller has to discard
// it.
core::Result<void> Updater::Download(const core::Context& ctx, int fd, const Asset& asset) {
  if (auto r = CheckHTTPS(asset.url); !r) {
    return core::Fail(core::NewError(core::ErrorKind::kInvalidInput, "download",
                                     "asset URL: " + r.error().Message()));
  }
  // The request runs on a child context, so the watchdog can end it while ctx itself stays
  // untouched. That keeps ctx.Err() a clear sign of the caller's own cancel.
  auto [work, cancel] = core::WithCancelCause(ctx);
  struct CancelOnReturn {
    core::CancelCauseFunc& cancel;
    ~CancelOnReturn() { cancel(core::ErrCanceled); }
  } cancel_on_return{cancel};
  // Connecting and waiting for the headers count against the watchdog too.
  core::TimerService::Timer watchdog =
      clock_->Timers().NewTimer([cancel = cancel] { cancel(ErrNoDataReceived); });
  auto rearm = [&] { watchdog.ResetAt(clock_->Steady() + stall_timeout_); };
  rearm();
  auto stalled = [&](const core::Error& cause) {
    auto err = core::NewError(
        core::ErrorKind::kTimeout, "download",
        "the update download stalled: no data received for " + core::FormatDuration(stall_timeout_),
        cause);
    err->retryable = true;
    return core::Error(err);
  };

  auto resp = Get(work, asset.url, "download", core::Duration{0});
  if (!resp) {
    // The stall is tested first, because a watchdog cancel reaches this point as an ordinary
    // request error.
    if (core::Is(work.Cause(), ErrNoDataReceived)) return core::Fail(stalled(resp.error()));
    // A cancel that lands while the answer's headers are read is the caller's, not a network fault.
    if (core::Error done = ctx.Err()) return core::Fail(done);
    return core::Fail(resp.error());
  }
  struct CloseOnReturn {
    core::HTTPBody& body;
    ~CloseOnReturn() { body.Close(); }
  } close_on_return{*resp->body};
  const std::string host = resp->request.url.Hostname();
  // A negative length means that the server announced none. The size is then judged by the bytes
  // counted below.
  if (resp->content_length >= 0 && resp->content_length != asset.size) {
    return core::Fail(
        core::NewError(core::ErrorKind::kCorrupted, "download",
                       fmt::format("the server announces {} bytes, the update feed {}",
                                   resp->content_length, asset.size)));
  }

  auto hasher = integrity::NewHasher("sha256");
  if (!hasher) return core::Fail(hasher.error());
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  // One byte more than the feed's size, so that a longer body shows without being read to its end.
  // For a size of 1000 the loop stops at 1001 bytes, and the size check refuses them.
  const int64_t cap = asset.size + 1;
  int64_t copied = 0;
  core::Error read_err;
  core::Error write_err;
  while (copied < cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBuffer, cap - copied));
    auto n = resp->body->Read(std::span<char>(buf.get(), want));
    if (!n) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    // Only data that arrived moves the deadline, so the limit applies to each silence and not to
    // the whole transfer.
    rearm();
    (*hasher)->Write(std::string_view(buf.get(), *n));
    if (auto r = WriteAll(fd, std::string_view(buf.get(), *n), ""); !r) {
      write_err = r.error();
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // A cancelled context also surfaces as a failed read. The stall and the cancel are therefore
  // ruled out before the error is reported as a disk or network fault.
  if (read_err || write_err) {
    const core::Error& cause = read_err ? read_err : write_err;
    if (core::Is(work.Cause(), ErrNoDataReceived)) return core::Fail(stalled(cause));
    if (core::Error done = work.Err()) return core::Fail(done);
    if (write_err) return core::Fail(WriteFailureError(write_err));
    return core::Fail(core::ClassifyNetError(read_err, "download", host));
  }
  if (copied != asset.size) {
    return core::Fail(core::NewError(
        core::ErrorKind::kCorrupted, "download",
        fmt::format("received {} bytes, the update feed announces {}", copied, asset.size)));
  }
  // Reached only with the exact size, so a truncated body is reported as a wrong length and not as
  // a wrong checksum. The comparison accepts a feed digest in either letter case.
  if (!core::EqualFoldAscii(Hex((*hasher)->Sum()), asset.sha256)) {
    return core::Fail(
        core::NewError(core::ErrorKind::kChecksumMismatch, "verify",
                       "the SHA-256 of the downloaded update does not match the signed feed"));
  }
  if (::fsync(fd) != 0) return core::Fail(WriteFailureError(platform::Errno("fsync", "")));
  return {};
}

// Downloads under a temporary name in the target folder and renames only a verified, closed and
// executable file. Until that rename, a failure leaves the installer saved earlier in place.
core::Result<std::string> Updater::SaveInstaller(const core::Context& ctx, std::string_view version,
                                                 const Asset& asset) {
  const std::string dir = DownloadDir();
  if (dir.empty()) {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable,
                                     "no cache directory configured for update installers"));
  }
  if (auto made = platform::MakeDirs(dir, 0700); !made)
    return core::Fail(WriteFailureError(made.error()));
  auto final_path = security::SafeJoin(dir, InstallerName(asset.url, version));
  if (!final_path) return core::Fail(final_path.error());

  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::string tmp;
  platform::UniqueFd fd;
  // O_EXCL refuses a name that is already taken, and only that failure is worth another random
  // name. Any other one, such as a full disk, ends the loop at once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = fmt::format("{}/.download-{}", dir, rng() % 10'000'000'000ULL);
    fd = platform::UniqueFd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return core::Fail(WriteFailureError(platform::Errno("create", tmp)));
  auto discard = [&](core::Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  if (auto r = Download(ctx, fd.Get(), asset); !r) return discard(r.error());
  // Release comes first so that discard does not close the descriptor a second time. The result is
  // checked because a delayed write error can surface at close.
  if (::close(fd.Release()) != 0) return discard(WriteFailureError(platform::Errno("close", tmp)));
  // Done under the temporary name, so the final name never shows a file that cannot be run yet.
  if (::chmod(tmp.c_str(), 0700) != 0)
    return discard(WriteFailureError(platform::Errno("chmod", tmp)));
  if (auto r = SystemRename(tmp, *final_path); !r) return discard(WriteFailureError(r.error()));

  // Only the newest installer stays for the desktop application to find.
  std::error_code ec;
  // Runs only after the rename. Temporary files left by an interrupted save go too, while folders
  // and symbolic links stay. A file that cannot be removed does not fail the save.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path() == *final_path || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    std::filesystem::remove(entry.path(), ec);
  }
  return *final_path;
}

}  // namespace dovrik::updater
