/*
 * Picks the names a payload gets in its folder and claims them on disk. DecideRoot asks the
 * completion database first, then the resume state, and only when neither settles it does
 * ChooseRoot look at the folder. There ExistingUnits is just a first look; the exclusive creation
 * in ReserveName settles who owns a name, and losing it to another task leads to a second look.
 * The policy then decides between skipping, replacing and a numbered name from FreeRoot.
 */
#include "protocol/torrent/internal/payload_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/file_path.h"
#include "core/kind.h"
#include "platform/sys_error.h"
#include "protocol/torrent/internal/completion_db.h"
#include "protocol/torrent/internal/errors.h"
#include "security/safe_path.h"

namespace dovrik::torrent {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // tolower is undefined for negative values, hence the unsigned char parameters.
           return std::tolower(x) == std::tolower(y);
         });
}

core::Result<std::string> JoinUnit(const std::string& dir, const std::string& name) {
  auto joined = security::SafeJoin(dir, name);
  if (!joined) {
    return core::Fail(core::WithMessage(
        ErrUnsafeTorrentPath, fmt::format("{}: {}", ErrUnsafeTorrentPath.Message(),
                                          joined.error().Message())));
  }
  return joined;
}

// The entry's own status without following a link: none when it does not exist.
core::Result<std::optional<struct stat>> LstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // ENOTDIR means that a parent is no folder, so the entry cannot exist either. Other errors, such
  // as a denied search, are passed on: taking them for a free name would be a guess.
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return core::Fail(platform::Errno("lstat", path));
}

// A folder unit such as "Album" never equals a file's whole path "Album/b.txt", so a match means a
// file at the top level.
bool IsFileUnit(const Layout& layout, const std::string& unit) {
  for (const FileEntry& f : layout.files) {
    if (!f.padding && f.slash == unit) return true;
  }
  return false;
}

bool Selected(const std::vector<bool>& selection, size_t index) {
  return index >= selection.size() || selection[index];
}

std::vector<std::string> SlashParts(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last part is stored too; empty parts are dropped, so
  // "a//b/" gives a and b.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Goes backwards, newest first; remove deletes a folder only while it is empty.
void Unreserve(const std::vector<std::string>& made) {
  // Plain removals: each folder made here is still empty, each file still empty.
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::remove(it->c_str());
}

}  // namespace

std::string NumberedName(std::string_view name, int n, bool is_file) {
  if (n == 0) return std::string(name);
  if (is_file) {
    std::string ext = core::Ext(name);
    // Something must stand before the dot: ".mkv" becomes ".mkv (1)". The ending is cut from the
    // name itself and compared without case, so "movie.MKV" with the extension mkv becomes "movie
    // (1).MKV".
    if (!ext.empty() && ext.size() + 1 < name.size()) {
      std::string_view ending = name.substr(name.size() - ext.size() - 1);
      if (ending[0] == '.' && EqualFold(ending.substr(1), ext)) {
        return fmt::format("{} ({}){}", name.substr(0, name.size() - ending.size()), n, ending);
      }
    }
  }
  return fmt::format("{} ({})", name, n);
}

std::string WrapFolder(const Layout& layout, std::string_view wrap_name,
                       std::string_view hex_hash) {
  std::vector<std::string> units = layout.Units();
  auto is_unit = [&](std::string_view s) {
    return std::find(units.begin(), units.end(), s) != units.end();
  };
  std::string name(wrap_name);
  // The folder must not share a name with a top-level entry of the payload. If the name is "a.txt"
  // and so is a unit, "a" is tried, and the hash if that is a unit too. A leading dot is not taken
  // for an extension.
  if (name.empty() || is_unit(name)) {
    size_t sep = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    size_t from = sep == std::string::npos ? 0 : sep + 1;
    if (dot != std::string::npos && dot >= from && dot > 0) name.resize(dot);
  }
  if (name.empty() || is_unit(name)) return std::string(hex_hash);
  return name;
}

