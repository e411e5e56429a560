// `dovrik browser install|uninstall|status`: registers dovrik-native-host with the web browsers,
// removes or shows that registration. None of them talks to the daemon.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"
#include "nativehost/installer.h"

namespace dovrik::browser {

void RegisterBrowserCommand(cli::Command& root);

// The installer's options from the flags: --browser values split at commas, trimmed, lower-cased
// and checked ("unknown browser ..."), then --extension-id values trimmed and checked ("invalid
// extension id ... (32 letters a-p)"). Failures are usage errors.
[[nodiscard]] core::Result<nativehost::InstallOptions> BrowserOptions(
    const std::vector<std::string>& browsers, const std::vector<std::string>& extension_ids);

}  // namespace dovrik::browser
