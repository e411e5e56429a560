#include "protocol/torrent/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/meta_keys.h"
#include "netx/own_machine.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/client_config.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/disk_files.h"
#include "protocol/torrent/internal/disk_io.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/fetch.h"
#include "protocol/torrent/internal/keep_alive.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/pacer.h"
#include "protocol/torrent/internal/payload_root.h"
#include "protocol/torrent/internal/piece_sync.h"
#include "protocol/torrent/internal/redacting_handler.h"
#include "protocol/torrent/internal/run_state.h"
#include "protocol/torrent/internal/stall_guard.h"
#include "protocol/torrent/internal/torrent_file.h"
#include "security/safe_path.h"

namespace dovrik::torrent {

namespace lt = libtorrent;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// For a remote caller's torrent, the refusal of a tracker, web seed or peer on this machine or its
// link-local network. The library connects to them by itself, so what they name is checked before
// the torrent joins the client.
core::Error RemoteLinksRefusal(const core::Context& ctx, const lt::add_torrent_params& p) {
  if (!ctx.ForRemoteCaller()) return {};
  std::vector<std::string> links = p.trackers;
  links.insert(links.end(), p.url_seeds.begin(), p.url_seeds.end());
  if (p.ti) {
    for (const lt::announce_entry& a : p.ti->trackers()) links.push_back(a.url);
    for (const lt::web_seed_entry& w : p.ti->web_seeds()) links.push_back(w.url);
  }
  for (const std::string& link : links) {
    if (core::Error e = netx::CheckLinkFor(ctx, link)) return e;
  }
  for (const lt::tcp::endpoint& peer : p.peers) {
    std::string address = peer.address().to_string();
    if (auto ip = netx::ParseIPLiteral(address); ip && netx::OwnMachineAddress(*ip)) {
      return netx::OwnMachineRefusal(address);
    }
  }
  return {};
}

constexpr int64_t kInfoCacheBudget = 16'777'216;
constexpr auto kTick = std::chrono::milliseconds(500);
constexpr size_t kMaxStatusFiles = 512;
constexpr int kSocketBuffer = 4 << 20;

// The library's tick in milliseconds. Under a download cap a peer's read waits until the quota it
// asked for (everything it has requested) has come in, or 20 ticks: at 20 ms a uTP peer read in
// bursts 400 ms apart, its socket's buffer stayed full in between and dropped what came, and the
// sender's resends backed off to seconds (a 16 MiB/s limit over uTP averaged 8-9 MiB/s in one run
// of six; at 5 ms, with pauses of 100 ms, in none of six). Without a cap 20 ms keeps an idle
// client's wake-ups few.
int TickFor(const Rates& r) { return r.down > 0 ? 5 : 20; }

std::string Hex(const lt::sha1_hash& h) {
  return core::HexLower(std::string_view(h.data(), h.size()));
}

std::shared_ptr<core::TaskError> ServiceClosed(std::string op) {
  return NewErr(core::ErrorKind::kTorrent, std::move(op), true, core::ErrClosed,
                "torrent service closed");
}

// A file written whole or not at all: a temporary sibling, flushed, moved over the target.
core::Result<void> WriteAtomic(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(platform::Errno("open", tmp));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::Error err = platform::Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    core::Error err = platform::Errno("sync", tmp);
    ::unlink(tmp.c_str());
    return core::Fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    core::Error err = platform::Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return core::Fail(err);
  }
  return {};
}

// Our priorities (0 low .. 3 highest) on the library's scale; unselected files are not fetched.
lt::download_priority_t LibPriority(bool selected, int prio) {
  if (!selected) return lt::dont_download;
  switch (std::clamp(prio, 0, 3)) {
    case 0:
      return lt::low_priority;
    case 2:
      return lt::download_priority_t{6};
    case 3:
      return lt::top_priority;
    default:
      return lt::default_priority;
  }
}

}  // namespace

// Info dictionaries learned from peers, first in first out within 16 MiB.
class InfoCache {
 public:
  void Put(const std::string& hex, const std::string& bytes) {
    if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kInfoCacheBudget) return;
    std::lock_guard lock(mu_);
    if (m_.contains(hex)) return;
    m_.emplace(hex, bytes);
    order_.push_back(hex);
    size_ += static_cast<int64_t>(bytes.size());
    while (size_ > kInfoCacheBudget && !order_.empty()) {
      auto it = m_.find(order_.front());
      size_ -= static_cast<int64_t>(it->second.size());
      m_.erase(it);
      order_.pop_front();
    }
  }
  std::optional<std::string> Get(const std::string& hex) {
    std::lock_guard lock(mu_);
    auto it = m_.find(hex);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
  std::deque<std::string> order_;
  int64_t size_ = 0;
};

// The state of one running task shared by the registry, the alert thread and the runner.
struct RunTask {
  std::string id;
  std::string ih;   // 20 bytes
  std::string hex;  // 40 digits
  std::string ns;   // id "/" hex
  std::string dir;
  int64_t max_name_len = 200;
  lt::torrent_handle handle;
  bool seeding = false;  // holds a seed slot; under the service lock

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const core::TaskError> fatal;  // the first only
  std::optional<std::vector<char>> resume;
  int resume_failures = 0;
  int renamed = 0;
  int prioritized = 0;  // file priority updates the library finished
  bool removed = false;
  // The layout after the root, once decided; the selection as (selected, prio) per file.
  std::optional<Layout> layout;
  std::vector<std::pair<bool, int>> selection;
  std::vector<int64_t> file_done;
  bool selection_changed = false;
  // Selections sent before the layout was known, in arrival order; applied when it is.
  std::vector<core::FileSelection> pending_selection;
  // The library finished every wanted piece: the run looks now, not at its next tick.
  bool finished = false;

  void Fatal(std::shared_ptr<const core::TaskError> err) {
    std::lock_guard lock(mu);
    if (!fatal) fatal = std::move(err);
    cv.notify_all();
  }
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
  std::mutex stats_mu;
  int64_t recv_payload = -1;
  int64_t down_queue = 0;  // peers waiting for download quota when the statistics were taken
  Clock::time_point stats_at;
  // Under the service lock: the download cap set now, the sample the trim last used and the cap
  // in force from that sample on.
  int64_t down_cap = 0;
  int64_t trim_payload = -1;
  Clock::time_point trim_at;
  int64_t trim_cap = 0;
};

struct Service::Impl {
  Options opts;
  std::string data_dir;
  core::Logger log;
  core::Logger lib_log;  // the library's own warnings and errors, redacted
  std::unique_ptr<CompletionDB> pc;
  InfoCache cache;

  std::mutex mu;
  std::unique_ptr<Client> cl;
  bool stale = false;
  bool closed = false;
  std::map<std::string, std::shared_ptr<RunTask>> tasks;   // by task ID
  std::map<std::string, std::shared_ptr<RunTask>> owners;  // by info hash hex
  std::map<std::string, ProbeEntry> probes;                // by info hash hex
  int seeders = 0;
  Rates rates;

  // Guards the alert routing table, which the alert thread reads without the service lock.
  std::mutex route_mu;
  std::map<std::string, std::weak_ptr<RunTask>> routes;

  std::mutex loop_mu;
  std::thread loop;
  core::CancelFunc loop_cancel;

  std::shared_ptr<const core::Settings> Settings() const {
    if (opts.env.settings) {
      if (auto s = opts.env.settings()) return s;
    }
    static const auto defaults = std::make_shared<const core::Settings>();
    return defaults;
  }

  // --- client ---------------------------------------------------------------------------------

