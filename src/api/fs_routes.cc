// The folder picker and the opening or revealing of local files: local-only routes for the web
// interface, bounded on huge folders, refusing anything but a plain absolute path.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "api/decode.h"
#include "api/internal/sys_routes.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/sys_error.h"

namespace dovrik::api {

namespace {

// Body of the open and reveal requests. Decode fills it through Fields, and because FSAction
// decodes strictly, a member not named here is refused as an unknown field.
struct PathBody {
  std::string path;
  template <class V>
  void Fields(V& v) {
    v("path", path);
  }
};

// Lets unique_ptr close the directory stream on each way out of ListDirs, the failed read
// included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Holds a copy of the name, since the dirent that readdir returns may be overwritten by the next
// call on the same stream.
struct RawDirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The file system's roots: on this platform the one root.
std::vector<std::string> FSRoots() { return {"/"}; }

bool IsHiddenName(std::string_view name) { return name.starts_with('.'); }

// Without a desktop service (a server built for tests or tools) nothing can open files.
core::Result<void> NoOpener(const std::string&) {
  return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "no desktop opener"));
}

}  // namespace

// Works on the text alone, without touching the file system. The NUL check matters because c_str()
// callers would stop at that byte and act on a shorter path than the one checked.
// "/a//b/./c/../d/" comes back as "/a/b/d".
core::Result<std::string> CleanAbsPath(std::string_view field, std::string_view path) {
  std::string f(field);
  if (path.empty()) return core::Fail(core::InvalidError(f, "required"));
  if (path.size() > kMaxFSPathBytes || path.find('\0') != std::string_view::npos) {
    return core::Fail(core::InvalidError(f, "invalid path"));
  }
  if (!core::IsAbsFilePath(path))
    return core::Fail(core::InvalidError(f, "must be an absolute path"));
  return core::CleanFilePath(path);
}

// Turns the two errno groups a user can cause into not-found and forbidden errors that name the
// path. Anything else, such as EIO, passes through unchanged.
core::Error FSError(const std::string& path, core::Error err) {
  switch (platform::ErrnoOf(err)) {
    case ENOENT:
    case ENOTDIR:
      return core::Annotate(core::ErrNotFound, fmt::format("{} does not exist", path));
    case EACCES:
    case EPERM:
      return core::Annotate(core::ErrForbidden, fmt::format("permission denied: {}", path));
    default:
      return err;
  }
}

