// The supervisor and workers of a segmented transfer, their source choice and error policy.
#include "protocol/httpdl/segmented.h"

#include "core/errors.h"

namespace dovrik::httpdl {

namespace {
core::Error NotBuilt() {
  return core::NewError(core::ErrorKind::kInternal, "read", "segmented transfer not built", {});
}
}  // namespace

core::Error SegRun::Run() { return NotBuilt(); }
void SegRun::Spawn(int) {}
void SegRun::Abort(core::Error) {}
void SegRun::NoteErr(std::shared_ptr<core::TaskError>) {}
void SegRun::IdleExit() {}
void SegRun::Supervise() {}
core::Error SegRun::BestErr() { return NotBuilt(); }
void SegRun::Worker() {}
double SegRun::BestSpeed() { return 0; }
std::shared_ptr<Source> SegRun::PickSource(const std::shared_ptr<Source>&) { return nullptr; }
bool SegRun::MayStealFor(const Source&) { return true; }
std::pair<Action, core::Duration> SegRun::Handle(const std::shared_ptr<Source>&,
                                                 const core::Error&, int64_t, int&) {
  return {Action::kStop, {}};
}
void SegRun::Notify() { wake.TrySend(true); }
bool SegRun::AnyUsable() { return false; }

}  // namespace dovrik::httpdl
