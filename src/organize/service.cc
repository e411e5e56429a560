#include "organize/service.h"

#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "organize/internal/templates.h"
#include "security/scanner.h"
#include "store/store.h"

namespace dovrik::organize {

core::Result<std::shared_ptr<Service>> Service::New(Options options) {
  if (!options.settings)
    return core::Fail(core::Error::New("organize: Options.Settings is required"));
  if (options.store == nullptr) {
    return core::Fail(core::Error::New("organize: Options.Store is required"));
  }
  if (options.paths.data.empty() || !core::IsAbsFilePath(options.paths.data)) {
    return core::Fail(
        core::Error::New("organize: Options.Paths.Data must be an absolute directory"));
  }
  core::CapabilityRegistry* registry = options.capabilities;
  std::shared_ptr<Service> svc(new Service(std::move(options)));
  if (registry != nullptr) {
    // The engine keeps the function as long as it lives, which may be longer than the service.
    registry->SetCapabilityFunc("antivirus", [weak = std::weak_ptr<Service>(svc)] {
      auto alive = weak.lock();
      return alive != nullptr && alive->checks_.AntivirusAvailable();
    });
  }
  return svc;
}

Service::Service(Options options)
    : s_(options),
      naming_(s_),
      trash_(s_),
      cleaner_(s_),
      checks_(s_, std::move(options.scanner_factory), std::move(options.scanner)) {
  for (auto& p : options.preview) {
    if (p) preview_.push_back(std::move(p));
  }
}

Service::~Service() { (void)Close(); }

core::Result<void> Service::Start(const core::Context& ctx) {
  std::lock_guard life(life_mu_);
  if (closed_) return core::Fail(core::ErrClosed);
  if (running_) return {};
  running_ = true;
  auto [loop_ctx, cancel] = core::WithCancel(ctx);
  cancel_ = std::move(cancel);
  loop_ = std::thread([this, loop_ctx = loop_ctx] { Loop(loop_ctx); });
  return {};
}

core::Result<void> Service::Close() {
  core::CancelFunc cancel;
  std::thread loop;
  {
    std::lock_guard life(life_mu_);
    closed_ = true;
    running_ = false;
    cancel = std::move(cancel_);
    loop = std::move(loop_);
  }
  if (cancel) cancel();
  if (loop.joinable()) loop.join();
  return {};
}

void Service::Loop(const core::Context& ctx) {
  core::Duration wait = maint_delay_;
  // The period counts from the end of a pass, so a slow pass never makes the next one follow at
  // once.
  while (s_.clock->Sleep(ctx, wait)) {
    auto report = RunMaintenance(ctx);
    if (!report && !ctx.IsDone()) {
      s_.log.Warn("organize: maintenance failed", {core::Attr("error", report.error().Message())});
    }
    wait = maint_every_;
  }
}

core::Result<MaintenanceReport> Service::RunMaintenance(const core::Context& ctx) {
  passes_.fetch_add(1);
  MaintenanceReport report;
  std::vector<core::Error> failures;
  TrashSweep purged = trash_.PurgeTrash(ctx);
  report.trash_purged = purged.removed;
  report.trash_freed = purged.freed;
  if (purged.err) failures.push_back(purged.err);
  std::vector<core::Error> cleanup_failures;
  auto cleaned = cleaner_.CleanupTemp(ctx, /*dry_run=*/false, &cleanup_failures);
  if (cleaned) {
    report.temp_removed = static_cast<int64_t>(cleaned->removed.size());
    report.temp_freed = cleaned->freed;
    if (!cleanup_failures.empty()) failures.push_back(core::Join(std::move(cleanup_failures)));
  } else {
    failures.push_back(cleaned.error());
  }
  if (report.trash_purged > 0 || report.temp_removed > 0) {
    s_.log.Info("organize: maintenance done", {core::Attr("trashPurged", report.trash_purged),
                                               core::Attr("trashFreed", report.trash_freed),
                                               core::Attr("tempRemoved", report.temp_removed),
                                               core::Attr("tempFreed", report.temp_freed)});
  }
  if (!failures.empty()) return core::Fail(core::Join(std::move(failures)));
  return report;
}

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::organize::MaintenanceReport);
