/*
 * Brings the public saves together in SaveLocked, which expects the lock to be held. It takes one
 * snapshot, flushes the part file, encodes once, and offers the same bytes first to the hand-over
 * and then to the control file.
 */
#include "segfile/checkpointer.h"

namespace dovrik::segfile {

Checkpointer::Checkpointer(PartFile* pf, std::string control, core::Duration interval,
                           SnapshotFunc snapshot, PersistFunc persist, const core::Clock& clock)
    : pf_(pf),
      control_(std::move(control)),
      interval_(interval > core::Duration::zero() ? interval : std::chrono::seconds(1)),
      snapshot_(std::move(snapshot)),
      persist_(std::move(persist)),
      clock_(clock) {}

core::Result<bool> Checkpointer::Maybe() {
  std::lock_guard lock(mu_);
  // Measured on the steady clock, so a change of the wall clock neither delays a save nor forces
  // one.
  if (saved_once_ && clock_.Steady() - last_ < interval_) return false;
  if (auto r = SaveLocked(false); !r) return core::Fail(r.error());
  return true;
}

core::Result<void> Checkpointer::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked(false);
}

core::Result<void> Checkpointer::SaveFinished() {
  std::lock_guard lock(mu_);
  return SaveLocked(true);
}

core::Result<void> Checkpointer::SaveLocked(bool finished) {
  // Stamped before anything can fail, so a failing save is retried only after a full interval.
  last_ = clock_.Steady();
  saved_once_ = true;
  if (!snapshot_) return {};
  // Must come before the flush: bytes written after the snapshot are then merely not counted,
  // whereas a later snapshot could count bytes the flush missed.
  std::optional<State> state = snapshot_();
  if (!state) return {};
  state->updated_at = clock_.Now();
  if (pf_ != nullptr) {
    if (auto r = pf_->Sync(); !r) return r;
  }
  auto bytes = state->Encode();
  if (!bytes) return core::Fail(bytes.error());

  core::Error persist_err;
  bool persisted = false;
  if (persist_) {
    if (auto r = persist_(*bytes); !r) {
      persist_err = core::Wrap(r.error(), "segfile: persist state");
    } else {
      persisted = true;
    }
  }
  core::Error control_err;
  if (!control_.empty() && !(finished && persisted)) {
    if (auto r = WriteFileAtomic(control_, *bytes); !r) control_err = r.error();
  }
  // When both writes fail, the hand-over's error is returned and the control file's is dropped.
  if (persist_err) return core::Fail(persist_err);
  if (control_err) return core::Fail(control_err);
  return {};
}

}  // namespace dovrik::segfile
