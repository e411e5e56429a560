// The automation routes of the local API: schedules (list, run now), the rule test, the power
// action (show, cancel), the live status, and the command test, which runs a program of this
// computer and is therefore served on the loopback listener only. Errors answer in the caller's
// language.
//
// Handlers run on the API server's request threads, any number at once, and only call the
// service, which must outlive the module.
#pragma once

#include <string>

#include "apiutil/http.h"
#include "automation/internal/service.h"

namespace dovrik::automation {

class Routes final : public apiutil::Module {
 public:
  explicit Routes(Service& service) : svc_(service) {}

  // The seven automation routes; the command test on the loopback listener only.
  void RegisterRoutes(apiutil::Router& router) override;

 private:
  // The language of a request's answers: its lang query, general.language, Accept-Language, "en".
  std::string RequestLang(const apiutil::Request& r) const;

  Service& svc_;
};

}  // namespace dovrik::automation
