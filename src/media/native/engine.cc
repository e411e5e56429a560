// Run and its run-time record: resume state, pending work, the worker pool with its hand-over,
// keys, progress, saving and the joins.
#include "media/native/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "media/fetch/aes.h"
#include "media/internal/names/names.h"
#include "media/native/finish.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace dovrik::media::native {

namespace {

using core::ErrorKind;
using core::NewError;

constexpr int kDefaultConcurrency = 4;
constexpr int kMaxConcurrency = 32;
// Caps the download of a key. It lies above the 16 bytes a key must have, so KeyBytes can still
// name the real length of a somewhat longer answer in its error.
constexpr int64_t kKeyLimit = 1024;
constexpr size_t kKeySize = 16;
constexpr size_t kJoinBuffer = 256 << 10;
constexpr int64_t kMaxVTTSegment = 32 << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
constexpr std::string_view kMediaDir = ".dovrik-media";

constexpr int kLogInfo = static_cast<int>(core::Level::kInfo);
constexpr int kLogWarn = static_cast<int>(core::Level::kWarn);

core::Error IOError(std::string_view prefix, const core::Error& cause) {
  return NewError(ErrorKind::kIO, "write", std::string(prefix) + cause.Message(), cause);
}

// Whether path is a regular file of exactly size bytes.
bool FileHasSize(const std::string& path, int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

// In the state 0 means "not stored yet", so a stored file that is empty is recorded as -1. This
// turns a record back into the byte count expected on disk: -1 gives 0, 700 gives 700.
int64_t OnDisk(int64_t recorded) { return recorded < 0 ? 0 : recorded; }

// Best effort: the error code is dropped, so callers carry on even when something could not be
// deleted.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A single file-name element: not empty, no separator, NUL or dot-only name.
bool SafeName(std::string_view name) {
  // The length 3 is given explicitly because the set contains a NUL, at which a plain C string
  // would end.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

struct Item {
  const Track* track = nullptr;
  int index = 0;  // -1: the init segment
};

// An unbuffered hand-over between the feeder and the workers: Give returns once a worker took the
// item, so no more items are out than there are workers.
class Handover {
 public:
  // False when ctx ended before a worker took the item.
  bool Give(const core::Context& ctx, Item item) {
    // Waiting on cv_ does not notice the end of ctx by itself, so this callback wakes it. It takes
    // mu_ first; otherwise the notification could fall between the check of the condition and the
    // sleep, and be lost.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || ctx.IsDone(); });
    // Checked even when the slot is free, so that no new item goes out once ctx has ended.
    if (ctx.IsDone()) return false;
    slot_ = item;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slot_ || ctx.IsDone(); });
    // The slot is still full, so ctx ended before a worker came. The item is taken back; otherwise
    // a worker could still pick it up after Give had reported false. If a worker did take it, the
    // result is true even when ctx has ended meanwhile.
    if (slot_) {
      slot_.reset();
      return false;
    }
    return true;
  }
  // The next item; nothing once closed.
  std::optional<Item> Take() {
    std::unique_lock lock(mu_);
    // Does not watch ctx: a waiting worker is released by an item or by Close alone. An item still
    // in the slot at closing time is handed out before the end is reported.
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    Item it = *slot_;
    slot_.reset();
    // Wakes Give, which is waiting for the slot to become empty.
    cv_.notify_all();
    return it;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards slot_ and closed_
  std::condition_variable cv_;
  std::optional<Item> slot_;
  bool closed_ = false;
};

// One fetch of a key URL that later callers for the same URL wait for.
struct KeyFlight {
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  core::Result<std::string> result = std::string();
};

// Carries one job from the saved state to the finished result. It keeps references to env, job and
// plan, and pointers into the plan's track lists, so these must outlive the runner and stay
// unchanged. The counters start at zero and are added to, so an object serves for one Run.
class Runner {
 public:
  Runner(const Env& env, const core::Job& job, const Plan& plan, Options opts)
      : env_(env),
        job_(job),
        plan_(plan),
        opts_(std::move(opts)),
        report_(job.report ? job.report : std::make_shared<core::NullReporter>()),
        work_(WorkDir(job, plan)) {
    for (const auto& t : plan_.tracks) all_.push_back(&t);
    for (const auto& t : plan_.subtitles) all_.push_back(&t);
  }

  core::Result<core::JobResult> Run(const core::Context& ctx);

 private:
  core::Result<void> LoadState();
  void CountDone();
  std::vector<Item> Pending();
  core::Result<void> Download(const core::Context& ctx);
  core::Result<void> FetchItem(const core::Context& ctx, const Item& it);
  core::Result<std::string> KeyBytes(const core::Context& ctx, const std::string& url);
  void ReportProgress();
  void Save(bool force);
  core::Result<void> Concat(const core::Context& ctx, const Track& t);
  core::Result<int64_t> ConcatBinary(const core::Context& ctx, const Track& t,
                                     const std::string& out);
  core::Result<int64_t> ConcatVTT(const core::Context& ctx, const Track& t, const std::string& out);

  std::string TrackDir(const Track& t) const { return work_ + "/" + t.id; }
  std::string SegPath(const Track& t, int index) const {
    if (index < 0) return TrackDir(t) + "/init.seg";
    return fmt::format("{}/{:06d}.seg", TrackDir(t), index);
  }
  std::string JoinedPath(const Track& t) const { return work_ + "/" + t.id + "." + t.container; }
  void Log(int level, std::string_view message, core::StringMap attrs = {}) {
    report_->Log(level, message, attrs);
  }

  // Set at construction.
  const Env& env_;
  const core::Job& job_;
  const Plan& plan_;
  const Options opts_;
  const std::shared_ptr<core::Reporter> report_;
  const std::string work_;
  std::vector<const Track*> all_;  // tracks, then subtitles

  std::mutex mu_;  // guards state_ and dirty_; never held while calling the reporter
  // In sizes, init and concat of a track, 0 means missing, -1 present but empty, and a positive
  // value the size in bytes.
  State state_;
  bool dirty_ = false;

  std::mutex key_mu_;  // guards keys_ and flights_; never held during a fetch or with a flight's mu
  std::map<std::string, std::string> keys_;
  std::map<std::string, std::shared_ptr<KeyFlight>> flights_;

  // Bytes of finished segments; inflight_ holds the bytes of transfers still running, and
  // FetchItem moves a segment's bytes from one to the other.
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> inflight_{0};
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> done_segs_{0};
  // Needs no lock or atomic: CountDone sets it before Download starts its threads, and afterwards
  // it is only read.
  int64_t total_ = 0;
};

// Reconciles the saved state with the plan and with the files on disk, so that later steps can
// rely on state_ alone. It touches state_ without mu_ because no other thread runs yet.
core::Result<void> Runner::LoadState() {
  const std::string sig = Signature(plan_);
  bool accepted = false;
  if (!job_.state.empty()) {
    auto s = DecodeState(
        std::string_view(reinterpret_cast<const char*>(job_.state.data()), job_.state.size()));
    // The state is accepted only if version, engine and signature all match. Segment files are
    // named by track id and index alone, so files from another selection could otherwise be
    // mistaken for segments of this one.
    if (s && s->v == 1 && s->engine == plan_.engine && s->sig == sig && s->has_tracks) {
      state_ = std::move(*s);
      accepted = true;
      env_.logger.Debug("media resume", {{"engine", plan_.engine}});
    }
  }
  if (!accepted) {
    if (!job_.state.empty()) {
      Log(kLogInfo,
          "media selection changed or state unreadable: starting the download from the "
          "beginning");
    }
    // Old files go together with the old state, for the same reason: their names would fit the new
    // plan too.
    RemoveAll(work_);
    state_ = State{.v = 1, .engine = plan_.engine, .sig = sig, .tracks = {}, .has_tracks = true};
  }
  if (auto r = platform::MakeDirs(work_, 0700); !r) {
    return core::Fail(IOError("cannot create the work directory: ", r.error()));
  }
  for (const Track* t : all_) {
    // Creates an empty entry when the state lacks this track. The size check below then gives it
    // one zero per segment, which the indexed accesses elsewhere depend on.
    TrackState& ts = state_.tracks[t->id];
    if (ts.sizes.size() != t->segments.size()) {
      ts = TrackState{.sizes = std::vector<int64_t>(t->segments.size(), 0)};
    }
    if (ts.concat != 0) {
      // A joined track with the right size needs nothing more, not even its segment folder, which
      // Concat has removed. If the joined file is missing or differs, the track starts over from
      // its first segment.
      if (FileHasSize(JoinedPath(*t), OnDisk(ts.concat))) continue;
      ts = TrackState{.sizes = std::vector<int64_t>(t->segments.size(), 0)};
    }
    if (auto r = platform::MakeDirs(TrackDir(*t), 0700); !r) {
      return core::Fail(IOError("cannot create the work directory: ", r.error()));
    }
    // A segment counts only when the state and the disk agree; ".part" files are never trusted.
    if (ts.init != 0 && (!t->init || !FileHasSize(SegPath(*t, -1), OnDisk(ts.init)))) ts.init = 0;
    // A record of -1 passes only if an empty file really exists, since OnDisk turns it into size
    // 0. Whatever fails the check is set to 0 and Pending picks it up again.
    for (size_t i = 0; i < ts.sizes.size(); ++i) {
      if (ts.sizes[i] != 0 && !FileHasSize(SegPath(*t, static_cast<int>(i)), OnDisk(ts.sizes[i]))) {
        ts.sizes[i] = 0;
      }
    }
  }
  return {};
}

// Seeds the counters with what earlier runs stored, so progress continues instead of starting at
// zero. For sizes {500, 0, -1} without an init segment, it adds 3 to total_, 2 to done_segs_ and
// 500 to done_.
void Runner::CountDone() {
  std::lock_guard lock(mu_);
  total_ = 0;
  for (const Track* t : all_) {
    const TrackState& ts = state_.tracks[t->id];
    const int64_t count = static_cast<int64_t>(t->segments.size()) + (t->init ? 1 : 0);
    total_ += count;
    if (ts.concat != 0) {
      // A joined track counts as all of its segments, with the size of the joined file standing in
      // for their bytes.
      done_segs_ += count;
      if (ts.concat > 0) done_ += ts.concat;
      continue;
    }
    if (t->init && ts.init != 0) {
      ++done_segs_;
      done_ += OnDisk(ts.init);
    }
    for (int64_t s : ts.sizes) {
      if (s == 0) continue;
      ++done_segs_;
      done_ += OnDisk(s);
    }
  }
}

// Lists what is still to fetch, init segments first. With nothing stored, track A with three
// segments and B with two, both with init, give A init, B init, A0, B0, A1, B1, A2.
std::vector<Item> Runner::Pending() {
  std::lock_guard lock(mu_);
  std::vector<Item> out;
  size_t longest = 0;
  for (const Track* t : all_) {
    const TrackState& ts = state_.tracks[t->id];
    if (ts.concat != 0) continue;
    longest = std::max(longest, t->segments.size());
    if (t->init && ts.init == 0) out.push_back({t, -1});
  }
  // Tracks advance side by side, so a stopped run leaves every track equally far.
  for (size_t i = 0; i < longest; ++i) {
    for (const Track* t : all_) {
      const TrackState& ts = state_.tracks[t->id];
      if (ts.concat == 0 && i < t->segments.size() && ts.sizes[i] == 0) {
        out.push_back({t, static_cast<int>(i)});
      }
    }
  }
  return out;
}

// Fetches the pending items with a pool of workers while this thread feeds them and a monitor
// thread reports and saves. The threads use locals of this function by reference, so both the pool
// and the monitor are joined before it returns.
core::Result<void> Runner::Download(const core::Context& ctx) {
  CountDone();
  const std::vector<Item> pending = Pending();
  report_->Phase("downloading");
  ReportProgress();
  if (pending.empty()) return {};

  // Workers run under a derived context, so one failure can stop the others while ctx itself still
  // tells whether the caller ended the job.
  auto [dctx, cancel] = core::WithCancel(ctx);
  std::mutex fail_mu;  // guards first_err
  core::Error first_err;
  auto fail = [&](core::Error err) {
    {
      std::lock_guard lock(fail_mu);
      // The first error is kept. Those that follow are often just the other workers noticing the
      // cancellation.
      if (first_err) return;
      first_err = std::move(err);
    }
    cancel();
  };

  // The monitor: progress every 500 ms, the state every StateInterval when it changed.
  std::mutex mon_mu;
  std::condition_variable mon_cv;
  bool mon_stop = false;
  std::thread monitor([&] {
    using SteadyClock = std::chrono::steady_clock;
    auto next_progress = SteadyClock::now() + kProgressEvery;
    auto next_save = SteadyClock::now() + opts_.state_interval;
    std::unique_lock lock(mon_mu);
    for (;;) {
      // True means stop was requested; false means one of the two deadlines was reached.
      if (mon_cv.wait_until(lock, std::min(next_progress, next_save), [&] { return mon_stop; })) {
        return;
      }
      // Released during reporting and saving, so that a slow reporter does not hold mon_mu.
      lock.unlock();
      const auto now = SteadyClock::now();
      if (now >= next_progress) {
        ReportProgress();
        next_progress = now + kProgressEvery;
      }
      if (now >= next_save) {
        Save(false);
        next_save = now + opts_.state_interval;
      }
      lock.lock();
    }
  });

  Handover handover;
  const size_t workers = std::min(pending.size(), static_cast<size_t>(opts_.concurrency));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      while (auto it = handover.Take()) {
        if (auto r = FetchItem(dctx, *it); !r) {
          // The worker may leave without draining the queue: fail cancels dctx, which makes Give
          // return false, so the feeder does not wait for a worker that is gone.
          fail(r.error());
          return;
        }
      }
    });
  }
  for (const Item& it : pending) {
    if (!handover.Give(dctx, it)) break;
  }
  // Needed on both ways out of the loop: idle workers sit in Take until the hand-over is closed,
  // and the joins would otherwise hang.
  handover.Close();
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(mon_mu);
    // Set under mon_mu so that the monitor cannot miss it between checking the flag and going to
    // sleep.
    mon_stop = true;
  }
  mon_cv.notify_all();
  monitor.join();
  ReportProgress();

  cancel();
  if (first_err) return core::Fail(first_err);
  // The feeder may have stopped because ctx ended while no worker failed. Without this check an
  // incomplete download would pass as complete.
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  return {};
}