  lt::settings_pack Pack(const ClientConfig& c, const Rates& r) const {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::alert_mask,
              lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage);
    p.set_str(lt::settings_pack::listen_interfaces, c.listen_interfaces);
    p.set_str(lt::settings_pack::user_agent, c.handshake_name);
    p.set_str(lt::settings_pack::handshake_client_version, c.handshake_name);
    p.set_bool(lt::settings_pack::enable_dht, c.dht);
    p.set_bool(lt::settings_pack::enable_lsd, c.lsd);
    p.set_bool(lt::settings_pack::enable_upnp, c.upnp);
    p.set_bool(lt::settings_pack::enable_natpmp, c.upnp);
    p.set_bool(lt::settings_pack::enable_outgoing_utp, c.utp);
    p.set_bool(lt::settings_pack::enable_incoming_utp, c.utp && c.incoming);
    p.set_bool(lt::settings_pack::enable_incoming_tcp, c.incoming);
    p.set_str(lt::settings_pack::dht_bootstrap_nodes,
              !c.dht ? std::string()
                     : opts.dht_bootstrap_nodes.value_or(
                           p.get_str(lt::settings_pack::dht_bootstrap_nodes)));
    switch (c.encryption) {
      case Encryption::kDisable:
        p.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
        p.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
        break;
      case Encryption::kRequire:
        p.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_forced);
        p.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_forced);
        p.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_rc4);
        p.set_bool(lt::settings_pack::prefer_rc4, true);
        break;
      case Encryption::kPrefer:
        p.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_enabled);
        p.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_enabled);
        break;
    }
    p.set_int(lt::settings_pack::download_rate_limit,
              static_cast<int>(std::min<int64_t>(r.down, INT32_MAX)));
    p.set_int(lt::settings_pack::upload_rate_limit,
              static_cast<int>(std::min<int64_t>(r.up, INT32_MAX)));
    // The library tries uTP first for every outgoing peer and falls back to TCP only when that
    // attempt times out, so a peer that takes TCP only cost the whole uTP timeout (three seconds)
    // first. A uTP peer answers the first packet within a round trip: one second keeps uTP for
    // every peer less than a second away.
    p.set_int(lt::settings_pack::utp_connect_timeout, 1000);
    // A torrent waits with nothing wanted until its payload's place is decided, and the library
    // lets its seeds go meanwhile: they must be reachable again at once, not a minute later.
    p.set_int(lt::settings_pack::min_reconnect_time, 1);
    // A connection both ends have no use for stays open: a magnet's torrent wants nothing while its
    // payload's place is decided, and the library would close the seed that just sent the
    // metadata; Transmission over uTP then refused every new connection from us for most of a
    // minute.
    p.set_bool(lt::settings_pack::close_redundant_connections, false);
    // Throughput, where the library's defaults suit a client with many slow peers rather than a
    // download manager that also meets a LAN peer or a fast seedbox:
    // - Peer sockets (uTP's UDP socket too) get 4 MiB buffers: at the system's 208 KiB a uTP
    //   socket drops datagrams whenever this process is not scheduled for a moment, and every
    //   drop halves its window (loopback uTP went from 4 to 26 MiB/s on a busy machine). Under
    //   a download limit too: with the system's size there, uTP stalled for seconds whenever the
    //   limit held its reads back, and a 16 MiB/s limit gave 5 to 8 MiB/s over uTP.
    p.set_int(lt::settings_pack::recv_socket_buffer_size, kSocketBuffer);
    p.set_int(lt::settings_pack::send_socket_buffer_size, kSocketBuffer);
    // - Received blocks may wait for the disk up to 8 MiB (1 MiB by default) before the peers
    //   stop reading, and two disk workers write and hash them: writes to one file take turns
    //   in the kernel, so with four the extra ones mostly spun on the file's lock (1 GiB over
    //   TCP: about 4.4 against 3 CPU-s), and two keep one hashing while the other writes.
    p.set_int(lt::settings_pack::max_queued_disk_bytes, 8 << 20);
    p.set_int(lt::settings_pack::aio_threads, 2);
    // - The library hands out rate quota and connects peers on its tick. Under a rate cap every
    //   read waits for the next tick, the handshake's eight small reads included, so at the
    //   default 500 ms a capped transfer started two seconds late (see TickFor).
    p.set_int(lt::settings_pack::tick_interval, TickFor(r));
    // - A rate cap is the speed the user sees: payload, not TCP/IP headers.
    p.set_bool(lt::settings_pack::rate_limit_ip_overhead, false);
    // Our own torrents are paused and resumed by the runner, never by the library's queue.
    p.set_int(lt::settings_pack::active_downloads, -1);
    p.set_int(lt::settings_pack::active_seeds, -1);
    p.set_int(lt::settings_pack::active_limit, -1);
    if (!c.proxy.type.empty() || c.proxy_bad) {
      bool auth = !c.proxy.user.empty();
      int type = lt::settings_pack::socks5;
      if (c.proxy.type == "socks5")
        type = auth ? lt::settings_pack::socks5_pw : lt::settings_pack::socks5;
      if (c.proxy.type == "socks4") type = lt::settings_pack::socks4;
      if (c.proxy.type == "http")
        type = auth ? lt::settings_pack::http_pw : lt::settings_pack::http;
      p.set_int(lt::settings_pack::proxy_type, type);
      // An unusable proxy URL sends every connection to a port that refuses it, never around it.
      p.set_str(lt::settings_pack::proxy_hostname, c.proxy_bad ? "127.0.0.1" : c.proxy.host);
      p.set_int(lt::settings_pack::proxy_port, c.proxy_bad ? 1 : c.proxy.port);
      p.set_str(lt::settings_pack::proxy_username, c.proxy.user);
      p.set_str(lt::settings_pack::proxy_password, c.proxy.password);
      p.set_bool(lt::settings_pack::proxy_hostnames, true);
      p.set_bool(lt::settings_pack::proxy_peer_connections, true);
      p.set_bool(lt::settings_pack::proxy_tracker_connections, true);
    }
    return p;
  }

  core::Result<std::unique_ptr<Client>> MakeClient(bool random_port, const core::Settings& s,
                                                   const ClientKey& key) {
    bool ipv6 = key.ip_mode == "ipv4" || key.ip_mode == "ipv6" ? true : CanListenIPv6();
    ClientConfig c = BuildConfig(random_port, s, key, opts.env.version, opts.disable_utp, ipv6);
    lt::session_params params(Pack(c, rates));
    // Payload through our own pread/pwrite back end (disk_io.h), not the library's default file
    // maps: on machines where touching mapped pages is dear (virtual machines) the maps cost
    // about twice the CPU per GiB and held the whole payload resident (1 GiB over TCP: 8.5 CPU-s
    // and 1 GiB RSS against 4.5 CPU-s and 40 MiB). The library's own pread/pwrite back end opens
    // and closes the file around every block and writes and hashes on the network thread; ours
    // keeps files open and does both on its workers. A piece passes only after its writes
    // returned, so the commit's syncs of the piece files still cover every piece it records.
    params.disk_io_constructor = MakeDiskIO;
    auto client = std::make_unique<Client>();
    client->key = key;
    client->down_cap = rates.down;
    client->udp_trackers = c.udp_trackers;
    client->pex = c.pex;
    try {
      client->ses = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception& e) {
      return core::Fail(core::Error::New(e.what()));
    }
    client->ses->add_extension([secs = std::chrono::seconds(c.keep_alive_secs)](
                                   const lt::torrent_handle& h, lt::client_data_t) {
      return NewKeepAlivePlugin(h, secs);
    });
    client->ses->add_extension(
        [this, after = opts.stall_after](const lt::torrent_handle& h, lt::client_data_t) {
          return NewStallGuardPlugin(h, after, [this](const lt::tcp::endpoint& peer, bool utp) {
            log.Info(utp ? "peer moved nothing while asked: reconnecting over TCP"
                         : "peer moved nothing while asked: trying other peers",
                     {{"peer", peer.address().to_string() + ":" + std::to_string(peer.port())}});
          });
        });
    // Rate caps hold for peers on the local network too.
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    classes.add_rule(lt::make_address("::"),
                     lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    client->ses->set_peer_class_filter(classes);
    // A listen socket that failed shows as no port: wait briefly for the library to report it.
    for (int i = 0; i < 100 && client->ses->listen_port() == 0 && c.incoming; ++i) {
      std::vector<lt::alert*> alerts;
      client->ses->wait_for_alert(std::chrono::milliseconds(20));
      client->ses->pop_alerts(&alerts);
      for (lt::alert* a : alerts) {
        if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) {
          if (client->ses->listen_port() == 0) {
            std::string what = f->message();
            client->ses.reset();
            return core::Fail(core::Error::New(what));
          }
        }
      }
    }
    Client* raw = client.get();
    client->alerts = std::thread([this, raw] { AlertLoop(raw); });
    return client;
  }

  core::Result<Client*> ClientLocked() {
    if (closed) return core::Fail(core::Error(ServiceClosed("connect")));
    if (cl) return cl.get();
    auto s = Settings();
    ClientKey key = KeyFor(*s, KeyInputs{.listen_addr = opts.listen_addr,
                                         .disable_dht = opts.disable_dht,
                                         .has_http = opts.env.http != nullptr});
    auto made = MakeClient(false, *s, key);
    if (!made && key.listen.empty() && key.port != 0) {
      log.Warn("torrent listen port unavailable, using a random port",
               {{"port", key.port}, {"err", made.error()}});
      made = MakeClient(true, *s, key);
    }
    if (!made) {
      return core::Fail(core::Error(
          NewErr(core::ErrorKind::kTorrent, "connect", true, made.error(),
                 fmt::format("cannot start the BitTorrent client: {}", made.error().Message()))));
    }
    cl = std::move(*made);
    stale = false;
    log.Info("BitTorrent client started",
             {{"port", static_cast<int64_t>(cl->ses->listen_port())}, {"dht", key.dht}});
    return cl.get();
  }

  static void CloseClient(std::unique_ptr<Client> c) {
    if (!c) return;
    c->stop = true;
    if (c->alerts.joinable()) c->alerts.join();
    c->ses.reset();
  }

  void MaybeRestartLocked() {
    if (!stale || !cl || !owners.empty() || !probes.empty() || !tasks.empty()) return;
    auto old = std::move(cl);
    stale = false;
    CloseClient(std::move(old));
    log.Info("BitTorrent client stopped to apply new settings");
  }

  void AlertLoop(Client* c) {
    static const int recv_payload = lt::find_metric_idx("net.recv_payload_bytes");
    static const int down_queue = lt::find_metric_idx("net.limiter_down_queue");
    while (!c->stop.load()) {
      c->ses->wait_for_alert(std::chrono::milliseconds(200));
      std::vector<lt::alert*> alerts;
      c->ses->pop_alerts(&alerts);
      for (lt::alert* a : alerts) {
        if (auto* st = lt::alert_cast<lt::session_stats_alert>(a)) {
          if (recv_payload < 0) continue;
          std::lock_guard lock(c->stats_mu);
          c->recv_payload = st->counters()[recv_payload];
          c->down_queue = down_queue < 0 ? 0 : st->counters()[down_queue];
          c->stats_at = Clock::now();
          continue;
        }
        if (a->category() & lt::alert_category::error)
          lib_log.Warn(a->message(), {{"alert", std::string(a->what())}});
        Route(a);
      }
    }
  }

  std::shared_ptr<RunTask> RouteOf(const lt::torrent_handle& h) {
    if (!h.is_valid()) return nullptr;
    std::string hex = Hex(h.info_hashes().get_best());
    std::lock_guard lock(route_mu);
    auto it = routes.find(hex);
    return it == routes.end() ? nullptr : it->second.lock();
  }

  // One more of the events a run waits to count.
  void Count(const lt::torrent_handle& h, int RunTask::*counter) {
    if (auto t = RouteOf(h)) {
      std::lock_guard lock(t->mu);
      ++(*t.*counter);
      t->cv.notify_all();
    }
  }

  void Route(lt::alert* a) {
    if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
      if (auto t = RouteOf(r->handle)) {
        std::lock_guard lock(t->mu);
        t->resume = lt::write_resume_data_buf(r->params);
        t->cv.notify_all();
      }
    } else if (auto* f = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
      Count(f->handle, &RunTask::resume_failures);
    } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
      if (auto t = RouteOf(fe->handle)) {
        const int code = fe->error.category() == boost::system::generic_category() ||
                                 fe->error.category() == boost::system::system_category()
                             ? fe->error.value()
                             : EIO;
        core::Error cause = platform::Errno(lt::operation_name(fe->op), fe->filename(), code);
        // The payload files are opened without following links: a link is what refused this one.
        if (code == ELOOP) {
          t->Fatal(NewErrf(core::ErrorKind::kUnsafePath, "download", false, cause,
                           "unsafe payload path: {} goes through a symbolic link", fe->filename()));
        } else {
          t->Fatal(ClassifyIOErr(cause, "download"));
        }
      }
    } else if (auto* rn = lt::alert_cast<lt::file_renamed_alert>(a)) {
      Count(rn->handle, &RunTask::renamed);
    } else if (auto* rf = lt::alert_cast<lt::file_rename_failed_alert>(a)) {
      if (auto t = RouteOf(rf->handle)) {
        t->Fatal(NewErr(core::ErrorKind::kIO, "open", false, core::Error::New(rf->error.message()),
                        fmt::format("cannot place a payload file: {}", rf->error.message())));
      }
    } else if (auto* md = lt::alert_cast<lt::metadata_received_alert>(a)) {
      if (auto t = RouteOf(md->handle)) t->cv.notify_all();
    } else if (auto* fp = lt::alert_cast<lt::file_prio_alert>(a)) {
      Count(fp->handle, &RunTask::prioritized);
    } else if (auto* tf = lt::alert_cast<lt::torrent_finished_alert>(a)) {
      if (auto t = RouteOf(tf->handle)) {
        std::lock_guard lock(t->mu);
        t->finished = true;
        t->cv.notify_all();
      }
    }
  }

  void ApplyRates(const core::Settings& s) {
    Rates r = RatesOf(s);
    std::lock_guard lock(mu);
    if (r.down == rates.down && r.up == rates.up) return;
    rates = r;
    if (!cl) return;
    lt::settings_pack p;
    p.set_int(lt::settings_pack::download_rate_limit,
              static_cast<int>(std::min<int64_t>(r.down, INT32_MAX)));
    p.set_int(lt::settings_pack::upload_rate_limit,
              static_cast<int>(std::min<int64_t>(r.up, INT32_MAX)));
    p.set_int(lt::settings_pack::tick_interval, TickFor(r));
    cl->ses->apply_settings(std::move(p));
    cl->down_cap = r.down;
    cl->trim_payload = -1;
  }

  // Moves the library's download cap so that what it lets through meets the limit (see
  // TrimmedDownCap), from the rate between the last two statistics; asks for the next. A sample
  // is taken right after the cap is set, so the cap in force between two samples is the one set
  // just before the first of them.
  void TrimDownCap() {
    std::lock_guard lock(mu);
    if (!cl || rates.down <= 0) return;
    Client& c = *cl;
    int64_t got = -1;
    int64_t queue = 0;
    Clock::time_point at;
    {
      std::lock_guard stats(c.stats_mu);
      got = c.recv_payload;
      queue = c.down_queue;
      at = c.stats_at;
    }
    const int64_t cap_before = c.down_cap;
    if (got >= 0 && c.trim_payload >= 0 && got >= c.trim_payload && at > c.trim_at) {
      double secs = std::chrono::duration<double>(at - c.trim_at).count();
      int64_t cap = TrimmedDownCap(rates.down, c.down_cap, c.trim_cap,
                                   static_cast<double>(got - c.trim_payload) / secs, queue > 0);
      if (cap != c.down_cap) {
        lt::settings_pack p;
        p.set_int(lt::settings_pack::download_rate_limit,
                  static_cast<int>(std::min<int64_t>(cap, INT32_MAX)));
        c.ses->apply_settings(std::move(p));
        c.down_cap = cap;
      }
    }
    if (got >= 0 && (c.trim_payload < 0 || at > c.trim_at)) {
      c.trim_payload = got;
      c.trim_at = at;
      c.trim_cap = cap_before;
    }
    c.ses->post_session_stats();
  }

  void Tick() {
    auto s = Settings();
    TrimDownCap();
    ClientKey key = KeyFor(*s, KeyInputs{.listen_addr = opts.listen_addr,
                                         .disable_dht = opts.disable_dht,
                                         .has_http = opts.env.http != nullptr});
    {
      std::lock_guard lock(mu);
      if (cl && !(cl->key == key)) stale = true;
      MaybeRestartLocked();
    }
  }

  // --- registry -------------------------------------------------------------------------------

  core::Result<void> Register(const std::shared_ptr<RunTask>& t, lt::add_torrent_params p,
                              int64_t max_conns) {
    std::lock_guard lock(mu);
    if (tasks.contains(t->id)) {
      return core::Fail(core::Error(
          NewErr(core::ErrorKind::kInternal, "connect", false, {}, "task is already running")));
    }
    auto client = ClientLocked();
    if (!client) return core::Fail(client.error());
    if (auto it = owners.find(t->hex); it != owners.end()) {
      return core::Fail(
          core::Error(NewErrf(core::ErrorKind::kTorrent, "connect", false, core::ErrDuplicate,
                              "this torrent is already active in task {}", it->second->id)));
    }
    if (auto it = probes.find(t->hex); it != probes.end()) {
      (*client)->ses->remove_torrent(it->second.handle);
      probes.erase(it);
    }
    if (!(*client)->udp_trackers) {
      std::erase_if(p.trackers, [](const std::string& u) { return u.rfind("udp:", 0) == 0; });
      p.tracker_tiers.clear();
    }
    if (!(*client)->pex) p.flags |= lt::torrent_flags::disable_pex;
    if (max_conns > 0) p.max_connections = static_cast<int>(std::min<int64_t>(max_conns, 1 << 24));
    {
      std::lock_guard route(route_mu);
      routes[t->hex] = t;
    }
    lt::error_code ec;
    lt::torrent_handle h = (*client)->ses->add_torrent(std::move(p), ec);
    if (ec) {
      std::lock_guard route(route_mu);
      routes.erase(t->hex);
      if (ec == lt::errors::duplicate_torrent) {
        return core::Fail(core::Error(
            NewErr(core::ErrorKind::kTorrent, "connect", true, {}, "torrent is busy, retry")));
      }
      return core::Fail(core::Error(
          NewErr(core::ErrorKind::kTorrent, "connect", false, core::Error::New(ec.message()),
                 fmt::format("cannot add the torrent: {}", ec.message()))));
    }
    t->handle = h;
    AddExtraPeers(h, t->hex);
    owners[t->hex] = t;
    tasks[t->id] = t;
    return {};
  }

  void Unregister(const std::shared_ptr<RunTask>& t) {
    std::lock_guard lock(mu);
    if (auto it = tasks.find(t->id); it != tasks.end() && it->second == t) tasks.erase(it);
    if (auto it = owners.find(t->hex); it != owners.end() && it->second == t) owners.erase(it);
    if (t->seeding) {
      t->seeding = false;
      --seeders;
    }
    if (cl && t->handle.is_valid()) cl->ses->remove_torrent(t->handle);
    {
      std::lock_guard route(route_mu);
      if (auto it = routes.find(t->hex); it != routes.end() && it->second.lock() == t)
        routes.erase(it);
    }
    MaybeRestartLocked();
  }

  void AddExtraPeers(const lt::torrent_handle& h, const std::string& hex) {
    if (!opts.extra_peers) return;
    for (const std::string& text : opts.extra_peers(hex)) {
      size_t colon = text.rfind(':');
      if (colon == std::string::npos) continue;
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      lt::error_code ec;
      lt::address addr = lt::make_address(host, ec);
      int port = std::atoi(text.c_str() + colon + 1);
      if (ec || port <= 0 || port > 65535) continue;
      h.connect_peer(lt::tcp::endpoint(addr, static_cast<std::uint16_t>(port)),
                     lt::peer_info::resume_data);
    }
  }

  bool AcquireSeedSlot(RunTask& t, int64_t max) {
    std::lock_guard lock(mu);
    if (t.seeding) return true;
    if (max > 0 && seeders >= max) return false;
    ++seeders;
    t.seeding = true;
    return true;
  }
  void ReleaseSeedSlot(RunTask& t) {
    std::lock_guard lock(mu);
    if (!t.seeding) return;
    t.seeding = false;
    --seeders;
  }

  // Probes of one magnet share a torrent; the release drops it with the last holder.
  core::Result<std::pair<lt::torrent_handle, std::function<void()>>> AcquireProbe(
      const TorrentToAdd& wanted) {
    std::lock_guard lock(mu);
    auto client = ClientLocked();
    if (!client) return core::Fail(client.error());
    std::string hex = core::HexLower(wanted.info_hash);
    if (auto it = owners.find(hex); it != owners.end()) {
      return std::pair{it->second->handle, std::function<void()>([] {})};
    }
    auto it = probes.find(hex);
    if (it == probes.end()) {
      lt::add_torrent_params p = *wanted.params;
      if (auto bytes = cache.Get(hex)) {
        lt::error_code ec;
        auto ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())), ec,
            lt::from_span);
        if (!ec) p.ti = ti;
      }
      p.save_path = core::JoinFilePath(data_dir, "probe");
      p.flags |= lt::torrent_flags::upload_mode | lt::torrent_flags::default_dont_download;
      p.flags &= ~lt::torrent_flags::auto_managed;
      p.flags &= ~lt::torrent_flags::paused;
      if (!(*client)->udp_trackers) {
        std::erase_if(p.trackers, [](const std::string& u) { return u.rfind("udp:", 0) == 0; });
        p.tracker_tiers.clear();
      }
      if (!(*client)->pex) p.flags |= lt::torrent_flags::disable_pex;
      lt::error_code ec;
      lt::torrent_handle h = (*client)->ses->add_torrent(std::move(p), ec);
      if (ec) {
        return core::Fail(core::Error(
            NewErr(core::ErrorKind::kTorrent, "probe", true, {}, "torrent is busy, retry")));
      }
      AddExtraPeers(h, hex);
      it = probes.emplace(hex, ProbeEntry{h, 0}).first;
    }
    ++it->second.refs;
    lt::torrent_handle h = it->second.handle;
    auto once = std::make_shared<std::once_flag>();
    std::weak_ptr<Impl> self = weak_self;
    return std::pair{h, std::function<void()>([self, once, hex, h] {
                       std::call_once(*once, [&] {
                         auto impl = self.lock();
                         if (!impl) return;
                         std::lock_guard lock(impl->mu);
                         auto it = impl->probes.find(hex);
                         if (it == impl->probes.end() || it->second.handle != h) return;
                         if (--it->second.refs > 0) return;
                         if (impl->cl) impl->cl->ses->remove_torrent(h);
                         impl->probes.erase(it);
                         impl->MaybeRestartLocked();
                       });
                     })};
  }

  std::weak_ptr<Impl> weak_self;

  std::shared_ptr<RunTask> Running(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : it->second;
  }

  // The stored copy's layout, with the recorded root applied, and the task's namespace.
  struct StoredView {
    Layout natural;
    Layout recorded;
    std::string ns;
    // A payload root or a piece was recorded: only then can files of the layout be the task's.
    bool wrote = false;
  };
  core::Result<std::optional<StoredView>> Stored(const core::Task& task) {
    std::string path;
    if (auto it = task.meta.find(core::meta::kTorrentFile); it != task.meta.end())
      path = it->second;
    if (path.empty()) {
      if (auto own = StoredTorrentPath(data_dir, task.id)) path = *own;
    }
    if (path.empty() || !fs::exists(path)) return std::optional<StoredView>();
    auto meta = LoadMeta(path, Settings()->security.max_filename_length);
    if (!meta) return core::Fail(meta.error());
    const std::optional<Layout>& lay = meta->lay;
    StoredView v{
        .natural = *lay, .recorded = *lay, .ns = task.id + "/" + core::HexLower(meta->info_hash)};
    auto root = pc->Root(v.ns);
    if (!root) {
      return core::Fail(core::Error(NewErr(core::ErrorKind::kIO, "open", false, root.error(),
                                           "cannot read the torrent payload record")));
    }
    if (root->has_value()) v.recorded = lay->WithRoot(**root);
    v.wrote = root->has_value() || pc->HasRecords(v.ns);
    return std::optional<StoredView>(std::move(v));
  }

  // A stored copy decoded and laid out, kept for the 16 copies added last: listings of stopped
  // tasks would otherwise read and decode the file at every call. A changed file (size or
  // modification time) or name limit never meets an old entry.
  struct MetaKey {
    std::string path;
    int64_t size = 0;
    int64_t mod = 0;
    int64_t max_len = 0;
    auto operator<=>(const MetaKey&) const = default;
  };
  struct StoredMeta {
    std::optional<Layout> lay;
    std::string info_hash;  // 20 bytes
  };
  std::mutex metas_mu;
  std::map<MetaKey, StoredMeta> metas;
  std::deque<MetaKey> metas_order;

  core::Result<StoredMeta> LoadMeta(const std::string& path, int64_t max_len) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::Fail(platform::Errno("stat", path));
    MetaKey key{.path = path,
                .size = st.st_size,
                .mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                .max_len = max_len};
    {
      std::lock_guard lock(metas_mu);
      if (auto it = metas.find(key); it != metas.end()) return it->second;
    }
    auto bytes = ReadTorrentFile(path);
    if (!bytes) return core::Fail(bytes.error());
    auto meta = DecodeTorrent(*bytes);
    if (!meta) return core::Fail(meta.error());
    auto lay = BuildLayout(&meta->info, max_len, meta->info_hash);
    if (!lay) return core::Fail(core::Error(ClassifyLayoutErr(lay.error(), "open")));
    StoredMeta out{.lay = std::move(*lay), .info_hash = meta->info_hash};
    std::lock_guard lock(metas_mu);
    if (!metas.contains(key)) {
      while (metas.size() >= 16 && !metas_order.empty()) {
        metas.erase(metas_order.front());
        metas_order.pop_front();
      }
      metas.emplace(key, out);
      metas_order.push_back(key);
    }
    return out;
  }

  // Completed bytes per file of a task that is not running, from its piece records: a piece
  // counts for every file it overlaps. A completed task's selected files count whole.
  std::vector<int64_t> StoredProgress(const core::Task& task, const StoredView& v,
                                      const std::vector<std::pair<bool, int>>& sel) {
    const Layout& lay = v.recorded;
    std::vector<int64_t> done(lay.files.size(), 0);
    auto flags = pc->CompletedPieces(v.ns, lay.num_pieces);
    if (!flags) log.Debug("read piece completion", {{"task", task.id}, {"err", flags.error()}});
    for (size_t i = 0; i < lay.files.size(); ++i) {
      const FileEntry& f = lay.files[i];
      if (task.status == core::Status::kCompleted && i < sel.size() && sel[i].first) {
        done[i] = f.length;
        continue;
      }
      if (!flags || lay.piece_len <= 0 || f.length <= 0) continue;
      const int64_t first = f.offset / lay.piece_len;
      const int64_t last = (f.offset + f.length - 1) / lay.piece_len;
      for (int64_t pi = first; pi <= last && pi < static_cast<int64_t>(flags->size()); ++pi) {
        if (!(*flags)[static_cast<size_t>(pi)]) continue;
        int64_t from = std::max(f.offset, pi * lay.piece_len);
        int64_t to = std::min(f.offset + f.length, (pi + 1) * lay.piece_len);
        done[i] += to - from;
      }
    }
    return done;
  }

  // --- the run of one task --------------------------------------------------------------------

  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) {
    // A handle whose torrent left the client throws: that is the client closing under the run.
    try {
      return RunInner(ctx, job);
    } catch (const std::exception& e) {
      if (ctx.IsDone()) return core::Fail(ctx.Err());
      return core::Fail(core::Error(ServiceClosed("download")));
    }
  }
  class TaskRun;
  core::Result<core::JobResult> RunInner(const core::Context& ctx, const core::Job& job);
  core::Result<core::ProbeResult> ProbeGuarded(const core::Context& ctx, const core::Env& env,
                                               const core::ProbeRequest& req) {
    try {
      return Probe(ctx, env, req);
    } catch (const std::exception& e) {
      return core::Fail(core::Error(ServiceClosed("probe")));
    }
  }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& req);
};

