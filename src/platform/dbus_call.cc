/*
 * Makes one blocking method call: find the bus address, connect, call, close, then return the
 * reply or an error. The steps share a single GError, which TakeMessage turns into text and clears
 * on whichever path fails.
 */
#include "platform/dbus_call.h"

#include <gio/gio.h>

#include <algorithm>

#include <fmt/format.h>

namespace dovrik::platform {

namespace {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// The GError's text, freed.
std::string TakeMessage(GError*& err) {
  // The text is copied before g_clear_error frees it and resets the caller's pointer to null.
  std::string text = err != nullptr ? err->message : "unknown failure";
  g_clear_error(&err);
  return text;
}

}  // namespace

void VariantUnref::operator()(GVariant* v) const { g_variant_unref(v); }

core::Result<VariantPtr> CallDBus(const BusTarget& target, const DBusMethod& method,
                                  GVariant* params) {
  // Owned from here on, so that an early return does not leak a floating argument.
  VariantPtr args(params != nullptr ? g_variant_ref_sink(params) : nullptr);
  const char* bus_name = target.bus == Bus::kSystem ? "system" : "session";
  GError* err = nullptr;
  // The given address is duplicated so that both branches yield a string that g_free may release.
  gchar* address =
      !target.address.empty()
          ? g_strdup(target.address.c_str())
          : g_dbus_address_get_for_bus_sync(
                target.bus == Bus::kSystem ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) {
    return core::Fail(core::Errorf("connect to the {} bus: {}", bus_name, TakeMessage(err)));
  }
  // The message bus flag makes GLib send the Hello that a bus requires before it routes calls.
  std::unique_ptr<GDBusConnection, ObjectUnref> conn(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err));
  g_free(address);
  if (!conn) {
    return core::Fail(core::Errorf("connect to the {} bus: {}", bus_name, TakeMessage(err)));
  }
  // Durations below a millisecond truncate to 0, and GLib reads -1 as its own default, so the
  // value is raised to at least 1: 500 microseconds become 1, 3 seconds 3000.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(target.timeout).count();
  GVariant* reply = g_dbus_connection_call_sync(
      conn.get(), method.destination.c_str(), method.path.c_str(), method.interface.c_str(),
      method.method.c_str(), args.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::clamp<int64_t>(millis, 1, G_MAXINT)), nullptr, &err);
  // Closed before the reply is examined, so both outcomes pass here; a close error is ignored and
  // err keeps the call's own.
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  if (reply == nullptr) {
    // GLib prefixes remote errors with "GDBus.Error:<name>: "; the name stays, it tells the kind.
    return core::Fail(core::Errorf("{}.{}: {}", method.interface, method.method, TakeMessage(err)));
  }
  return VariantPtr(reply);
}

}  // namespace dovrik::platform