// Returns the key for a URL from the cache or by a fetch shared between workers. The first caller
// becomes the leader and fetches; those arriving meanwhile wait on its flight and get the same
// result, be it key or error.
core::Result<std::string> Runner::KeyBytes(const core::Context& ctx, const std::string& url) {
  std::shared_ptr<KeyFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(key_mu_);
    if (auto it = keys_.find(url); it != keys_.end()) return it->second;
    auto [it, inserted] = flights_.try_emplace(url);
    if (inserted) it->second = std::make_shared<KeyFlight>();
    flight = it->second;
    leader = inserted;
  }
  if (!leader) {
    auto reg = ctx.OnDone([&flight] {
      std::lock_guard lock(flight->mu);
      flight->cv.notify_all();
    });
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done || ctx.IsDone(); });
    // The wait ended without a result, so it was ctx that ended it.
    if (!flight->done) return core::Fail(ctx.Err());
    return flight->result;
  }

  core::Result<std::string> result = [&]() -> core::Result<std::string> {
    auto body = env_.fetch->Fetch(ctx, url, std::nullopt, kKeyLimit);
    if (!body) return core::Fail(body.error());
    if (body->body.size() != kKeySize) {
      return core::Fail(
          NewError(ErrorKind::kCorrupted, "read",
                   fmt::format("AES-128 key must be 16 bytes, got {}", body->body.size())));
    }
    return std::move(body->body);
  }();
  {
    // A failure is not cached: a later segment asks again.
    std::lock_guard lock(key_mu_);
    // The key is stored and the flight removed under one lock, so after a success a later caller
    // finds one or the other and does not fetch again. Waiters hold their own shared pointer, so
    // erasing the flight does not destroy it under them.
    if (result) keys_[url] = *result;
    flights_.erase(url);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->done = true;
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

// Fetches one segment into a ".part" file, renames it and only then records it, so a recorded
// segment has its complete file under the final name. It runs on several workers at once; shared
// data is reached through mu_ or atomics.
core::Result<void> Runner::FetchItem(const core::Context& ctx, const Item& it) {
  const Track& t = *it.track;
  // Index -1 dereferences t.init, which holds because Pending emits that index only for tracks
  // that have one.
  const Segment& seg = it.index < 0 ? *t.init : t.segments[static_cast<size_t>(it.index)];
  fetch::WrapFunc wrap;
  if (seg.key) {
    auto key = KeyBytes(ctx, seg.key->url);
    if (!key) return core::Fail(key.error());
    auto w = fetch::AES128(*key, seg.key->iv);
    if (!w) return core::Fail(w.error());
    wrap = std::move(*w);
  }
  report_->Connections(++active_);
  // Lowers active_ again on whichever return is taken.
  struct Leave {
    std::atomic<int64_t>& active;
    ~Leave() { --active; }
  } leave{active_};

  const std::string path = SegPath(t, it.index);
  const std::string part = path + ".part";
  int64_t mine = 0;
  auto size = env_.fetch->ToFile(ctx, seg.url, seg.range, part, wrap, [&](int64_t n) {
    inflight_ += n;
    mine += n;
  });
  // Withdraws exactly what this transfer added, on success and on failure alike. After a success
  // the final size goes to done_ below, so the bytes are not counted twice.
  inflight_ -= mine;
  if (!size) {
    ::unlink(part.c_str());
    // A stop requested from outside or caused by another worker's failure is not logged as a
    // failed segment.
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    auto te = core::AsTaskError(size.error());
    Log(kLogWarn, "segment download failed",
        {{"track", t.id},
         {"segment", std::to_string(it.index)},
         {"kind", std::string(core::ToString(te->kind))}});
    return core::Fail(core::Error(te));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    auto err = platform::Errno("rename", part);
    return core::Fail(IOError("cannot store segment: ", err));
  }
  {
    std::lock_guard lock(mu_);
    TrackState& ts = state_.tracks[t.id];
    // An empty segment is stored as -1, since 0 would make it look missing on the next resume.
    const int64_t recorded = *size == 0 ? -1 : *size;
    if (it.index < 0) {
      ts.init = recorded;
    } else {
      ts.sizes[static_cast<size_t>(it.index)] = recorded;
    }
    dirty_ = true;
  }
  done_ += *size;
  ++done_segs_;
  return {};
}

// Estimates the total from the average size of finished segments. With 1000 bytes in 3 of 10
// segments it is 1000 / 3 * 10 = 3330, as the integer division comes first. It is -1 while no
// segment is finished, at least the bytes downloaded so far, and based on the exact sum once all
// segments are done.
void Runner::ReportProgress() {
  const int64_t done = done_.load();
  const int64_t downloaded = done + std::max<int64_t>(inflight_.load(), 0);
  const int64_t segs = done_segs_.load();
  int64_t estimate = -1;
  if (segs > 0 && total_ > 0) {
    estimate = segs == total_ ? done : done / segs * total_;
    estimate = std::max(estimate, downloaded);
  }
  report_->Progress(downloaded, estimate);
  report_->Connections(active_.load());
}

// Encodes a snapshot under mu_ and passes it on after unlocking. A failed save is logged and does
// not stop the job.
void Runner::Save(bool force) {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (!dirty_ && !force) return;
    bytes = EncodeState(state_);
    // Cleared together with taking the snapshot, so a segment finished while the reporter is
    // saving sets it again and goes into the next save.
    dirty_ = false;
  }
  if (auto r = report_->SaveState(core::Bytes(bytes.begin(), bytes.end())); !r) {
    Log(kLogWarn, "cannot persist the media resume state", {{"error", r.error().Message()}});
  }
}

