#include "protocol/torrent/internal/disk_io.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "protocol/torrent/internal/disk_files.h"

namespace dovrik::torrent {
namespace lt = libtorrent;

namespace {

constexpr int kBlock = lt::default_block_size;

struct Storage {
  Storage(const lt::storage_params& p, std::shared_ptr<void> owner, int max_open, uint64_t id_)
      : files(p, std::move(owner), max_open), id(id_), v1_only(!p.files.v2()) {}
  DiskFiles files;
  const uint64_t id;  // never reused, unlike the library's storage index
  const bool v1_only;
};

// A piece's SHA-1 over its blocks as they were written in order from its start: the hash job
// then reads back only what is missing (reading the bytes back costs a copy through the page cache
// per byte). Peers send blocks out of order (a seeder's reads complete out of order), so blocks
// past a gap are held until it fills.
struct Block {
  std::unique_ptr<char[]> data;
  int len = 0;
};
struct Running {
  lt::hasher sha1;
  int next = 0;
  std::map<int, Block> held;  // by offset, all past next
};

// The running hashes of the pieces one worker serves. Only that worker's thread touches them,
// or a fence while every worker waits.
class PieceHashes {
 public:
  // Takes a block just written into its piece's running hash, or holds it for later.
  void Feed(uint64_t storage, lt::piece_index_t piece, int start, std::unique_ptr<char[]>& buf,
            int len) {
    const uint64_t key = Key(storage, piece);
    auto it = running_.find(key);
    if (it != running_.end() && start < it->second.next) {
      Erase(it);  // bytes already hashed were overwritten
      it = running_.end();
    }
    if (it == running_.end()) {
      if (start != 0 && held_ + len > kMaxHeld) return;
      it = running_.emplace(key, Running{}).first;
    }
    Running& r = it->second;
    if (start != r.next) {
      if (held_ + len > kMaxHeld) return;  // read back at hash time instead
      Block& slot = r.held[start];
      held_ += len - slot.len;
      slot = {std::move(buf), len};
      return;
    }
    r.sha1.update(buf.get(), len);
    r.next += len;
    for (auto h = r.held.begin(); h != r.held.end() && h->first == r.next; h = r.held.erase(h)) {
      r.sha1.update(h->second.data.get(), h->second.len);
      r.next += h->second.len;
      held_ -= h->second.len;
    }
  }
  // The piece's running hash, no longer kept here.
  std::optional<Running> Take(uint64_t storage, lt::piece_index_t piece) {
    auto it = running_.find(Key(storage, piece));
    if (it == running_.end()) return std::nullopt;
    Running r = std::move(it->second);
    Erase(it);
    return r;
  }
  void Drop(uint64_t storage) {
    for (auto it = running_.begin(); it != running_.end();) {
      if ((it->first >> 32) == storage) {
        it = Erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // Held blocks per worker: a few pieces' worth; past it, blocks are read back instead.
  static constexpr int64_t kMaxHeld = 8 << 20;

  static uint64_t Key(uint64_t storage, lt::piece_index_t piece) {
    return (storage << 32) | static_cast<uint32_t>(static_cast<int>(piece));
  }
  std::unordered_map<uint64_t, Running>::iterator Erase(
      std::unordered_map<uint64_t, Running>::iterator it) {
    for (const auto& [off, b] : it->second.held) held_ -= b.len;
    return running_.erase(it);
  }

  std::unordered_map<uint64_t, Running> running_;
  int64_t held_ = 0;  // bytes in every piece's held blocks
};

using Job = std::move_only_function<void(PieceHashes&)>;

// Whole-torrent work that runs once every worker reached it, the others waiting meanwhile.
struct Fence {
  Fence(size_t workers, std::move_only_function<void()> work)
      : remaining(workers), run(std::move(work)) {}

  core::Mutex mu;
  core::CondVar cv;
  size_t remaining GUARDED_BY(mu) = 0;
  bool done GUARDED_BY(mu) = false;
  std::move_only_function<void()> run;
};

struct Item {
  Job job;
  std::shared_ptr<Fence> fence;
};

struct Worker {
  core::Mutex mu;
  core::CondVar cv;
  std::deque<Item> queue GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  PieceHashes hashes;  // the worker thread's, or the caller's once the workers stopped
  std::thread thread;
  bool wake = false;  // the network thread's: a notify is due at the next submit
};

class DiskIO final : public lt::disk_interface, public lt::buffer_allocator_interface {
 public:
  DiskIO(lt::io_context& ioc, const lt::settings_interface& s) : ioc_(ioc), settings_(s) {
    ReadSettings();
    const int n = std::clamp(s.get_int(lt::settings_pack::aio_threads), 1, 64);
    for (int i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (int i = 0; i < n; ++i) {
      Worker* w = workers_[static_cast<size_t>(i)].get();
      w->thread = std::thread([w, i] {
        pthread_setname_np(pthread_self(), ("disk " + std::to_string(i)).c_str());
        Run(*w);
      });
    }
  }
  ~DiskIO() override {
    abort(true);
    // A storage keeps its torrent alive, and a torrent that goes with it hands its storage back
    // through remove_torrent: let go of them while the tables that call touches are still whole.
    for (auto& st : storages_) std::shared_ptr<Storage>(std::move(st)).reset();
  }

  lt::storage_holder new_torrent(const lt::storage_params& p,
                                 const std::shared_ptr<void>& torrent) override {
    auto st = std::make_shared<Storage>(p, torrent, max_open_, ++last_id_);
    lt::storage_index_t idx(static_cast<std::uint32_t>(storages_.size()));
    if (!free_.empty()) {
      idx = free_.back();
      free_.pop_back();
      storages_[static_cast<size_t>(idx)] = std::move(st);
    } else {
      storages_.push_back(std::move(st));
    }
    return lt::storage_holder(idx, *this);
  }

  void remove_torrent(lt::storage_index_t idx) override {
    std::shared_ptr<Storage> st = std::move(storages_[static_cast<size_t>(idx)]);
    free_.push_back(idx);
    if (!st) return;
    const uint64_t id = st->id;
    for (auto& w : workers_) Push(*w, {.job = [id](PieceHashes& me) { me.Drop(id); }, .fence = {}});
  }

  void async_read(lt::storage_index_t idx, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> h,
                  lt::disk_job_flags_t) override {
    auto st = storages_[static_cast<size_t>(idx)];
    PushPiece(*st, r.piece, [this, st, r, h = std::move(h)](PieceHashes&) mutable {
      char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(std::max(r.length, 1))));
      lt::storage_error e =
          buf ? st->files.Io(r.piece, r.start, buf, r.length, false)
              : lt::storage_error(SysError(ENOMEM), lt::operation_t::alloc_cache_piece);
      if (e) {
        std::free(buf);
        buf = nullptr;
      }
      Post([this, buf, len = r.length, e, h = std::move(h)]() mutable {
        h(buf ? lt::disk_buffer_holder(*this, buf, len) : lt::disk_buffer_holder(), e);
      });
    });
  }

  bool async_write(lt::storage_index_t idx, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> h, lt::disk_job_flags_t) override {
    auto st = storages_[static_cast<size_t>(idx)];
    auto copy = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(r.length));
    std::memcpy(copy.get(), buf, static_cast<size_t>(r.length));
    queued_.fetch_add(r.length);
    PushPiece(*st, r.piece,
              [this, st, r, copy = std::move(copy), h = std::move(h)](PieceHashes& w) mutable {
                lt::storage_error e = st->files.Io(r.piece, r.start, copy.get(), r.length, true);
                if (!e && st->v1_only) {
                  w.Feed(st->id, r.piece, r.start, copy, r.length);
                } else if (e) {
                  w.Take(st->id, r.piece);
                }
                copy.reset();
                Written(r.length);
                Post([e, h = std::move(h)] { h(e); });
              });
    // The peers stop reading while more than the limit waits for the disk; the observers hear
    // when half of it is written. The flag goes up before the count is read, so a worker that
    // writes the last bytes after the read below sees it and takes the lock.
    core::MutexLock lock(observers_mu_);
    exceeded_.store(true);
    if (queued_.load() > max_queued_.load()) {
      observers_.push_back(std::move(o));
      return true;
    }
    if (observers_.empty()) exceeded_.store(false);
    return false;
  }

  void async_hash(
      lt::storage_index_t idx, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
      lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> h)
      override {
    auto st = storages_[static_cast<size_t>(idx)];
    const bool v1 = static_cast<bool>(flags & lt::disk_interface::v1_hash);
    PushPiece(*st, piece, [this, st, piece, v2, v1, h = std::move(h)](PieceHashes& w) mutable {
      lt::sha1_hash sum;
      lt::storage_error e = HashPiece(w, *st, piece, v2, v1, sum);
      Post([h = std::move(h), piece, sum, e] { h(piece, sum, e); });
    });
  }

  void async_hash2(
      lt::storage_index_t idx, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
      std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> h)
      override {
    auto st = storages_[static_cast<size_t>(idx)];
    PushPiece(*st, piece, [this, st, piece, offset, h = std::move(h)](PieceHashes&) mutable {
      const int n = std::min(kBlock, st->files.Files().piece_size2(piece) - offset);
      char block[kBlock];
      lt::sha256_hash sum;
      lt::storage_error e = n > 0 ? st->files.Io(piece, offset, block, n, false)
                                  : lt::storage_error(SysError(EINVAL), lt::operation_t::file_read);
      if (!e) sum = lt::hasher256(block, n).final();
      Post([h = std::move(h), piece, sum, e] { h(piece, sum, e); });
    });
  }

  void async_move_storage(
      lt::storage_index_t idx, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, p = std::move(p), flags, h = std::move(h)]() mutable {
      std::string after;
      lt::storage_error e;
      lt::status_t s = st->files.Move(p, flags, after, e);
      Post([h = std::move(h), s, after = std::move(after), e] { h(s, after, e); });
    });
  }