// Where a run's torrent comes from: the torrent to add, its info dictionary when known, and the
// stored .torrent file (empty when none is, need_store when one should be written).
struct Source {
  TorrentToAdd wanted;
  std::string info_bytes;
  std::optional<InfoDict> info;
  std::string stored;
  bool need_store = false;
};

namespace {

core::Result<InfoDict> DecodeInfoBytes(std::string_view bytes) {
  std::string wrapped = fmt::format("d4:info{}e", bytes);
  auto meta = DecodeTorrent(wrapped);
  if (!meta) return core::Fail(meta.error());
  return meta->info;
}

core::Result<Source> ReadStored(const std::string& path,
                                const std::optional<TorrentToAdd>& magnet) {
  auto bytes = ReadTorrentFile(path);
  if (!bytes) return core::Fail(bytes.error());
  auto meta = DecodeTorrent(*bytes);
  if (!meta) return core::Fail(meta.error());
  auto wanted = TorrentFromMetaInfo(*meta);
  if (!wanted) return core::Fail(wanted.error());
  if (magnet) {
    if (magnet->info_hash != wanted->info_hash) {
      return core::Fail(core::Error(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                                           "stored torrent does not match the magnet info hash")));
    }
    auto params = std::make_shared<lt::add_torrent_params>(*wanted->params);
    std::vector<std::string> trackers = wanted->trackers;
    trackers.insert(trackers.end(), magnet->trackers.begin(), magnet->trackers.end());
    wanted->trackers = FlattenTrackers({trackers});
    params->trackers = wanted->trackers;
    params->tracker_tiers.clear();
    params->peers.insert(params->peers.end(), magnet->params->peers.begin(),
                         magnet->params->peers.end());
    wanted->params = params;
  }
  return Source{.wanted = std::move(*wanted),
                .info_bytes = meta->info_bytes,
                .info = meta->info,
                .stored = path};
}