// Reads in batches under two separate limits: max_listed bounds the folders returned, max_examined
// the entries read, so that a folder full of plain files ends too. With a batch of 4 and
// max_examined 8, a folder of 30 files is cut after two batches.
core::Result<DirListing> ListDirs(const std::string& dir, bool show_hidden,
                                const DirLimits& limits) {
  DirListing out{.path = dir};
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return core::Fail(platform::Errno("open", dir));
  // The descriptor belongs to handle and must not be closed on its own.
  int dir_fd = ::dirfd(handle.get());
  size_t examined = 0;
  std::vector<RawDirEntry> batch;
  batch.reserve(limits.batch);
  while (true) {
    batch.clear();
    bool at_end = false;
    int read_errno = 0;
    while (batch.size() < limits.batch) {
      // readdir returns null both at the end and on failure; a changed errno alone tells them
      // apart, so it is cleared before the call.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        read_errno = errno;
        at_end = read_errno == 0;
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      batch.push_back({std::string(name), entry->d_type});
    }
    examined += batch.size();
    for (const RawDirEntry& entry : batch) {
      if (!show_hidden && IsHiddenName(entry.name)) continue;
      bool is_dir = entry.type == DT_DIR;
      // Only links (and entries of file systems that do not tell the type) cost a lookup.
      if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
        struct stat st {};
        // Flags of 0 follow links: a link to a folder is listed, while a dangling one fails the
        // lookup and is left out.
        is_dir = ::fstatat(dir_fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      // Tested once another folder is in hand, so exactly max_listed folders is no cut; the next
      // one sets truncated.
      if (out.dirs.size() >= limits.max_listed) {
        out.truncated = true;
        break;
      }
      out.dirs.push_back({entry.name, core::JoinFilePath(dir, entry.name)});
    }
    if (out.truncated) break;
    if (examined < limits.max_examined) {
      if (at_end) break;
      if (read_errno != 0) return core::Fail(platform::Errno("read", dir, read_errno));
      // Reached with a batch limit of 0, where the inner loop reads nothing and this loop would
      // otherwise spin.
      if (batch.empty()) break;
      continue;
    }
    // The limit was reached without seeing the end, so more entries may follow.
    if (!at_end && read_errno == 0) out.truncated = true;
    break;
  }
  // Sorting comes after the cut, so a truncated list holds the first folders read, not the first
  // by name. Names equal but for case fall back to byte order, which keeps "A" before "a".
  std::sort(out.dirs.begin(), out.dirs.end(), [](const DirEntry& a, const DirEntry& b) {
    std::string la = core::AsciiLower(a.name);
    std::string lb = core::AsciiLower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  return out;
}

void FSRoutes::Register(RouteList& routes) {
  constexpr bool kLocal = true;
  routes.Handle("GET", "/fs/dirs", Bind(this, &FSRoutes::FSDirs), kLocal);
  routes.Handle("POST", "/fs/open", Bind(this, &FSRoutes::FSOpen), kLocal);
  routes.Handle("POST", "/fs/reveal", Bind(this, &FSRoutes::FSReveal), kLocal);
}

void FSRoutes::FSDirs(apiutil::ResponseWriter& w, apiutil::Request& r) {
  std::vector<std::string> given = r.QueryValues("path");
  std::string path = given.empty() ? std::string() : given.front();
  if (path.empty()) path = platform::UserHomeDir();
  if (path.empty()) path = FSRoots().front();
  auto clean = CleanAbsPath("path", path);
  if (!clean) return Fail(r, w, clean.error());
  auto hidden = QueryBool(r, "hidden", false);
  if (!hidden) return Fail(r, w, hidden.error());
  struct stat st {};
  if (::stat(clean->c_str(), &st) != 0) {
    return Fail(r, w, FSError(*clean, platform::Errno("stat", *clean)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(r, w, core::InvalidError("path", "not a directory"));
  auto listing = ListDirs(*clean, *hidden);
  if (!listing) return Fail(r, w, FSError(*clean, listing.error()));
  listing->roots = FSRoots();
  // The root's parent cleans to the root itself, and is then left unset.
  std::string parent = core::JoinFilePath(*clean, "..");
  if (parent != *clean) listing->parent = parent;
  apiutil::WriteJSON(w, 200, *listing);
}

void FSRoutes::FSAction(apiutil::ResponseWriter& w, apiutil::Request& r,
                        const Action& action) {
  PathBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/false); !res) {
    return Fail(r, w, res.error());
  }
  auto clean = CleanAbsPath("path", body.path);
  if (!clean) return Fail(r, w, clean.error());
  struct stat st {};
  // lstat does not follow the last link, so a dangling link still counts as existing and can be
  // revealed.
  if (::lstat(clean->c_str(), &st) != 0) {
    return Fail(r, w, FSError(*clean, platform::Errno("lstat", *clean)));
  }
  if (auto done = action(*clean); !done) return Fail(r, w, done.error());
  apiutil::NoContent(w);
}

void FSRoutes::FSOpen(apiutil::ResponseWriter& w, apiutil::Request& r) {
  // An empty function means the server was given no opener; NoOpener then answers, after the same
  // body and path checks.
  FSAction(w, r, open_path_ ? open_path_ : NoOpener);
}

void FSRoutes::FSReveal(apiutil::ResponseWriter& w, apiutil::Request& r) {
  FSAction(w, r, reveal_path_ ? reveal_path_ : NoOpener);
}

}  // namespace dovrik::api
