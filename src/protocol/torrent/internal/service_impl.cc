#include "protocol/torrent/internal/service_impl.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/errors.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/client_config.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/disk_io.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/keep_alive.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"
#include "protocol/torrent/internal/stall_guard.h"

namespace dovrik::torrent {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kInfoCacheBudget = 16'777'216;
constexpr int kSocketBuffer = 4 << 20;

// The library's tick in milliseconds. Under a download cap a peer's read waits until the quota it
// asked for (everything it has requested) has come in, or 20 ticks: at 20 ms a uTP peer read in
// bursts 400 ms apart, its socket's buffer stayed full in between and dropped what came, and the
// sender's resends backed off to seconds (a 16 MiB/s limit over uTP averaged 8-9 MiB/s in one run
// of six; at 5 ms, with pauses of 100 ms, in none of six). Without a cap 20 ms keeps an idle
// client's wake-ups few.
int TickFor(const Rates& r) { return r.down > 0 ? 5 : 20; }

}  // namespace

std::string Hex(const lt::sha1_hash& h) {
  return core::HexLower(std::string_view(h.data(), h.size()));
}

std::shared_ptr<core::TaskError> ServiceClosed(std::string op) {
  return NewErr(core::ErrorKind::kTorrent, std::move(op), true, core::ErrClosed,
                "torrent service closed");
}

core::Result<InfoDict> DecodeInfoBytes(std::string_view bytes) {
  std::string wrapped = fmt::format("d4:info{}e", bytes);
  auto meta = DecodeTorrent(wrapped);
  if (!meta) return core::Fail(meta.error());
  return meta->info;
}

void InfoCache::Put(const std::string& hex, const std::string& bytes) {
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kInfoCacheBudget) return;
  core::MutexLock lock(mu_);
  if (entries_.contains(hex)) return;
  entries_.emplace(hex, bytes);
  order_.push_back(hex);
  size_ += static_cast<int64_t>(bytes.size());
  while (size_ > kInfoCacheBudget && !order_.empty()) {
    auto it = entries_.find(order_.front());
    size_ -= static_cast<int64_t>(it->second.size());
    entries_.erase(it);
    order_.pop_front();
  }
}

