// What a caller on the remote listener (another device of the user) may not do that a local caller
// may: configure the post actions that act on this machine beyond the download ("command" runs a
// program, "open" opens the file), place downloads outside the configured download folders, and
// name a media task's files by a template, which the page's fields fill in.
// The task routes and the settings routes check before they change anything, so a refused request
// changes nothing. Pure functions of their arguments; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/http.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::apiutil {

// The refusal of a protected post action: "the \"<action>\" post action can only be configured
// from the local machine". Is(err, core::ErrForbidden) holds.
struct RemoteActionError final : core::ErrorDetail {
  RemoteActionError(std::string f, std::string a) : field(std::move(f)), action(std::move(a)) {}
  std::string field;   // the offending member, "options.postActions[1]"
  std::string action;  // its type
  std::string Message() const override;
  core::Error Cause() const override { return core::ErrForbidden; }
};

// The refusal of a folder outside the configured download folders: "only a configured download
// folder can be chosen from another device". Is(err, core::ErrForbidden) holds.
struct RemoteFolderError final : core::ErrorDetail {
  explicit RemoteFolderError(std::string f) : field(std::move(f)) {}
  std::string field;
  std::string Message() const override;
  core::Error Cause() const override { return core::ErrForbidden; }
};

// The refusal of a change that would rename, move or replace the files of a task whose folder lies
// outside the download folders: "the files of this task lie outside the download folders and can
// only be changed from the local machine". Is(err, core::ErrForbidden) holds.
struct RemoteFilesError final : core::ErrorDetail {
  explicit RemoteFilesError(std::string f) : field(std::move(f)) {}
  std::string field;
  std::string Message() const override;
  core::Error Cause() const override { return core::ErrForbidden; }
};

// A member only the local machine may set: "<path> can only be changed from the local machine".
// Is(err, core::ErrForbidden) holds.
struct RemoteProtectedError final : core::ErrorDetail {
  explicit RemoteProtectedError(std::string protected_path) : path(std::move(protected_path)) {}
  std::string path;
  std::string Message() const override;
  core::Error Cause() const override { return core::ErrForbidden; }
};

// Whether the request came through the remote listener; a request without an access record is
// local.
bool IsRemote(const Request& request);

// Whether the post action type acts on this machine beyond the download (command, open).
bool ProtectedActionType(std::string_view type);

// The first protected action of the list as a RemoteActionError on "<field>[i]", or no error.
core::Result<void> CheckRemoteActions(std::string_view field,
                                      const std::vector<core::PostAction>& actions);

// Whether actions holds one of type whose parameters equal params (absent and empty are equal).
bool ContainsAction(const std::vector<core::RulePostAction>& actions, std::string_view type,
                    const core::StringMap& params);

// The folders a remote caller may name as a download folder: downloads.defaultDir and the folder of
// every category (relative ones below the default folder). The temporary folder is left out: the
// temporary-folder cleanup may remove what lies there.
std::vector<std::string> RemoteDownloadFolders(const core::Settings& settings);

// An empty dir, or one at or below a folder of RemoteDownloadFolders after "." and ".." and
// symbolic links of existing folders are resolved; otherwise a RemoteFolderError on field.
core::Result<void> CheckRemoteDir(std::string_view field, std::string_view dir,
                                  const core::Settings& settings);

// Whether a remote caller may rename, move, replace or delete the files of task: it has no folder
// yet, or its folder lies at or below a download folder (as in CheckRemoteDir). The engine touches
// no file outside a task's folder, and a folder outside the download folders was chosen on this
// machine, among the user's own files.
bool RemoteMayTouchFiles(const core::Task& task, const core::Settings& settings);

// The folders of the move and extract actions of a list (parameter dir): an absolute one as in
// CheckRemoteDir, a relative one (below the task's own folder) without "..". The first other one
// is a RemoteFolderError on "<field>[i].params.dir".
core::Result<void> CheckRemoteActionFolders(std::string_view field,
                                            const std::vector<core::PostAction>& actions,
                                            const core::Settings& settings);

// A media file name template in a task's media options, as a RemoteProtectedError on
// "<field>.filenameTemplate"; none when the options name none (or there are none).
core::Result<void> CheckRemoteMedia(std::string_view field,
                                    const core::MediaOptions* media);

// Writes the refusal of a RemoteActionError, RemoteFolderError, RemoteFilesError or
// RemoteProtectedError: 403 {error
// "forbidden", message the refusal's text, field}. Any other error is not written; gives whether it
// wrote.
bool FailRemote(ResponseWriter& w, const core::Error& err);

}  // namespace dovrik::apiutil