// Joins one track's segments into a single file, or does nothing if an earlier run already did. On
// failure the partial output is deleted and the segments stay, so the join can be repeated.
core::Result<void> Runner::Concat(const core::Context& ctx, const Track& t) {
  {
    std::lock_guard lock(mu_);
    if (state_.tracks[t.id].concat != 0) return {};
  }
  const std::string out = JoinedPath(t);
  auto n = t.type == kSubtitle ? ConcatVTT(ctx, t, out) : ConcatBinary(ctx, t, out);
  if (!n) {
    ::unlink(out.c_str());
    return core::Fail(n.error());
  }
  {
    std::lock_guard lock(mu_);
    state_.tracks[t.id].concat = *n == 0 ? -1 : *n;
    dirty_ = true;
  }
  // The joined file is on record before the segments it replaces go.
  Save(true);
  RemoveAll(TrackDir(t));
  return {};
}

// Appends the init segment and then the media segments in index order, byte for byte, and returns
// the total written. O_TRUNC discards what an interrupted join may have left.
core::Result<int64_t> Runner::ConcatBinary(const core::Context& ctx, const Track& t,
                                           const std::string& out) {
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return core::Fail(IOError("cannot create track file: ", platform::Errno("open", out)));
  std::vector<char> buf(kJoinBuffer);
  int64_t total = 0;
  auto copy_one = [&](const std::string& path) -> core::Result<void> {
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return core::Fail(IOError("missing segment file: ", platform::Errno("open", path)));
    for (;;) {
      ssize_t n = ::read(in.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(LocalErr(platform::Errno("read", path)));
      if (n == 0) return {};
      // write may accept less than asked, so the rest is offered again: of 256 KiB read, a write
      // of 100 KiB leaves 156 KiB for the next round.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd.Get(), buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return core::Fail(LocalErr(platform::Errno("write", out)));
        off += w;
      }
      total += n;
    }
  };
  if (t.init) {
    if (auto r = copy_one(SegPath(t, -1)); !r) return core::Fail(r.error());
  }
  for (size_t i = 0; i < t.segments.size(); ++i) {
    if (auto r = copy_one(SegPath(t, static_cast<int>(i))); !r) return core::Fail(r.error());
  }
  // Concat deletes the segments afterwards, so the data must have reached the disk first.
  if (::fsync(fd.Get()) != 0) return core::Fail(LocalErr(platform::Errno("fsync", out)));
  // Closed explicitly so that an error is returned and not lost in the destructor.
  if (auto c = fd.Close(out); !c) return core::Fail(LocalErr(c.error()));
  return total;
}

