#include "platform/notifications.h"

#include <gio/gio.h>

namespace dovrik::platform {

namespace {

const DBusMethod kNotifications{.destination = "org.freedesktop.Notifications",
                                .path = "/org/freedesktop/Notifications",
                                .interface = "org.freedesktop.Notifications"};

DBusMethod NotificationsMethod(const char* method) {
  DBusMethod m = kNotifications;
  m.method = method;
  return m;
}

// Whether the server renders markup in bodies. A reply of another shape is taken to mean it does:
// escaping shows a plain-text server's body with entities, while not escaping would let a file
// name inject links or images into a rendering one.
core::Result<bool> RendersBodyMarkup(const BusTarget& bus) {
  auto reply = CallDBus(bus, NotificationsMethod("GetCapabilities"), nullptr);
  if (!reply) return core::Fail(reply.error());
  if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(as)"))) return true;
  GVariantIter* caps = nullptr;
  g_variant_get(reply->get(), "(as)", &caps);
  bool markup = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(caps, "&s", &cap)) {
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(caps);
  return markup;
}

}  // namespace

std::string EscapeBodyMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

core::Result<void> ShowToast(const Toast& toast, const BusTarget& bus) {
  auto markup = RendersBodyMarkup(bus);
  if (!markup) return core::Fail(markup.error());
  const std::string body = *markup ? EscapeBodyMarkup(toast.body) : toast.body;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (toast.sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string("message-new-instant"));
  } else {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  if (!toast.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(toast.desktop_entry.c_str()));
  }
  // No id to replace, no actions, the server's default expiry (-1).
  const gchar* const no_actions[] = {nullptr};
  auto reply = CallDBus(bus, NotificationsMethod("Notify"),
                        g_variant_new("(susss^asa{sv}i)", toast.app_name.c_str(), 0u,
                                      toast.icon.c_str(),
                                      toast.title.c_str(), body.c_str(), no_actions, &hints, -1));
  if (!reply) return core::Fail(reply.error());
  return {};
}

}  // namespace dovrik::platform
