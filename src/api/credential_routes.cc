/*
 * Serves listing, creating, changing and deleting stored credentials as JSON over HTTP. Each
 * handler resolves the store first, so a server without a usable one refuses before it looks at
 * the path or the body. Then come the path id, the strictly decoded body and the store call, as
 * far as the route has them; the first failure ends the request through errors_. A change that the
 * store accepted invalidates the network factory before the answer is written, while a refused one
 * leaves the factory alone.
 */
#include "api/credential_routes.h"

#include <optional>

#include "api/decode.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "netx/factory.h"
#include "security/credentials.h"

namespace dovrik::api {

namespace {

// The body of the create and change routes; every member optional.
struct CredentialInput {
  std::optional<std::string> name;
  std::optional<core::CredentialType> type;
  std::optional<std::string> host_pattern;
  std::optional<std::string> username;
  std::optional<std::string> secret;
  std::optional<core::StringMap> extra;

  // Ties each JSON key to its member. The handlers decode strictly, so a key not named here is
  // refused: a body with "password" fails with "unknown field".
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("type", type);
    v("hostPattern", host_pattern);
    v("username", username);
    v("secret", secret);
    v("extra", extra);
  }
};

// The store behind these routes: the server's credential store when it can list and change
// credentials, else the unavailable sentinel (501).
core::Result<security::CredentialStore*> CredentialRoutesStore(
    const std::shared_ptr<core::CredentialStore>& credentials) {
  // The cast gives null both for a missing store and for one of another type, so the two cases
  // share the refusal below. The pointer is borrowed; credentials_ keeps the store alive.
  auto* store = dynamic_cast<security::CredentialStore*>(credentials.get());
  if (store == nullptr) {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "credential storage"));
  }
  return store;
}

}  // namespace

// The handlers are bound to this pointer, so the object must outlive the routes it registers.
void CredentialRoutes::Register(RouteList& routes) {
  constexpr bool kLocal = true;
  routes.Handle("GET", "/credentials", Bind(this, &CredentialRoutes::HandleListCredentials),
                kLocal);
  routes.Handle("POST", "/credentials", Bind(this, &CredentialRoutes::HandleCreateCredential),
                kLocal);
  routes.Handle("PATCH", "/credentials/{id}",
                Bind(this, &CredentialRoutes::HandlePatchCredential), kLocal);
  routes.Handle("DELETE", "/credentials/{id}",
                Bind(this, &CredentialRoutes::HandleDeleteCredential), kLocal);
}

void CredentialRoutes::HandleListCredentials(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(credentials_);
  if (!store) return errors_.Fail(r, w, store.error());
  auto list = (*store)->List(r.Context());
  if (!list) return errors_.Fail(r, w, list.error());
  apiutil::WriteJSON(w, 200, *list);
}

void CredentialRoutes::HandleCreateCredential(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(credentials_);
  if (!store) return errors_.Fail(r, w, store.error());
  CredentialInput in;
  if (auto res = Decode(r, in, /*strict=*/true, /*optional=*/false); !res)
    return errors_.Fail(r, w, res.error());
  // A body without a type and one that names the none type get the same refusal. The other members
  // go on to the store, which makes its own checks, such as the one for an empty name.
  if (!in.type || *in.type == core::CredentialType::kNone) {
    return errors_.Fail(r, w, core::InvalidError("type", "required"));
  }
  core::Credential credential;
  credential.name = in.name.value_or("");
  credential.type = *in.type;
  credential.host_pattern = in.host_pattern.value_or("");
  credential.username = in.username.value_or("");
  credential.extra = in.extra.value_or(core::StringMap{});
  // Here a secret left out and an empty one are the same to the store; the change route keeps them
  // apart.
  auto created = (*store)->Create(r.Context(), std::move(credential), in.secret.value_or(""));
  if (!created) return errors_.Fail(r, w, created.error());
  net_.Invalidate();
  apiutil::WriteJSON(w, 201, *created);
}

void CredentialRoutes::HandlePatchCredential(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(credentials_);
  if (!store) return errors_.Fail(r, w, store.error());
  auto id = PathID(r);
  if (!id) return errors_.Fail(r, w, id.error());
  CredentialInput in;
  if (auto res = Decode(r, in, /*strict=*/true, /*optional=*/false); !res)
    return errors_.Fail(r, w, res.error());
  // The optionals are handed on as they came, so the store can tell a member that was not sent
  // from one sent empty. The secret is no part of the patch and goes to Update as its own
  // optional.
  security::CredentialPatch patch{
      .name = in.name,
      .type = in.type,
      .host_pattern = in.host_pattern,
      .username = in.username,
      .extra = in.extra,
  };
  auto updated = (*store)->Update(r.Context(), *id, patch, in.secret);
  if (!updated) return errors_.Fail(r, w, updated.error());
  // Comes after the store's success, so new clients read the changed credential, and before the
  // answer, so a caller who has the 200 no longer meets the old one in the cache.
  net_.Invalidate();
  apiutil::WriteJSON(w, 200, *updated);
}

void CredentialRoutes::HandleDeleteCredential(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(credentials_);
  if (!store) return errors_.Fail(r, w, store.error());
  auto id = PathID(r);
  if (!id) return errors_.Fail(r, w, id.error());
  if (auto deleted = (*store)->Delete(r.Context(), *id); !deleted) {
    return errors_.Fail(r, w, deleted.error());
  }
  net_.Invalidate();
  apiutil::NoContent(w);
}

}  // namespace dovrik::api
