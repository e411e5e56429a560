#include "protocol/httpdl/prefix_digest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/errors.h"
#include "integrity/algo.h"
#include "integrity/hasher.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::httpdl {

namespace {

// One mapping at a time, of an aligned window of the file: large enough that setting it up costs
// little beside hashing it, small enough that the hasher's lock is let go often and the mapped
// pages add little to the resident size. A follower that keeps close behind the writer hashes a
// window in many small steps through the one mapping.
constexpr int64_t kMapSize = 4 << 20;

}  // namespace

struct PrefixDigest::State {
  std::string path;
  platform::UniqueFd fd;
  integrity::MultiHasher hasher;  // guarded by hash_mu
  PrefixFunc prefix;
  std::mutex hash_mu;             // one hashes at a time, in file order
  std::atomic<int64_t> hashed{0};  // written under hash_mu
  // The window mapped now (null: none) and its offset in the file; guarded by hash_mu.
  const char* map = nullptr;
  int64_t map_at = 0;
  std::atomic<bool> following{false};  // set once the follower thread runs
  core::Error failed;  // the follower's error; it stops then
  std::chrono::milliseconds unpoked_look{0};
  std::mutex mu;  // guards poked
  std::condition_variable_any wake;
  bool poked = false;
  std::jthread thread;

  explicit State(integrity::MultiHasher h) : hasher(std::move(h)) {}
  ~State() { Unmap(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Unmap() {
    if (map != nullptr) ::munmap(const_cast<char*>(map), static_cast<size_t>(kMapSize));
    map = nullptr;
  }

  core::Error VerifyError(std::string message, int code = 0) {
    if (code == 0) return core::NewError(core::ErrorKind::kIO, "verify", std::move(message));
    core::Error err = platform::Errno(message, path, code);
    return core::NewError(core::ErrorKind::kIO, "verify", err.Message(), err);
  }

  // Hashes [hashed, until) from a mapping of the file unless stop is asked for; one window at a
  // time, each under the lock, so a connection's offer finds it free in between.
  core::Result<void> HashUpTo(int64_t until, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::lock_guard lock(hash_mu);
      const int64_t at = hashed.load(std::memory_order_relaxed);
      if (at >= until) return {};
      struct stat st {};
      if (::fstat(fd.Get(), &st) != 0) return core::Fail(VerifyError("stat", errno));
      // Never read past the file's end: a mapped page beyond it is a fault, not a short read.
      // The window may reach past it, and past what is written, which nothing reads either; so
      // it is not populated ahead, which would fault in the pages not written yet.
      if (st.st_size < until) {
        return core::Fail(VerifyError("the part file ended before its size while hashing it"));
      }
      const int64_t base = at - at % kMapSize;
      if (map == nullptr || map_at != base) {
        Unmap();
        void* window =
            ::mmap(nullptr, static_cast<size_t>(kMapSize), PROT_READ, MAP_SHARED, fd.Get(), base);
        if (window == MAP_FAILED) return core::Fail(VerifyError("mmap", errno));
        map = static_cast<const char*>(window);
        map_at = base;
      }
      const int64_t end = std::min(until, base + kMapSize);
      (void)hasher.Write(std::string_view(map + (at - base), static_cast<size_t>(end - at)));
      hashed.store(end, std::memory_order_relaxed);
    }
    return {};
  }

  void Follow(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (auto hashed_up = HashUpTo(prefix(), stop); !hashed_up) {
        failed = hashed_up.error();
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
    bool follow, std::chrono::milliseconds unpoked_look) {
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
  auto digest = std::unique_ptr<PrefixDigest>(new PrefixDigest(std::move(state)));
  if (follow) digest->Follow();
  return digest;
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
  if (auto hashed_up = s.HashUpTo(size, stop.get_token()); !hashed_up) {
    return core::Fail(hashed_up.error());
  }
  if (ctx.IsDone()) {
    return core::Fail(
        core::NewError(core::ErrorKind::kCanceled, "verify", "hashing canceled", ctx.Err()));
  }
  std::lock_guard lock(s.hash_mu);
  s.Unmap();
  return s.hasher.Sums();
}

void PrefixDigest::Offer(int64_t offset, std::string_view data) {
  State& s = *state_;
  // The follower hashes these bytes from the file beside the writer, which writes every
  // connection's bytes and would only be held up hashing them too.
  if (s.following.load(std::memory_order_relaxed)) return;
  if (s.hashed.load(std::memory_order_relaxed) != offset) return;
  std::unique_lock lock(s.hash_mu, std::try_to_lock);
  if (!lock || s.hashed.load(std::memory_order_relaxed) != offset) return;
  (void)s.hasher.Write(data);
  s.hashed.store(offset + static_cast<int64_t>(data.size()), std::memory_order_relaxed);
}

void PrefixDigest::Follow() {
  State* s = state_.get();
  if (s->thread.joinable() || s->failed) return;
  try {
    s->thread = std::jthread([s](std::stop_token stop) { s->Follow(stop); });
    s->following.store(true, std::memory_order_relaxed);
  } catch (const std::system_error&) {
    // Out of threads: Finish hashes the rest then.
  }
}

void PrefixDigest::Poke() {
  State& s = *state_;
  if (!s.thread.joinable()) return;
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
