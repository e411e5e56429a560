// Placing a staged payload into the task's folder so that a crash at any instant leaves either
// the whole staged payload or the whole placed file, never a replaced stranger's file. Before every
// step that changes the file system the placing record is handed to the owner to persist; the
// record read back after a restart tells whether the move finished, can be resumed or must be
// dropped. A single file is claimed by a rename that refuses to replace (except under overwrite),
// through a hidden stage file beside the destination when it lies on another volume; a multi-file
// result first reserves a fresh folder.
//
// The functions keep no state of their own and take no locks: the caller runs one placement per
// task at a time (the task's run) and owns the record between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::engine {

// The placing record, kept as JSON under the task's "engine.placing" metadata key.
struct PlacingRecord {
  std::string from;  // the staged payload, inside the run's temporary folder
  std::string to;  // the destination being claimed, or the folder reserved for a multi-file result
  std::string stage;    // the stage file of a cross-volume copy
  bool copied = false;  // the stage holds a complete copy
  bool folder = false;  // to is a folder this task created
  int64_t size = 0;     // the staged payload's size when the placement began; -1 when not a file
  std::string name;     // the task's name when the placement began
  std::string sha256;

  friend bool operator==(const PlacingRecord&, const PlacingRecord&) = default;
};

std::string EncodePlacing(const PlacingRecord& rec);
// A text that does not decode gives an empty record.
PlacingRecord DecodePlacing(std::string_view text);

// The hidden stage file of the task in folder dir: ".dovrik-move-<id>".
std::string StagePathIn(std::string_view dir, std::string_view id);

// The last element of a slash-separated path.
std::string PathBase(std::string_view path);
// Whether something (a dangling link included) lies at path; a status that cannot be read counts
// as nothing.
bool PathPresent(const std::string& path);

// path for n = 0, else "stem (n)suffix", the suffix being the file-type extension (compound ones
// such as ".tar.gz" count as one) in the letter case of the name.
std::string Numbered(std::string_view path, int n);
// The size of a regular file without following links; -1 for anything else or nothing.
int64_t FileSize(const std::string& path);

// The task's record with every unsafe path cleared, or none when it has none.
std::optional<PlacingRecord> ParsePlacing(const core::Task& task, std::string_view temp_dir);

// Named points of a placement, offered to a test hook so it can stop the process there.
inline constexpr std::string_view kStageClaimRecorded = "placement.claim-recorded";
inline constexpr std::string_view kStageCopied = "placement.copied";
inline constexpr std::string_view kStageClaimed = "placement.claimed";
inline constexpr std::string_view kStageFolderReserved = "placement.folder-reserved";
// The placed payload has been recorded in the task (engine.placed).
inline constexpr std::string_view kStagePlacedRecorded = "placement.placed-recorded";

// What a placement needs from its owner.
struct PlaceHooks {
  // Persists the record before the step that follows (null: removes it). Failures are the owner's
  // to log; the placement goes on.
  std::function<void(const PlacingRecord* rec)> record;
  // Set when the trash is enabled: hands the file about to be overwritten to the trash. Without
  // trash_on the file is replaced directly.
  bool trash_on = false;
  std::function<core::Result<void>(const std::string& path)> trash;
  // Free-space check of a folder (default: segfile's).
  std::function<core::Result<void>(const std::string& dir, int64_t need)> check_space;
  // Copies a file across volumes (default: segfile's CopyFile).
  std::function<core::Result<void>(const core::Context& ctx, const std::string& src,
                                   const std::string& dst)>
      copy;
  // A task-log line.
  std::function<void(std::string_view level, std::string_view message,
                     const core::StringMap& attrs)>
      log;
  // Test hook: called at each named point.
  std::function<void(std::string_view point)> point;
};

struct PlaceRequest {
  core::TaskID id;
  std::string dir;   // the task's folder
  std::string name;  // the task's name
  std::string sha256;
  std::string temp_dir;  // the run's temporary folder
  core::CollisionPolicy policy = core::CollisionPolicy::kRename;
  std::vector<std::string> staged;  // at least one file, inside temp_dir
};

struct Placed {
  std::vector<std::string> files;
  std::string path;
  std::string name;  // the task's name after the placement
  bool skipped = false;
};

// Moves the staged files into the task's folder under the policy. rec is the run's record: reused
// when it belongs to this payload (a resumed placement), replaced as the placement goes on, and
// handed to hooks.record before each claim.
[[nodiscard]] core::Result<Placed> MoveStaged(const core::Context& ctx, const PlaceRequest& req,
                                              std::shared_ptr<PlacingRecord>& rec,
                                              const PlaceHooks& hooks);

// Removes the stage files a placement of task may have left (the recorded one and the one in the
// task's folder). Failures are ignored.
void RemoveStages(const core::Task& task);
// RemoveStages, and the folder the task reserved for a multi-file result unless it is protected.
void RemovePlacement(const core::Task& task, const core::Settings* settings);

}  // namespace dovrik::engine
