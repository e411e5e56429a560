// The web interface built into the complete program: the files of web/dist, embedded at build time
// (cmake/web_ui.cmake). Only the programs that run the daemon link the object library that defines
// it (dovrik_daemon_ui), so the launcher and the get program carry none of its bytes.
#pragma once

#include <memory>

#include "api/file_tree.h"

namespace dovrik::daemon {

// The interface's file tree, or null in a build without it (DOVRIK_WEB_UI=OFF): the daemon then
// serves its built-in page. The same tree on every call.
std::shared_ptr<const api::FileTree> DaemonUI();

}  // namespace dovrik::daemon
