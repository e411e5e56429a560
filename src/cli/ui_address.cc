/*
 * Builds the text that tells a person where to reach Dovrik by hand. A health request first
 * settles whether there is an interface; then a launch address is sought, with the plain address
 * as fallback, and what is discovered about the daemon decides the line for other devices. Failed
 * lookups change the text instead of raising an error.
 */
#include "cli/ui_address.h"

#include <unistd.h>

#include <fmt/format.h>

#include "client/ui_opener.h"
#include "config/instance.h"

namespace dovrik::cli {

namespace {

std::string ThisHost() {
  char name[256] = {};
  // The last byte is kept out of the call and stays zero, so a cut name is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "this-computer";
  return name;
}

}  // namespace

std::string OpenByHand(const core::Context& ctx, client::Client& client,
                       const config::Paths& paths, std::string_view view,
                       std::string_view argument, std::string_view name) {
  // A build without the interface serves only its API.
  if (auto health = client.Health(ctx); health && health->web_ui == false) {
    return fmt::format("This Dovrik has no web interface: its API answers at {}/api/v1.\n",
                       client.BaseURL());
  }
  auto address = client::WebUIURL(ctx, client, view, argument, name);
  std::string out =
      address ? fmt::format("Open {} in a browser on this computer (the address signs in once).\n",
                            *address)
              : fmt::format("Open {}/ in a browser on this computer (sign in with the token that "
                            "\"dovrik token\" prints).\n",
                            client.BaseURL());
  auto info = config::DiscoverDaemon(paths);
  // No discovered daemon, or a port of 0, reads as remote access turned off.
  if (info && info->remote_port > 0) {
    out += fmt::format("From another device: https://{}:{}/ (remote access).\n", ThisHost(),
                       info->remote_port);
  } else {
    out += "To reach it from another device, turn remote access on (api.remote.enabled).\n";
  }
  return out;
}

}  // namespace dovrik::cli
