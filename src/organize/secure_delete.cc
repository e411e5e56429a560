// Deletion for file organization: a path removed with everything below it, and when asked every
// regular file overwritten with random data first, renamed to a random name and then removed.
// Links are removed, never followed; a file swapped in between the inspection and the opening is
// never written to.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/chars.h"
#include "core/errors.h"
#include "core/id.h"
#include "organize/internal/file_ops.h"
#include "organize/internal/fs_seam.h"
#include "organize/service.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::organize {
namespace {

constexpr size_t kOverwriteChunk = 1 << 20;

core::Error DeleteErr(const core::Error& err) { return IOErr("delete", err); }

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A ChaCha20 key stream from a 32-byte seed: fast, strong, and only the seed comes from the
// system's random source.
class KeyStream {
 public:
  static core::Result<KeyStream> New() {
    unsigned char seed[32];
    unsigned char iv[16] = {};
    core::RandomBytes(seed, sizeof seed);
    KeyStream ks;
    if (!ks.ctx_ || EVP_EncryptInit_ex(ks.ctx_.get(), EVP_chacha20(), nullptr, seed, iv) != 1) {
      return core::Fail(
          core::NewError(core::ErrorKind::kInternal, "delete", "no randomness available"));
    }
    return ks;
  }
  // Fills buf with the next n bytes of the stream.
  bool Fill(unsigned char* buf, size_t n) {
    std::fill_n(buf, n, 0);
    int out = 0;
    return EVP_EncryptUpdate(ctx_.get(), buf, &out, buf, static_cast<int>(n)) == 1 &&
           static_cast<size_t>(out) == n;
  }

 private:
  KeyStream() : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {}
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

// The entry names of a folder in lexical order.
core::Result<std::vector<std::string>> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return core::Fail(platform::Errno("read", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string RandomName() {
  unsigned char bytes[16];
  core::RandomBytes(bytes, sizeof bytes);
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

core::Result<void> Overwrite(const core::Context& ctx, const std::string& path,
                             const struct stat& inspected, int passes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(DeleteErr(platform::Errno("open", path)));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(DeleteErr(platform::Errno("stat", path)));
  if (!S_ISREG(st.st_mode) || !SameIdentity(st, inspected)) {
    return core::Fail(core::NewError(core::ErrorKind::kUnsafePath, "delete",
                                     "the file changed while it was being deleted"));
  }
  auto stream = KeyStream::New();
  if (!stream) return core::Fail(stream.error());
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kOverwriteChunk);
  const int64_t length = st.st_size;
  for (int pass = 0; pass < passes; ++pass) {
    if (::lseek(fd.Get(), 0, SEEK_SET) != 0) {
      return core::Fail(DeleteErr(platform::Errno("seek", path)));
    }
    for (int64_t done = 0; done < length;) {
      if (ctx.IsDone()) return core::Fail(ctx.Err());
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(length - done, kOverwriteChunk));
      if (!stream->Fill(buffer.get(), chunk)) {
        return core::Fail(
            core::NewError(core::ErrorKind::kInternal, "delete", "no randomness available"));
      }
      for (size_t off = 0; off < chunk;) {
        ssize_t w = ::write(fd.Get(), buffer.get() + off, chunk - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return core::Fail(DeleteErr(platform::Errno("write", path)));
        }
        off += static_cast<size_t>(w);
      }
      done += static_cast<int64_t>(chunk);
    }
    if (::fsync(fd.Get()) != 0) return core::Fail(DeleteErr(platform::Errno("fsync", path)));
  }
  if (::ftruncate(fd.Get(), 0) != 0) {
    return core::Fail(DeleteErr(platform::Errno("truncate", path)));
  }
  if (::fsync(fd.Get()) != 0) return core::Fail(DeleteErr(platform::Errno("fsync", path)));
  return {};
}

core::Result<void> TrashBin::SecureDeleteFile(const core::Context& ctx, const std::string& path,
                                              int passes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(DeleteErr(platform::Errno("lstat", path)));
  }
  if (!S_ISREG(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return core::Fail(DeleteErr(platform::Errno("remove", path)));
    return {};
  }
  if ((st.st_mode & 0200) == 0) {
    // Through a descriptor of the very file inspected: a link or another file put at the path
    // meanwhile never gets its permissions changed.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened;
    if (fd && ::fstat(fd.Get(), &opened) == 0 && SameIdentity(opened, st)) {
      (void)::fchmod(fd.Get(), (st.st_mode & 07777) | 0200);
    }
  }
  if (auto r = Overwrite(ctx, path, st, std::max(passes, 1)); !r) return r;
  std::string current = path;
  if (std::string name = RandomName(); !name.empty()) {
    const std::string hidden = platform::ParentDir(path) + "/" + name;
    // Never over an entry of that name: a refusing rename, and the old name kept when refused.
    if (internal::Fs().rename_no_replace(path, hidden)) current = hidden;
  }
  if (::unlink(current.c_str()) != 0) {
    return core::Fail(DeleteErr(platform::Errno("remove", current)));
  }
  return {};
}

core::Result<void> TrashBin::RemovePath(const core::Context& ctx, const std::string& path,
                                        int passes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::Fail(DeleteErr(platform::Errno("lstat", path)));
  }
  if (passes > 0) {
    if (S_ISREG(st.st_mode)) return SecureDeleteFile(ctx, path, passes);
    if (S_ISDIR(st.st_mode)) {
      std::function<core::Result<void>(const std::string&)> walk =
          [&](const std::string& dir) -> core::Result<void> {
        auto names = Entries(dir);
        if (!names) return core::Fail(DeleteErr(names.error()));
        for (const std::string& name : *names) {
          const std::string entry = dir + "/" + name;
          struct stat est;
          if (::lstat(entry.c_str(), &est) != 0) {
            return core::Fail(DeleteErr(platform::Errno("lstat", entry)));
          }
          if (S_ISDIR(est.st_mode)) {
            if (auto r = walk(entry); !r) return r;
          } else if (S_ISREG(est.st_mode)) {
            if (auto r = SecureDeleteFile(ctx, entry, passes); !r) return r;
          }
        }
        return {};
      };
      if (auto r = walk(path); !r) return r;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Fail(DeleteErr(platform::Errno("remove", path, ec.value())));
  return {};
}

}  // namespace dovrik::organize
