// The move journal: moving a task's output to a new folder or name (possibly a long copy across
// volumes) is written down before anything moves, rewritten when a cross-volume copy is complete,
// and removed by the caller only after the task record naming the new place is stored. At start
// every journal an earlier process left is replayed: a move that completed is finished (the old
// copy removed, the stored task brought to the new place), one that did not is undone.
//
// One file per task in the folder "moves" of the data directory, named "<task id>.json", written
// atomically with owner-only permissions. Files are per task, so moves of different tasks never
// share one; the caller runs at most one move per task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::store {
class Store;
}

namespace dovrik::engine {

struct MoveRecord {
  core::TaskID task;
  std::string from;     // the output's current place: a file or a folder
  std::string to;       // the destination: the new folder joined with the new name
  std::string stage;    // the stage of a cross-volume copy, in the folder of to
  bool copied = false;  // the stage holds a complete copy
  std::string dir;      // the task's new folder
  std::string name;     // the task's new name
  bool output = false;  // the task's finished output (its path and files follow the move)
  int64_t size = -1;    // bytes under from when the move began; -1 unknown

  friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

std::string EncodeMove(const MoveRecord& rec);
// None when the text is not a journal record.
std::optional<MoveRecord> DecodeMove(std::string_view text);

// Named points of a move, offered to a test hook so it can stop the process there.
inline constexpr std::string_view kStageJournalWritten = "journal.written";
inline constexpr std::string_view kStageJournalCopied = "journal.copied";
inline constexpr std::string_view kStageJournalClaimed = "journal.claimed";

struct JournalHooks {
  // A task-log line (moves) and an engine-log line (replay at start).
  std::function<void(const core::TaskID& id, std::string_view level, std::string_view message,
                     const core::StringMap& attrs)>
      task_log;
  std::function<void(std::string_view level, std::string_view message,
                     const core::StringMap& attrs)>
      log;
  const core::Clock* clock = nullptr;  // none: the system clock
  // Test hook: called at each named point.
  std::function<void(std::string_view point)> point;
};

class MoveJournal {
 public:
  // data_dir empty: no journal at all (moves still happen, unjournaled).
  MoveJournal(std::string data_dir, JournalHooks hooks);

  // The journal file of the task, or "" when there is none (no data folder, an unsafe id).
  std::string PathFor(const core::TaskID& id) const;
  // Writes the task's journal file; nothing and no error when it has none.
  [[nodiscard]] core::Result<void> Write(const MoveRecord& rec) const;
  // Removes the task's journal file; failures are ignored.
  void Drop(const core::TaskID& id) const;

  // Journals and performs one move, never replacing an existing destination. The caller has
  // created the new folder, and drops the journal after storing the task. A move whose old copy
  // could not be removed entirely counts as done (logged); any other failure removes the journal
  // and is returned.
  [[nodiscard]] core::Result<void> Relocate(const core::Context& ctx, MoveRecord rec) const;

  // Replays every journal file against the store. Unreadable or misnamed files are removed; a
  // replay that fails keeps its file for the next start.
  void Recover(const core::Context& ctx, store::Store& store) const;
  // Replays one record.
  [[nodiscard]] core::Result<void> RecoverOne(const core::Context& ctx, store::Store& store,
                                              const MoveRecord& rec) const;

 private:
  void Log(std::string_view level, std::string_view message, const core::StringMap& attrs) const;

  std::string dir_;  // the "moves" folder, or empty
  JournalHooks hooks_;
};

}  // namespace dovrik::engine
