/*
 * Builds the arguments of two fixed D-Bus calls and sends them through CallDBus. The replies are
 * dropped, so success means only that the service answered without an error.
 */
#include "platform/desktop.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace dovrik::platform {

core::Result<void> ShowItems(const std::string& path, const BusTarget& bus) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    std::string cause = err != nullptr ? err->message : "no URI";
    g_clear_error(&err);
    return core::Fail(core::Errorf("{}: {}", path, cause));
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // g_variant_new takes over the builder's contents for the "as" part, so the builder needs no
  // clearing, and CallDBus takes over the floating tuple.
  auto reply = CallDBus(bus,
                        {.destination = "org.freedesktop.FileManager1",
                         .path = "/org/freedesktop/FileManager1",
                         .interface = "org.freedesktop.FileManager1",
                         .method = "ShowItems"},
                        g_variant_new("(ass)", &uris, ""));
  if (!reply) return core::Fail(reply.error());
  return {};
}

// The name is spelled out separately from the call in LogindSuspend, so the two must be changed
// together.
std::string LogindSuspendCall(bool hibernate) {
  return hibernate ? "org.freedesktop.login1.Manager.Hibernate"
                   : "org.freedesktop.login1.Manager.Suspend";
}

core::Result<void> LogindSuspend(bool hibernate, const BusTarget& bus) {
  auto reply = CallDBus(bus,
                        {.destination = "org.freedesktop.login1",
                         .path = "/org/freedesktop/login1",
                         .interface = "org.freedesktop.login1.Manager",
                         .method = hibernate ? "Hibernate" : "Suspend"},
                        g_variant_new("(b)", FALSE));
  if (!reply) return core::Fail(reply.error());
  return {};
}

}  // namespace dovrik::platform
