// What the torrent service's parts share: the client of the BitTorrent library with its alert
// thread, the registry of running tasks and of the torrents probes share, the state of one running
// task that the alert thread and the run both touch, the info-dictionary cache and the cache of
// stored torrent files laid out. Service::Impl holds them; the task run (task_run.h), the probe
// (probe.cc) and the downloader (downloader.cc) reach them through it.
//
// Lock order, outermost first; a lock is never taken while a later one is held:
//   Impl::loop_mu     the upkeep thread and its cancel
//   Impl::mu          the client, the registry, the seed slots, the rate caps
//   RunTask::mu       one task's state shared with the alert thread, and Client::stats_mu, the
//                     library's last statistics: never one under the other
// This order is written on the locks (ACQUIRED_BEFORE) and checked. The locks of
// AlertRoutes, InfoCache and MetaCache are leaves, taken under Impl::mu at most: each class takes
// its own lock only inside its methods, which call nothing of the others. The completion
// database's locks are taken under none of these.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "protocol/torrent/internal/client_config.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/service.h"

namespace dovrik::torrent {

namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;

std::string Hex(const lt::sha1_hash& h);
std::shared_ptr<core::TaskError> ServiceClosed(std::string op);
// An info dictionary's bytes (as a probe or the library gives them) decoded.
core::Result<InfoDict> DecodeInfoBytes(std::string_view bytes);

// Info dictionaries learned from peers, first in first out within 16 MiB.
class InfoCache {
 public:
  void Put(const std::string& hex, const std::string& bytes) EXCLUDES(mu_);
  std::optional<std::string> Get(const std::string& hex) EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  std::map<std::string, std::string> entries_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
};

// The state of one running task shared by the registry, the alert thread and the runner.
struct RunTask {
  std::string id;
  std::string ih;   // 20 bytes
  std::string hex;  // 40 digits
  std::string ns;   // id "/" hex
  std::string dir;
  int64_t max_name_len = 200;
  // Set once under the service lock by Register, before the alert thread or a listing can see
  // the task; only read after.
  lt::torrent_handle handle;

  core::Mutex mu;
  core::CondVar cv;
  std::shared_ptr<const core::TaskError> fatal GUARDED_BY(mu);  // the first only
  std::optional<std::vector<char>> resume GUARDED_BY(mu);
  int resume_failures GUARDED_BY(mu) = 0;
  int renamed GUARDED_BY(mu) = 0;
  int prioritized GUARDED_BY(mu) = 0;  // file priority updates the library finished
  // The layout after the root, once decided; the selection as (selected, prio) per file.
  std::optional<Layout> layout GUARDED_BY(mu);
  std::vector<std::pair<bool, int>> selection GUARDED_BY(mu);
  std::vector<int64_t> file_done GUARDED_BY(mu);
  bool selection_changed GUARDED_BY(mu) = false;
  // Selections sent before the layout was known, in arrival order; applied when it is.
  std::vector<core::FileSelection> pending_selection GUARDED_BY(mu);
  // The library finished every wanted piece: the run looks now, not at its next tick.
  bool finished GUARDED_BY(mu) = false;

  void Fatal(std::shared_ptr<const core::TaskError> err) EXCLUDES(mu);
  std::shared_ptr<const core::TaskError> FatalNow() EXCLUDES(mu);
};

// Which running task an alert of the library belongs to, by info hash; read by the alert thread,
// written by the registry under the service lock.
class AlertRoutes {
 public:
  void Add(const std::shared_ptr<RunTask>& t) EXCLUDES(mu_);
  // Removes the route of hex, or only while it still leads to t.
  void Remove(const std::string& hex, const RunTask* t = nullptr) EXCLUDES(mu_);
  // Hands an alert to the task it concerns: its resume data, its errors, the counts a run
  // waits on.
  void Route(lt::alert* a) EXCLUDES(mu_);

 private:
  std::shared_ptr<RunTask> Find(const lt::torrent_handle& h) EXCLUDES(mu_);
  // One more of the events a run waits to count.
  void Count(const lt::torrent_handle& h, int RunTask::*counter) EXCLUDES(mu_);

  core::Mutex mu_;
  std::map<std::string, std::weak_ptr<RunTask>> routes_ GUARDED_BY(mu_);
};

// A stored copy decoded and laid out, kept for the 16 copies added last: listings of stopped
// tasks would otherwise read and decode the file at every call. A changed file (size or
// modification time) or name limit never meets an old entry.
class MetaCache {
 public:
  struct Meta {
    std::optional<Layout> lay;
    std::string info_hash;  // 20 bytes
  };
  core::Result<Meta> Load(const std::string& path, int64_t max_len) EXCLUDES(mu_);