// Builds one subtitle file in memory: a single header followed by the segments' cues without their
// own headers. The init segment is not used. With the header alone the size is already 8 bytes, so
// a joined subtitle track is not recorded as empty.
core::Result<int64_t> Runner::ConcatVTT(const core::Context& ctx, const Track& t,
                                        const std::string& out) {
  std::string text = "WEBVTT\n\n";
  for (size_t i = 0; i < t.segments.size(); ++i) {
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    const std::string path = SegPath(t, static_cast<int>(i));
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return core::Fail(IOError("missing segment file: ", platform::Errno("open", path)));
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) return core::Fail(LocalErr(platform::Errno("stat", path)));
    // Checked before the buffer is allocated, since the whole segment is read into memory.
    if (st.st_size > kMaxVTTSegment) {
      return core::Fail(
          NewError(ErrorKind::kUnsupported, "postprocess", "subtitle segment too large"));
    }
    std::string body(static_cast<size_t>(st.st_size), '\0');
    for (size_t off = 0; off < body.size();) {
      ssize_t n = ::read(in.Get(), body.data() + off, body.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(LocalErr(platform::Errno("read", path)));
      // The file ended before the size fstat gave. read sets no errno at end of file, so EIO is
      // passed explicitly.
      if (n == 0) return core::Fail(LocalErr(platform::Errno("read", path, EIO)));
      off += static_cast<size_t>(n);
    }
    text += VTTBody(body);
  }
  if (auto w = platform::WriteFileAtomic(out, text, 0600); !w) {
    return core::Fail(LocalErr(w.error()));
  }
  return static_cast<int64_t>(text.size());
}