  void async_release_files(lt::storage_index_t idx, std::function<void()> h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, h = std::move(h)]() mutable {
      st->files.ReleaseFiles();
      if (h) Post(std::move(h));
    });
  }

  void async_check_files(lt::storage_index_t idx, const lt::add_torrent_params* resume,
                         lt::aux::vector<std::string, lt::file_index_t>,
                         std::function<void(lt::status_t, const lt::storage_error&)> h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, resume, h = std::move(h)]() mutable {
      DropRunning(st->id);
      lt::status_t s = st->files.Check(resume);
      Post([h = std::move(h), s] { h(s, lt::storage_error()); });
    });
  }

  void async_stop_torrent(lt::storage_index_t idx, std::function<void()> h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, h = std::move(h)]() mutable {
      DropRunning(st->id);
      st->files.ReleaseFiles();
      if (h) Post(std::move(h));
    });
  }

  void async_rename_file(
      lt::storage_index_t idx, lt::file_index_t index, std::string name,
      std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> h)
      override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, index, name = std::move(name), h = std::move(h)]() mutable {
      lt::storage_error e = st->files.Rename(index, name);
      Post([h = std::move(h), name = std::move(name), index, e] { h(name, index, e); });
    });
  }

  void async_delete_files(lt::storage_index_t idx, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, options, h = std::move(h)]() mutable {
      DropRunning(st->id);
      lt::storage_error e = st->files.Delete(options);
      Post([h = std::move(h), e] { h(e); });
    });
  }

  void async_set_file_priority(
      lt::storage_index_t idx, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    Fenced([this, st, prio = std::move(prio), h = std::move(h)]() mutable {
      lt::storage_error e = st->files.SetPriorities(prio);
      Post([h = std::move(h), e, prio = std::move(prio)]() mutable { h(e, std::move(prio)); });
    });
  }

  void async_clear_piece(lt::storage_index_t idx, lt::piece_index_t piece,
                         std::function<void(lt::piece_index_t)> h) override {
    auto st = storages_[static_cast<size_t>(idx)];
    PushPiece(*st, piece, [this, st, piece, h = std::move(h)](PieceHashes& w) mutable {
      w.Take(st->id, piece);
      Post([h = std::move(h), piece] { h(piece); });
    });
  }

  void update_stats_counters(lt::counters& c) const override {
    c.set_value(lt::counters::queued_write_bytes, queued_.load());
  }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t idx) const override {
    const auto at = static_cast<size_t>(idx);
    if (at >= storages_.size() || !storages_[at]) return {};
    return storages_[at]->files.OpenFiles();
  }

  // Workers finish every job issued before they stop; jobs issued after run on the caller.
  void abort(bool wait) override {
    if (!wait || joined_) return;
    for (auto& w : workers_) {
      core::MutexLock lock(w->mu);
      w->stop = true;
      w->cv.NotifyOne();
    }
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
    joined_ = true;
  }

  void submit_jobs() override { Submit(); }

  void settings_updated() override {
    ReadSettings();
    for (auto& st : storages_) {
      if (st) st->files.SetMaxOpen(max_open_);
    }
  }

  void free_disk_buffer(char* b) override { std::free(b); }

 private:
  static void Run(Worker& w) {
    for (;;) {
      Item it;
      {
        core::MutexLock lock(w.mu);
        w.cv.Wait(lock, [&]() REQUIRES(w.mu) {  // the wait runs its check under the lock
          return !w.queue.empty() || w.stop;
        });
        if (w.queue.empty()) return;
        it = std::move(w.queue.front());
        w.queue.pop_front();
      }
      if (it.fence) {
        Fence& f = *it.fence;
        core::MutexLock lock(f.mu);
        if (--f.remaining == 0) {
          lock.Unlock();
          f.run();
          lock.Lock();
          f.done = true;
          f.cv.NotifyAll();
        } else {
          f.cv.Wait(lock, [&]() REQUIRES(f.mu) { return f.done; });
        }
      } else {
        it.job(w.hashes);
      }
    }
  }

  void ReadSettings() {
    max_queued_.store(
        std::max(settings_.get_int(lt::settings_pack::max_queued_disk_bytes), 64 << 10));
    max_open_ = std::max(settings_.get_int(lt::settings_pack::file_pool_size), 1);
  }

  void Push(Worker& w, Item it) {
    if (joined_) {
      // After the workers stopped (the session is going away) jobs run in order right here.
      if (it.fence) {
        it.fence->run();
      } else {
        it.job(w.hashes);
      }
      return;
    }
    {
      core::MutexLock lock(w.mu);
      w.queue.push_back(std::move(it));
    }
    // Workers are woken once per batch of jobs (a wake-up costs a system call on each side),
    // when the library submits them or, should it not, on the network thread's next turn.
    if (!w.wake) {
      w.wake = true;
      to_wake_.push_back(&w);
    }
    if (!submit_posted_) {
      submit_posted_ = true;
      boost::asio::post(ioc_, [this] { Submit(); });
    }
  }

  void Submit() {
    submit_posted_ = false;
    for (Worker* w : to_wake_) {
      w->wake = false;
      w->cv.NotifyOne();
    }
    to_wake_.clear();
  }

  void PushPiece(const Storage& st, lt::piece_index_t piece, Job job) {
    const uint64_t at = (st.id + static_cast<uint32_t>(static_cast<int>(piece))) % workers_.size();
    Push(*workers_[at], {.job = std::move(job), .fence = {}});
  }

  void Fenced(std::move_only_function<void()> run) {
    auto f = std::make_shared<Fence>(workers_.size(), std::move(run));
    if (joined_) {
      f->run();
      return;
    }
    for (auto& w : workers_) Push(*w, {.job = {}, .fence = f});
  }

  // Only inside a fence's run: every other worker is waiting.
  void DropRunning(uint64_t storage) {
    for (auto& w : workers_) w->hashes.Drop(storage);
  }

  lt::storage_error HashPiece(PieceHashes& w, Storage& st, lt::piece_index_t piece,
                              lt::span<lt::sha256_hash> v2, bool v1, lt::sha1_hash& out) {
    const lt::file_storage& fs = st.files.Files();
    const int size = v1 ? fs.piece_size(piece) : 0;
    const int size2 = v2.empty() ? 0 : fs.piece_size2(piece);
    std::optional<Running> run = w.Take(st.id, piece);
    lt::hasher sha1;
    int from = 0;
    if (run && v1 && v2.empty() && run->next <= size) {
      sha1 = run->sha1;
      from = run->next;
    } else {
      run.reset();
    }
    char buf[kBlock];
    const int end = std::max(size, size2);
    for (int off = from; off < end; off += kBlock) {
      const int n = std::min(kBlock, end - off);
      const char* block = buf;
      auto held = run ? run->held.find(off) : decltype(run->held.end()){};
      if (run && held != run->held.end() && held->second.len == n) {
        block = held->second.data.get();
      } else if (lt::storage_error e = st.files.Io(piece, off, buf, n, false)) {
        return e;
      }
      if (off < size) sha1.update(block, std::min(n, size - off));
      const auto b = static_cast<std::ptrdiff_t>(off / kBlock);
      if (off < size2 && b < v2.size())
        v2[b] = lt::hasher256(block, std::min(n, size2 - off)).final();
    }
    if (v1) out = sha1.final();
    return {};
  }

  void Written(int len) {
    queued_.fetch_sub(len);
    if (!exceeded_.load()) return;
    std::vector<std::shared_ptr<lt::disk_observer>> wake;
    {
      core::MutexLock lock(observers_mu_);
      if (observers_.empty() || queued_.load() > max_queued_.load() / 2) return;
      wake.swap(observers_);
      exceeded_.store(false);
    }
    Post([wake = std::move(wake)] {
      for (const auto& o : wake) {
        if (o) o->on_disk();
      }
    });
  }

  // Runs f on the io_context; completions that come together run in one of its turns.
  void Post(std::move_only_function<void()> f) {
    bool first = false;
    {
      core::MutexLock lock(done_mu_);
      first = done_.empty();
      done_.push_back(std::move(f));
    }
    if (first) boost::asio::post(ioc_, [this] { RunDone(); });
  }
  void RunDone() {
    std::vector<std::move_only_function<void()>> batch;
    {
      core::MutexLock lock(done_mu_);
      batch.swap(done_);
    }
    for (auto& f : batch) f();
  }

  // Set at construction.
  lt::io_context& ioc_;
  const lt::settings_interface& settings_;
  std::vector<std::unique_ptr<Worker>> workers_;

  // The network thread's own (every disk_interface call comes from it).
  std::vector<std::shared_ptr<Storage>> storages_;
  std::vector<lt::storage_index_t> free_;
  uint64_t last_id_ = 0;
  int max_open_ = 1;
  bool joined_ = false;
  bool submit_posted_ = false;
  std::vector<Worker*> to_wake_;

  std::atomic<int64_t> queued_{0};  // bytes handed to async_write and not written yet
  std::atomic<int> max_queued_{0};
  std::atomic<bool> exceeded_{false};
  core::Mutex observers_mu_;
  std::vector<std::shared_ptr<lt::disk_observer>> observers_ GUARDED_BY(observers_mu_);

  core::Mutex done_mu_;
  std::vector<std::move_only_function<void()>> done_ GUARDED_BY(done_mu_);
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeDiskIO(lt::io_context& ioc, const lt::settings_interface& s,
                                               lt::counters&) {
  return std::make_unique<DiskIO>(ioc, s);
}

}  // namespace dovrik::torrent
