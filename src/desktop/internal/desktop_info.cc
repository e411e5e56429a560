/*
 * Reads desktop.json through a bounded read, a parse and a decode, and returns the first failure.
 * The liveness check reads the file anew on each call and caches nothing.
 */
#include "desktop/internal/desktop_info.h"

#include "config/instance.h"
#include "core/file_path.h"
#include "core/json.h"
#include "platform/fs.h"

namespace dovrik::desktop {

core::Result<DesktopInfo> ReadDesktopInfo(const config::Paths& paths) {
  auto text =
      platform::ReadBounded(core::JoinFilePath(paths.config, "desktop.json"), kDesktopInfoLimit);
  if (!text) return core::Fail(text.error());
  auto doc = core::ParseJson(*text);
  if (!doc) return core::Fail(core::Wrap(doc.error(), "invalid desktop.json"));
  auto info = core::FromJson<DesktopInfo>(*doc);
  if (!info) return core::Fail(core::Wrap(info.error(), "invalid desktop.json"));
  return info;
}

bool DesktopRunning(const config::Paths& paths) {
  auto info = ReadDesktopInfo(paths);
  // A file without a pid decodes to 0 and stops here, before the process lookup.
  return info && info->pid > 0 && config::ProcessAlive(info->pid);
}

}  // namespace dovrik::desktop