std::string PolicyOf(const core::Task& task, const core::Settings& s) {
  if (task.options.collision != core::CollisionPolicy::kNone) {
    return std::string(core::ToString(task.options.collision));
  }
  if (!s.downloads.collision.empty()) return s.downloads.collision;
  return "rename";
}

// Selections sent before the files were known, in arrival order; an index the torrent turned out
// not to have, or a padding file, is passed over.
void ApplyPending(const Layout& lay, std::vector<std::pair<bool, int>>& sel,
                  const std::vector<core::FileSelection>& pending) {
  for (const core::FileSelection& c : pending) {
    if (c.index < 0 || static_cast<size_t>(c.index) >= sel.size() ||
        lay.files[static_cast<size_t>(c.index)].padding)
      continue;
    sel[static_cast<size_t>(c.index)].first = c.selected;
    if (c.priority) sel[static_cast<size_t>(c.index)].second = std::clamp<int>(*c.priority, 0, 3);
  }
}

bool DataExists(const std::string& dir, const Layout& lay) {
  for (const FileEntry& f : lay.files) {
    struct stat st {};
    std::string p = core::JoinFilePath(dir, f.rel);
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
  return false;
}

}  // namespace

// One run of a torrent task, told as its steps: RunInner builds one on its stack for the run's
// length. The members are the run's working state, named as the steps use it; only the run's
// thread touches them, while the RunTask (t) is shared with the alert thread under its own lock.
class Service::Impl::TaskRun {
 public:
  TaskRun(Impl& impl, const core::Context& ctx, const core::Job& job)
      : impl_(impl),
        ctx(ctx),
        job(job),
        task(job.task),
        rep(job.report ? job.report : std::make_shared<core::NullReporter>()),
        s(impl.Settings()) {}

  core::Result<core::JobResult> Go() {
    // 1. Refuse what cannot run, and make the task folder.
    if (auto r = Check(); !r) return core::Fail(r.error());
    // 2. The source: a magnet link, a stored copy, the per-task copy, the cache, or a .torrent
    //    URL; then what it tells of the payload before the metadata is known.
    if (auto r = FindSource(); !r) return core::Fail(r.error());
    if (auto r = Identify(); !r) return core::Fail(r.error());
    // 3. Into the client, paused and wanting nothing, with the limits' pacers.
    if (auto r = AddToClient(); !r) return core::Fail(r.error());
    StartPacers();
    // 4. The metadata, from the source or the swarm.
    if (auto r = AwaitMetadata(); !r) return core::Fail(r.error());
    // 5. The payload's place: skipped, replacing what was there, or beside it; the files named
    //    as the layout says before a byte is written.
    auto skipped = PlanPayload();
    if (!skipped) return core::Fail(skipped.error());
    if (*skipped) return std::move(**skipped);
    if (auto r = ClearCollisions(); !r) return core::Fail(r.error());
    if (auto r = RenameFiles(); !r) return core::Fail(r.error());
    StoreMetadata();
    // 6. The files chosen, the empty ones made, and the transfer started.
    if (auto r = ChooseFiles(); !r) return core::Fail(r.error());
    if (auto r = RevertShortFiles(); !r) return core::Fail(r.error());
    if (auto r = CreateEmptyFiles(); !r) return core::Fail(r.error());
    StartTransfer();
    // 7. The transfer and the seeding, to the end the settings or the context set.
    return Transfer();
  }

 private:
  struct Unreg {
    Impl* impl;
    std::shared_ptr<RunTask> t;
    ~Unreg() { impl->Unregister(t); }
  };

  static std::unexpected<core::Error> fail(std::shared_ptr<const core::TaskError> e) {
    return core::Fail(core::Error(std::move(e)));
  }
  void log_task(int level, std::string_view msg, core::StringMap attrs = {}) {
    rep->Log(level, msg, attrs);
  }

