// The torrent service's parts, each with its own state and lock, and the shared impl that holds
// them. The client host (client_host.h) owns the library's client with its alert thread and the
// rate caps; the registry (registry.h) the running tasks and the torrents probes share, so that
// every torrent enters and leaves the client through it; the seed slots (seed_slots.h) who may
// seed; the upkeep loop (upkeep_loop.h) the thread that trims the download cap and replaces a
// stale client. The alert routes, the info-dictionary cache and the cache of stored torrent files
// laid out are below. The task run (task_run.h), the probe (probe.cc) and the downloader
// (downloader.cc) reach the parts through Service::Impl.
//
// Lock order, outermost first; a lock is never taken while a later one is held:
//   UpkeepLoop::mu_    the upkeep thread and its cancel
//   Registry::mu_      the running tasks and the probes' torrents
//   ClientHost::mu_    the client, its stale and closed marks, the rate caps
//   RunTask::mu        one task's state shared with the alert thread, and Client::stats_mu, the
//                      library's last statistics: never one under the other
// This order is written on the locks (ACQUIRED_BEFORE) and checked. The locks of SeedSlots,
// AlertRoutes, InfoCache and MetaCache are leaves, taken under Registry::mu_ at most: each class
// takes its own lock only inside its methods, which call nothing of the others. The completion
// database's locks are taken under none of these.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "protocol/torrent/internal/client_config.h"
#include "protocol/torrent/internal/client_host.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/registry.h"
#include "protocol/torrent/internal/seed_slots.h"
#include "protocol/torrent/internal/upkeep_loop.h"
#include "protocol/torrent/service.h"

namespace dovrik::torrent {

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
  // Set once under the registry's lock by Register, before the alert thread or a listing can see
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
  // The run's context ended: the run looks now, not at its next tick.
  bool cancelled GUARDED_BY(mu) = false;

  void Fatal(std::shared_ptr<const core::TaskError> err) EXCLUDES(mu);
  std::shared_ptr<const core::TaskError> FatalNow() EXCLUDES(mu);
};

// Which running task an alert of the library belongs to, by info hash; read by the alert thread,
// written by the registry under its lock.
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

// The service's shared state. Every method is safe from any thread unless it names a lock it
// needs held.
struct Service::Impl {
  Impl(Options options, std::string data_folder, core::Logger service_log, core::Logger library_log,
       std::unique_ptr<CompletionDB> completion_db);

  // The current settings, or the defaults without a source.
  std::shared_ptr<const core::Settings> Settings() const;
  // One upkeep step: the trimmed download cap, a stale client marked and replaced.
  void Tick();
  // The service closed, or h's torrent left the client.
  bool Gone(const lt::torrent_handle& h) const;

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

  // Set at construction; the parts below hold references to these.
  const Options opts;
  const std::string data_dir;
  const core::Logger log;
  const core::Logger lib_log;  // the library's own warnings and errors, redacted
  const std::unique_ptr<CompletionDB> completion;  // the piece-completion database
  InfoCache cache;
  MetaCache metas;
  AlertRoutes routes;

  ClientHost client;
  Registry registry;
  SeedSlots seeds;
  // Declared last: stopped first.
  UpkeepLoop loop;
};

// The engine's downloader over the service (also a FileSelector and an OutputLister).
std::shared_ptr<core::Downloader> NewDownloader(std::weak_ptr<Service::Impl> impl);

}  // namespace dovrik::torrent