core::Result<core::JobResult> Runner::Run(const core::Context& ctx) {
  // Once ctx has ended, its own error is returned in place of whatever failure the stop caused
  // further down.
  auto ended = [&](const core::Error& err) { return core::Fail(ctx.IsDone() ? ctx.Err() : err); };
  if (auto r = LoadState(); !r) return core::Fail(r.error());
  if (auto r = Download(ctx); !r) {
    // Forced, so that segments finished since the monitor's last save are on record for the next
    // run.
    Save(true);
    return ended(r.error());
  }
  for (const Track* t : all_) {
    if (auto r = Concat(ctx, *t); !r) {
      Save(true);
      return ended(r.error());
    }
  }
  Save(true);

  FinishInput in{.plan = &plan_, .options = &opts_};
  for (const auto& t : plan_.tracks) in.tracks.push_back({&t, JoinedPath(t)});
  for (const auto& t : plan_.subtitles) in.subtitles.push_back({&t, JoinedPath(t)});
  auto result = env_.finish ? env_.finish(ctx, job_, in) : Finish(ctx, env_, job_, in);
  // A failed finish leaves the work folder and the saved state in place, so a later run can start
  // from the joined files.
  if (!result) return ended(result.error());
  RemoveAll(job_.temp_dir + "/" + std::string(kMediaDir));
  return result;
}

}  // namespace

