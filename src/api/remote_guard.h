// The remote listener's limits as the API routes use them; the checks themselves live in
// apiutil/remote_guard.h, where feature modules reach them too.
#pragma once

#include "apiutil/remote_guard.h"

namespace dovrik::api {

using apiutil::CheckRemoteActionFolders;
using apiutil::CheckRemoteActions;
using apiutil::CheckRemoteDir;
using apiutil::CheckRemoteMedia;
using apiutil::ContainsAction;
using apiutil::FailRemote;
using apiutil::IsRemote;
using apiutil::ProtectedActionType;
using apiutil::RemoteActionError;
using apiutil::RemoteDownloadFolders;
using apiutil::RemoteFilesError;
using apiutil::RemoteFolderError;
using apiutil::RemoteMayTouchFiles;

}  // namespace dovrik::api
