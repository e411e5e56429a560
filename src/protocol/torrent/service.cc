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
  impl->completion = std::move(*db);
  if (options.probe_timeout.count() <= 0) options.probe_timeout = std::chrono::milliseconds(90'000);
  impl->opts = std::move(options);
  {
    core::MutexLock lock(impl->mu);
    impl->rates = RatesOf(*impl->Settings());
  }
  impl->weak_self = impl;
  return std::shared_ptr<Service>(new Service(impl));
}

Service::~Service() { (void)Close(); }

void Service::ApplyRates() { impl_->ApplyRates(*impl_->Settings()); }

void Service::Start(const core::Context& ctx) {
  core::MutexLock loop_lock(impl_->loop_mu);
  if (impl_->loop.joinable()) return;
  {
    core::MutexLock lock(impl_->mu);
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
    core::MutexLock lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    for (auto& [id, t] : impl_->tasks) running.push_back(t);
    client = std::move(impl_->cl);
  }
  {
    core::MutexLock loop_lock(impl_->loop_mu);
    if (impl_->loop_cancel) impl_->loop_cancel();
    if (impl_->loop.joinable()) impl_->loop.join();
  }
  // Runs see the closed service at their next tick and leave the client before it goes.
  for (auto& t : running) t->cv.NotifyAll();
  for (int i = 0; i < 200; ++i) {
    {
      core::MutexLock lock(impl_->mu);
      if (impl_->tasks.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Impl::CloseClient(std::move(client));
  std::vector<core::Error> errs;
  if (auto r = impl_->completion->Close(); !r) errs.push_back(r.error());
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

std::shared_ptr<core::Downloader> Service::Downloader() { return NewDownloader(impl_); }

core::Result<void> Service::ForgetTask(std::string_view task_id) {
  {
    core::MutexLock lock(impl_->mu);
    if (impl_->tasks.contains(std::string(task_id))) {
      return core::Fail(core::Wrapf(core::ErrInvalidState, "torrent task {} is running", task_id));
    }
  }
  std::vector<core::Error> errs;
  if (auto r = impl_->completion->ForgetPrefix(std::string(task_id) + "/"); !r)
    errs.push_back(r.error());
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
  auto ns = impl_->completion->Namespaces();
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
  core::MutexLock lock(impl_->mu);
  return impl_->cl ? impl_->cl->ses->listen_port() : 0;
}

bool Service::HasClient() {
  core::MutexLock lock(impl_->mu);
  return impl_->cl != nullptr;
}

std::optional<int64_t> Service::ClientSetting(std::string_view name) {
  core::MutexLock lock(impl_->mu);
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
  core::MutexLock lock(impl_->mu);
  return impl_->stale;
}

}  // namespace dovrik::torrent