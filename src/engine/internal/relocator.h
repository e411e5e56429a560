// Moving a task's finished output to a new folder or name through the move journal over the data
// folder (move_journal.h), and replaying at start the journals an earlier process left. It has no
// lock of its own and touches no live task: the caller holds the task's id lock through a move and
// stores the moved task before it drops the journal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/task.h"
#include "engine/move_journal.h"
#include "engine/task_log_writer.h"

namespace dovrik::config {
class Manager;
}
namespace dovrik::store {
class Store;
}

namespace dovrik::engine::internal {

class Relocator {
 public:
  // What the relocator is handed; every reference outlives it.
  struct Parts {
    TaskLogWriter& logs;
    store::Store& store;
    config::Manager& cfg;
    const core::Clock& clock;
    core::Logger log;
    std::string data_dir;  // the journals' folder is "moves" in it
    // Ended by shutdown: it ends the moves in progress.
    core::Context finishing;
    // The engine's test hook of named points; tests set it after the wiring, so it is read at
    // each use.
    const std::function<void(std::string_view point)>& stage_hook;
  };

  explicit Relocator(const Parts& parts);

  // The move journal over the data folder.
  MoveJournal Journal() const;
  // Journals and performs one move of a task's output; the caller drops the journal
  // (Journal().Drop) after persisting the task.
  core::Result<void> Relocate(const core::Context& ctx, const MoveRecord& rec) const;
  // A context for a move: the caller's values without its cancellation, ended by shutdown; the
  // function releases it.
  std::pair<core::Context, core::CancelFunc> MoveContext(const core::Context& ctx) const;
  // Replays the journals an earlier process left; before any task is loaded.
  void RecoverMoves(const core::Context& ctx) const;
  // The task's output moved to the new name and folder (none: the task's own): the changed copy,
  // or none when nothing moved.
  core::Result<std::optional<core::Task>> MoveOutput(const core::Context& ctx,
                                                     const core::Task& old,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& dir) const;

 private:
  // Whether the folder may be moved or renamed as a whole with the task.
  bool MovableFolder(const core::Task& task, const std::string& folder) const;

  TaskLogWriter& logs_;
  store::Store& store_;
  config::Manager& cfg_;
  const core::Clock& clock_;
  const core::Logger log_;
  const std::string data_dir_;
  const core::Context finishing_;
  const std::function<void(std::string_view point)>& stage_hook_;
};

}  // namespace dovrik::engine::internal
