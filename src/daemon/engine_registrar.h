// The engine as the features' Registrar: every call goes straight to the engine, which must outlive
// this adapter. Safe from any thread, as the engine's registrations are.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "feature/hooks.h"

namespace dovrik::engine {
class Engine;
}

namespace dovrik::daemon {

class EngineRegistrar final : public feature::Registrar {
 public:
  explicit EngineRegistrar(engine::Engine* engine) : engine_(engine) {}

  void RegisterDownloader(std::shared_ptr<core::Downloader> downloader) override;
  void AddPreparer(std::shared_ptr<core::Preparer> preparer) override;
  void AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) override;
  void SetTrashHandler(feature::TrashFunc handler) override;
  void SetSchemeAllower(std::function<bool(std::string_view scheme)> allow) override;
  void SetCapability(std::string_view name, bool value) override;
  void SetCapabilityFunc(std::string_view name, std::function<bool()> fn) override;

 private:
  engine::Engine* const engine_;
};

}  // namespace dovrik::daemon
