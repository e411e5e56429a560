// Test-only: a library session on loopback that seeds a torrent made at test time from real files
// (real piece hashes), with DHT, local discovery and port mapping off, so a test or benchmark has a
// peer to download from and no traffic leaves the machine.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovrik::torrent::testing {

// Writes files (relative path, content) under dir and makes a v1 torrent of them named name,
// announced to tracker when one is given.
inline std::string MakeSeedTorrent(const std::string& dir, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& files,
                                   int piece_size = 16384, const std::string& tracker = "") {
  namespace lt = libtorrent;
  namespace fs = std::filesystem;
  for (const auto& [rel, content] : files) {
    fs::path p = fs::path(dir) / name / rel;
    if (files.size() == 1 && rel.empty()) p = fs::path(dir) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  lt::file_storage fs_;
  lt::add_files(fs_, (fs::path(dir) / name).string());
  lt::create_torrent ct(fs_, piece_size, lt::create_torrent::v1_only);
  lt::set_piece_hashes(ct, dir);
  if (!tracker.empty()) ct.add_tracker(tracker);
  ct.set_creator("");
  std::string out;
  lt::bencode(std::back_inserter(out), ct.generate());
  return out;
}

// The whole content of a file ("" when it cannot be read).
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline libtorrent::settings_pack LoopbackPack() {
  namespace lt = libtorrent;
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  return p;
}

class Seeder {
 public:
  // save_dir holds the payload as MakeSeedTorrent wrote it.
  Seeder(const std::string& torrent, const std::string& save_dir, bool seed_mode = true,
         libtorrent::settings_pack pack = LoopbackPack()) {
    namespace lt = libtorrent;
    ses_ = std::make_unique<lt::session>(lt::session_params(std::move(pack)));
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())),
        lt::from_span);
    p.save_path = save_dir;
    if (seed_mode) p.flags |= lt::torrent_flags::seed_mode;
    p.flags &= ~lt::torrent_flags::auto_managed;
    p.flags &= ~lt::torrent_flags::paused;
    handle_ = ses_->add_torrent(std::move(p));
    hex_ = lt::aux::to_hex(handle_.info_hashes().v1);
  }
  int Port() const { return ses_->listen_port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  const std::string& Hex() const { return hex_; }
  std::string Magnet() const { return "magnet:?xt=urn:btih:" + hex_ + "&x.pe=" + Address(); }
  libtorrent::torrent_handle Handle() const { return handle_; }
  libtorrent::session& Session() { return *ses_; }

 private:
  std::unique_ptr<libtorrent::session> ses_;
  libtorrent::torrent_handle handle_;
  std::string hex_;
};

}  // namespace dovrik::torrent::testing