  core::Result<void> Check() {
    if (!s->torrent.enabled) {
      return fail(NewErr(core::ErrorKind::kUnsupported, "connect", false, {},
                         "BitTorrent is disabled in the settings"));
    }
    if (job.dir.empty() || !core::IsAbsFilePath(job.dir)) {
      return fail(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                         "task directory must be absolute"));
    }
    std::error_code fec;
    fs::create_directories(job.dir, fec);
    if (fec) return fail(ClassifyIOErr(platform::Errno("mkdir", job.dir, fec.value()), "open"));
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    rep->Phase("connecting");
    return {};
  }

  core::Result<void> FindSource() {
    if (IsMagnet(task.url)) {
      auto m = TorrentFromMagnet(task.url);
      if (!m) return core::Fail(m.error());
      magnet = std::move(*m);
    }
    if (auto it = task.meta.find(core::meta::kTorrentFile);
        it != task.meta.end() && !it->second.empty()) {
      meta_path = it->second;
      auto got = ReadStored(meta_path, magnet);
      if (got) {
        src = std::move(*got);
      } else if (!magnet && !IsHTTPURL(task.url)) {
        if (core::As<core::TaskError>(got.error())) return core::Fail(got.error());
        return fail(
            NewErr(core::ErrorKind::kInvalidInput, "connect", false, got.error(),
                   fmt::format("stored torrent file is unreadable: {}", got.error().Message())));
      } else {
        log_task(4, "stored torrent file unusable, using the task URL",
                 {{"err", got.error().Message()}});
      }
    }
    own_path = StoredTorrentPath(impl_.data_dir, task.id);
    if (!src && own_path && *own_path != meta_path && fs::exists(*own_path)) {
      auto got = ReadStored(*own_path, magnet);
      if (got) {
        src = std::move(*got);
      } else if (!platform::IsNotExist(got.error())) {
        log_task(4, "persisted metainfo unusable, fetching it again",
                 {{"err", got.error().Message()}});
      }
    }
    if (!src && magnet) {
      Source m{.wanted = *magnet, .need_store = true};
      if (auto bytes = impl_.cache.Get(core::HexLower(magnet->info_hash))) {
        if (auto info = DecodeInfoBytes(*bytes)) {
          m.info_bytes = *bytes;
          m.info = *info;
        }
      }
      src = std::move(m);
    }
    if (!src && IsHTTPURL(task.url)) {
      FetchParams fp{.url = task.url,
                     .headers = {task.options.headers.begin(), task.options.headers.end()},
                     .user_agent = task.options.user_agent,
                     .referer = task.referer,
                     .proxy = task.options.proxy,
                     .credential_id = task.options.credential_id,
                     .limiter = job.limiter,
                     .op = "connect"};
      if (task.secrets) {
        for (const auto& [k, v] : task.secrets->headers) fp.headers[k] = v;
        fp.cookie = task.secrets->cookies;
      }
      auto bytes = FetchTorrentURL(ctx, job.env, fp);
      if (!bytes) return core::Fail(bytes.error());
      auto meta = DecodeTorrent(*bytes);
      if (!meta) return core::Fail(meta.error());
      auto wanted = TorrentFromMetaInfo(*meta);
      if (!wanted) return core::Fail(wanted.error());
      if (auto lay = BuildLayout(&meta->info, s->security.max_filename_length, meta->info_hash);
          !lay) {
        return fail(ClassifyLayoutErr(lay.error(), "connect"));
      }
      Source u{.wanted = std::move(*wanted), .info_bytes = meta->info_bytes, .info = meta->info};
      if (own_path) {
        if (auto w = WriteStoredTorrent(impl_.data_dir, task.id, *bytes); !w) {
          log_task(4, "cannot store the torrent file", {{"err", w.error().Message()}});
        } else {
          u.stored = *own_path;
        }
      }
      src = std::move(u);
    }
    if (!src) {
      return fail(NewErr(core::ErrorKind::kInvalidInput, "connect", false, {},
                         "task has no torrent source (magnet, .torrent URL or stored file)"));
    }
    return {};
  }

  core::Result<void> Identify() {
    max_len = s->security.max_filename_length;
    if (src->info) {
      auto lay = BuildLayout(&*src->info, max_len, src->wanted.info_hash);
      if (!lay) return fail(ClassifyLayoutErr(lay.error(), "open"));
      if (core::Error err = CheckContainment(job.dir, *lay))
        return fail(ClassifyLayoutErr(err, "open"));
    } else if (!src->wanted.name.empty()) {
      if (auto n = SanitizeComponent(src->wanted.name, max_len)) rep->Name(*n);
    }
    hex = core::HexLower(src->wanted.info_hash);
    rep->Meta("infoHash", hex);
    if (!src->stored.empty()) rep->Meta(core::meta::kTorrentFile, src->stored);
    state = DecodeState(job.state, hex);
    if (state.torrent_file.empty()) state.torrent_file = src->stored;

    t = std::make_shared<RunTask>();
    t->id = task.id;
    t->ih = src->wanted.info_hash;
    t->hex = hex;
    t->ns = task.id + "/" + hex;
    t->dir = job.dir;
    t->max_name_len = max_len;

    root_in.policy = PolicyOf(task, *s);
    topts = task.options.torrent ? &*task.options.torrent : nullptr;
    root_in.use_existing = topts && topts->use_existing_data;
    if (state.root_set) {
      auto clean = state.root.empty() ? core::Result<std::string>(std::string())
                                      : SanitizeComponent(state.root, max_len);
      if (clean && *clean == state.root) {
        root_in.state_set = true;
        root_in.state_root = state.root;
      }
    }
    if (auto w = SanitizeComponent(task.name, max_len)) root_in.wrap_name = *w;
    part_file = PartFileName(hex);
    return {};
  }

  core::Result<void> AddToClient() {
    // The torrent has nothing to fetch until its payload's place is decided; when its metadata is
    // known it also waits paused until then. Running while it wants nothing, it tells every peer it
    // meets in its handshake that it only uploads, and closes seeds that say the same.
    lt::add_torrent_params p = *src->wanted.params;
    resume_path =
        core::JoinFilePath(core::JoinFilePath(impl_.data_dir, "resume"), task.id + ".resume");
    if (own_path) {
      if (auto blob = ReadTorrentFile(resume_path)) {
        lt::error_code ec;
        lt::add_torrent_params r = lt::read_resume_data(
            lt::span<char const>(blob->data(), static_cast<std::ptrdiff_t>(blob->size())), ec);
        if (!ec && Hex(r.info_hashes.get_best()) == hex) {
          r.trackers = p.trackers;
          r.tracker_tiers.clear();
          r.peers.insert(r.peers.end(), p.peers.begin(), p.peers.end());
          if (!r.ti) r.ti = p.ti;
          p = std::move(r);
        }
      }
    }
    if (!p.ti && !src->info_bytes.empty()) {
      lt::error_code ec;
      auto ti = std::make_shared<lt::torrent_info>(
          lt::span<char const>(src->info_bytes.data(),
                               static_cast<std::ptrdiff_t>(src->info_bytes.size())),
          ec, lt::from_span);
      if (!ec) p.ti = ti;
    }
    p.save_path = job.dir;
    p.file_priorities.clear();
    p.flags |= lt::torrent_flags::default_dont_download;
    p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused |
                 lt::torrent_flags::upload_mode | lt::torrent_flags::seed_mode);
    if (p.ti) p.flags |= lt::torrent_flags::paused;
    if (topts && topts->sequential) p.flags |= lt::torrent_flags::sequential_download;
    own_up = topts && topts->upload_limit > 0 ? topts->upload_limit : 0;
    // The job's limiters carry the task's own download limit as it changes; the library's cap is
    // then the pacers' to set.
    const int64_t own_down = job.limiter ? 0 : std::max<int64_t>(task.options.speed_limit, 0);
    if (own_up > 0) p.upload_limit = static_cast<int>(std::min<int64_t>(own_up, INT32_MAX));
    if (own_down > 0) p.download_limit = static_cast<int>(std::min<int64_t>(own_down, INT32_MAX));
    if (job.limiter) p.download_limit = static_cast<int>(Pacer::kStartCap);
    if (job.upload_limiter)
      p.upload_limit =
          static_cast<int>(own_up > 0 ? std::min(own_up, Pacer::kStartCap) : Pacer::kStartCap);

    if (core::Error e = RemoteLinksRefusal(ctx, p)) return core::Fail(e);
    if (auto r = impl_.Register(t, std::move(p), s->torrent.max_peers); !r)
      return core::Fail(r.error());
    unreg.emplace(&impl_, t);
    return {};
  }

  void StartPacers() {
    {
      lt::torrent_handle ph = t->handle;
      auto moved = [ph](bool down) -> int64_t {
        try {
          lt::torrent_status st = ph.status({});
          return down ? st.total_payload_download : st.total_payload_upload;
        } catch (const std::exception&) {
          return 0;  // the torrent left the client: nothing more moves
        }
      };
      auto cap = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); };
      if (job.limiter) {
        down_pacer.emplace(ctx, job.limiter, 0,
                           Pacer::Hooks{.moved = [moved] { return moved(true); },
                                        .set_cap =
                                            [ph, cap](int64_t v) {
                                              try {
                                                ph.set_download_limit(cap(v));
                                              } catch (const std::exception&) {
                                              }
                                            }});
      }
      if (job.upload_limiter) {
        up_pacer.emplace(ctx, job.upload_limiter, own_up,
                         Pacer::Hooks{.moved = [moved] { return moved(false); },
                                      .set_cap =
                                          [ph, cap](int64_t v) {
                                            try {
                                              ph.set_upload_limit(cap(v));
                                            } catch (const std::exception&) {
                                            }
                                          }});
      }
    }

    base_up = state.uploaded;
    base_down = state.downloaded;
    base_seed = state.seed_seconds;
    h = t->handle;
  }

  void save() {
    if (auto r = rep->SaveState(EncodeState(state)); !r) {
      impl_.log.Warn("save torrent state", {{"task", t->id}, {"err", r.error()}});
    }
  }
  // The completion records and the resume data, after the library flushed what they describe;
  // wait: the last commit of a run, which also has the library release its files.
  void commit(bool wait) {
    if (!own_path || !h.is_valid()) return;
    {
      std::lock_guard lock(t->mu);
      t->resume.reset();
    }
    int failures_before = 0;
    {
      std::lock_guard lock(t->mu);
      failures_before = t->resume_failures;
    }
    // A piece is complete only once its blocks are written to its files, which the commit then
    // syncs itself; the last commit of a run also has the library release its files.
    h.save_resume_data(wait ? lt::torrent_handle::flush_disk_cache |
                                  lt::torrent_handle::save_info_dict
                            : lt::torrent_handle::save_info_dict);
    std::unique_lock lock(t->mu);
    auto until = Clock::now() + (wait ? std::chrono::seconds(10) : std::chrono::seconds(2));
    t->cv.wait_until(lock, until, [&] {
      return t->resume.has_value() || t->resume_failures != failures_before;
    });
    if (!t->resume) return;
    std::vector<char> blob = std::move(*t->resume);
    t->resume.reset();
    std::optional<Layout> cur = t->layout;
    std::vector<bool> aside;
    for (const auto& [chosen, prio] : t->selection) aside.push_back(!chosen);
    lock.unlock();
    if (!cur) return;
    // The pieces the resume data calls complete are all complete now: their files reach the disk
    // before their records do, and before the resume data that trusts them without a check.
    lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
    if (recorded.size() < static_cast<size_t>(st.pieces.size()))
      recorded.resize(static_cast<size_t>(st.pieces.size()));
    for (int i = 0; i < st.pieces.size(); ++i) {
      if (recorded[static_cast<size_t>(i)] || !st.pieces.get_bit(lt::piece_index_t(i))) continue;
      impl_.pc->MarkComplete(t->ns, static_cast<uint32_t>(i));
      recorded[static_cast<size_t>(i)] = true;
    }
    if (auto c = impl_.pc->Commit(t->ns,
                                  [&](const std::vector<uint32_t>& pieces) {
                                    return SyncPieceFiles(t->dir, *cur, pieces, aside, part_file);
                                  });
        !c) {
      impl_.log.Warn("commit piece completion", {{"task", t->id}, {"err", c.error()}});
      return;
    }
    std::error_code ec;
    fs::create_directories(core::JoinFilePath(impl_.data_dir, "resume"), ec);
    if (auto w = WriteAtomic(resume_path, std::string_view(blob.data(), blob.size())); !w) {
      impl_.log.Warn("commit piece completion", {{"task", t->id}, {"err", w.error()}});
    }
  }
  std::shared_ptr<const core::TaskError> fatal_now() {
    std::lock_guard lock(t->mu);
    return t->fatal;
  }
  core::Error closed_err() {
    if (ctx.IsDone()) return ctx.Err();
    return core::Error(ServiceClosed("download"));
  }
  bool torrent_gone() {
    std::lock_guard lock(impl_.mu);
    return impl_.closed || !h.is_valid();
  }

  core::Result<void> AwaitMetadata() {
    while (true) {
      lt::torrent_status st = h.status();
      if (st.has_metadata) break;
      rep->Progress(0, -1);
      rep->Connections(st.num_peers);
      core::TorrentStatus ts{.info_hash = hex,
                             .name = st.name,
                             .peers = st.num_peers,
                             .seeds = st.num_seeds,
                             .uploaded = base_up};
      rep->Torrent(ts);
      if (torrent_gone()) return core::Fail(closed_err());
      if (auto f = fatal_now()) {
        save();
        return fail(f);
      }
      if (ctx.WaitFor(kTick)) {
        save();
        return core::Fail(ctx.Err());
      }
    }
    return {};
  }

  core::JobResult make_result(bool skipped, std::vector<std::string> files, int64_t size) {
    core::JobResult res;
    res.files = std::move(files);
    res.size = size;
    res.name = lay.name;
    res.meta["infoHash"] = hex;
    if (!src->stored.empty()) res.meta[core::meta::kTorrentFile] = src->stored;
    res.skipped = skipped;
    return res;
  }

  // The skip's result when the collision policy skips the payload.
  core::Result<std::optional<core::JobResult>> PlanPayload() {
    ti = h.torrent_file();
    if (!ti)
      return fail(NewErr(core::ErrorKind::kInternal, "open", false, {},
                         "the torrent storage was not opened"));
    auto section = ti->info_section();
    info_bytes.assign(section.data(), static_cast<size_t>(section.size()));
    impl_.cache.Put(hex, info_bytes);
    auto info = DecodeInfoBytes(info_bytes);
    if (!info) return fail(ClassifyLayoutErr(info.error(), "open"));
    auto natural = BuildLayout(&*info, max_len, t->ih);
    if (!natural) return fail(ClassifyLayoutErr(natural.error(), "open"));
    if (core::Error err = CheckContainment(job.dir, *natural))
      return fail(ClassifyLayoutErr(err, "open"));
    root_in.selection = SelectionOf(topts, natural->files.size());
    auto decided = DecideRoot(*impl_.pc, t->ns, job.dir, *natural, hex, root_in);
    if (!decided) return fail(ClassifyIOErr(decided.error(), "open"));
    plan = std::move(*decided);
    lay = natural->WithRoot(plan->root);
    rep->Name(lay.name);
    if (plan->skip) {
      log_task(0, "the download folder already holds the payload: skipped (collision policy skip)",
               {{"name", lay.name}});
      save();
      return std::optional(make_result(true, *plan->skip, 0));
    }
    if (!state.root_set || state.root != plan->root) {
      state.root_set = true;
      state.root = plan->root;
      save();
    }
    return std::optional<core::JobResult>();
  }

  core::Result<void> ClearCollisions() {
    for (const std::string& path : plan->replace) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(ClassifyIOErr(platform::Errno("lstat", path), "open"));
      }
      std::string base = fs::path(path).filename().string();
      if (!S_ISREG(st.st_mode)) {
        return fail(NewErrf(core::ErrorKind::kIO, "open", false, {},
                            "{} is no longer a file and is not replaced", base));
      }
      if (job.trash) {
        if (auto r = job.trash(ctx, {path}); !r) {
          log_task(4, "cannot move the overwritten file to the trash",
                   {{"file", base}, {"err", r.error().Message()}});
        }
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(ClassifyIOErr(platform::Errno("remove", path), "open"));
      }
      log_task(0, "existing file replaced (collision policy overwrite)", {{"file", base}});
    }
    return {};
  }

  core::Result<void> RenameFiles() {
    // Files renamed onto the layout before any byte of them is written.
    {
      const lt::file_storage& fst = ti->files();
      int asked = 0;
      int before = 0;
      {
        std::lock_guard lock(t->mu);
        before = t->renamed;
      }
      for (const FileEntry& f : lay.files) {
        if (f.padding) continue;
        lt::file_index_t fi(f.index);
        if (fst.file_path(fi) != f.rel) {
          h.rename_file(fi, f.rel);
          ++asked;
        }
      }
      std::unique_lock lock(t->mu);
      while (t->renamed - before < asked && !t->fatal) {
        if (ctx.IsDone()) break;
        t->cv.wait_for(lock, std::chrono::milliseconds(200));
      }
      if (t->fatal) {
        auto f = t->fatal;
        lock.unlock();
        save();
        return fail(f);
      }
      if (ctx.IsDone()) {
        lock.unlock();
        save();
        return core::Fail(ctx.Err());
      }
    }
    return {};
  }

  void StoreMetadata() {
    if (src->need_store && src->stored.empty() && own_path) {
      MetaInfo mi;
      mi.info_bytes = info_bytes;
      mi.announce_list = {src->wanted.trackers};
      auto enc = EncodeMetaInfo(mi);
      core::Result<void> w =
          enc ? WriteStoredTorrent(impl_.data_dir, task.id, *enc) : core::Fail(enc.error());
      if (!w) {
        log_task(4, "cannot store the torrent metadata", {{"err", w.error().Message()}});
      } else {
        src->stored = *own_path;
        state.torrent_file = *own_path;
        rep->Meta(core::meta::kTorrentFile, *own_path);
      }
    }
  }

  core::Result<void> ChooseFiles() {
    // The selection: stored differences from "every file at normal priority".
    sel.assign(lay.files.size(), {true, 1});
    {
      std::vector<bool> chosen = SelectionOf(topts, lay.files.size());
      for (size_t i = 0; i < sel.size(); ++i) {
        if (!chosen.empty()) sel[i].first = chosen[i];
        if (lay.files[i].padding) sel[i].first = false;
      }
      if (topts) {
        for (const auto& [idx, prio] : topts->file_priorities) {
          if (idx >= 0 && static_cast<size_t>(idx) < sel.size())
            sel[static_cast<size_t>(idx)].second = std::clamp<int>(prio, 0, 3);
        }
      }
      std::vector<core::FileSelection> pending;
      {
        std::lock_guard lock(t->mu);
        pending = std::exchange(t->pending_selection, {});
      }
      ApplyPending(lay, sel, pending);
      if (std::none_of(sel.begin(), sel.end(), [](auto& e) { return e.first; })) {
        return fail(
            NewErr(core::ErrorKind::kInvalidInput, "open", false, {}, "no valid file selected"));
      }
    }
    return {};
  }

  // A selected payload file shorter than its recorded pieces (cut behind the daemon's back) loses
  // the records from the piece that holds its end on: the library fetches them again, and the
  // task, stopped before it did, no longer lists them as done. A link counts as no file, as the
  // payload files are opened without following one.
  core::Result<void> RevertShortFiles() {
    if (lay.piece_len <= 0 || !impl_.pc->HasRecords(t->ns)) return {};
    auto flags = impl_.pc->CompletedPieces(t->ns, lay.num_pieces);
    if (!flags) return fail(ClassifyIOErr(flags.error(), "open"));
    std::set<uint32_t> lost;
    for (size_t i = 0; i < lay.files.size(); ++i) {
      const FileEntry& f = lay.files[i];
      if (f.padding || f.length <= 0 || !sel[i].first) continue;
      const int64_t first = f.offset / lay.piece_len;
      const int64_t end = std::min<int64_t>((f.offset + f.length + lay.piece_len - 1) / lay.piece_len,
                                            static_cast<int64_t>(flags->size()));
      int64_t needed = 0;
      for (int64_t pi = end - 1; pi >= first; --pi) {
        if ((*flags)[static_cast<size_t>(pi)]) {
          needed = std::min(f.length, (pi + 1) * lay.piece_len - f.offset);
          break;
        }
      }
      if (needed == 0) continue;
      const std::string path = core::JoinFilePath(job.dir, f.rel);
      struct stat st {};
      int64_t size = 0;
      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) size = st.st_size;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        return fail(ClassifyIOErr(platform::Errno("stat", path), "open"));
      }
      if (size >= needed) continue;
      log_task(4, "payload file shorter than its completed pieces: they will be downloaded again",
               {{"file", f.slash}, {"size", std::to_string(size)}});
      for (int64_t pi = (f.offset + size) / lay.piece_len; pi < end; ++pi) {
        if ((*flags)[static_cast<size_t>(pi)]) lost.insert(static_cast<uint32_t>(pi));
      }
    }
    if (lost.empty()) return {};
    if (auto r = impl_.pc->MarkNotComplete(t->ns, {lost.begin(), lost.end()}); !r)
      return fail(ClassifyIOErr(r.error(), "open"));
    return {};
  }

  void apply_priorities() {
    std::vector<lt::download_priority_t> prios(lay.files.size(), lt::dont_download);
    std::lock_guard lock(t->mu);
    for (size_t i = 0; i < prios.size(); ++i)
      prios[i] = LibPriority(t->selection[i].first, t->selection[i].second);
    h.prioritize_files(prios);
  }

  core::Result<void> CreateEmptyFiles() {
    std::error_code fec;
    // Empty selected files exist from the start: the library never writes them.
    for (size_t i = 0; i < lay.files.size(); ++i) {
      const FileEntry& f = lay.files[i];
      if (f.padding || f.length != 0 || !sel[i].first) continue;
      fs::path rel(f.rel);
      if (rel.has_parent_path()) {
        auto dirfd = security::SafeJoin(job.dir, rel.parent_path().string());
        if (dirfd) fs::create_directories(*dirfd, fec);
      }
      auto fd = security::OpenBeneath(job.dir, f.rel, O_WRONLY | O_CREAT, 0644);
      if (!fd) return fail(ClassifyIOErr(fd.error(), "open"));
    }
    return {};
  }

  void StartTransfer() {
    verifying = !plan->fresh && !impl_.pc->HasRecords(t->ns) && DataExists(job.dir, lay);
    {
      std::lock_guard lock(t->mu);
      // Selections that came while the files were being placed; one that would leave nothing
      // selected is passed over, as a running task refuses it.
      std::vector<std::pair<bool, int>> late = sel;
      ApplyPending(lay, late, std::exchange(t->pending_selection, {}));
      if (std::any_of(late.begin(), late.end(), [](auto& e) { return e.first; })) sel = late;
      t->layout = lay;
      t->selection = sel;
      t->file_done.assign(lay.files.size(), 0);
    }
    if (verifying) {
      log_task(0, "existing data found without completion records: verifying");
      h.force_recheck();
    }
    {
      int before = 0;
      {
        std::lock_guard lock(t->mu);
        before = t->prioritized;
      }
      apply_priorities();
      // The priorities reach the pieces on the library's disk thread: the torrent starts once they
      // did, so that its first handshake already asks.
      std::unique_lock lock(t->mu);
      for (auto until = Clock::now() + std::chrono::seconds(10);
           t->prioritized == before && !t->fatal && !ctx.IsDone() && Clock::now() < until;) {
        t->cv.wait_for(lock, std::chrono::milliseconds(200));
      }
    }
    h.resume();
    for (const lt::tcp::endpoint& ep : src->wanted.params->peers)
      h.connect_peer(ep, lt::peer_info::resume_data);
    impl_.AddExtraPeers(h, hex);

    last_tick = last_save = last_peers = Clock::now();
  }

  // The sequential window: the next missing pieces of the selected files at top priority, the
  // pieces that left it back at the default.
  void SlideWindow(const lt::torrent_status& st, const std::vector<std::pair<bool, int>>& cur) {
    int n = WindowPieces(lay.piece_len);
    std::set<int> taken;
    int last = -1;
    for (size_t i = 0; i < lay.files.size() && static_cast<int>(taken.size()) < n; ++i) {
      const FileEntry& f = lay.files[i];
      if (!cur[i].first || f.length == 0) continue;
      int first = static_cast<int>(f.offset / lay.piece_len);
      int end = static_cast<int>((f.offset + f.length - 1) / lay.piece_len);
      for (int pi = std::max(first, last + 1);
           pi <= end && pi < st.pieces.size() && static_cast<int>(taken.size()) < n; ++pi) {
        last = pi;
        if (!st.pieces.get_bit(lt::piece_index_t(pi))) taken.insert(pi);
      }
    }
    for (int pi : taken) {
      if (!window.contains(pi)) h.piece_priority(lt::piece_index_t(pi), lt::top_priority);
    }
    for (int pi : window) {
      if (!taken.contains(pi)) h.piece_priority(lt::piece_index_t(pi), lt::default_priority);
    }
    window = std::move(taken);
  }

  // What the task shows of the torrent, with its files when there are few enough.
  core::TorrentStatus StatusOf(const lt::torrent_status& st, const std::vector<int64_t>& fprog,
                               const std::vector<std::pair<bool, int>>& cur, int64_t uploaded,
                               double ratio, int64_t pieces_done) const {
    core::TorrentStatus ts{.info_hash = hex,
                           .name = lay.name,
                           .peers = st.num_peers,
                           .seeds = st.num_seeds,
                           .uploaded = uploaded,
                           .upload_speed = static_cast<int64_t>(up_rate),
                           .ratio = ratio,
                           .seeding = seeding,
                           .pieces_done = pieces_done,
                           .pieces_total = lay.num_pieces};
    if (lay.files.size() <= kMaxStatusFiles) {
      for (size_t i = 0; i < lay.files.size(); ++i) {
        const FileEntry& f = lay.files[i];
        if (f.padding) continue;
        ts.files.push_back(
            core::TaskFile{.index = f.index,
                           .path = f.slash,
                           .size = f.length,
                           .downloaded = i < fprog.size() ? std::min(fprog[i], f.length) : 0,
                           .priority = cur[i].second,
                           .selected = cur[i].first});
      }
    }
    return ts;
  }

  // One look at the torrent: progress, the sequential window, the rates, the phase and seeding,
  // what the task shows, peers again now and then, and the periodic commit.
  void update() {
    auto now = Clock::now();
    auto s2 = impl_.Settings();
    lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
    std::vector<int64_t> fprog;
    h.file_progress(fprog, lt::torrent_handle::piece_granularity);
    int64_t done_sel = 0;
    size_selected = 0;
    std::vector<std::pair<bool, int>> cur;
    {
      std::lock_guard lock(t->mu);
      cur = t->selection;
      for (size_t i = 0; i < lay.files.size() && i < fprog.size(); ++i) t->file_done[i] = fprog[i];
    }
    for (size_t i = 0; i < lay.files.size(); ++i) {
      if (!cur[i].first || lay.files[i].padding) continue;
      done_sel += i < fprog.size() ? std::min(fprog[i], lay.files[i].length) : 0;
      size_selected += lay.files[i].length;
    }
    int64_t pieces_done = st.num_pieces;
    bool checking = st.state == lt::torrent_status::checking_files ||
                    st.state == lt::torrent_status::checking_resume_data;
    if (topts && topts->sequential && lay.piece_len > 0) SlideWindow(st, cur);
    double elapsed = std::chrono::duration<double>(now - last_tick).count();
    int64_t run_up = st.total_payload_upload;
    if (elapsed > 0) {
      up_rate = 0.4 * static_cast<double>(run_up - last_up) / elapsed + 0.6 * up_rate;
      if (seeding) seed_time += elapsed;
    }
    last_up = run_up;
    last_tick = now;
    int64_t uploaded = base_up + run_up;
    state.uploaded = uploaded;
    state.downloaded = base_down + st.total_payload_download;
    state.seed_seconds = base_seed + static_cast<int64_t>(seed_time);
    double ratio =
        static_cast<double>(uploaded) / static_cast<double>(std::max<int64_t>(size_selected, 1));
    if (verifying && !checking) verifying = false;
    complete = !checking && done_sel == size_selected;
    std::string text;
    if (!complete) {
      if (verifying || checking) {
        text = "verifying";
      } else {
        if (seeding) {
          seeding = false;
          impl_.ReleaseSeedSlot(*t);
        }
        text = "downloading";
      }
    } else {
      if (!state.completed) {
        state.completed = true;
        log_task(0, "selected files complete");
        last_save = Clock::time_point{};
      }
      SeedLimits lim = SeedLimitsOf(s2->torrent, topts);
      if (SeedingDone(lim, ratio, state.seed_seconds)) {
        done = true;
      } else if (!seeding) {
        if (impl_.AcquireSeedSlot(*t, s2->torrent.max_active_seeds)) {
          seeding = true;
        } else {
          log_task(0, "maximum number of seeding torrents reached: not seeding");
          done = true;
        }
      }
      text = seeding ? "seeding" : phase;
    }
    rep->Progress(done_sel, size_selected);
    rep->Connections(st.num_peers);
    rep->Uploaded(uploaded, static_cast<int64_t>(up_rate));
    rep->Torrent(StatusOf(st, fprog, cur, uploaded, ratio, pieces_done));
    if (text != phase && !text.empty()) {
      rep->Phase(text);
      phase = text;
    }
    if (now - last_peers >= std::chrono::seconds(10)) {
      last_peers = now;
      // A seed that came while nothing was wanted yet (priorities are applied on the library's
      // disk thread) was impl_.closed as seed to seed, and the library may not try it again.
      if (!complete && st.num_peers == 0) {
        for (const lt::tcp::endpoint& ep : src->wanted.params->peers)
          h.connect_peer(ep, lt::peer_info::resume_data);
      }
      impl_.AddExtraPeers(h, hex);
    }
    auto interval = std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(500),
        std::chrono::milliseconds(s2->downloads.state_save_interval_ms));
    if (now - last_save >= interval) {
      last_save = now;
      commit(false);
      save();
    }
  }
  std::vector<std::string> result_files() {
    std::vector<std::string> files;
    std::lock_guard lock(t->mu);
    for (size_t i = 0; i < lay.files.size(); ++i) {
      if (lay.files[i].padding || !t->selection[i].first) continue;
      files.push_back(core::JoinFilePath(job.dir, lay.files[i].rel));
    }
    return files;
  }
  core::JobResult finish() {
    commit(true);
    save();
    return make_result(false, result_files(), size_selected);
  }

  core::Result<core::JobResult> Transfer() {
    update();
    while (true) {
      if (auto f = fatal_now()) {
        save();
        return fail(f);
      }
      if (done) return finish();
      bool changed = false;
      {
        std::unique_lock lock(t->mu);
        t->cv.wait_for(lock, kTick,
                       [&] { return t->selection_changed || t->fatal || t->finished; });
        changed = t->selection_changed;
        t->selection_changed = false;
        t->finished = false;
      }
      if (changed) apply_priorities();
      if (torrent_gone()) {
        save();
        return core::Fail(closed_err());
      }
      if (ctx.IsDone()) {
        update();
        commit(true);
        save();
        if (complete) return make_result(false, result_files(), size_selected);
        return core::Fail(ctx.Err());
      }
      update();
    }
  }

  // Set at construction.
  Impl& impl_;
  const core::Context& ctx;
  const core::Job& job;
  const core::Task& task;
  std::shared_ptr<core::Reporter> rep;
  std::shared_ptr<const core::Settings> s;

  // The source and the task's run, as FindSource and Identify decide them.
  std::optional<TorrentToAdd> magnet;
  std::optional<Source> src;
  std::string meta_path;
  std::optional<std::string> own_path;
  int64_t max_len = 0;
  std::string hex;
  RunState state;
  std::shared_ptr<RunTask> t;
  RootInput root_in;
  const core::TorrentOptions* topts = nullptr;

  // In the client from AddToClient on.
  std::string resume_path;
  int64_t own_up = 0;
  std::optional<Unreg> unreg;
  // Declared after unreg: the pacers stop before the torrent leaves the client.
  std::optional<Pacer> down_pacer;
  std::optional<Pacer> up_pacer;
  int64_t base_up = 0;
  int64_t base_down = 0;
  int64_t base_seed = 0;
  lt::torrent_handle h;
  // Resume data is ours only after the library flushed the payload it describes.
  std::vector<bool> recorded;  // pieces already handed to the completion database
  std::string part_file;

  // The payload, once the metadata is known.
  std::shared_ptr<const lt::torrent_info> ti;
  std::string info_bytes;
  std::optional<RootPlan> plan;
  Layout lay;
  std::vector<std::pair<bool, int>> sel;
  bool verifying = false;

  // The transfer's own, kept between updates.
  std::string phase;
  bool seeding = false;
  bool complete = false;
  double up_rate = 0;
  double seed_time = 0;
  int64_t last_up = 0;
  Clock::time_point last_tick;
  Clock::time_point last_save;
  Clock::time_point last_peers;
  int64_t size_selected = 0;
  bool done = false;
  std::set<int> window;
};

