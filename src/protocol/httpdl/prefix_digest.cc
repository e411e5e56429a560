#include "protocol/httpdl/prefix_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/errors.h"
#include "integrity/algo.h"
#include "integrity/hasher.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::httpdl {

namespace {

// Large enough that a read costs nothing beside hashing it; small enough that a small download does
// not pay for touching pages it never fills.
constexpr size_t kReadSize = 256 << 10;
}  // namespace

struct PrefixDigest::State {
  std::string path;
  platform::UniqueFd fd;
  integrity::MultiHasher hasher;
  PrefixFunc prefix;
  std::unique_ptr<char[]> buf;  // made when there is something to read; never cleared
  std::atomic<int64_t> hashed{0};
  core::Error failed;  // the thread's read error; it stops then
  std::chrono::milliseconds unpoked_look{0};
  std::mutex mu;  // guards poked
  std::condition_variable_any wake;
  bool poked = false;
  std::jthread thread;

  explicit State(integrity::MultiHasher h) : hasher(std::move(h)) {}

  // Hashes [hashed, until) unless stop is asked for; a read error is returned.
  core::Error HashUpTo(int64_t until, const std::stop_token& stop) {
    int64_t at = hashed.load(std::memory_order_relaxed);
    if (at < until && !buf) buf = std::make_unique_for_overwrite<char[]>(kReadSize);
    while (at < until && !stop.stop_requested()) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(until - at, kReadSize));
      ssize_t n = ::pread(fd.Get(), buf.get(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int code = errno;
        core::Error err = platform::Errno("read", path, code);
        return core::NewError(core::ErrorKind::kIO, "verify", err.Message(), err);
      }
      if (n == 0) {
        return core::NewError(core::ErrorKind::kIO, "verify",
                              "the part file ended before its size while hashing it");
      }
      (void)hasher.Write(std::string_view(buf.get(), static_cast<size_t>(n)));
      at += n;
      hashed.store(at, std::memory_order_relaxed);
    }
    return {};
  }

  void Follow(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (core::Error err = HashUpTo(prefix(), stop)) {
        failed = err;
        return;
      }
      // A poke while the bytes were hashed is kept: the prefix it announced is read next.
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, unpoked_look, [this] { return poked; });
      poked = false;
    }
  }
};

PrefixDigest::PrefixDigest(std::unique_ptr<State> state) : state_(std::move(state)) {}

PrefixDigest::~PrefixDigest() {
  if (state_->thread.joinable()) {
    state_->thread.request_stop();
    state_->thread.join();
  }
}

core::Result<std::unique_ptr<PrefixDigest>> PrefixDigest::Start(
    const std::string& path, const std::vector<std::string>& algos, PrefixFunc prefix,
    std::chrono::milliseconds unpoked_look) {
  auto hasher = integrity::NewMultiHasher(algos);
  if (!hasher) {
    return core::Fail(core::NewError(core::ErrorKind::kUnsupported, "verify",
                                     hasher.error().Message(), hasher.error()));
  }
  auto state = std::make_unique<State>(std::move(*hasher));
  state->path = path;
  state->prefix = std::move(prefix);
  state->unpoked_look = unpoked_look;
  state->fd = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!state->fd) {
    int code = errno;
    core::Error err = platform::Errno("open", path, code);
    return core::Fail(core::NewError(core::ErrorKind::kIO, "verify", err.Message(), err));
  }
  State* s = state.get();
  state->thread = std::jthread([s](std::stop_token stop) { s->Follow(stop); });
  return std::unique_ptr<PrefixDigest>(new PrefixDigest(std::move(state)));
}

core::Result<core::StringMap> PrefixDigest::Finish(const core::Context& ctx, int64_t size) {
  State& s = *state_;
  if (s.thread.joinable()) {
    s.thread.request_stop();
    s.thread.join();
  }
  if (s.failed) return core::Fail(s.failed);
  // The rest in the caller's thread, which stops with ctx.
  std::stop_source stop;
  auto reg = ctx.OnDone([&stop] { stop.request_stop(); });
  if (core::Error err = s.HashUpTo(size, stop.get_token())) return core::Fail(err);
  if (ctx.IsDone()) {
    return core::Fail(
        core::NewError(core::ErrorKind::kCanceled, "verify", "hashing canceled", ctx.Err()));
  }
  return s.hasher.Sums();
}

void PrefixDigest::Poke() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.poked = true;
  }
  s.wake.notify_one();
}

int64_t PrefixDigest::Hashed() const { return state_->hashed.load(std::memory_order_relaxed); }

std::vector<std::string> StreamedDigests(bool compute_sha256, bool verify,
                                         const std::string& checksum_algo) {
  std::vector<std::string> algos;
  if (compute_sha256) algos.push_back("sha256");
  if (verify && !checksum_algo.empty()) {
    auto [name, known] = integrity::NormalizeAlgo(checksum_algo);
    if (known && name != "sha256") algos.push_back(name);
  }
  return algos;
}

}  // namespace dovrik::httpdl
