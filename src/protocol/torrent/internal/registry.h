// The registry of the torrents that live in the client: the running tasks (by task ID and by info
// hash) and the torrents that probes of one magnet share while they wait for its metadata. Every
// torrent enters and leaves the client through it, so it alone knows when the client is idle and
// may be replaced. Its lock's place in the order is in service_impl.h.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "protocol/torrent/internal/client_host.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/service.h"

namespace dovrik::torrent {

class AlertRoutes;
class InfoCache;
struct RunTask;

// Connects h's torrent to the peers the options add for its info hash (hex).
void AddExtraPeers(const Options& opts, const lt::torrent_handle& h, const std::string& hex);

class Registry {
 public:
  // Probe torrents keep their files below data_dir/probe.
  Registry(const Options& opts, const std::string& data_dir, ClientHost& client,
           AlertRoutes& routes, InfoCache& cache)
      : opts_(opts), data_dir_(data_dir), client_(client), routes_(routes), cache_(cache) {}

  // Adds the task's torrent to the client, in place of a probe's torrent of the same hash.
  core::Result<void> Register(const std::shared_ptr<RunTask>& t, lt::add_torrent_params p,
                              int64_t max_conns) EXCLUDES(mu_);
  // Takes the task's torrent out of the client; the last torrent to leave lets a stale client go.
  void Unregister(const std::shared_ptr<RunTask>& t) EXCLUDES(mu_);
  // The torrent of the magnet's hash: a running task's, or the one its probes share (added now
  // when none is). Each acquired probe torrent is released once.
  core::Result<lt::torrent_handle> AcquireProbe(const TorrentToAdd& wanted) EXCLUDES(mu_);
  void ReleaseProbe(const std::string& hex, const lt::torrent_handle& h) EXCLUDES(mu_);
  std::shared_ptr<RunTask> Running(const std::string& id) EXCLUDES(mu_);
  std::vector<std::shared_ptr<RunTask>> AllRunning() EXCLUDES(mu_);
  // Replaces a stale client when no torrent lives in it.
  void RestartIfIdle() EXCLUDES(mu_);

 private:
  struct ProbeEntry {
    lt::torrent_handle handle;
    int refs = 0;
  };
  void RestartIfIdleLocked() REQUIRES(mu_);

  const Options& opts_;
  const std::string& data_dir_;
  ClientHost& client_;
  AlertRoutes& routes_;
  InfoCache& cache_;

  core::Mutex mu_ ACQUIRED_BEFORE(client_.mu());
  std::map<std::string, std::shared_ptr<RunTask>> tasks_ GUARDED_BY(mu_);   // by task ID
  std::map<std::string, std::shared_ptr<RunTask>> owners_ GUARDED_BY(mu_);  // by info hash hex
  std::map<std::string, ProbeEntry> probes_ GUARDED_BY(mu_);                // by info hash hex
};

}  // namespace dovrik::torrent