core::Result<core::JobResult> Service::Impl::RunInner(const core::Context& ctx,
                                                      const core::Job& job) {
  TaskRun run(*this, ctx, job);
  return run.Go();
}

// The probe's answer for a torrent's info; its category is that of its largest file, a later
// file winning a tie.
core::ProbeResult ProbeResultOf(core::TorrentInfo info, std::string name,
                                const std::vector<core::Category>& categories,
                                const core::ProbeRequest& req) {
  core::ProbeResult out;
  out.url = req.url;
  out.kind = core::Kind::kTorrent;
  out.name = std::move(name);
  out.size = info.total_size;
  out.content_type = "application/x-bittorrent";
  out.resumable = true;
  out.meta["infoHash"] = info.info_hash;
  const core::TaskFile* largest = nullptr;
  for (const core::TaskFile& f : info.files) {
    if (!largest || f.size >= largest->size) largest = &f;
  }
  if (largest && !largest->path.empty())
    out.category = core::CategoryFor(largest->path, "", categories);
  out.torrent = std::move(info);
  return out;
}

core::Result<core::ProbeResult> Service::Impl::Probe(const core::Context& ctx, const core::Env& env,
                                                     const core::ProbeRequest& req) {
  auto s = Settings();
  auto redacted = [](core::Error e) { return core::Fail(RedactErr(std::move(e))); };
  auto summary = [&](const MetaInfo& meta) -> core::Result<core::ProbeResult> {
    auto lay = BuildLayout(&meta.info, s->security.max_filename_length, meta.info_hash);
    if (!lay) return redacted(core::Error(ClassifyLayoutErr(lay.error(), "probe")));
    return ProbeResultOf(
        TorrentInfoFor(meta.info, *lay, TrackersOf(meta), meta.comment, meta.info_hash), lay->name,
        s->organize.categories, req);
  };
  if (!req.torrent_file.empty()) {
    auto meta = DecodeTorrent(std::string_view(
        reinterpret_cast<const char*>(req.torrent_file.data()), req.torrent_file.size()));
    if (!meta) return redacted(meta.error());
    return summary(*meta);
  }
  if (IsMagnet(req.url)) {
    // Only here is the setting asked: a probe of bytes or of a .torrent URL starts no client.
    if (!s->torrent.enabled) {
      return core::Fail(core::Error(NewErr(core::ErrorKind::kUnsupported, "probe", false, {},
                                           "BitTorrent is disabled in the settings")));
    }
    auto wanted = TorrentFromMagnet(req.url);
    if (!wanted) return redacted(wanted.error());
    std::string hex = core::HexLower(wanted->info_hash);
    auto timeout =
        opts.probe_timeout.count() > 0 ? opts.probe_timeout : std::chrono::milliseconds(90'000);
    auto deadline = Clock::now() + timeout;
    if (auto d = ctx.Deadline())
      deadline = std::min(deadline, Clock::now() + (*d - core::Context::Clock::now()));
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::optional<std::string> bytes = cache.Get(hex);
      if (!bytes) {
        auto got = AcquireProbe(*wanted);
        if (!got) return redacted(got.error());
        auto [h, release] = *got;
        while (Clock::now() < deadline && !ctx.IsDone()) {
          if (!h.is_valid()) break;
          lt::torrent_status st = h.status();
          if (st.has_metadata) {
            auto ti = h.torrent_file();
            if (ti) {
              auto sec = ti->info_section();
              bytes = std::string(sec.data(), static_cast<size_t>(sec.size()));
              cache.Put(hex, *bytes);
            }
            break;
          }
          ctx.WaitFor(std::chrono::milliseconds(100));
        }
        release();
      }
      if (bytes) {
        MetaInfo meta;
        meta.info_bytes = *bytes;
        meta.info_hash = wanted->info_hash;
        auto info = DecodeInfoBytes(*bytes);
        if (!info) return redacted(core::Error(ClassifyLayoutErr(info.error(), "probe")));
        meta.info = *info;
        meta.announce_list = {wanted->trackers};
        return summary(meta);
      }
      if (ctx.IsDone() && !ctx.Deadline()) return core::Fail(ctx.Err());
      if (ctx.IsDone() || Clock::now() >= deadline) {
        return core::Fail(core::Error(NewErr(core::ErrorKind::kTimeout, "probe", true,
                                             ctx.IsDone() ? ctx.Err() : core::Error(),
                                             "timed out waiting for torrent metadata from peers")));
      }
      // The torrent was closed under the probe (a task of the same hash took its place, or the
      // client went): the next attempt finds what replaced it.
    }
    return core::Fail(core::Error(NewErr(core::ErrorKind::kTorrent, "probe", true, {},
                                         "torrent was restarted while probing, retry")));
  }
  if (IsHTTPURL(req.url)) {
    FetchParams fp{.url = req.url,
                   .headers = {req.headers.begin(), req.headers.end()},
                   .cookie = req.cookies,
                   .referer = req.referer,
                   .proxy = req.proxy,
                   .credential_id = req.credential_id,
                   .op = "probe"};
    auto bytes = FetchTorrentURL(ctx, env, fp);
    if (!bytes) return redacted(bytes.error());
    auto meta = DecodeTorrent(*bytes);
    if (!meta) return redacted(meta.error());
    return summary(*meta);
  }
  return core::Fail(core::Error(
      NewErr(core::ErrorKind::kUnsupported, "probe", false, {}, "not a torrent source")));
}

