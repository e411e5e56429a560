// The credential routes: list, create, change and delete stored credentials. No answer carries a
// secret (the store answers without them); every change drops the network clients' cached routes
// and proxy credentials, so new connections use it at once. Local listener only.
//
// Thread-safety: keeps no state of its own; the store serialises its changes.
#pragma once

#include <memory>

#include "api/error_answers.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "core/services.h"

namespace dovrik::netx {
class Factory;
}  // namespace dovrik::netx

namespace dovrik::api {

class CredentialRoutes {
 public:
  // credentials may be null: the routes answer 501.
  CredentialRoutes(std::shared_ptr<core::CredentialStore> credentials, netx::Factory& net,
                   const ErrorAnswers& errors)
      : credentials_(std::move(credentials)), net_(net), errors_(errors) {}

  void Register(RouteList& routes);

 private:
  void HandleListCredentials(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleCreateCredential(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandlePatchCredential(apiutil::ResponseWriter& w, apiutil::Request& r);
  void HandleDeleteCredential(apiutil::ResponseWriter& w, apiutil::Request& r);

  const std::shared_ptr<core::CredentialStore> credentials_;
  netx::Factory& net_;
  const ErrorAnswers& errors_;
};

}  // namespace dovrik::api