 private:
  struct Key {
    std::string path;
    int64_t size = 0;
    int64_t mod = 0;
    int64_t max_len = 0;
    auto operator<=>(const Key&) const = default;
  };
  core::Mutex mu_;
  std::map<Key, Meta> metas_ GUARDED_BY(mu_);
  std::deque<Key> order_ GUARDED_BY(mu_);
};

struct ProbeEntry {
  lt::torrent_handle handle;
  int refs = 0;
};

// The library client with the thread that reads its alerts.
struct Client {
  std::unique_ptr<lt::session> ses;
  std::thread alerts;
  std::atomic<bool> stop{false};
  ClientKey key;
  bool udp_trackers = true;
  bool pex = true;
  // The payload bytes the library received, from its last statistics (-1: none yet), and when
  // they arrived; written by the alert thread.
  core::Mutex stats_mu;
  int64_t recv_payload GUARDED_BY(stats_mu) = -1;
  // Peers waiting for download quota when the statistics were taken.
  int64_t down_queue GUARDED_BY(stats_mu) = 0;
  Clock::time_point stats_at GUARDED_BY(stats_mu);
};

// The download cap of the client now, the sample the trim last used and the cap in force from
// that sample on; begun again with each client.
struct DownTrim {
  int64_t down_cap = 0;
  int64_t trim_payload = -1;
  Clock::time_point trim_at;
  int64_t trim_cap = 0;
};

// The service's shared state. Every method is safe from any thread unless it names a lock it
// needs held.
struct Service::Impl {
  // The current settings, or the defaults without a source.
  std::shared_ptr<const core::Settings> Settings() const;

  // The client: made on first need, replaced only while no torrent lives in it after its
  // settings changed. ClientLocked fails once the service closed.
  core::Result<Client*> ClientLocked() REQUIRES(mu);
  static void CloseClient(std::unique_ptr<Client> c);
  void MaybeRestartLocked() REQUIRES(mu);
  // One upkeep step: the trimmed download cap, a stale client marked and replaced.
  void Tick() EXCLUDES(mu);
  // Moves the library's rate caps to the settings' limits (the settings manager's hook).
  void ApplyRates(const core::Settings& s) EXCLUDES(mu);

  // The registry. Register adds the task's torrent to the client; Unregister takes it out.
  core::Result<void> Register(const std::shared_ptr<RunTask>& t, lt::add_torrent_params p,
                              int64_t max_conns) EXCLUDES(mu);
  void Unregister(const std::shared_ptr<RunTask>& t) EXCLUDES(mu);
  void AddExtraPeers(const lt::torrent_handle& h, const std::string& hex);
  // A seeding slot, within max (0: no limit); true when t holds one.
  bool AcquireSeedSlot(RunTask& t, int64_t max) EXCLUDES(mu);
  void ReleaseSeedSlot(RunTask& t) EXCLUDES(mu);
  std::shared_ptr<RunTask> Running(const std::string& id) EXCLUDES(mu);
  // The service closed, or h's torrent left the client.
  bool Gone(const lt::torrent_handle& h) EXCLUDES(mu);

  // The stored copy's layout, with the recorded root applied, and the task's namespace.
  struct StoredView {
    Layout natural;
    Layout recorded;
    std::string ns;
    // A payload root or a piece was recorded: only then can files of the layout be the task's.
    bool wrote = false;
  };
  core::Result<std::optional<StoredView>> Stored(const core::Task& task);
  // Completed bytes per file of a task that is not running, from its piece records: a piece
  // counts for every file it overlaps. A completed task's selected files count whole.
  std::vector<int64_t> StoredProgress(const core::Task& task, const StoredView& v,
                                      const std::vector<std::pair<bool, int>>& sel);

  // The run of one task (task_run.cc) and the probe (probe.cc); a handle whose torrent left the
  // client throws, which is the client closing under them.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job);
  core::Result<core::ProbeResult> ProbeGuarded(const core::Context& ctx, const core::Env& env,
                                               const core::ProbeRequest& req);
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& req);
  // Probes of one magnet share a torrent; the release drops it with the last holder.
  core::Result<std::pair<lt::torrent_handle, std::function<void()>>> AcquireProbe(
      const TorrentToAdd& wanted) EXCLUDES(mu);

  // Set at construction.
  Options opts;
  std::string data_dir;
  core::Logger log;
  core::Logger lib_log;                      // the library's own warnings and errors, redacted
  std::unique_ptr<CompletionDB> completion;  // the piece-completion database
  std::weak_ptr<Impl> weak_self;
  InfoCache cache;
  MetaCache metas;
  AlertRoutes routes;

  core::Mutex loop_mu ACQUIRED_BEFORE(mu);
  std::thread loop GUARDED_BY(loop_mu);
  core::CancelFunc loop_cancel GUARDED_BY(loop_mu);

  core::Mutex mu ACQUIRED_BEFORE(RunTask::mu, Client::stats_mu);
  std::unique_ptr<Client> cl GUARDED_BY(mu);
  bool stale GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::map<std::string, std::shared_ptr<RunTask>> tasks GUARDED_BY(mu);   // by task ID
  std::map<std::string, std::shared_ptr<RunTask>> owners GUARDED_BY(mu);  // by info hash hex
  std::map<std::string, ProbeEntry> probes GUARDED_BY(mu);                // by info hash hex
  std::set<const RunTask*> seeding GUARDED_BY(mu);  // the tasks holding a seed slot
  Rates rates GUARDED_BY(mu);
  DownTrim trim GUARDED_BY(mu);

 private:
  lt::settings_pack Pack(const ClientConfig& c, const Rates& r) const;
  core::Result<std::unique_ptr<Client>> MakeClient(bool random_port, const core::Settings& s,
                                                   const ClientKey& key) REQUIRES(mu);
  void AlertLoop(Client* c);
  // Moves the library's download cap so that what it lets through meets the limit.
  void TrimDownCap() EXCLUDES(mu);
};

// The engine's downloader over the service (also a FileSelector and an OutputLister).
std::shared_ptr<core::Downloader> NewDownloader(std::weak_ptr<Service::Impl> impl);

}  // namespace dovrik::torrent