namespace {

using Selection = std::vector<std::pair<bool, int>>;

Selection PersistedSelection(const Layout& lay, const core::TorrentOptions* opts) {
  Selection sel(lay.files.size(), {false, 1});
  std::vector<bool> chosen = SelectionOf(opts, lay.files.size());
  for (size_t i = 0; i < sel.size(); ++i)
    sel[i].first = !lay.files[i].padding && (chosen.empty() || chosen[i]);
  if (opts) {
    for (const auto& [idx, prio] : opts->file_priorities) {
      if (idx >= 0 && static_cast<size_t>(idx) < sel.size())
        sel[static_cast<size_t>(idx)].second = std::clamp<int>(prio, 0, 3);
    }
  }
  if (std::none_of(sel.begin(), sel.end(), [](auto& e) { return e.first; })) {
    for (size_t i = 0; i < sel.size(); ++i) sel[i].first = !lay.files[i].padding;
  }
  return sel;
}

core::Result<Selection> ApplyChanges(const Layout& lay, Selection sel,
                                     const std::vector<core::FileSelection>& changes) {
  const int64_t n = static_cast<int64_t>(lay.files.size());
  for (const auto& c : changes) {
    if (c.index < 0 || c.index >= n) {
      return core::Fail(core::Invalid("files", "file index {} out of range [0,{})", c.index, n));
    }
    if (c.selected && lay.files[static_cast<size_t>(c.index)].padding) {
      return core::Fail(core::Invalid("files", "file {} is a padding file", c.index));
    }
  }
  for (const auto& c : changes) {
    auto& e = sel[static_cast<size_t>(c.index)];
    if (lay.files[static_cast<size_t>(c.index)].padding) continue;
    e.first = c.selected;
    if (c.priority) e.second = std::clamp<int>(*c.priority, 0, 3);
  }
  if (std::none_of(sel.begin(), sel.end(), [](auto& e) { return e.first; })) {
    return core::Fail(core::Invalid("files", "at least one file must stay selected"));
  }
  return sel;
}

// Kept as differences from the default: absent lists mean "all selected" and "priority 1".
void StoreSelection(core::Task& task, const Layout& lay, const Selection& sel) {
  core::TorrentOptions opts = task.options.torrent.value_or(core::TorrentOptions{});
  opts.selected_files.clear();
  opts.file_priorities.clear();
  bool all = true;
  for (size_t i = 0; i < sel.size(); ++i) {
    if (lay.files[i].padding) continue;
    if (sel[i].first) {
      opts.selected_files.push_back(static_cast<int64_t>(i));
    } else {
      all = false;
    }
    if (sel[i].second != 1) opts.file_priorities[static_cast<int64_t>(i)] = sel[i].second;
  }
  if (all) opts.selected_files.clear();
  task.options.torrent = opts;
  if (task.torrent && !task.torrent->files.empty()) {
    auto status = std::make_shared<core::TorrentStatus>(*task.torrent);
    for (core::TaskFile& f : status->files) {
      if (f.index >= 0 && static_cast<size_t>(f.index) < sel.size()) {
        f.selected = sel[static_cast<size_t>(f.index)].first;
        f.priority = sel[static_cast<size_t>(f.index)].second;
      }
    }
    task.torrent = status;
  }
}

std::vector<core::TaskFile> FilesOf(const Layout& lay, const Selection* sel,
                                    const std::vector<int64_t>* done) {
  std::vector<core::TaskFile> out;
  for (size_t i = 0; i < lay.files.size(); ++i) {
    const FileEntry& f = lay.files[i];
    if (f.padding) continue;
    core::TaskFile tf{.index = f.index, .path = f.slash, .size = f.length};
    if (sel) {
      tf.selected = (*sel)[i].first;
      tf.priority = (*sel)[i].second;
    } else {
      tf.priority = 1;
    }
    if (done && i < done->size()) tf.downloaded = std::min((*done)[i], f.length);
    out.push_back(std::move(tf));
  }
  return out;
}

class TorrentDownloader final : public core::Downloader,
                                public core::FileSelector,
                                public core::OutputLister {
 public:
  explicit TorrentDownloader(std::weak_ptr<Service::Impl> impl) : impl_(std::move(impl)) {}
  bool CanHandle(const core::Task& task) const override {
    if (auto it = task.meta.find(core::meta::kTorrentFile);
        it != task.meta.end() && !it->second.empty())
      return task.kind == core::Kind::kNone || task.kind == core::Kind::kTorrent;
    if (task.kind == core::Kind::kNone) return IsMagnet(task.url) || IsTorrentURL(task.url);
    if (task.kind != core::Kind::kTorrent) return false;
    if (IsMagnet(task.url) || IsHTTPURL(task.url)) return true;
    auto impl = impl_.lock();
    if (!impl) return false;
    auto own = StoredTorrentPath(impl->data_dir, task.id);
    return own && fs::exists(*own);
  }
  std::string Name() const override { return "torrent"; }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& req) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("probe")));
    return impl->ProbeGuarded(ctx, env, req);
  }
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("connect")));
    auto res = impl->Run(ctx, job);
    if (!res) return core::Fail(RedactErr(res.error()));
    return res;
  }

  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context& ctx,
                                                      const core::Task& task) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("open")));
    if (auto t = impl->Running(task.id)) {
      std::lock_guard lock(t->mu);
      if (t->layout) return FilesOf(*t->layout, &t->selection, &t->file_done);
    }
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    auto stored = impl->Stored(task);
    if (!stored) return core::Fail(stored.error());
    if (*stored) {
      const core::TorrentOptions* opts = task.options.torrent ? &*task.options.torrent : nullptr;
      Selection sel = PersistedSelection((*stored)->natural, opts);
      std::vector<int64_t> done = impl->StoredProgress(task, **stored, sel);
      return FilesOf((*stored)->recorded, &sel, &done);
    }
    if (task.torrent) return task.torrent->files;
    return std::vector<core::TaskFile>{};
  }

  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::Context& ctx,
                                                        const core::Task& task) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("open")));
    if (auto t = impl->Running(task.id)) {
      std::lock_guard lock(t->mu);
      if (!t->layout) return std::vector<core::TaskFile>{};
      return FilesOf(*t->layout, nullptr, nullptr);
    }
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    auto stored = impl->Stored(task);
    if (!stored) return core::Fail(stored.error());
    if (!*stored || !(*stored)->wrote) return std::vector<core::TaskFile>{};
    return FilesOf((*stored)->recorded, nullptr, nullptr);
  }

  core::Result<void> SetTaskFiles(const core::Context& ctx, const core::Task& task,
                                  const std::vector<core::FileSelection>& changes) override {
    auto impl = impl_.lock();
    if (!impl) return core::Fail(core::Error(ServiceClosed("open")));
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    std::optional<Layout> lay;
    Selection sel;
    auto running = impl->Running(task.id);
    if (running) {
      std::lock_guard lock(running->mu);
      if (running->layout) {
        lay = *running->layout;
        sel = running->selection;
      } else {
        // The run does not know the files yet: it applies these once it does.
        for (const auto& c : changes) {
          if (c.index < 0)
            return core::Fail(core::Invalid("files", "invalid file index {}", c.index));
        }
        running->pending_selection.insert(running->pending_selection.end(), changes.begin(),
                                          changes.end());
        return {};
      }
    }
    if (!lay) {
      auto stored = impl->Stored(task);
      if (!stored) return core::Fail(stored.error());
      if (!*stored) {
        return core::Fail(
            core::Wrapf(core::ErrInvalidState, "the torrent metadata is not known yet"));
      }
      lay = (*stored)->recorded;
      sel = PersistedSelection((*stored)->natural,
                               task.options.torrent ? &*task.options.torrent : nullptr);
    }
    auto next = ApplyChanges(*lay, sel, changes);
    if (!next) return core::Fail(next.error());
    if (running) {
      std::lock_guard lock(running->mu);
      if (running->selection.size() == next->size()) {
        running->selection = *next;
        running->selection_changed = true;
        running->cv.notify_all();
      }
    }
    // The engine hands over its own copy of the task and keeps the selection written into it.
    StoreSelection(const_cast<core::Task&>(task), *lay, *next);
    return {};
  }

 private:
  std::weak_ptr<Service::Impl> impl_;
};

}  // namespace

