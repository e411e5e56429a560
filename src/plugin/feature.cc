#include "plugin/feature.h"

#include <algorithm>

#include "config/manager.h"
#include "core/manager.h"
#include "core/text.h"

namespace dovrik::plugin {
namespace {

void RegisterDownloaders(feature::Hooks& hooks, Host& host) {
  for (auto& d : host.Roles().Downloaders()) hooks.RegisterDownloader(d);
}

// The plugin routes; after every route but GET and HEAD, whatever its outcome, the downloaders
// are registered again, so that enabling, granting or reloading reaches new downloads at once.
class ChangeRouter final : public apiutil::Router {
 public:
  ChangeRouter(apiutil::Router& inner, std::shared_ptr<Host> host, feature::Hooks hooks)
      : inner_(inner), host_(std::move(host)), hooks_(std::move(hooks)) {}
  void Handle(std::string_view method, std::string_view pattern, apiutil::Handler h) override {
    inner_.Handle(method, pattern, Wrap(method, std::move(h)));
  }
  void HandleLocal(std::string_view method, std::string_view pattern, apiutil::Handler h) override {
    inner_.HandleLocal(method, pattern, Wrap(method, std::move(h)));
  }

 private:
  apiutil::Handler Wrap(std::string_view method, apiutil::Handler h) {
    if (method == "GET" || method == "HEAD") return h;
    return [h = std::move(h), host = host_, hooks = hooks_](apiutil::ResponseWriter& w,
                                                            apiutil::Request& r) mutable {
      h(w, r);
      RegisterDownloaders(hooks, *host);
    };
  }

  apiutil::Router& inner_;
  std::shared_ptr<Host> host_;
  feature::Hooks hooks_;
};

class Routes final : public apiutil::Module {
 public:
  Routes(std::shared_ptr<Host> host, feature::Hooks hooks)
      : host_(std::move(host)), hooks_(std::move(hooks)) {}
  void RegisterRoutes(apiutil::Router& router) override {
    ChangeRouter change(router, host_, hooks_);
    host_->RegisterRoutes(change);
  }

 private:
  std::shared_ptr<Host> host_;
  feature::Hooks hooks_;
};

}  // namespace

bool PluginScheme(const std::vector<PluginInfo>& list, std::string_view scheme) {
  std::string permission = "protocol:" + core::AsciiLower(scheme);
  return std::any_of(list.begin(), list.end(), [&](const PluginInfo& p) {
    return p.enabled &&
           std::find(p.granted.begin(), p.granted.end(), permission) != p.granted.end();
  });
}

core::Result<void> SetupFeature(const core::Context&, feature::Deps& deps, feature::Hooks& hooks,
                                feature::FeatureHandle& handle) {
  config::Manager* settings = deps.settings;
  if (settings == nullptr) return core::Fail(core::Error::New("plugin: no settings manager"));
  HostOptions options;
  options.dir = std::string(core::TrimSpace(settings->Current()->plugins.dir));
  options.data_dir = deps.paths.data;
  options.settings = [settings] { return settings->Get(); };
  options.update_settings =
      [settings](
          const std::function<core::Result<void>(core::Settings&)>& change) -> core::Result<void> {
    auto done = settings->Update(change);
    if (!done) return core::Fail(done.error());
    return {};
  };
  options.logger = deps.logger;
  options.app_version = deps.version;
  if (core::Manager* manager = deps.manager) {
    options.notify = [manager](const core::Notification& n) {
      core::Event event;
      event.type = std::string(core::kEventNotification);
      event.notification = n;
      manager->Status().Events().Publish(std::move(event));
    };
  }
  auto made = Host::New(std::move(options));
  if (!made) return core::Fail(made.error());
  std::shared_ptr<Host> host = *made;
  auto subscription = settings->Follow(config::Hook::kPlugins);
  host->Watch(subscription.channel, subscription.cancel);
  hooks.AddPreparer(host->Roles().Preparer());
  hooks.AddFinalizer(host->Roles().Finalizer());
  RegisterDownloaders(hooks, *host);
  // The allower may be asked after the module is gone, so it holds the host itself.
  hooks.SetSchemeAllower(
      [host](std::string_view scheme) { return PluginScheme(host->List(), scheme); });
  hooks.SetCapability("plugins", true);
  handle.module = std::make_shared<Routes>(host, hooks);
  handle.closer = [host]() -> core::Result<void> {
    (void)host->Close();
    return {};
  };
  return {};
}

}  // namespace dovrik::plugin
