/*
 * Holds the service's shared helpers, the info-dictionary cache, the delivery of library alerts to
 * running tasks, and the construction and upkeep of the service's parts. An alert goes through
 * Route, which finds the task by info hash, stores the outcome under the task's own lock and wakes
 * whoever waits on its cv. Routes and cached dictionaries are both keyed by info hash in
 * lower-case hex.
 */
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

}  // namespace

// Turns the 20 raw bytes into 40 digits, the form of the keys in the registry and in the routes.
std::string Hex(const lt::sha1_hash& h) {
  return core::HexLower(std::string_view(h.data(), h.size()));
}

std::shared_ptr<core::TaskError> ServiceClosed(std::string op) {
  return NewErr(core::ErrorKind::kTorrent, std::move(op), true, core::ErrClosed,
                "torrent service closed");
}

core::Result<InfoDict> DecodeInfoBytes(std::string_view bytes) {
  // The torrent decoder expects an outer dictionary with an "info" key, so the bytes are wrapped
  // in one: the empty dictionary "de" becomes "d4:infodee".
  std::string wrapped = fmt::format("d4:info{}e", bytes);
  auto meta = DecodeTorrent(wrapped);
  if (!meta) return core::Fail(meta.error());
  return meta->info;
}

void InfoCache::Put(const std::string& hex, const std::string& bytes) {
  // An entry larger than the whole budget is refused here, so the eviction below stops at the
  // latest when only the new entry is left.
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > kInfoCacheBudget) return;
  core::MutexLock lock(mu_);
  // A known hash keeps its first bytes and its place in the queue. Queued twice, it would be
  // evicted once and then looked up again in vain.
  if (entries_.contains(hex)) return;
  entries_.emplace(hex, bytes);
  order_.push_back(hex);
  size_ += static_cast<int64_t>(bytes.size());
  // The oldest entries go first: with 10 MiB stored, adding 8 MiB makes 18, so the 10 MiB entry
  // leaves and 8 remain. Both containers must lose the same hash, or size_ no longer matches what
  // is kept.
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
  // A copy is returned, as the entry may be evicted as soon as the lock is released.
  return it->second;
}

void RunTask::Fatal(std::shared_ptr<const core::TaskError> err) {
  core::MutexLock lock(mu);
  // Later errors are often consequences of the first, so they do not replace it, but waiters are
  // woken each time.
  if (!fatal) fatal = std::move(err);
  cv.NotifyAll();
}

std::shared_ptr<const core::TaskError> RunTask::FatalNow() {
  core::MutexLock lock(mu);
  return fatal;
}

void AlertRoutes::Add(const std::shared_ptr<RunTask>& t) {
  core::MutexLock lock(mu_);
  // The map holds a weak pointer, so a route does not keep a finished task alive; Find then
  // returns null for it.
  routes_[t->hex] = t;
}

void AlertRoutes::Remove(const std::string& hex, const RunTask* t) {
  core::MutexLock lock(mu_);
  auto it = routes_.find(hex);
  if (it == routes_.end()) return;
  // With t given, a route that meanwhile leads to another task of the same hash stays.
  if (t && it->second.lock().get() != t) return;
  routes_.erase(it);
}

std::shared_ptr<RunTask> AlertRoutes::Find(const lt::torrent_handle& h) {
  if (!h.is_valid()) return nullptr;
  std::string hex = Hex(h.info_hashes().get_best());
  // The lock covers the lookup only. Callers get a strong reference and take the task's own mutex
  // after this one is released, which keeps mu_ a leaf in the lock order.
  core::MutexLock lock(mu_);
  auto it = routes_.find(hex);
  return it == routes_.end() ? nullptr : it->second.lock();
}

// One more of the events a run waits to count.
void AlertRoutes::Count(const lt::torrent_handle& h, int RunTask::*counter) {
  // The member pointer lets one body serve resume_failures, renamed and prioritized. Events for a
  // torrent without a running task, such as a probe's, are dropped.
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
      // The data is encoded at once, because an alert is valid only until the library's next batch
      // is fetched. A newer result replaces one that was not yet taken.
      t->resume = lt::write_resume_data_buf(r->params);
      t->cv.NotifyAll();
    }
  } else if (auto* f = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    Count(f->handle, &RunTask::resume_failures);
  } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
    if (auto t = Find(fe->handle)) {
      // Only these two categories carry system error numbers. A value from another one, such as
      // the library's own, would be misread, a 2 as ENOENT for instance, so it becomes EIO.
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
      // A failed rename does not raise the renamed count, so a run waiting for that count learns
      // of it through the fatal error, which also wakes it.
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

// Members are built in the order of their declaration, not of this list. The client takes
// references to opts, the logs and routes, and the registry to the client and the cache as well,
// so these must stay declared ahead of their users.
Service::Impl::Impl(Options options, std::string data_folder, core::Logger service_log,
                    core::Logger library_log, std::unique_ptr<CompletionDB> completion_db)
    : opts(std::move(options)),
      data_dir(std::move(data_folder)),
      log(std::move(service_log)),
      lib_log(std::move(library_log)),
      completion(std::move(completion_db)),
      client(opts, log, lib_log, routes),
      registry(opts, data_dir, client, routes, cache),
      loop(client) {}

std::shared_ptr<const core::Settings> Service::Impl::Settings() const { return SettingsOf(opts); }

void Service::Impl::Tick() {
  auto s = Settings();
  // The client is first compared with the key of the current settings. Checking for idleness
  // afterwards lets one found stale in this step be replaced in the same step.
  client.Upkeep(KeyFor(*s, KeyInputs{.listen_addr = opts.listen_addr,
                                     .disable_dht = opts.disable_dht,
                                     .has_http = opts.env.http != nullptr}));
  registry.RestartIfIdle();
}

bool Service::Impl::Gone(const lt::torrent_handle& h) const {
  // The answer can be outdated as soon as it is given, since another thread may remove the
  // torrent; a caller must still expect a later call on h to throw.
  return client.Closed() || !h.is_valid();
}

}  // namespace dovrik::torrent
