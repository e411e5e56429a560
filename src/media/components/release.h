// The release machinery shared by the yt-dlp updater and the tool installer: the release request
// (one User-Agent, one host slot held until the body closes, redirects checked against the release
// host's project and never from https down to http), the lookup of the newest release's tag, the
// checksum-file parser, the resumable download that hashes while it streams, the installation
// record and the comparison of version texts.
//
// Every failure is a task error with the operation "update", except the context's own error.
// Thread-safety: the functions keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "core/services.h"
#include "core/url.h"

namespace dovrik::media::components {

inline constexpr std::string_view kUserAgent = "Dovrik-component-updater";
// A whole release exchange, body included.
inline constexpr core::Duration kReleaseTimeout = std::chrono::minutes(30);
inline constexpr int64_t kMaxAssetBytes = 536'870'912;
inline constexpr int64_t kMaxSumsBytes = 1'048'576;
inline constexpr int kMaxAssetAttempts = 6;

// The record of one installation, kept as "<tool>.json" beside the executable.
struct Installed {
  std::string version;  // what the verification returned; empty without one
  std::string path;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string asset;
  std::string previous;  // the previous copy kept beside it; omitted when empty
  core::Time installed_at{};

  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("path", path);
    v("sha256", sha256);
    v("asset", asset);
    v("previous", previous, core::kOmitEmpty);
    v("installedAt", installed_at);
  }
};

// Where release requests go: the factory, the release service's host (its name without port,
// which the redirect guard compares) and the clock that times retry waits.
struct ReleaseClient {
  std::shared_ptr<core::HTTPClientFactory> http;
  std::string host;
  const core::Clock* clock = nullptr;  // null: the system clock
};

// A redirect chain that left the project its first request named, on the release host.
struct ProjectMovedError final : core::ErrorDetail {
  std::string release_host;
  core::URL from, to;
  std::string Message() const override;
};

// The project of a path: its first two segments after trimming slashes ("a/b"), or the trimmed
// path itself when it has fewer.
std::string ProjectOf(std::string_view path);

// An answer of the release service with its host slot; Close (or the destructor) closes the body
// and then gives the slot back, once.
class ReleaseResponse {
 public:
  ReleaseResponse(core::HTTPResponse r, core::ReleaseFunc release)
      : resp(std::move(r)), release_(std::move(release)) {}
  ReleaseResponse(ReleaseResponse&& other) noexcept
      : resp(std::move(other.resp)), release_(std::exchange(other.release_, nullptr)) {}
  ReleaseResponse& operator=(ReleaseResponse&&) = delete;
  ReleaseResponse(const ReleaseResponse&) = delete;
  ~ReleaseResponse() { Close(); }
  void Close();

  core::HTTPResponse resp;

 private:
  core::ReleaseFunc release_;
};

// The release request: a GET of address with the updater's User-Agent and, from offset > 0,
// "Range: bytes=<offset>-", holding a slot of the address's host until the answer is closed.
// With follow set, redirects pass the guard: a hop on the release host into another project fails
// with the moved-project error (unsupported) and a hop from https to http is refused.
[[nodiscard]] core::Result<ReleaseResponse> HttpGetFrom(const core::Context& ctx,
                                                        const ReleaseClient& rc,
                                                        std::string_view address, bool no_redirect,
                                                        int64_t offset);

// The newest release's tag, as the service names it ("v" included), from the redirect that
// address answers with.
[[nodiscard]] core::Result<std::string> LatestTag(const core::Context& ctx, const ReleaseClient& rc,
                                                  std::string_view address);

// A checksum file: name -> lower-case digest, from lines of exactly a 64-digit hexadecimal digest
// and a name (one leading "*" stripped); a later line of a name wins; a line longer than 64 KiB
// ends the reading.
std::map<std::string, std::string> ParseSums(std::string_view data);

// -1, 0 or 1: a leading "v" ignored, parts split at "." compared as numbers when both are, else as
// texts (a missing part is the empty text, smaller than any other).
int CompareVersions(std::string_view a, std::string_view b);

// Called with the bytes held so far and the total (-1 while unknown).
using ProgressFunc = std::function<void(int64_t received, int64_t total)>;

// Counts bytes as they are written and reports each write; never fails.
struct ProgressWriter {
  int64_t received = 0;
  int64_t total = -1;
  ProgressFunc fn;
  void Write(size_t n) {
    received += static_cast<int64_t>(n);
    if (fn) fn(received, total);
  }
};

struct FetchedAsset {
  std::string path;    // the temporary file in the directory, closed and flushed
  std::string sha256;  // of its content, lower-case hexadecimal
};

// Downloads address into a new file of dir named by pattern (its last "*" replaced by a random
// part), hashing on the fly; up to 6 attempts 1, 2, 4, 8 and 16 s apart, each resuming where the
// file ends. On failure the file is gone.
[[nodiscard]] core::Result<FetchedAsset> FetchAsset(
    const core::Context& ctx, const ReleaseClient& rc, std::string_view address,
    const std::string& dir, const ProgressFunc& progress, std::string_view pattern);

// GETs address (redirects followed) and reads at most limit bytes of a 200 answer.
[[nodiscard]] core::Result<std::string> FetchSmall(const core::Context& ctx,
                                                   const ReleaseClient& rc,
                                                   std::string_view address, int64_t limit);

// Writes rec as JSON (two-space indentation) to path through a ".tool-json-*" file of dir renamed
// over it.
[[nodiscard]] core::Result<void> WriteMetaFile(const std::string& dir, const std::string& path,
                                               const Installed& rec);
// The record at path; nothing for a missing file.
[[nodiscard]] core::Result<std::optional<Installed>> ReadMeta(const std::string& path);

// The name of the previous copy: ".previous" inserted before the name's extension (from its last
// "."), or appended when it has none; the folder part is kept.
std::string PreviousName(const std::string& path);

// The running system's names as the asset tables know them: "linux" and the processor
// ("amd64", "arm64", "arm", "386", or the machine name as the kernel gives it).
std::string HostOS();
std::string HostArch();
// The processor name of a kernel machine name: x86_64 -> amd64, aarch64 -> arm64, armv7l ->
// arm, i686 -> 386; any other is returned unchanged.
std::string ArchOfMachine(std::string_view machine);

// A task error of operation "update".
std::shared_ptr<core::TaskError> UpdateError(core::ErrorKind kind, std::string message,
                                             core::Error cause = core::Error());

// A new file "<dir>/<pattern with its last * replaced>" opened for writing (0600). Failure: the
// system call's error.
struct TempFile {
  int fd = -1;
  std::string path;
};
[[nodiscard]] core::Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern);
// A new directory "<dir>/<pattern with its last * replaced>" (0700).
[[nodiscard]] core::Result<std::string> MakeTempDir(const std::string& dir,
                                                    std::string_view pattern);

}  // namespace dovrik::media::components

DOVRIK_JSON_CODEC(dovrik::media::components::Installed);