std::string WorkDir(const core::Job& job, const Plan& plan) {
  return job.temp_dir + "/" + std::string(kMediaDir) + "/" + plan.engine;
}

// Without an underlying error it gives an installation hint. Otherwise it wraps that error,
// keeping its message and time but setting the kind to kToolMissing, so callers see the same kind
// in both cases.
core::Error MissingFFmpegError(const core::Error& ffmpeg_err, std::string_view what) {
  if (!ffmpeg_err) {
    return NewError(
        ErrorKind::kToolMissing, "postprocess",
        fmt::format("ffmpeg is required for {}; install FFmpeg or set media.ffmpegPath", what));
  }
  auto cause = core::AsTaskError(ffmpeg_err);
  auto te = std::make_shared<core::TaskError>();
  te->kind = ErrorKind::kToolMissing;
  te->op = "postprocess";
  te->message = fmt::format("ffmpeg is required for {}: {}", what, cause->message);
  te->err = ffmpeg_err;
  te->at = cause->at;
  return te;
}

std::shared_ptr<core::TaskError> LocalErr(const core::Error& err) {
  return fetch::ClassifyLocal(err, "write");
}

// Reduces one WebVTT segment to its cues, ending in exactly one blank line so that segments can be
// appended to each other. Returns an empty string when no cues remain.
std::string VTTBody(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  std::string text;
  text.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Both "\r\n" and a lone "\r" become "\n", so the search for a blank line below needs to know
    // just one form.
    if (in[i] == '\r') {
      text += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      text += in[i];
    }
  }
  if (text.starts_with("WEBVTT")) {
    // The header block runs to the first blank line and may hold further lines after "WEBVTT"; all
    // of it goes. Without a blank line there is nothing after the header.
    size_t blank = text.find("\n\n");
    if (blank == std::string::npos) return {};
    text.erase(0, blank + 2);
  }
  size_t b = text.find_first_not_of('\n');
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of('\n');
  // For "\n\nA\nB\n", b is 2 and e is 4, which gives "A\nB" plus the closing blank line.
  return text.substr(b, e - b + 1) + "\n\n";
}

