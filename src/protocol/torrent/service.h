// The torrent service: the daemon's single owner of what BitTorrent downloads share. One client of
// the BitTorrent library (built on first need from the settings, replaced only while no torrent
// lives in it after its settings changed), the registry of running tasks and of the torrents that
// probes share while they wait for a magnet's metadata, the shared rate caps, the seeding slots,
// the cache of info dictionaries learned by probes, and the piece-completion database. One upkeep
// loop marks the client stale; the rate caps move when the settings manager calls ApplyRates.
//
// Payload storage is the library's own: a torrent has every file at "don't download" until its
// layout and payload root are decided (one whose metadata is known waits paused meanwhile), its
// files are then renamed onto the layout, and
// its resume data is written to our data folder only after a save that flushed the disk cache, so
// a piece the resume data calls complete is on disk.
//
// The library's headers stay in the package's internal/ files (service_impl.h: the parts and
// their lock order). Every method is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"

namespace dovrik::torrent {

struct Options {
  core::Env env;
  std::string data_dir;  // empty: env.data_dir joined with "torrents"
  core::Logger logger;   // default: drops everything
  bool disable_dht = false;
  bool disable_utp = false;
  std::string listen_addr;  // a fixed host:port ("[v6]:port") for the client; port 0: any
  // Peers to add for an info hash (40 lower-case hex digits), as "ip:port" texts.
  std::function<std::vector<std::string>(std::string_view)> extra_peers;
  std::chrono::milliseconds probe_timeout{0};  // <= 0: 90 s
  // Where the DHT starts ("host:port,..."); absent: the library's own nodes. Empty keeps a DHT of
  // loopback tests off the network.
  std::optional<std::string> dht_bootstrap_nodes;
  // A connection that has our requests and moves nothing this long gives way (stall_guard.h).
  std::chrono::milliseconds stall_after{5000};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Opens the completion database in the data folder. "torrent: no data directory" when neither
  // data_dir nor env.data_dir is set, "torrent: data directory: ..." when it cannot be made
  // absolute, "torrent: invalid ListenAddr: ..." for a listen_addr that is not host:port with a
  // port number; "torrent: ..." for the database.
  [[nodiscard]] static core::Result<std::shared_ptr<Service>> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the upkeep loop once; nothing after Close.
  void Start(const core::Context& ctx);
  // Sets the library's rate caps from the settings' global limits and torrent upload limit, when
  // they differ from the caps in force.
  void ApplyRates();
  // Stops the loop, the client and the database; every error joined. A second call does nothing.
  [[nodiscard]] core::Result<void> Close();
  // The engine's torrent downloader (also a FileSelector and an OutputLister).
  std::shared_ptr<core::Downloader> Downloader();
  // Removes a stopped task's piece records, payload root, stored torrent file and resume data;
  // "torrent task %s is running: ..." (ErrInvalidState) while it runs.
  [[nodiscard]] core::Result<void> ForgetTask(std::string_view task_id);
  // The task IDs that own torrent state on disk (piece records or a root, or a stored torrent or
  // resume file at least min_age old).
  [[nodiscard]] core::Result<std::vector<std::string>> StoredTasks(std::chrono::seconds min_age);

  // What tests and diagnostics ask of the client: its listen port (0 without a client), whether it
  // exists and whether it is due for replacement, and the value of one of the library's integer or
  // boolean settings by its name (none without a client or for an unknown name).
  int ListenPort();
  bool HasClient();
  bool Stale();
  std::optional<int64_t> ClientSetting(std::string_view name);

  struct Impl;

 private:
  explicit Service(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace dovrik::torrent
