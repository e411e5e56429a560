// The engine's registry as the features' Registrar: every call goes straight to the registry, which
// must outlive this adapter. Safe from any thread, as the registry is.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "feature/hooks.h"

namespace dovrik::engine {
class Registry;
}

namespace dovrik::daemon {

class EngineRegistrar final : public feature::Registrar {
 public:
  explicit EngineRegistrar(engine::Registry* registry) : registry_(registry) {}

  void RegisterDownloader(std::shared_ptr<core::Downloader> downloader) override;
  void AddPreparer(std::shared_ptr<core::Preparer> preparer) override;
  void AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) override;
  void SetNamer(std::shared_ptr<core::Namer> namer) override;
  void SetTrashHandler(feature::TrashFunc handler) override;
  void SetSchemeAllower(std::function<bool(std::string_view scheme)> allow) override;
  void SetCapability(std::string_view name, bool value) override;
  void SetCapabilityFunc(std::string_view name, std::function<bool()> fn) override;

 private:
  engine::Registry* const registry_;
};

}  // namespace dovrik::daemon
