#include "daemon/engine_registrar.h"

#include "engine/engine.h"

namespace dovrik::daemon {

void EngineRegistrar::RegisterDownloader(std::shared_ptr<core::Downloader> downloader) {
  engine_->RegisterDownloader(std::move(downloader));
}
void EngineRegistrar::AddPreparer(std::shared_ptr<core::Preparer> preparer) {
  engine_->AddPreparer(std::move(preparer));
}
void EngineRegistrar::AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) {
  engine_->AddFinalizer(std::move(finalizer));
}
void EngineRegistrar::SetTrashHandler(feature::TrashFunc handler) {
  engine_->SetTrashHandler(std::move(handler));
}
void EngineRegistrar::SetSchemeAllower(std::function<bool(std::string_view scheme)> allow) {
  engine_->SetSchemeAllower(std::move(allow));
}
void EngineRegistrar::SetCapability(std::string_view name, bool value) {
  engine_->SetCapability(name, value);
}
void EngineRegistrar::SetCapabilityFunc(std::string_view name, std::function<bool()> fn) {
  engine_->SetCapabilityFunc(name, std::move(fn));
}

}  // namespace dovrik::daemon
