// The credential routes: list, create, change and delete stored credentials. No answer carries a
// secret (the store answers without them); every change drops the network clients' cached routes
// and proxy credentials, so new connections use it at once. Local listener only.
#include <optional>

#include "api/decode.h"
#include "api/server.h"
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
  auto* store = dynamic_cast<security::CredentialStore*>(credentials.get());
  if (store == nullptr) {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "credential storage"));
  }
  return store;
}

}  // namespace

void Server::HandleListCredentials(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(opts_.credentials);
  if (!store) return Fail(r, w, store.error());
  auto list = (*store)->List(r.Context());
  if (!list) return Fail(r, w, list.error());
  apiutil::WriteJSON(w, 200, *list);
}

void Server::HandleCreateCredential(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(opts_.credentials);
  if (!store) return Fail(r, w, store.error());
  CredentialInput in;
  if (auto res = Decode(r, in, /*strict=*/true, /*optional=*/false); !res)
    return Fail(r, w, res.error());
  if (!in.type || *in.type == core::CredentialType::kNone) {
    return Fail(r, w, core::InvalidError("type", "required"));
  }
  core::Credential credential;
  credential.name = in.name.value_or("");
  credential.type = *in.type;
  credential.host_pattern = in.host_pattern.value_or("");
  credential.username = in.username.value_or("");
  credential.extra = in.extra.value_or(core::StringMap{});
  auto created = (*store)->Create(r.Context(), std::move(credential), in.secret.value_or(""));
  if (!created) return Fail(r, w, created.error());
  net_->Invalidate();
  apiutil::WriteJSON(w, 201, *created);
}

void Server::HandlePatchCredential(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(opts_.credentials);
  if (!store) return Fail(r, w, store.error());
  auto id = PathID(r);
  if (!id) return Fail(r, w, id.error());
  CredentialInput in;
  if (auto res = Decode(r, in, /*strict=*/true, /*optional=*/false); !res)
    return Fail(r, w, res.error());
  security::CredentialPatch patch{
      .name = in.name,
      .type = in.type,
      .host_pattern = in.host_pattern,
      .username = in.username,
      .extra = in.extra,
  };
  auto updated = (*store)->Update(r.Context(), *id, patch, in.secret);
  if (!updated) return Fail(r, w, updated.error());
  net_->Invalidate();
  apiutil::WriteJSON(w, 200, *updated);
}

void Server::HandleDeleteCredential(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto store = CredentialRoutesStore(opts_.credentials);
  if (!store) return Fail(r, w, store.error());
  auto id = PathID(r);
  if (!id) return Fail(r, w, id.error());
  if (auto deleted = (*store)->Delete(r.Context(), *id); !deleted) {
    return Fail(r, w, deleted.error());
  }
  net_->Invalidate();
  apiutil::NoContent(w);
}

}  // namespace dovrik::api
