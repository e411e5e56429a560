/*
 * Turns a URL and the raw flag values into a GetJob, stopping at the first check that fails. The
 * URL is checked first, then the flag combinations, then the target folder, then the values that
 * need parsing, so a command line with several mistakes reports only the earliest. Nothing is
 * created on disk here: the folder is only named. GetStateKey stands apart from the checks and
 * hashes a URL and a folder into a short key.
 */
#include "cli/get/prepare.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/abs_dir.h"
#include "cli/text_forms.h"
#include "core/chars.h"
#include "core/file_path.h"
#include "core/text.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::get {

namespace {

// A path that does not fit the buffer makes getcwd fail with ERANGE, which is reported like the
// other failures.
core::Result<std::string> CurrentDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return core::Fail(core::Errorf("current directory: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

}  // namespace

core::Result<GetJob> PrepareGet(std::string_view url, const GetFlags& flags) {
  GetJob job;
  static const std::vector<std::string> kSchemes = {"http", "https"};
  auto parsed = security::ValidateURL(url, kSchemes);
  if (!parsed) {
    return core::Fail(core::Errorf(
        "{} (dovrik get downloads http and https URLs; use \"dovrik add\" for the other protocols)",
        parsed.error().Message()));
  }
  job.url = parsed->String();
  job.quiet = flags.quiet;
  job.verbose = flags.verbose;

  if (!flags.output.empty() && !flags.dir.empty()) {
    return core::Fail(core::Error::New("-o and --dir cannot be combined"));
  }
  // Zero passes, since it is also the value of a flag not given. The range is checked before the
  // cast below, so narrowing from 64 bits to int loses nothing.
  if (flags.connections < 0 || flags.connections > kMaxConnections) {
    return core::Fail(core::Errorf("--connections must be between 1 and {}", kMaxConnections));
  }
  if (flags.quiet && flags.verbose) {
    return core::Fail(core::Error::New("--quiet and --verbose cannot be combined"));
  }
  job.connections = static_cast<int>(flags.connections);

  if (!flags.output.empty()) {
    auto abs = cli::AbsDir(flags.output);
    if (!abs) return core::Fail(core::Wrap(abs.error(), "-o"));
    // With an error code, is_directory answers false for a missing path instead of throwing.
    std::error_code ec;
    // A trailing slash names a folder, whether it exists yet or not.
    if (std::filesystem::is_directory(*abs, ec) || flags.output.ends_with('/')) {
      job.dir = *abs;
    } else {
      std::filesystem::path p(*abs);
      job.dir = p.parent_path().string();
      std::string name = p.filename().string();
      // The sanitizer serves only as a test: a name it would alter is refused, so a file never
      // appears under a name the user did not type.
      std::string safe = security::SanitizeFilename(name);
      if (safe != name) {
        return core::Fail(core::Errorf("-o: {} is not a valid file name (try {})",
                                       core::Quote(name), core::Quote(safe)));
      }
      job.name = name;
      job.explicit_name = true;
    }
  } else if (!flags.dir.empty()) {
    auto abs = cli::AbsDir(flags.dir);
    if (!abs) return core::Fail(core::Wrap(abs.error(), "--dir"));
    job.dir = *abs;
  } else {
    auto cwd = CurrentDir();
    if (!cwd) return core::Fail(cwd.error());
    job.dir = *cwd;
  }

  if (!flags.checksum.empty()) {
    auto sum = cli::ParseChecksum(flags.checksum);
    if (!sum) return core::Fail(sum.error());
    job.checksum = *sum;
  }
  if (!flags.speed_limit.empty()) {
    auto limit = cli::ParseSize(flags.speed_limit);
    if (!limit) return core::Fail(core::Wrap(limit.error(), "--speed-limit"));
    job.speed_limit = *limit;
  }
  auto headers = cli::ParseHeaders(flags.headers);
  if (!headers) return core::Fail(headers.error());
  job.headers = std::move(*headers);
  return job;
}

std::string GetStateKey(std::string_view url, std::string_view dir) {
  std::string data(url);
  data.push_back('\0');
  data.append(dir);
  // Not OpenSSL's: its first digest loads its configuration and providers, which the start would
  // wait for here, while the transfer's digest pays for them on another thread anyway.
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 32 bytes give 64 hex characters, of which the first 16 (64 bits) are kept.
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum))
      .substr(0, 16);
}

}  // namespace dovrik::get
