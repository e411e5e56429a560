/*
 * Keeps three maps in step with the torrents in the client. Each change holds mu_ across the
 * lookup, the client call and the map update, so two callers cannot both find a hash free and add
 * it. Register takes a hash out of probes_ and enters it in owners_ and tasks_, which Unregister
 * clears again; AcquireProbe and ReleaseProbe count the users of a shared probe torrent. Both ways
 * out end in the idle check, which needs the maps already updated.
 */
#include "protocol/torrent/internal/registry.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/file_path.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/internal/service_impl.h"

namespace dovrik::torrent {

void AddExtraPeers(const Options& opts, const lt::torrent_handle& h, const std::string& hex) {
  if (!opts.extra_peers) return;
  for (const std::string& text : opts.extra_peers(hex)) {
    // The last colon splits host from port, because an IPv6 host has colons of its own:
    // "[::1]:6881" gives the host "[::1]", then "::1" without its brackets, and the port 6881.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    lt::error_code ec;
    // Only literal addresses parse here. A host name sets ec, and its entry is skipped without
    // stopping the others.
    lt::address addr = lt::make_address(host, ec);
    // atoi gives 0 for text that is no number, which the range check below drops together with
    // port 0.
    int port = std::atoi(text.c_str() + colon + 1);
    if (ec || port <= 0 || port > 65535) continue;
    h.connect_peer(lt::tcp::endpoint(addr, static_cast<std::uint16_t>(port)),
                   lt::peer_info::resume_data);
  }
}

core::Result<void> Registry::Register(const std::shared_ptr<RunTask>& t, lt::add_torrent_params p,
                                      int64_t max_conns) {
  core::MutexLock lock(mu_);
  if (tasks_.contains(t->id)) {
    return core::Fail(core::Error(
        NewErr(core::ErrorKind::kInternal, "connect", false, {}, "task is already running")));
  }
  if (auto ready = client_.Ready(); !ready) return core::Fail(ready.error());
  if (auto it = owners_.find(t->hex); it != owners_.end()) {
    return core::Fail(
        core::Error(NewErrf(core::ErrorKind::kTorrent, "connect", false, core::ErrDuplicate,
                            "this torrent is already active in task {}", it->second->id)));
  }
  // A probe's torrent of this hash must leave first, since the task adds its own with other
  // parameters. Its entry goes whatever its count, and is not put back if the add below fails; the
  // probes' later ReleaseProbe calls then find nothing to release.
  if (auto it = probes_.find(t->hex); it != probes_.end()) {
    client_.RemoveTorrent(it->second.handle);
    probes_.erase(it);
  }
  // The cap of 16777216 keeps the narrowing to int in range. Zero or less leaves the value that p
  // came with.
  if (max_conns > 0) p.max_connections = static_cast<int>(std::min<int64_t>(max_conns, 1 << 24));
  // The route exists before the torrent does, so an alert raised as soon as it is added already
  // finds its task. A failed add takes the route back.
  routes_.Add(t);
  lt::error_code ec;
  auto added = client_.AddTorrent(std::move(p), ec);
  if (!added || ec) routes_.Remove(t->hex);
  if (!added) return core::Fail(added.error());
  if (ec) {
    // By now neither owners_ nor probes_ has this hash, so a duplicate is a torrent that the
    // client itself still holds.
    if (ec == lt::errors::duplicate_torrent) {
      return core::Fail(core::Error(
          NewErr(core::ErrorKind::kTorrent, "connect", true, {}, "torrent is busy, retry")));
    }
    return core::Fail(core::Error(NewErr(core::ErrorKind::kTorrent, "connect", false,
                                         core::Error::New(ec.message()),
                                         fmt::format("cannot add the torrent: {}", ec.message()))));
  }
  t->handle = *added;
  AddExtraPeers(opts_, t->handle, t->hex);
  // The maps are filled only after the add succeeded, so a failed Register leaves no task behind
  // in them.
  owners_[t->hex] = t;
  tasks_[t->id] = t;
  return {};
}

void Registry::Unregister(const std::shared_ptr<RunTask>& t) {
  core::MutexLock lock(mu_);
  // Entries are erased only while they lead to this very task, so another task under the same ID
  // or hash keeps its place.
  if (auto it = tasks_.find(t->id); it != tasks_.end() && it->second == t) tasks_.erase(it);
  if (auto it = owners_.find(t->hex); it != owners_.end() && it->second == t) owners_.erase(it);
  client_.RemoveTorrent(t->handle);
  routes_.Remove(t->hex, t.get());
  RestartIfIdleLocked();
}

core::Result<lt::torrent_handle> Registry::AcquireProbe(const TorrentToAdd& wanted) {
  core::MutexLock lock(mu_);
  if (auto ready = client_.Ready(); !ready) return core::Fail(ready.error());
  std::string hex = core::HexLower(wanted.info_hash);
  // A running task's torrent is lent without a count. Releasing it later does nothing, as probes_
  // has no entry for the hash.
  if (auto it = owners_.find(hex); it != owners_.end()) return it->second->handle;
  auto it = probes_.find(hex);
  if (it == probes_.end()) {
    lt::add_torrent_params p = *wanted.params;
    if (auto bytes = cache_.Get(hex)) {
      lt::error_code ec;
      auto ti = std::make_shared<lt::torrent_info>(
          lt::span<char const>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())), ec,
          lt::from_span);
      if (!ec) p.ti = ti;
    }
    p.save_path = core::JoinFilePath(data_dir_, "probe");
    // With upload_mode the library requests no pieces, and default_dont_download starts every file
    // unwanted, so a probe can learn the metadata without fetching payload.
    p.flags |= lt::torrent_flags::upload_mode | lt::torrent_flags::default_dont_download;
    // The library's default flags include both auto_managed and paused: the first would let its
    // queue stop the probe, the second would add it stopped.
    p.flags &= ~lt::torrent_flags::auto_managed;
    p.flags &= ~lt::torrent_flags::paused;
    lt::error_code ec;
    auto added = client_.AddTorrent(std::move(p), ec);
    if (!added) return core::Fail(added.error());
    if (ec) {
      return core::Fail(core::Error(
          NewErr(core::ErrorKind::kTorrent, "probe", true, {}, "torrent is busy, retry")));
    }
    AddExtraPeers(opts_, *added, hex);
    // The entry starts at 0 because the shared increment below counts the first user as well as
    // later ones.
    it = probes_.emplace(hex, ProbeEntry{*added, 0}).first;
  }
  ++it->second.refs;
  return it->second.handle;
}

