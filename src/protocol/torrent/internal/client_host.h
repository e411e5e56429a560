// The client of the BitTorrent library with the thread that reads its alerts, and the rate caps it
// enforces. The host makes the client on first need, marks it stale when its settings change and
// replaces it only when told that no torrent lives in it (the registry knows that); every use of
// the library's session goes through the host under its lock, so a client is never closed under a
// caller. Its lock's place in the order is in service_impl.h.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/settings.h"
#include "core/thread_annotations.h"
#include "protocol/torrent/internal/client_config.h"
#include "protocol/torrent/internal/self_dial.h"
#include "protocol/torrent/service.h"

namespace dovrik::torrent {

namespace lt = libtorrent;
using Clock = std::chrono::steady_clock;

class AlertRoutes;

// The current settings of the service's options, or the defaults without a source.
std::shared_ptr<const core::Settings> SettingsOf(const Options& opts);

// The library client with the thread that reads its alerts.
struct Client {
  std::unique_ptr<lt::session> ses;
  std::thread alerts;
  std::atomic<bool> stop{false};
  ClientKey key;
  bool udp_trackers = true;
  bool pex = true;
  // The ports the library listens on, from its reports (self_dial.h).
  std::shared_ptr<OwnPorts> own_ports = std::make_shared<OwnPorts>();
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

// Stops the client's alert thread and closes its session.
void CloseClient(std::unique_ptr<Client> c);

class ClientHost {
 public:
  // The rate caps start at the settings' limits. Alerts go to routes, the library's own warnings
  // and errors to lib_log.
  ClientHost(const Options& opts, const core::Logger& log, const core::Logger& lib_log,
             AlertRoutes& routes);
  ClientHost(const ClientHost&) = delete;
  ClientHost& operator=(const ClientHost&) = delete;

  core::Mutex& mu() const RETURN_CAPABILITY(mu_) { return mu_; }

  // Adds a torrent to the client, made first when there is none; the trackers and peer exchange
  // follow the client's settings. A client that cannot start (or a closed host) fails; a torrent
  // the library refuses leaves its reason in ec.
  core::Result<lt::torrent_handle> AddTorrent(lt::add_torrent_params p, lt::error_code& ec)
      EXCLUDES(mu_);
  // Makes the client when there is none; fails as AddTorrent would.
  core::Result<void> Ready() EXCLUDES(mu_);
  void RemoveTorrent(const lt::torrent_handle& h) EXCLUDES(mu_);
  // Replaces a stale client; the caller knows that no torrent lives in it and that none is
  // added meanwhile.
  void RestartIfStale() EXCLUDES(mu_);
  // One upkeep step: the download cap trimmed so that what the library lets through meets the
  // limit, and the client marked stale once its settings (key) are not those it was made with.
  void Upkeep(const ClientKey& key) EXCLUDES(mu_);
  // Moves the library's rate caps to the settings' limits.
  void ApplyRates(const core::Settings& s) EXCLUDES(mu_);
  // Closes the host: no client is made after. The client, for CloseClient once its torrents
  // left; none when the host was closed already. The service closes the host before it goes.
  std::optional<std::unique_ptr<Client>> Close() EXCLUDES(mu_);

  bool Closed() const EXCLUDES(mu_);
  int ListenPort() const EXCLUDES(mu_);
  bool HasClient() const EXCLUDES(mu_);
  bool Stale() const EXCLUDES(mu_);
  std::optional<int64_t> Setting(std::string_view name) const EXCLUDES(mu_);

 private:
  // The client: made on first need; fails once the host closed.
  core::Result<Client*> ClientLocked() REQUIRES(mu_);
  core::Result<std::unique_ptr<Client>> MakeClient(bool random_port, const core::Settings& s,
                                                   const ClientKey& key) REQUIRES(mu_);
  void AlertLoop(Client* c);

  const Options& opts_;
  const core::Logger& log_;
  const core::Logger& lib_log_;
  AlertRoutes& routes_;

  mutable core::Mutex mu_ ACQUIRED_BEFORE(Client::stats_mu);
  std::unique_ptr<Client> cl_ GUARDED_BY(mu_);
  bool stale_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  Rates rates_ GUARDED_BY(mu_);
  DownTrim trim_ GUARDED_BY(mu_);
};

}  // namespace dovrik::torrent
