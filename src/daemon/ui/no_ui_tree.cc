// DaemonUI() of a build without the web interface (DOVRIK_WEB_UI=OFF).
#include "daemon/ui_tree.h"

namespace dovrik::daemon {

std::shared_ptr<const api::FileTree> DaemonUI() { return nullptr; }

}  // namespace dovrik::daemon