core::Result<std::shared_ptr<Service>> Service::New(Options options) {
  auto impl = std::make_shared<Impl>();
  std::string dir = options.data_dir.empty() ? core::JoinFilePath(options.env.data_dir, "torrents")
                                             : options.data_dir;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return core::Fail(core::Errorf("torrent: {}", ec.message()));
  impl->data_dir = abs.lexically_normal().string();
  // Both redacted: tracker pass keys and magnet links never reach the daemon's log.
  core::Logger service_log = options.logger.With({core::Attr("component", std::string("torrent"))});
  impl->log = core::Logger(NewRedactingHandler(service_log.handler(), core::Level::kDebug));
  impl->lib_log = core::Logger(NewRedactingHandler(
      service_log.With({core::Attr("lib", std::string("libtorrent"))}).handler(),
      core::Level::kWarn));
  auto db = CompletionDB::Open(impl->data_dir);
  if (!db) return core::Fail(core::Wrap(db.error(), "torrent"));
  impl->pc = std::move(*db);
  if (options.probe_timeout.count() <= 0) options.probe_timeout = std::chrono::milliseconds(90'000);
  impl->opts = std::move(options);
  impl->rates = RatesOf(*impl->Settings());
  impl->weak_self = impl;
  return std::shared_ptr<Service>(new Service(impl));
}

Service::~Service() { (void)Close(); }

void Service::ApplyRates() { impl_->ApplyRates(*impl_->Settings()); }

void Service::Start(const core::Context& ctx) {
  std::lock_guard loop_lock(impl_->loop_mu);
  if (impl_->loop.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
  }
  auto [loop_ctx, cancel] = core::WithCancel(ctx);
  impl_->loop_cancel = cancel;
  Impl* impl = impl_.get();
  impl_->loop = std::thread([impl, loop_ctx = loop_ctx] {
    while (!loop_ctx.WaitFor(std::chrono::seconds(1))) impl->Tick();
  });
}

core::Result<void> Service::Close() {
  std::unique_ptr<Client> client;
  std::vector<std::shared_ptr<RunTask>> running;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    for (auto& [id, t] : impl_->tasks) running.push_back(t);
    client = std::move(impl_->cl);
  }
  {
    std::lock_guard loop_lock(impl_->loop_mu);
    if (impl_->loop_cancel) impl_->loop_cancel();
    if (impl_->loop.joinable()) impl_->loop.join();
  }
  // Runs see the closed service at their next tick and leave the client before it goes.
  for (auto& t : running) t->cv.notify_all();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->tasks.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Impl::CloseClient(std::move(client));
  std::vector<core::Error> errs;
  if (auto r = impl_->pc->Close(); !r) errs.push_back(r.error());
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

std::shared_ptr<core::Downloader> Service::Downloader() {
  return std::make_shared<TorrentDownloader>(impl_);
}

core::Result<void> Service::ForgetTask(std::string_view task_id) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->tasks.contains(std::string(task_id))) {
      return core::Fail(core::Wrapf(core::ErrInvalidState, "torrent task {} is running", task_id));
    }
  }
  std::vector<core::Error> errs;
  if (auto r = impl_->pc->ForgetPrefix(std::string(task_id) + "/"); !r) errs.push_back(r.error());
  if (auto path = StoredTorrentPath(impl_->data_dir, task_id)) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      errs.push_back(platform::Errno("remove", *path));
    std::string resume = core::JoinFilePath(core::JoinFilePath(impl_->data_dir, "resume"),
                                            std::string(task_id) + ".resume");
    if (::unlink(resume.c_str()) != 0 && errno != ENOENT)
      errs.push_back(platform::Errno("remove", resume));
  }
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

core::Result<std::vector<std::string>> Service::StoredTasks(std::chrono::seconds min_age) {
  std::set<std::string> ids;
  auto ns = impl_->pc->Namespaces();
  if (!ns) return core::Fail(ns.error());
  for (const std::string& n : *ns) ids.insert(n.substr(0, n.find('/')));
  auto now = fs::file_time_type::clock::now();
  for (const std::string& sub : {std::string(), std::string("resume")}) {
    std::error_code ec;
    fs::path dir = sub.empty() ? fs::path(impl_->data_dir) : fs::path(impl_->data_dir) / sub;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string ext = e.path().extension().string();
      if (ext != ".torrent" && ext != ".resume") continue;
      std::error_code tec;
      auto mod = fs::last_write_time(e.path(), tec);
      if (tec || now - mod < min_age) continue;
      std::string id = e.path().stem().string();
      if (StoredTorrentPath(impl_->data_dir, id)) ids.insert(id);
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

int Service::ListenPort() {
  std::lock_guard lock(impl_->mu);
  return impl_->cl ? impl_->cl->ses->listen_port() : 0;
}

bool Service::HasClient() {
  std::lock_guard lock(impl_->mu);
  return impl_->cl != nullptr;
}

std::optional<int64_t> Service::ClientSetting(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  int n = lt::setting_by_name(lt::string_view(name.data(), name.size()));
  if (!impl_->cl || n < 0) return std::nullopt;
  lt::settings_pack p = impl_->cl->ses->get_settings();
  switch (n & lt::settings_pack::type_mask) {
    case lt::settings_pack::int_type_base:
      return p.get_int(n);
    case lt::settings_pack::bool_type_base:
      return p.get_bool(n) ? 1 : 0;
    default:
      return std::nullopt;
  }
}

bool Service::Stale() {
  std::lock_guard lock(impl_->mu);
  return impl_->stale;
}

}  // namespace dovrik::torrent