core::Result<std::vector<std::string>> ExistingUnits(const std::string& dir,
                                                     const Layout& layout) {
  std::vector<std::string> out;
  for (const std::string& unit : layout.Units()) {
    auto path = JoinUnit(dir, unit);
    if (!path) return core::Fail(path.error());
    auto st = LstatOf(*path);
    if (!st) return core::Fail(st.error());
    if (st->has_value()) out.push_back(*path);
  }
  return out;
}

core::Result<void> ReserveName(const std::string& dir, const std::string& name, bool is_file) {
  if (!is_file) {
    // mkdir never follows a link in its last component, and a unit is one component.
    std::string path = core::JoinFilePath(dir, name);
    // A slash is refused before mkdir runs, since mkdir would follow links in the earlier
    // components.
    if (name.find('/') != std::string::npos || ::mkdir(path.c_str(), 0755) != 0) {
      return core::Fail(platform::Errno("mkdir", path, name.find('/') != std::string::npos ? EINVAL : 0));
    }
    return {};
  }
  // O_CREAT with O_EXCL checks and creates in one step, so only one of two tasks gets the name.
  auto fd = security::OpenBeneath(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) {
    // The opener keeps errno only as text: an entry now in place is what refused the claim.
    std::string path = core::JoinFilePath(dir, name);
    struct stat st {};
    // Callers depend on EEXIST: FreeRoot moves on to the next number and ReserveUnits answers
    // false. With the opener's plain error both would give up.
    if (::lstat(path.c_str(), &st) == 0) return core::Fail(platform::Errno("open", path, EEXIST));
    return core::Fail(fd.error());
  }
  return {};
}

core::Result<bool> ReserveUnits(const std::string& dir, const Layout& layout,
                                const std::vector<bool>& selection) {
  std::vector<std::string> made;
  for (const std::string& unit : layout.Units()) {
    auto path = JoinUnit(dir, unit);
    if (!path) {
      Unreserve(made);
      return core::Fail(path.error());
    }
    bool is_file = false;
    size_t index = 0;
    for (const FileEntry& f : layout.files) {
      if (!f.padding && f.slash == unit) {
        is_file = true;
        index = static_cast<size_t>(f.index);
        break;
      }
    }
    // An unselected top-level file gets no empty placeholder; folders are claimed whatever the
    // selection.
    if (is_file && !Selected(selection, index)) continue;
    auto reserved = ReserveName(dir, unit, is_file);
    if (!reserved) {
      Unreserve(made);
      if (platform::ErrnoOf(reserved.error()) == EEXIST) return false;
      return core::Fail(reserved.error());
    }
    // Noted only after the claim succeeded, so Unreserve never removes an entry that someone else
    // made.
    made.push_back(*path);
  }
  return true;
}

core::Result<std::optional<std::vector<std::string>>> Replaceable(const std::string& dir,
                                                                  const Layout& layout) {
  using Answer = std::optional<std::vector<std::string>>;
  std::vector<std::string> files;
  for (const FileEntry& f : layout.files) {
    if (f.padding) continue;
    std::vector<std::string> parts = SlashParts(f.slash);
    std::string path = dir;
    // Checks each component with lstat, for "Album/a.flac" first Album and then the file, so a
    // link on the way is seen as a link and ends the search with no answer. A missing component
    // means there is nothing to replace for this file. An empty list is still an answer: nothing
    // is in the way.
    for (size_t i = 0; i < parts.size(); ++i) {
      path = core::JoinFilePath(path, parts[i]);
      auto st = LstatOf(path);
      if (!st) return core::Fail(st.error());
      if (!st->has_value()) break;
      bool last = i + 1 == parts.size();
      if (!last && !S_ISDIR((*st)->st_mode)) return Answer();
      if (last) {
        if (!S_ISREG((*st)->st_mode)) return Answer();
        files.push_back(path);
      }
    }
  }
  return Answer(std::move(files));
}

