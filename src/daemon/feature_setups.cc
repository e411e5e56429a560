/*
 * Sets up the built-in features: each function builds its protocol or media service from the
 * daemon's parts, registers it through the hooks and leaves in the handle what the daemon must
 * serve or close later. An error returned from a setup means that the feature is not available.
 * Torrent is the one that also runs a thread of its own, which clears the data of removed tasks
 * until the closer stops it.
 */
#include "daemon/feature_setups.h"

#include <chrono>
#include <memory>
#include <thread>

#include "engine/engine.h"
#include "media/downloader.h"
#include "media/service.h"
#include "protocol/ftpdl/downloader.h"
#include "protocol/metalink/preparer.h"
#include "protocol/sftpdl/downloader.h"
#include "protocol/torrent/service.h"
#include "remotefiles/remote_files_module.h"

namespace dovrik::daemon {

core::Error SetupFTP(const core::Context&, Deps&, Hooks& hooks, FeatureHandle&) {
  hooks.RegisterDownloader(std::make_shared<ftpdl::Downloader>());
  return {};
}

core::Error SetupSFTP(const core::Context&, Deps& deps, Hooks& hooks, FeatureHandle& handle) {
  auto sftp = std::make_shared<sftpdl::Downloader>();
  hooks.RegisterDownloader(sftp);
  // The module shares the SFTP downloader registered above but gets an FTP downloader of its own,
  // so it does not depend on the FTP feature being set up.
  handle.module = std::make_shared<remotefiles::RemoteFilesModule>(
      deps.env ? *deps.env : core::Env{}, deps.engine, std::make_shared<ftpdl::Downloader>(), sftp);
  return {};
}

core::Error SetupMetalink(const core::Context&, Deps& deps, Hooks& hooks, FeatureHandle& handle) {
  metalink::PreparerOptions options{
      .manager = deps.engine,
      .logger = deps.logger.With({core::Attr("component", std::string("metalink"))}),
  };
  if (deps.env) options.env = *deps.env;
  auto preparer = std::make_shared<metalink::Preparer>(std::move(options));
  hooks.AddPreparer(preparer);
  // The closer's copy of the pointer keeps the preparer alive until it can be closed.
  handle.closer = [preparer] { return preparer->Close(); };
  return {};
}

core::Error SetupMedia(const core::Context&, Deps& deps, Hooks& hooks, FeatureHandle& handle) {
  media::Options options;
  if (deps.env) options.env = *deps.env;
  // The service falls back to the daemon's own locator, never to the switch it is put into.
  if (deps.tools) options.env.tools = deps.tools->Current();
  options.data_dir = deps.paths.data;
  options.logger = deps.logger;
  auto made = media::Service::New(std::move(options));
  // Leaves before anything is registered or replaced, so a failed setup changes nothing in the
  // daemon.
  if (!made) return made.error();
  std::shared_ptr<media::Service> svc = *made;
  handle.closer = [svc] { return svc->Close(); };
  handle.module = svc;
  if (deps.tools) deps.tools->Replace(svc->Tools());
  hooks.RegisterDownloader(std::make_shared<media::Downloader>(svc));
  if (deps.engine) {
    // The engine may keep these functions longer than the feature lives. A weak pointer does not
    // hold the service, and once it is gone the capability reads as false.
    std::weak_ptr<media::Service> weak = svc;
    deps.engine->SetCapabilityFunc("ytdlp", [weak] {
      auto s = weak.lock();
      return s && s->YtDlp().has_value();
    });
    deps.engine->SetCapabilityFunc("ffmpeg", [weak] {
      auto s = weak.lock();
      return s && s->findFFmpeg().has_value();
    });
  }
  deps.Provide("media.convert", svc->convertService());
  return {};
}

namespace {

void ForgetTorrentTask(torrent::Service& svc, const core::Logger& log, const std::string& id) {
  auto r = svc.ForgetTask(id);
  // An invalid-state error is passed over in silence. Others are only logged, so one task's
  // failure does not stop the cleaning of the rest.
  if (!r && !core::Is(r.error(), core::ErrInvalidState)) {
    log.Warn("cannot forget the torrent data of a removed task", {{"task", id}, {"error", r.error()}});
  }
}

// Removed tasks lose their torrent state: those removed while the daemon was down at each
// (re)subscription, the others by their removal event.
void ForgetRemovedTorrents(const core::Context& ctx, torrent::Service& svc, engine::Engine* engine,
                           const core::Logger& log) {
  while (!ctx.IsDone()) {
    // Subscribed before the stored tasks are listed: a task removed in between then arrives as an
    // event, where the reverse order would miss it.
    core::Subscription sub = engine->Events().Subscribe(256);
    auto stored = svc.StoredTasks(std::chrono::minutes(10));
    if (!stored) {
      log.Warn("cannot list the stored torrent data", {{"error", stored.error()}});
    } else {
      for (const std::string& id : *stored) {
        auto task = engine->GetTask(id);
        // Only a definite "not found" counts as removed; after any other lookup error the data
        // stays.
        if (!task && core::Is(task.error(), core::ErrTaskNotFound)) ForgetTorrentTask(svc, log, id);
      }
    }
    // Ends when the context is done or the subscription gives no more events; in the second case
    // the outer loop subscribes and compares again.
    while (auto ev = sub.events->Receive(ctx)) {
      if ((*ev)->type == core::kEventTaskRemoved && !(*ev)->task_id.empty()) {
        ForgetTorrentTask(svc, log, (*ev)->task_id);
      }
    }
    sub.cancel();
    // Pauses a second so that a subscription that keeps ending does not spin, yet returns at once
    // when the context is done.
    if (ctx.WaitFor(std::chrono::seconds(1))) return;
  }
}

}  // namespace

core::Error SetupTorrent(const core::Context& ctx, Deps& deps, Hooks& hooks,
                         FeatureHandle& handle) {
  core::Logger log = deps.logger.With({core::Attr("component", std::string("torrent"))});
  torrent::Options options;
  if (deps.env) options.env = *deps.env;
  if (!deps.paths.data.empty()) options.data_dir = deps.paths.data + "/torrents";
  options.logger = log;
  auto svc = torrent::Service::New(std::move(options));
  if (!svc) return svc.error();
  std::shared_ptr<torrent::Service> service = *svc;
  service->Start(ctx);
  hooks.RegisterDownloader(service->Downloader());
  std::thread forget;
  // Does nothing by default, so the closer can call it even when there is no engine and no thread
  // was started.
  core::CancelFunc cancel = [] {};
  if (deps.engine) {
    auto [forget_ctx, stop] = core::WithCancel(ctx);
    cancel = stop;
    // The thread holds its own share of the service, but the engine is a plain pointer and must
    // stay alive until the closer has joined the thread.
    forget = std::thread([forget_ctx = forget_ctx, service, engine = deps.engine, log] {
      ForgetRemovedTorrents(forget_ctx, *service, engine, log);
    });
  }
  // A std::thread cannot be copied; behind a shared pointer it can sit in a closer that is.
  auto worker = std::make_shared<std::thread>(std::move(forget));
  handle.closer = [service, cancel, worker]() -> core::Result<void> {
    // The order matters: the join would not return without the cancel, and closing the service
    // before the join would pull it away from a thread still using it.
    cancel();
    if (worker->joinable()) worker->join();
    return service->Close();
  };
  return {};
}

void RegisterBuiltinFeatures(FeatureRegistry& registry) {
  registry.MustRegister("ftp", kFTPFeatureOrder, SetupFTP);
  registry.MustRegister("sftp", kSFTPFeatureOrder, SetupSFTP);
  registry.MustRegister("torrent", kTorrentFeatureOrder, SetupTorrent);
  registry.MustRegister("media", kMediaFeatureOrder, SetupMedia);
  registry.MustRegister("metalink", kMetalinkFeatureOrder, SetupMetalink);
}

}  // namespace dovrik::daemon