void Registry::ReleaseProbe(const std::string& hex, const lt::torrent_handle& h) {
  core::MutexLock lock(mu_);
  auto it = probes_.find(hex);
  // The handle is compared because the hash may have a newer entry: a task can replace the probe's
  // torrent and end, and another probe can then add the hash again. An old user must not lower
  // that entry's count.
  if (it == probes_.end() || it->second.handle != h) return;
  if (--it->second.refs > 0) return;
  client_.RemoveTorrent(h);
  probes_.erase(it);
  RestartIfIdleLocked();
}

std::shared_ptr<RunTask> Registry::Running(const std::string& id) {
  core::MutexLock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RunTask>> Registry::AllRunning() {
  core::MutexLock lock(mu_);
  std::vector<std::shared_ptr<RunTask>> out;
  // The caller gets its own references, so the listed tasks stay alive even if they are
  // unregistered once the lock is released.
  for (auto& [id, t] : tasks_) out.push_back(t);
  return out;
}

void Registry::RestartIfIdle() {
  core::MutexLock lock(mu_);
  RestartIfIdleLocked();
}

void Registry::RestartIfIdleLocked() {
  if (!owners_.empty() || !probes_.empty() || !tasks_.empty()) return;
  client_.RestartIfStale();
}

}  // namespace dovrik::torrent