std::optional<std::string> InfoCache::Get(const std::string& hex) {
  core::MutexLock lock(mu_);
  auto it = entries_.find(hex);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void RunTask::Fatal(std::shared_ptr<const core::TaskError> err) {
  core::MutexLock lock(mu);
  if (!fatal) fatal = std::move(err);
  cv.NotifyAll();
}

std::shared_ptr<const core::TaskError> RunTask::FatalNow() {
  core::MutexLock lock(mu);
  return fatal;
}

void AlertRoutes::Add(const std::shared_ptr<RunTask>& t) {
  core::MutexLock lock(mu_);
  routes_[t->hex] = t;
}

void AlertRoutes::Remove(const std::string& hex, const RunTask* t) {
  core::MutexLock lock(mu_);
  auto it = routes_.find(hex);
  if (it == routes_.end()) return;
  if (t && it->second.lock().get() != t) return;
  routes_.erase(it);
}

std::shared_ptr<const core::Settings> Service::Impl::Settings() const {
  if (opts.env.settings) {
    if (auto s = opts.env.settings()) return s;
  }
  static const auto defaults = std::make_shared<const core::Settings>();
  return defaults;
}

lt::settings_pack Service::Impl::Pack(const ClientConfig& c, const Rates& r) const {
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
    if (c.proxy.type == "http") type = auth ? lt::settings_pack::http_pw : lt::settings_pack::http;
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

core::Result<std::unique_ptr<Client>> Service::Impl::MakeClient(bool random_port,
                                                                const core::Settings& s,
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
  client->udp_trackers = c.udp_trackers;
  client->pex = c.pex;
  try {
    client->ses = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    return core::Fail(core::Error::New(e.what()));
  }
  client->ses->add_extension(
      [secs = std::chrono::seconds(c.keep_alive_secs)](
          const lt::torrent_handle& h, lt::client_data_t) { return NewKeepAlivePlugin(h, secs); });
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

core::Result<Client*> Service::Impl::ClientLocked() {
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
  trim = DownTrim{.down_cap = rates.down};
  stale = false;
  log.Info("BitTorrent client started",
           {{"port", static_cast<int64_t>(cl->ses->listen_port())}, {"dht", key.dht}});
  return cl.get();
}

void Service::Impl::CloseClient(std::unique_ptr<Client> c) {
  if (!c) return;
  c->stop = true;
  if (c->alerts.joinable()) c->alerts.join();
  c->ses.reset();
}

void Service::Impl::MaybeRestartLocked() {
  if (!stale || !cl || !owners.empty() || !probes.empty() || !tasks.empty()) return;
  auto old = std::move(cl);
  stale = false;
  CloseClient(std::move(old));
  log.Info("BitTorrent client stopped to apply new settings");
}

void Service::Impl::AlertLoop(Client* c) {
  static const int recv_payload = lt::find_metric_idx("net.recv_payload_bytes");
  static const int down_queue = lt::find_metric_idx("net.limiter_down_queue");
  while (!c->stop.load()) {
    c->ses->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    c->ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* st = lt::alert_cast<lt::session_stats_alert>(a)) {
        if (recv_payload < 0) continue;
        core::MutexLock lock(c->stats_mu);
        c->recv_payload = st->counters()[recv_payload];
        c->down_queue = down_queue < 0 ? 0 : st->counters()[down_queue];
        c->stats_at = Clock::now();
        continue;
      }
      if (a->category() & lt::alert_category::error)
        lib_log.Warn(a->message(), {{"alert", std::string(a->what())}});
      routes.Route(a);
    }
  }
}

std::shared_ptr<RunTask> AlertRoutes::Find(const lt::torrent_handle& h) {
  if (!h.is_valid()) return nullptr;
  std::string hex = Hex(h.info_hashes().get_best());
  core::MutexLock lock(mu_);
  auto it = routes_.find(hex);
  return it == routes_.end() ? nullptr : it->second.lock();
}

// One more of the events a run waits to count.
void AlertRoutes::Count(const lt::torrent_handle& h, int RunTask::*counter) {
  if (auto t = Find(h)) {
    core::MutexLock lock(t->mu);
    ++(*t.*counter);
    t->cv.NotifyAll();
  }
}

void AlertRoutes::Route(lt::alert* a) {
  if (auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    if (auto t = Find(r->handle)) {
      core::MutexLock lock(t->mu);
      t->resume = lt::write_resume_data_buf(r->params);
      t->cv.NotifyAll();
    }
  } else if (auto* f = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    Count(f->handle, &RunTask::resume_failures);
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
    if (auto t = Find(fe->handle)) {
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
    if (auto t = Find(rf->handle)) {
      t->Fatal(NewErr(core::ErrorKind::kIO, "open", false, core::Error::New(rf->error.message()),
                      fmt::format("cannot place a payload file: {}", rf->error.message())));
    }
  } else if (auto* md = lt::alert_cast<lt::metadata_received_alert>(a)) {
    if (auto t = Find(md->handle)) t->cv.NotifyAll();
  } else if (auto* fp = lt::alert_cast<lt::file_prio_alert>(a)) {
    Count(fp->handle, &RunTask::prioritized);
  } else if (auto* tf = lt::alert_cast<lt::torrent_finished_alert>(a)) {
    if (auto t = Find(tf->handle)) {
      core::MutexLock lock(t->mu);
      t->finished = true;
      t->cv.NotifyAll();
    }
  }
}

void Service::Impl::ApplyRates(const core::Settings& s) {
  Rates r = RatesOf(s);
  core::MutexLock lock(mu);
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
  trim.down_cap = r.down;
  trim.trim_payload = -1;
}

// Moves the library's download cap so that what it lets through meets the limit (see
// TrimmedDownCap), from the rate between the last two statistics; asks for the next. A sample
// is taken right after the cap is set, so the cap in force between two samples is the one set
// just before the first of them.
void Service::Impl::TrimDownCap() {
  core::MutexLock lock(mu);
  if (!cl || rates.down <= 0) return;
  Client& c = *cl;
  int64_t got = -1;
  int64_t queue = 0;
  Clock::time_point at;
  {
    core::MutexLock stats(c.stats_mu);
    got = c.recv_payload;
    queue = c.down_queue;
    at = c.stats_at;
  }
  DownTrim& d = trim;
  const int64_t cap_before = d.down_cap;
  if (got >= 0 && d.trim_payload >= 0 && got >= d.trim_payload && at > d.trim_at) {
    double secs = std::chrono::duration<double>(at - d.trim_at).count();
    int64_t cap = TrimmedDownCap(rates.down, d.down_cap, d.trim_cap,
                                 static_cast<double>(got - d.trim_payload) / secs, queue > 0);
    if (cap != d.down_cap) {
      lt::settings_pack p;
      p.set_int(lt::settings_pack::download_rate_limit,
                static_cast<int>(std::min<int64_t>(cap, INT32_MAX)));
      c.ses->apply_settings(std::move(p));
      d.down_cap = cap;
    }
  }
  if (got >= 0 && (d.trim_payload < 0 || at > d.trim_at)) {
    d.trim_payload = got;
    d.trim_at = at;
    d.trim_cap = cap_before;
  }
  c.ses->post_session_stats();
}

void Service::Impl::Tick() {
  auto s = Settings();
  TrimDownCap();
  ClientKey key = KeyFor(*s, KeyInputs{.listen_addr = opts.listen_addr,
                                       .disable_dht = opts.disable_dht,
                                       .has_http = opts.env.http != nullptr});
  {
    core::MutexLock lock(mu);
    if (cl && !(cl->key == key)) stale = true;
    MaybeRestartLocked();
  }
}

core::Result<void> Service::Impl::Register(const std::shared_ptr<RunTask>& t,
                                           lt::add_torrent_params p, int64_t max_conns) {
  core::MutexLock lock(mu);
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
  routes.Add(t);
  lt::error_code ec;
  lt::torrent_handle h = (*client)->ses->add_torrent(std::move(p), ec);
  if (ec) {
    routes.Remove(t->hex);
    if (ec == lt::errors::duplicate_torrent) {
      return core::Fail(core::Error(
          NewErr(core::ErrorKind::kTorrent, "connect", true, {}, "torrent is busy, retry")));
    }
    return core::Fail(core::Error(NewErr(core::ErrorKind::kTorrent, "connect", false,
                                         core::Error::New(ec.message()),
                                         fmt::format("cannot add the torrent: {}", ec.message()))));
  }
  t->handle = h;
  AddExtraPeers(h, t->hex);
  owners[t->hex] = t;
  tasks[t->id] = t;
  return {};
}

void Service::Impl::Unregister(const std::shared_ptr<RunTask>& t) {
  core::MutexLock lock(mu);
  if (auto it = tasks.find(t->id); it != tasks.end() && it->second == t) tasks.erase(it);
  if (auto it = owners.find(t->hex); it != owners.end() && it->second == t) owners.erase(it);
  seeding.erase(t.get());
  if (cl && t->handle.is_valid()) cl->ses->remove_torrent(t->handle);
  routes.Remove(t->hex, t.get());
  MaybeRestartLocked();
}

void Service::Impl::AddExtraPeers(const lt::torrent_handle& h, const std::string& hex) {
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

bool Service::Impl::AcquireSeedSlot(RunTask& t, int64_t max) {
  core::MutexLock lock(mu);
  if (seeding.contains(&t)) return true;
  if (max > 0 && static_cast<int64_t>(seeding.size()) >= max) return false;
  seeding.insert(&t);
  return true;
}

void Service::Impl::ReleaseSeedSlot(RunTask& t) {
  core::MutexLock lock(mu);
  seeding.erase(&t);
}

std::shared_ptr<RunTask> Service::Impl::Running(const std::string& id) {
  core::MutexLock lock(mu);
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

bool Service::Impl::Gone(const lt::torrent_handle& h) {
  core::MutexLock lock(mu);
  return closed || !h.is_valid();
}

}  // namespace dovrik::torrent
