// What a person can do by hand when no window could be opened for them: the address of the web
// interface on this computer, with a launch code that signs in once, and how another device reaches
// it (the remote listener, or the setting that turns it on). Called on the command's thread.
#pragma once

#include <string>
#include <string_view>

#include "client/client.h"
#include "config/paths.h"
#include "core/context.h"

namespace dovrik::cli {

// Lines that end with a line feed: "Open <address> in a browser on this computer (the address
// signs in once).", then "From another device: https://<host>:<port>/ (remote access)." or "To
// reach it from another device, turn remote access on (api.remote.enabled)." Without a launch
// code the address is the interface's own, which asks for the token; a build without the interface
// says where its API answers instead. view, argument and name as client::WebUIURL takes them.
std::string OpenByHand(const core::Context& ctx, client::Client& client,
                       const config::Paths& paths, std::string_view view = {},
                       std::string_view argument = {}, std::string_view name = {});

}  // namespace dovrik::cli