// Fills in defaults and refuses what cannot succeed before anything is downloaded or written.
// After this, concurrency lies between 1 and 32 and the state interval is positive, as Download
// requires.
core::Result<core::JobResult> Run(const core::Context& ctx, const Env& env, const core::Job& job,
                                  const Plan& plan, const Options& options) {
  if (plan.tracks.empty()) {
    return core::Fail(
        NewError(ErrorKind::kUnsupported, "probe", "no downloadable track was selected"));
  }
  Options opts = options;
  if (opts.container.empty()) opts.container = "mp4";
  if (opts.concurrency <= 0) opts.concurrency = kDefaultConcurrency;
  opts.concurrency = std::min(opts.concurrency, kMaxConcurrency);
  if (opts.state_interval <= core::Duration::zero()) opts.state_interval = std::chrono::seconds(1);
  if (!env.ffmpeg) {
    if (opts.audio_only)
      return core::Fail(MissingFFmpegError(env.ffmpeg_err, "converting the audio"));
    // Subtitles are left out of the count: one video track with two subtitle tracks passes without
    // ffmpeg, while separate video and audio tracks do not.
    const auto media = std::count_if(plan.tracks.begin(), plan.tracks.end(),
                                     [](const Track& t) { return t.type != kSubtitle; });
    if (media > 1) {
      return core::Fail(
          MissingFFmpegError(env.ffmpeg_err, "merging the separate audio and video tracks"));
    }
  }
  if (!env.fetch) return core::Fail(NewError(ErrorKind::kInternal, "probe", "no fetch client"));
  // Track ids and containers name folders and files of the work folder, and planners may take
  // them from a manifest: refuse anything that would leave it or collide.
  std::set<std::string> ids;
  for (const auto* list : {&plan.tracks, &plan.subtitles}) {
    for (const Track& t : *list) {
      // Both lists share one set because their files share one folder. An id used by a track and
      // by a subtitle would make them overwrite each other's segments.
      if (!SafeName(t.id) || !SafeName(t.container) || !ids.insert(t.id).second) {
        return core::Fail(NewError(ErrorKind::kUnsafePath, "path",
                                   fmt::format("unusable track id {}", core::Quote(t.id))));
      }
    }
  }
  Runner runner(env, job, plan, std::move(opts));
  return runner.Run(ctx);
}

core::Result<core::JobResult> PlanAndRun(
    const core::Context& ctx, const Env& env, const core::Job& job, const Selection& sel,
    Options options, const std::function<core::Result<Plan>(const fetch::Client&)>& build) {
  if (job.report) job.report->Phase("connecting");
  // Run checks this too, but the client is dereferenced for build before Run is reached.
  if (!env.fetch) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "probe", "no fetch client"));
  }
  auto plan = build(*env.fetch);
  if (!plan) return core::Fail(plan.error());
  // The selection decides here and overrides whatever the passed options held.
  options.audio_only = sel.audio_only;
  return Run(ctx, env, job, *plan, options);
}

}  // namespace dovrik::media::native
