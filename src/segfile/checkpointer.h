// The checkpointer of a segmented transfer: saves the resume state periodically and once at the
// end, always flushing the part file first so a saved state never claims bytes that are not on the
// disk. Each save hands the encoded state to the engine (persist) and writes the control file, the
// latter also when the hand-over fails (and, at the end of a finished transfer, only then).
// Thread-safe: one save at a time under the checkpointer's lock; the snapshot, persist and
// control-file write run under it, so a slow store delays only the caller.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "segfile/part_file.h"
#include "segfile/resume_state.h"

namespace dovrik::segfile {

class Checkpointer {
 public:
  // Builds the state to save; nullopt saves nothing.
  using SnapshotFunc = std::function<std::optional<State>()>;
  // Hands the encoded state to the engine.
  using PersistFunc = std::function<core::Result<void>(std::string_view)>;

  // pf (may be null, not owned, must outlive the checkpointer) is flushed before every save;
  // control empty means no control file; an interval of zero or less becomes one second.
  Checkpointer(PartFile* pf, std::string control, core::Duration interval, SnapshotFunc snapshot,
               PersistFunc persist, const core::Clock& clock = core::SystemClock());

  // A save when at least the interval has passed since the last save began (the first call always
  // saves): true, or the save's error (as Save); false when no save was due.
  [[nodiscard]] core::Result<bool> Maybe();
  // A save now. Errors: the part file's flush error (nothing saved), the encode error, "segfile:
  // persist state: <cause>" when the hand-over failed (the control file is still written), else the
  // control file's error.
  core::Result<void> Save();
  // The save at the end of a transfer that finished, as Save; but the control file, which the
  // downloader removes next, is written only when the engine did not take the state: the engine's
  // copy is the later one, and a restart takes it over an older control file.
  core::Result<void> SaveFinished();

 private:
  core::Result<void> SaveLocked(bool finished);

  PartFile* const pf_;
  const std::string control_;
  const core::Duration interval_;
  const SnapshotFunc snapshot_;
  const PersistFunc persist_;
  const core::Clock& clock_;

  std::mutex mu_;  // one save at a time; guards last_, saved_once_
  std::chrono::steady_clock::time_point last_{};
  bool saved_once_ = false;
};

inline std::unique_ptr<Checkpointer> NewCheckpointer(PartFile* pf, std::string control,
                                                     core::Duration interval,
                                                     Checkpointer::SnapshotFunc snapshot,
                                                     Checkpointer::PersistFunc persist) {
  return std::make_unique<Checkpointer>(pf, std::move(control), interval, std::move(snapshot),
                                        std::move(persist));
}

}  // namespace dovrik::segfile
