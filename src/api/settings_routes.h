// The settings routes: the tree as clients see it, its replacement, a JSON merge patch, the reset
// to defaults, and the facts a client needs to edit it (defaults, choices, protected keys). Every
// change goes through the settings manager, which validates, stores and tells its subscribers;
// callers on the remote listener first meet the rules of settings_guard.h.
//
// Thread-safety: keeps no state of its own; any number of request threads at once.
#pragma once

#include "api/error_answers.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "config/manager.h"
#include "core/error.h"
#include "core/settings.h"

namespace dovrik::api {

class SettingsRoutes {
 public:
  SettingsRoutes(config::Manager& settings, const ErrorAnswers& errors)
      : settings_(settings), errors_(errors) {}

  void Register(RouteList& routes);

 private:
  void HandleGetSettings(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleSettingsSchema(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePutSettings(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePatchSettings(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleResetSettings(apiutil::ResponseWriter& w, apiutil::Request& r);
  // 200 with the client view of the stored settings, or the failure answer of the change.
  void AnswerSettings(apiutil::ResponseWriter& w, apiutil::Request& r,
                      const core::Result<core::Settings>& stored);
  // 403 with the refused member for a remote refusal; the failure answer for anything else.
  void FailSettings(apiutil::ResponseWriter& w, apiutil::Request& r, const core::Error& err);

  config::Manager& settings_;
  const ErrorAnswers& errors_;
};

}  // namespace dovrik::api
