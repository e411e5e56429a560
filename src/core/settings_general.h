// The general section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <string>

#include "core/json_fwd.h"

namespace dovrik::core {

struct NotificationSettings {
  bool on_complete = true;
  bool on_error = true;
  bool on_add = false;
  bool sound = false;

  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("onComplete", on_complete);
    v("onError", on_error);
    v("onAdd", on_add);
    v("sound", sound);
  }
};

struct GeneralSettings {
  std::string language = "auto";  // auto, fr, en
  std::string theme = "light";    // system, light, dark
  bool start_on_login = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  bool keep_engine_running = true;
  bool confirm_delete = true;
  bool show_add_dialog = true;
  NotificationSettings notifications;
  bool first_run_done = false;
  bool clipboard_monitor = false;

  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("language", language);
    v("theme", theme);
    v("startOnLogin", start_on_login);
    v("startMinimized", start_minimized);
    v("closeToTray", close_to_tray);
    v("keepEngineRunning", keep_engine_running);
    v("confirmDelete", confirm_delete);
    v("showAddDialog", show_add_dialog);
    v("notifications", notifications);
    v("firstRunDone", first_run_done);
    v("clipboardMonitor", clipboard_monitor);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::NotificationSettings);
DOVRIK_JSON_CODEC(dovrik::core::GeneralSettings);
