/*
 * Reads a file piece by piece into a pooled buffer and passes each piece to a sink; FileDigests
 * supplies a sink that feeds several hashes, so the file is read only once. Failures become errors
 * of the "verify" operation whose kind tells permission, I/O, cancellation, sink and
 * unsupported-algorithm cases apart. The buffer pool is shared by all calls and guarded by its
 * mutex.
 */
#include "integrity/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "integrity/hasher.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::integrity {
namespace {

// 1 MiB; with kMaxFree at 16 the pool holds at most 16 MiB of idle buffers.
constexpr size_t kBufferSize = 1 << 20;

// Buffers of finished jobs wait here for the next job; the pool keeps at most a few so a burst of
// parallel verifications does not pin memory forever.
class BufferPool {
 public:
  std::unique_ptr<char[]> Get() {
    std::lock_guard lock(mu_);
    // The memory is left uninitialized, so only the bytes a read has filled may be used.
    if (free_.empty()) return std::make_unique_for_overwrite<char[]>(kBufferSize);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    // When the pool is full, b is freed as the parameter goes out of scope.
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxFree = 16;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool();  // never destroyed: hash jobs may outlive main's end
  return *pool;
}

// "/data/a.bin" gives "a.bin"; a path ending in a separator gives an empty name.
std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

core::Error FileError(const std::string& path, int code, core::Error err) {
  if (code == EACCES || code == EPERM) {
    return core::NewError(core::ErrorKind::kPermission, "verify",
                          "permission denied reading " + BaseName(path), err);
  }
  if (code == ENOENT) {
    return core::NewError(core::ErrorKind::kIO, "verify", "file not found: " + BaseName(path), err);
  }
  return core::NewError(core::ErrorKind::kIO, "verify", err.Message(), err);
}

}  // namespace

core::Result<void> HashFile(const core::Context& ctx, const std::string& path, const Sink& sink) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, because later calls may overwrite errno.
    int code = errno;
    return core::Fail(FileError(path, code, platform::Errno("open", path, code)));
  }
  auto buffer = Pool().Get();
  // Gives the buffer back on every return path. It holds a reference, so it must be declared after
  // buffer and thus be destroyed before it.
  struct Return {
    std::unique_ptr<char[]>& b;
    ~Return() { Pool().Put(std::move(b)); }
  } give_back{buffer};

  while (true) {
    // Checked before each read, so a cancellation is noticed after at most one more piece.
    if (ctx.IsDone()) {
      return core::Fail(
          core::NewError(core::ErrorKind::kCanceled, "verify", "hashing canceled", ctx.Err()));
    }
    ssize_t n = ::read(fd.Get(), buffer.get(), kBufferSize);
    if (n < 0) {
      int code = errno;
      // An interrupted read is retried by way of the cancellation check above.
      if (code == EINTR) continue;
      return core::Fail(FileError(path, code, platform::Errno("read", path, code)));
    }
    // End of file. An empty file succeeds without a single call to the sink.
    if (n == 0) return {};
    // The view is valid only during the call, since the next read overwrites the buffer.
    if (auto r = sink(std::string_view(buffer.get(), static_cast<size_t>(n))); !r) {
      return core::Fail(
          core::NewError(core::ErrorKind::kInternal, "verify", r.error().Message(), r.error()));
    }
  }
}

core::Result<std::map<std::string, std::string>> FileDigests(
    const core::Context& ctx, const std::string& path, const std::vector<std::string>& algos) {
  auto hasher = NewMultiHasher(algos.empty() ? std::vector<std::string>{"sha256"} : algos);
  if (!hasher) {
    return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "verify",
                                     hasher.error().Message(), hasher.error()));
  }
  // Capturing by reference works because HashFile calls the sink only before it returns.
  auto r = HashFile(ctx, path, [&](std::string_view data) -> core::Result<void> {
    if (auto w = hasher->Write(data); !w) return core::Fail(w.error());
    return {};
  });
  // Sums are taken only after the whole file was read; a failure yields no partial digests.
  if (!r) return core::Fail(r.error());
  return hasher->Sums();
}

}  // namespace dovrik::integrity
