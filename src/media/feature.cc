/*
 * Builds one media service from the daemon's dependencies and shares ownership of it between the
 * feature handle and the downloader, while the capability checks merely observe it.
 */
#include "media/feature.h"

#include <memory>

#include "media/internal/downloader.h"
#include "media/service.h"

namespace dovrik::media {

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle& handle) {
  Options options;
  // Copied before the tools line below, which would otherwise be overwritten by this assignment.
  if (deps.env) options.env = *deps.env;
  // The service falls back to the daemon's own locator, never to the switch it is put into.
  if (deps.tools) options.env.tools = deps.tools->Current();
  options.data_dir = deps.paths.data;
  options.logger = deps.logger;
  auto made = Service::New(std::move(options));
  if (!made) return core::Fail(made.error());
  std::shared_ptr<Service> svc = *made;
  handle.closer = [svc] { return svc->Close(); };
  handle.module = svc;
  if (deps.tools) deps.tools->Replace(svc->Tools());
  hooks.RegisterDownloader(std::make_shared<Downloader>(svc));
  // A stored capability check holds a weak reference, so it does not keep the service alive; once
  // the service is gone, the lock fails and the answer is false.
  std::weak_ptr<Service> weak = svc;
  hooks.SetCapabilityFunc("ytdlp", [weak] {
    auto s = weak.lock();
    return s && s->discovery().YtDlp().has_value();
  });
  hooks.SetCapabilityFunc("ffmpeg", [weak] {
    auto s = weak.lock();
    return s && s->discovery().FindFFmpeg().has_value();
  });
  deps.Provide(feature::kMediaConvert, svc->ConvertService());
  return {};
}

}  // namespace dovrik::media
