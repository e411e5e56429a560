// The organize routes of the local API: the trash (list, restore, delete one, empty), the
// duplicate list, the preview of where a link would land, and moving and renaming the files of
// tasks. Every failure is answered in the caller's language with its status unchanged.
//
// Handlers run on the API server's request threads, any number at once, and only call the
// service, which the module and every handler keep alive.
#pragma once

#include <memory>

#include "apiutil/http.h"
#include "organize/service.h"

namespace dovrik::organize {

class Routes final : public apiutil::Module {
 public:
  explicit Routes(std::shared_ptr<Service> service) : svc_(std::move(service)) {}

  void RegisterRoutes(apiutil::Router& router) override;

 private:
  std::shared_ptr<Service> svc_;
};

}  // namespace dovrik::organize