core::Result<std::string> FreeRoot(const std::string& dir, const Layout& layout,
                                   std::string_view hex_hash, const RootInput& in) {
  std::string base;
  bool is_file = false;
  // A natural top name has already been tried, so numbering starts at "Album (1)"; a wrapping
  // folder is new here and is first tried without a number.
  int start = 1;
  if (!layout.top().empty()) {
    base = layout.top();
    is_file = IsFileUnit(layout, base);
  } else {
    base = WrapFolder(layout, in.wrap_name, hex_hash);
    start = 0;
  }
  for (int n = start; n <= 9999; ++n) {
    std::string candidate = NumberedName(base, n, is_file);
    auto path = JoinUnit(dir, candidate);
    if (!path) return core::Fail(path.error());
    auto reserved = ReserveName(dir, candidate, is_file);
    if (reserved) return candidate;
    // Only a taken name is worth another number; other errors end the search.
    if (platform::ErrnoOf(reserved.error()) != EEXIST) return core::Fail(reserved.error());
  }
  return core::Fail(core::Errorf("no free name for {} in the download folder", base));
}

core::Result<RootPlan> ChooseRoot(const std::string& dir, const Layout& layout,
                                  std::string_view hex_hash, const RootInput& in) {
  auto existing = ExistingUnits(dir, layout);
  if (!existing) return core::Fail(existing.error());
  if (existing->empty()) {
    auto reserved = ReserveUnits(dir, layout, in.selection);
    if (!reserved) return core::Fail(reserved.error());
    if (*reserved) return RootPlan{.fresh = true};
    // Another task took a name after the first look. Looking again lets the skip policy below
    // report the paths now there.
    existing = ExistingUnits(dir, layout);
    if (!existing) return core::Fail(existing.error());
  }
  if (in.policy == "skip" && !existing->empty()) {
    return RootPlan{.skip = std::move(*existing)};
  }
  // Nothing is deleted here, the plan only lists the files. When a folder or link is in the way, a
  // numbered name is used instead.
  if (in.policy == "overwrite") {
    auto files = Replaceable(dir, layout);
    if (!files) return core::Fail(files.error());
    if (files->has_value()) return RootPlan{.fresh = true, .replace = std::move(**files)};
  }
  auto root = FreeRoot(dir, layout, hex_hash, in);
  if (!root) return core::Fail(root.error());
  return RootPlan{.root = std::move(*root), .fresh = true};
}

core::Result<RootPlan> DecideRoot(CompletionDB& db, std::string_view ns, const std::string& dir,
                                  const Layout& layout, std::string_view hex_hash,
                                  const RootInput& in) {
  auto recorded = db.Root(ns);
  if (!recorded) return core::Fail(recorded.error());
  // An empty recorded root is a decision too, the natural names, so presence is tested and not the
  // text.
  if (recorded->has_value()) return RootPlan{.root = **recorded};
  if (in.state_set) {
    auto set = db.SetRoot(ns, in.state_root);
    if (!set) return core::Fail(set.error());
    return RootPlan{.root = in.state_root};
  }
  if (db.HasRecords(ns) || in.use_existing) {
    auto set = db.SetRoot(ns, "");
    if (!set) return core::Fail(set.error());
    return RootPlan{};
  }
  auto plan = ChooseRoot(dir, layout, hex_hash, in);
  if (!plan) return core::Fail(plan.error());
  // A skip is not recorded, so the next run decides afresh.
  if (plan->skip) return plan;
  // Without this record a restart could take the folder claimed above for someone else's and move
  // on to the next number.
  auto set = db.SetRoot(ns, plan->root);
  if (!set) return core::Fail(set.error());
  return plan;
}

std::vector<bool> SelectionOf(const core::TorrentOptions* options, size_t file_count) {
  if (options == nullptr || options->selected_files.empty()) return {};
  std::vector<bool> out(file_count, false);
  bool any = false;
  for (int64_t i : options->selected_files) {
    if (i >= 0 && static_cast<size_t>(i) < file_count) {
      out[static_cast<size_t>(i)] = true;
      any = true;
    }
  }
  // An empty list means all files, so when no index is in range everything is selected and not
  // nothing. With 3 files, indexes 0, 2 and 7 select the first and last; 7 alone selects all.
  if (!any) return {};
  return out;
}

}  // namespace dovrik::torrent
