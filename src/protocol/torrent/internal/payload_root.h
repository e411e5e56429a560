// Where a torrent's payload lands in the task folder: under its natural top-level names, under a
// numbered name when something is already there ("Album (1)", "movie (1).MKV"), in a wrapping
// folder, over existing files, or nowhere (skipped). Names are claimed on disk by exclusive creation
// beneath the task folder without following links, so two tasks never take the same name and a
// link planted in the folder never redirects the claim. The decision is recorded in the completion
// database so that restarts find the same payload without looking at the disk again.
//
// Functions work on their arguments and the file system only; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "protocol/torrent/internal/layout.h"

namespace dovrik::torrent {

class CompletionDB;

// The inputs of the decision, filled by the task run.
struct RootInput {
  std::string policy = "rename";  // rename, overwrite, skip
  bool use_existing = false;
  bool state_set = false;  // a root recorded in the resume state
  std::string state_root;
  std::string wrap_name;  // the task's name made safe; empty when refused
  std::vector<bool> selection;  // the stored file selection by file index; beyond it: selected
};

struct RootPlan {
  std::string root;  // replaces the layout's top (Layout::WithRoot); empty: the natural names
  bool fresh = false;  // the place held none of the payload's data when it was claimed
  std::optional<std::vector<std::string>> skip;  // existing payload paths (policy skip)
  std::vector<std::string> replace;              // regular files the download replaces
};

// "%s (%d)%s" around the extension of a file (compound endings whole, the name's own case kept),
// else "%s (%d)"; n 0 gives the name itself.
std::string NumberedName(std::string_view name, int n, bool is_file);
// The wrapping folder of a torrent without top folder: the task's name, else without its
// extension, else the info hash (hex).
std::string WrapFolder(const Layout& layout, std::string_view wrap_name, std::string_view hex_hash);

// The payload's top-level names that exist in the task folder (links not followed).
[[nodiscard]] core::Result<std::vector<std::string>> ExistingUnits(const std::string& dir,
                                                                   const Layout& layout);
// Claims name (one component) in dir: a new folder (0755) or a new empty file (0644). Fails with
// EEXIST (platform::ErrnoOf) when the name exists in any form.
[[nodiscard]] core::Result<void> ReserveName(const std::string& dir, const std::string& name,
                                             bool is_file);
// Claims every unit; true when all were claimed, false (nothing left behind) when one exists.
[[nodiscard]] core::Result<bool> ReserveUnits(const std::string& dir, const Layout& layout,
                                              const std::vector<bool>& selection);
// The regular files the payload would replace, or none when a payload path is taken by a folder,
// link or special file.
[[nodiscard]] core::Result<std::optional<std::vector<std::string>>> Replaceable(
    const std::string& dir, const Layout& layout);
// Claims the first free numbered name (up to 9,999): "no free name for %s in the download folder".
[[nodiscard]] core::Result<std::string> FreeRoot(const std::string& dir, const Layout& layout,
                                                 std::string_view hex_hash, const RootInput& in);
[[nodiscard]] core::Result<RootPlan> ChooseRoot(const std::string& dir, const Layout& layout,
                                                std::string_view hex_hash, const RootInput& in);
// The decision for the namespace ns: the recorded one, else the resume state's, else the natural
// names when data is to be used in place, else ChooseRoot (recorded unless skipped).
[[nodiscard]] core::Result<RootPlan> DecideRoot(CompletionDB& db, std::string_view ns,
                                                const std::string& dir, const Layout& layout,
                                                std::string_view hex_hash, const RootInput& in);

// The stored selection of a task's torrent options as a per-file flag list (empty: all selected).
std::vector<bool> SelectionOf(const core::TorrentOptions* options, size_t file_count);

}  // namespace dovrik::torrent
