#include "protocol/torrent/internal/client_host.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "protocol/torrent/internal/choked_rejoin.h"
#include "protocol/torrent/internal/disk_io.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/keep_alive.h"
#include "protocol/torrent/internal/self_dial.h"
#include "protocol/torrent/internal/service_impl.h"
#include "protocol/torrent/internal/stall_guard.h"

namespace dovrik::torrent {

namespace {

constexpr int kSocketBuffer = 4 << 20;

// The library's tick in milliseconds. Under a download cap a peer's read waits until the quota it
// asked for (everything it has requested) has come in, or 20 ticks: at 20 ms a uTP peer read in
// bursts 400 ms apart, its socket's buffer stayed full in between and dropped what came, and the
// sender's resends backed off to seconds (a 16 MiB/s limit over uTP averaged 8-9 MiB/s in one run
// of six; at 5 ms, with pauses of 100 ms, in none of six). Without a cap 20 ms keeps an idle
// client's wake-ups few.
int TickFor(const Rates& r) { return r.down > 0 ? 5 : 20; }

// The library's settings for a client of c under the caps r; bootstrap: where its DHT starts
// (absent: the library's own nodes).
lt::settings_pack Pack(const ClientConfig& c, const Rates& r,
                       const std::optional<std::string>& bootstrap) {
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
                   : bootstrap.value_or(p.get_str(lt::settings_pack::dht_bootstrap_nodes)));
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
  // The library keeps one peer per address by default: every port a tracker names for one host
  // overwrites the last in the one entry, so a host whose seeder left (its port still listed)
  // and came back on another, or this client's own address beside another client on the same
  // host, left only the dead port to dial. It failed its few tries, and the live seeder there
  // was never dialed until the tracker's next answer half an hour later, which named the dead
  // port again. Each address and port is a peer of its own: the dead ones are given up, the live
  // one is dialed, and a connection to this client itself is dropped at its handshake.
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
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

// Moves the library's download cap so that what it lets through meets the limit (see
// TrimmedDownCap), from the rate between the last two statistics; asks for the next. A sample
// is taken right after the cap is set, so the cap in force between two samples is the one set
// just before the first of them.
void TrimDownCap(Client& c, int64_t limit, DownTrim& d) {
  int64_t got = -1;
  int64_t queue = 0;
  Clock::time_point at;
  {
    core::MutexLock stats(c.stats_mu);
    got = c.recv_payload;
    queue = c.down_queue;
    at = c.stats_at;
  }
  const int64_t cap_before = d.down_cap;
  if (got >= 0 && d.trim_payload >= 0 && got >= d.trim_payload && at > d.trim_at) {
    double secs = std::chrono::duration<double>(at - d.trim_at).count();
    int64_t cap = TrimmedDownCap(limit, d.down_cap, d.trim_cap,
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

}  // namespace

std::shared_ptr<const core::Settings> SettingsOf(const Options& opts) {
  if (opts.env.settings) {
    if (auto s = opts.env.settings()) return s;
  }
  static const auto defaults = std::make_shared<const core::Settings>();
  return defaults;
}

ClientHost::ClientHost(const Options& opts, const core::Logger& log, const core::Logger& lib_log,
                       AlertRoutes& routes)
    : opts_(opts),
      log_(log),
      lib_log_(lib_log),
      routes_(routes),
      rates_(RatesOf(*SettingsOf(opts))) {}

core::Result<std::unique_ptr<Client>> ClientHost::MakeClient(bool random_port,
                                                             const core::Settings& s,
                                                             const ClientKey& key) {
  bool ipv6 = key.ip_mode == "ipv4" || key.ip_mode == "ipv6" ? true : CanListenIPv6();
  ClientConfig c = BuildConfig(random_port, s, key, opts_.env.version, opts_.disable_utp, ipv6);
  if (c.listen_bad) return core::Fail(core::Wrap(*c.listen_bad, "invalid ListenAddr"));
  lt::session_params params(Pack(c, rates_, opts_.dht_bootstrap_nodes));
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
  client->ses->add_extension(NewChokedRejoinPlugin);
  client->ses->add_extension([own = std::shared_ptr<const OwnPorts>(client->own_ports)](
                                 const lt::torrent_handle&, lt::client_data_t) {
    return NewSelfDialPlugin(own);
  });
  client->ses->add_extension(
      [this, after = opts_.stall_after](const lt::torrent_handle& h, lt::client_data_t) {
        return NewStallGuardPlugin(h, after, [this](const lt::tcp::endpoint& peer, bool utp) {
          log_.Info(utp ? "peer moved nothing while asked: reconnecting over TCP"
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
      if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a))
        client->own_ports->Add(ok->port);
      if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) {
        if (client->ses->listen_port() == 0) {
          std::string what = f->message();
          client->ses.reset();
          return core::Fail(core::Error::New(what));
        }
      }
    }
  }
  if (int port = client->ses->listen_port(); port > 0) client->own_ports->Add(port);
  Client* raw = client.get();
  client->alerts = std::thread([this, raw] { AlertLoop(raw); });
  return client;
}

core::Result<Client*> ClientHost::ClientLocked() {
  if (closed_) return core::Fail(core::Error(ServiceClosed("connect")));
  if (cl_) return cl_.get();
  auto s = SettingsOf(opts_);
  ClientKey key = KeyFor(*s, KeyInputs{.listen_addr = opts_.listen_addr,
                                       .disable_dht = opts_.disable_dht,
                                       .has_http = opts_.env.http != nullptr});
  auto made = MakeClient(false, *s, key);
  if (!made && key.listen.empty() && key.port != 0) {
    log_.Warn("torrent listen port unavailable, using a random port",
              {{"port", key.port}, {"err", made.error()}});
    made = MakeClient(true, *s, key);
  }
  if (!made) {
    return core::Fail(core::Error(
        NewErr(core::ErrorKind::kTorrent, "connect", true, made.error(),
               fmt::format("cannot start the BitTorrent client: {}", made.error().Message()))));
  }
  cl_ = std::move(*made);
  trim_ = DownTrim{.down_cap = rates_.down};
  stale_ = false;
  log_.Info("BitTorrent client started",
            {{"port", static_cast<int64_t>(cl_->ses->listen_port())}, {"dht", key.dht}});
  return cl_.get();
}

void CloseClient(std::unique_ptr<Client> c) {
  if (!c) return;
  c->stop = true;
  if (c->alerts.joinable()) c->alerts.join();
  c->ses.reset();
}

core::Result<lt::torrent_handle> ClientHost::AddTorrent(lt::add_torrent_params p,
                                                        lt::error_code& ec) {
  core::MutexLock lock(mu_);
  auto client = ClientLocked();
  if (!client) return core::Fail(client.error());
  if (!(*client)->udp_trackers) {
    std::erase_if(p.trackers, [](const std::string& u) { return u.rfind("udp:", 0) == 0; });
    p.tracker_tiers.clear();
  }
  if (!(*client)->pex) p.flags |= lt::torrent_flags::disable_pex;
  return (*client)->ses->add_torrent(std::move(p), ec);
}

core::Result<void> ClientHost::Ready() {
  core::MutexLock lock(mu_);
  if (auto client = ClientLocked(); !client) return core::Fail(client.error());
  return {};
}

void ClientHost::RemoveTorrent(const lt::torrent_handle& h) {
  core::MutexLock lock(mu_);
  if (cl_ && h.is_valid()) cl_->ses->remove_torrent(h);
}

void ClientHost::RestartIfStale() {
  core::MutexLock lock(mu_);
  if (!stale_ || !cl_) return;
  auto old = std::move(cl_);
  stale_ = false;
  CloseClient(std::move(old));
  log_.Info("BitTorrent client stopped to apply new settings");
}

void ClientHost::Upkeep(const ClientKey& key) {
  core::MutexLock lock(mu_);
  if (!cl_) return;
  if (rates_.down > 0) TrimDownCap(*cl_, rates_.down, trim_);
  if (!(cl_->key == key)) stale_ = true;
}

std::optional<std::unique_ptr<Client>> ClientHost::Close() {
  core::MutexLock lock(mu_);
  if (closed_) return std::nullopt;
  closed_ = true;
  return std::move(cl_);
}

bool ClientHost::Closed() const {
  core::MutexLock lock(mu_);
  return closed_;
}

int ClientHost::ListenPort() const {
  core::MutexLock lock(mu_);
  return cl_ ? cl_->ses->listen_port() : 0;
}

bool ClientHost::HasClient() const {
  core::MutexLock lock(mu_);
  return cl_ != nullptr;
}

bool ClientHost::Stale() const {
  core::MutexLock lock(mu_);
  return stale_;
}

std::optional<int64_t> ClientHost::Setting(std::string_view name) const {
  core::MutexLock lock(mu_);
  int n = lt::setting_by_name(lt::string_view(name.data(), name.size()));
  if (!cl_ || n < 0) return std::nullopt;
  lt::settings_pack p = cl_->ses->get_settings();
  switch (n & lt::settings_pack::type_mask) {
    case lt::settings_pack::int_type_base:
      return p.get_int(n);
    case lt::settings_pack::bool_type_base:
      return p.get_bool(n) ? 1 : 0;
    default:
      return std::nullopt;
  }
}

void ClientHost::AlertLoop(Client* c) {
  static const int recv_payload = lt::find_metric_idx("net.recv_payload_bytes");
  static const int down_queue = lt::find_metric_idx("net.limiter_down_queue");
  while (!c->stop.load()) {
    c->ses->wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    c->ses->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) c->own_ports->Add(ok->port);
      if (auto* st = lt::alert_cast<lt::session_stats_alert>(a)) {
        if (recv_payload < 0) continue;
        core::MutexLock lock(c->stats_mu);
        c->recv_payload = st->counters()[recv_payload];
        c->down_queue = down_queue < 0 ? 0 : st->counters()[down_queue];
        c->stats_at = Clock::now();
        continue;
      }
      if (a->category() & lt::alert_category::error)
        lib_log_.Warn(a->message(), {{"alert", std::string(a->what())}});
      routes_.Route(a);
    }
  }
}

void ClientHost::ApplyRates(const core::Settings& s) {
  Rates r = RatesOf(s);
  core::MutexLock lock(mu_);
  if (r.down == rates_.down && r.up == rates_.up) return;
  rates_ = r;
  if (!cl_) return;
  lt::settings_pack p;
  p.set_int(lt::settings_pack::download_rate_limit,
            static_cast<int>(std::min<int64_t>(r.down, INT32_MAX)));
  p.set_int(lt::settings_pack::upload_rate_limit,
            static_cast<int>(std::min<int64_t>(r.up, INT32_MAX)));
  p.set_int(lt::settings_pack::tick_interval, TickFor(r));
  cl_->ses->apply_settings(std::move(p));
  trim_.down_cap = r.down;
  trim_.trim_payload = -1;
}

}  // namespace dovrik::torrent
