/*
 * Hands each registration a feature makes on to the engine's registry, adding no check, lock or
 * copy of its own. Pointers and callables are moved through, so the adapter keeps no share in
 * them. The engine's full header is needed here, since the adapter's own header only declares
 * Registry.
 */
#include "daemon/engine_registrar.h"

#include "engine/engine.h"

namespace dovrik::daemon {

void EngineRegistrar::RegisterDownloader(std::shared_ptr<core::Downloader> downloader) {
  registry_->RegisterDownloader(std::move(downloader));
}
void EngineRegistrar::AddPreparer(std::shared_ptr<core::Preparer> preparer) {
  registry_->AddPreparer(std::move(preparer));
}
void EngineRegistrar::AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) {
  registry_->AddFinalizer(std::move(finalizer));
}
void EngineRegistrar::SetNamer(std::shared_ptr<core::Namer> namer) {
  registry_->SetNamer(std::move(namer));
}
void EngineRegistrar::SetTrashHandler(feature::TrashFunc handler) {
  registry_->SetTrashHandler(std::move(handler));
}
void EngineRegistrar::SetSchemeAllower(std::function<bool(std::string_view scheme)> allow) {
  registry_->SetSchemeAllower(std::move(allow));
}
void EngineRegistrar::SetCapability(std::string_view name, bool value) {
  registry_->SetCapability(name, value);
}
// The function is passed on without being called here, unlike SetCapability, which takes a ready
// value.
void EngineRegistrar::SetCapabilityFunc(std::string_view name, std::function<bool()> fn) {
  registry_->SetCapabilityFunc(name, std::move(fn));
}

}  // namespace dovrik::daemon
