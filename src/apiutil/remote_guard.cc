/*
 * Decides what a remote caller may configure and turns a refusal into a 403 answer. The checks
 * return typed errors that carry the offending member, and FailRemote later finds these types
 * again to fill the body. Folder checks share one path: the allowed roots are collected from the
 * settings, both sides are resolved to the same form, and the folder is then compared with each
 * root. Nothing is cached, so a change of the settings or of a symbolic link counts from the next
 * call.
 */
#include "apiutil/remote_guard.h"

#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/text.h"

namespace dovrik::apiutil {

namespace {

namespace fs = std::filesystem;

// The path with "." and ".." removed and, where the folders exist, symbolic links resolved; a
// trailing separator dropped.
fs::path RemoteGuardResolved(std::string_view text) {
  fs::path p = fs::path(std::string(text)).lexically_normal();
  std::error_code ec;
  // Resolves the part of the path that exists and appends the rest, so a folder that has yet to be
  // created can be checked too.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (!ec) p = resolved.lexically_normal();
  // "/srv/dl/" has no file name and becomes "/srv/dl"; the root "/" is left as it is.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Compares whole path elements rather than text: "/srv/dl2" is not within "/srv/dl", though the
// string starts the same. A folder counts as within itself.
bool RemoteGuardWithin(const fs::path& dir, const fs::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty()) continue;  // the empty element a trailing separator leaves
    if (d == dir.end() || *d != *r) return false;
  }
  return true;
}

}  // namespace

std::string RemoteActionError::Message() const {
  return fmt::format("the {} post action can only be configured from the local machine",
                     core::Quote(action));
}

std::string RemoteFolderError::Message() const {
  return "only a configured download folder can be chosen from another device";
}

std::string RemoteFilesError::Message() const {
  return "the files of this task lie outside the download folders and can only be changed from "
         "the local machine";
}

std::string RemoteProtectedError::Message() const {
  return fmt::format("{} can only be changed from the local machine", path);
}

bool IsRemote(const Request& request) { return apiutil::AccessFrom(request).remote; }

bool ProtectedActionType(std::string_view type) { return type == "command" || type == "open"; }

core::Result<void> CheckRemoteActions(std::string_view field,
                                      const std::vector<core::PostAction>& actions) {
  for (size_t i = 0; i < actions.size(); ++i) {
    // The check goes by the type's name, so it shares ProtectedActionType with callers that hold
    // the type as text.
    std::string_view type = core::ToString(actions[i].type);
    if (ProtectedActionType(type)) {
      return core::Fail(
          std::make_shared<RemoteActionError>(fmt::format("{}[{}]", field, i), std::string(type)));
    }
  }
  return {};
}

bool ContainsAction(const std::vector<core::RulePostAction>& actions, std::string_view type,
                    const core::StringMap& params) {
  for (const core::RulePostAction& a : actions) {
    // An action of the same type with other parameters does not count, and the search goes on.
    if (a.type == type && a.params == params) return true;
  }
  return false;
}

// With the default "/dl" and category folders "music" and "/srv/video" the result is "/dl",
// "/dl/music" and "/srv/video". Without a default folder, relative categories are skipped because
// they have nothing to lie below.
std::vector<std::string> RemoteDownloadFolders(const core::Settings& settings) {
  std::vector<std::string> out;
  const std::string& base = settings.downloads.default_dir;
  if (!base.empty()) out.push_back(base);
  for (const core::Category& c : settings.organize.categories.vec()) {
    if (c.dir.empty()) continue;
    if (c.dir.starts_with('/')) {
      out.push_back(c.dir);
    } else if (!base.empty()) {
      out.push_back((fs::path(base) / c.dir).string());
    }
  }
  return out;
}

core::Result<void> CheckRemoteDir(std::string_view field, std::string_view dir,
                                  const core::Settings& settings) {
  if (dir.empty()) return {};
  // A relative folder would be resolved against the daemon's working folder.
  if (dir.starts_with('/')) {
    fs::path resolved = RemoteGuardResolved(dir);
    for (const std::string& root : RemoteDownloadFolders(settings)) {
      // Roots are resolved as well, so a download folder that is itself a symbolic link matches
      // paths given through its target. A root that is not absolute is skipped and admits nothing.
      if (root.starts_with('/') && RemoteGuardWithin(resolved, RemoteGuardResolved(root))) {
        return {};
      }
    }
  }
  // Relative folders end here, as does any folder when the settings name no usable root.
  return core::Fail(std::make_shared<RemoteFolderError>(std::string(field)));
}

bool RemoteMayTouchFiles(const core::Task& task, const core::Settings& settings) {
  // The field name "dir" goes unused, since just the success of the check is looked at.
  return task.dir.empty() || CheckRemoteDir("dir", task.dir, settings).has_value();
}

core::Result<void> CheckRemoteActionFolders(std::string_view field,
                                            const std::vector<core::PostAction>& actions,
                                            const core::Settings& settings) {
  for (size_t i = 0; i < actions.size(); ++i) {
    const core::PostAction& a = actions[i];
    if (a.type != core::PostActionType::kMove && a.type != core::PostActionType::kExtract) continue;
    auto dir = a.params.find("dir");
    // An action without a folder of its own has nothing to check.
    if (dir == a.params.end() || dir->second.empty()) continue;
    std::string at = fmt::format("{}[{}].params.dir", field, i);
    if (dir->second.starts_with('/')) {
      if (auto r = CheckRemoteDir(at, dir->second, settings); !r) return core::Fail(r.error());
      continue;
    }
    // Looks at whole elements, so a folder named "a..b" passes, while "a/../b" is refused even
    // though it would stay below the task's folder.
    for (const fs::path& part : fs::path(dir->second)) {
      if (part == "..") return core::Fail(std::make_shared<RemoteFolderError>(at));
    }
  }
  return {};
}

core::Result<void> CheckRemoteMedia(std::string_view field,
                                    const core::MediaOptions* media) {
  // The mere presence of a template is refused; its content is not examined.
  if (!media || media->filename_template.empty()) return {};
  return core::Fail(
      std::make_shared<RemoteProtectedError>(fmt::format("{}.filenameTemplate", field)));
}

// These refusals have ErrForbidden as their cause, so ErrorResponse would also answer 403, but
// without the field; call this first to keep it. On false the writer is untouched and the caller
// can still answer.
bool FailRemote(ResponseWriter& w, const core::Error& err) {
  apiutil::ErrorBody body{.error = "forbidden"};
  if (auto action = core::As<RemoteActionError>(err)) {
    // The text comes from the typed error, so context wrapped around it does not reach the client.
    body.message = action->Message();
    body.field = action->field;
  } else if (auto folder = core::As<RemoteFolderError>(err)) {
    body.message = folder->Message();
    body.field = folder->field;
  } else if (auto files = core::As<RemoteFilesError>(err)) {
    body.message = files->Message();
    body.field = files->field;
  } else if (auto member = core::As<RemoteProtectedError>(err)) {
    body.message = member->Message();
    body.field = member->path;
  } else {
    return false;
  }
  apiutil::WriteJSON(w, 403, body);
  return true;
}

}  // namespace dovrik::apiutil
