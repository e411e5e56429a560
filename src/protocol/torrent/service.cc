/*
 * Sets up the state that torrent downloads share, hands it to the downloader and takes it down in
 * a fixed order. The service and its downloader work on one Impl, whose client, registry, upkeep
 * loop and completion database are used here. Closing the client comes first and decides which
 * Close call does the teardown. Per-task state lives in the database and in files named after the
 * task ID, so forgetting and listing tasks consult both.
 */
#include "protocol/torrent/service.h"

#include <unistd.h>

#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/file_path.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/client_config.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/disk_files.h"
#include "protocol/torrent/internal/payload_root.h"
#include "protocol/torrent/internal/redacting_handler.h"
#include "protocol/torrent/internal/service_impl.h"
#include "protocol/torrent/internal/torrent_file.h"
#include "security/safe_path.h"

namespace dovrik::torrent {

namespace fs = std::filesystem;

core::Result<std::shared_ptr<Service>> Service::New(Options options) {
  std::string dir = options.data_dir;
  if (dir.empty() && !options.env.data_dir.empty())
    dir = core::JoinFilePath(options.env.data_dir, "torrents");
  // An empty folder would put the torrent state wherever the process happens to run.
  if (dir.empty()) return core::Fail(core::Error::New("torrent: no data directory"));
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  // Only a relative folder can fail, when the working directory is gone.
  if (ec) {
    return core::Fail(
        core::Wrap(platform::Errno("getcwd", "", ec.value()), "torrent: data directory"));
  }
  // Only a check: the parsed address is dropped, and a bad one fails before the database is
  // opened.
  if (!options.listen_addr.empty()) {
    if (auto fixed = ParseListenAddr(options.listen_addr); !fixed)
      return core::Fail(core::Wrap(fixed.error(), "torrent: invalid ListenAddr"));
  }
  std::string data_dir = abs.lexically_normal().string();
  // Both redacted: tracker pass keys and magnet links never reach the daemon's log.
  core::Logger service_log = options.logger.With({core::Attr("component", std::string("torrent"))});
  core::Logger log(NewRedactingHandler(service_log.handler(), core::Level::kDebug));
  core::Logger lib_log(NewRedactingHandler(
      service_log.With({core::Attr("lib", std::string("libtorrent"))}).handler(),
      core::Level::kWarn));
  auto db = CompletionDB::Open(data_dir);
  if (!db) return core::Fail(core::Wrap(db.error(), "torrent"));
  // Must come before options is moved into Impl below.
  if (options.probe_timeout.count() <= 0) options.probe_timeout = std::chrono::milliseconds(90'000);
  auto impl = std::make_shared<Impl>(std::move(options), std::move(data_dir), std::move(log),
                                     std::move(lib_log), std::move(*db));
  return std::shared_ptr<Service>(new Service(impl));
}

Service::~Service() { (void)Close(); }

void Service::ApplyRates() { impl_->client.ApplyRates(*impl_->Settings()); }

void Service::Start(const core::Context& ctx) {
  // A raw pointer, because the loop is part of Impl and a shared one held by its thread would keep
  // Impl alive in a cycle. Stopping the loop joins the thread, so no tick outlives it.
  Impl* impl = impl_.get();
  impl_->loop.Start(ctx, [impl] { impl->Tick(); });
}

core::Result<void> Service::Close() {
  // Closed before the loop is stopped: the loop's Start checks for a closed client, so a late
  // Start cannot bring the thread back.
  auto client = impl_->client.Close();
  if (!client) return {};
  // The registry takes no task after the host closed: these are all that may still run.
  std::vector<std::shared_ptr<RunTask>> running = impl_->registry.AllRunning();
  // Joins the thread, so no tick overlaps the teardown below; Close must therefore not be called
  // from a tick.
  impl_->loop.Stop();
  // Runs see the closed service at their next tick and leave the client before it goes.
  for (auto& t : running) t->cv.NotifyAll();
  // Waits at most 200 x 50 ms, about 10 s, and less once the registry is empty.
  for (int i = 0; i < 200 && !impl_->registry.AllRunning().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CloseClient(std::move(*client));
  std::vector<core::Error> errs;
  // The database is closed last, so it stays open while the runs wind down.
  if (auto r = impl_->completion->Close(); !r) errs.push_back(r.error());
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

std::shared_ptr<core::Downloader> Service::Downloader() { return NewDownloader(impl_); }

core::Result<void> Service::ForgetTask(std::string_view task_id) {
  if (impl_->registry.Running(std::string(task_id))) {
    return core::Fail(core::Wrapf(core::ErrInvalidState, "torrent task {} is running", task_id));
  }
  std::vector<core::Error> errs;
  // The slash ends the ID: forgetting T1 must not also match the records of T10. A failure here
  // does not keep the files below from being tried.
  if (auto r = impl_->completion->ForgetPrefix(std::string(task_id) + "/"); !r)
    errs.push_back(r.error());
  if (auto path = StoredTorrentPath(impl_->data_dir, task_id)) {
    // A file already gone counts as removed, so forgetting a task twice is no error.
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
  auto ns = impl_->completion->Namespaces();
  if (!ns) return core::Fail(ns.error());
  // Keeps what precedes the first slash, or the whole name when there is none; the set merges a
  // task found in several places.
  for (const std::string& n : *ns) ids.insert(n.substr(0, n.find('/')));
  auto now = fs::file_time_type::clock::now();
  for (const std::string& sub : {std::string(), std::string("resume")}) {
    std::error_code ec;
    fs::path dir = sub.empty() ? fs::path(impl_->data_dir) : fs::path(impl_->data_dir) / sub;
    // With the error code, a folder that cannot be opened, such as a resume folder not yet made,
    // lists as empty.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string ext = e.path().extension().string();
      if (ext != ".torrent" && ext != ".resume") continue;
      std::error_code tec;
      auto mod = fs::last_write_time(e.path(), tec);
      // A file written 30 s ago is passed over when min_age is 60 s, as is one whose time cannot
      // be read. IDs from the database have no age test.
      if (tec || now - mod < min_age) continue;
      std::string id = e.path().stem().string();
      // A file name counts as a task ID only if StoredTorrentPath accepts it, the same test
      // ForgetTask applies before it removes files.
      if (StoredTorrentPath(impl_->data_dir, id)) ids.insert(id);
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

int Service::ListenPort() { return impl_->client.ListenPort(); }

bool Service::HasClient() { return impl_->client.HasClient(); }

std::optional<int64_t> Service::ClientSetting(std::string_view name) {
  return impl_->client.Setting(name);
}

bool Service::Stale() { return impl_->client.Stale(); }

}  // namespace dovrik::torrent
