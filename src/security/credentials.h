// The credential store: the logins, tokens and keys the user saves for servers. Each credential is
// split in two: its description (without secret and without the extra values whose keys name
// secrets) lives in credentials.json in the configuration folder, owner-only; its secret and its
// sensitive extra values live in the vault under "credential:<id>". No answer of List, Create or
// Update carries a secret; Get and FindForURL answer the credential with it.
//
// Thread-safety: safe from any thread. A reader-writer lock guards the credentials and the file;
// vault calls are made under it (each also takes the vault's own lock). Every answer is a copy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/log.h"
#include "core/services.h"
#include "core/url.h"
#include "security/vault.h"

namespace dovrik::security {

// The changes of Update; an absent member leaves its field unchanged.
struct CredentialPatch {
  std::optional<std::string> name;
  std::optional<core::CredentialType> type;
  std::optional<std::string> host_pattern;
  std::optional<std::string> username;
  std::optional<core::StringMap> extra;

  template <class V>
  void Fields(V& v) {
    v("name", name, core::kOmitEmpty);
    v("type", type, core::kOmitEmpty);
    v("hostPattern", host_pattern, core::kOmitEmpty);
    v("username", username, core::kOmitEmpty);
    v("extra", extra, core::kOmitEmpty);
  }
};

inline constexpr size_t kMaxCredentialSecret = 512 * 1024;

// The normalized form of a host pattern: "*", "*.<host>" or "<host>", lower-cased, without a
// trailing dot, internationalized names in ASCII; a validation error of hostPattern otherwise.
[[nodiscard]] core::Result<std::string> NormalizeHostPattern(std::string_view pattern);

struct CredentialStoreOptions {
  core::Logger logger;                 // default: drops everything
  const core::Clock* clock = nullptr;  // dates the changes; null: the system clock
};

class CredentialStore final : public core::CredentialStore {
 public:
  // Loads <config_dir>/credentials.json; a file that is not JSON is set aside as
  // "credentials.json.corrupt-<stamp>" and the store starts empty. Errors: "security: credential
  // store needs a vault", "security: read credentials: ...", "security: credentials file is
  // corrupted and cannot be set aside: ...".
  [[nodiscard]] static core::Result<std::unique_ptr<CredentialStore>> New(
      const std::string& config_dir, std::shared_ptr<Vault> vault,
      CredentialStoreOptions options = {});

  // Every credential without secret, by lower-cased name, then id.
  [[nodiscard]] core::Result<std::vector<core::Credential>> List(const core::Context& ctx);
  // Adds a credential from the name, type, host pattern, user name and extra values of credential;
  // answers it without secret. Validation errors name the refused field.
  [[nodiscard]] core::Result<core::Credential> Create(const core::Context& ctx,
                                                      core::Credential credential,
                                                      std::string secret);
  // Changes a credential; no secret keeps the stored one. Not found: "credential \"<id>\": not
  // found".
  [[nodiscard]] core::Result<core::Credential> Update(const core::Context& ctx, std::string_view id,
                                                      const CredentialPatch& patch,
                                                      std::optional<std::string> secret);
  // Removes the credential and its vault entry; the entry is restored when the file cannot be
  // saved.
  [[nodiscard]] core::Result<void> Delete(const core::Context& ctx, std::string_view id);
  // The credential with its secret and every extra value.
  core::Result<core::Credential> Get(const core::Context& ctx, std::string_view id) override;
  // The best credential of types (any when empty) for the URL's host, with its secret; none when
  // nothing matches. A "*" pattern matches every host and wins only when nothing else does. When
  // the URL names a user, a credential made for another account is passed over, and of equal
  // patterns the one naming that user wins.
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context& ctx, std::string_view url,
      const std::vector<core::CredentialType>& types) override;
  [[nodiscard]] core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context& ctx, const core::URL* url,
      const std::vector<core::CredentialType>& types);

 private:
  CredentialStore(std::string path, std::shared_ptr<Vault> vault, core::Logger logger,
                  const core::Clock& clock)
      : path_(std::move(path)),
        vault_(std::move(vault)),
        logger_(std::move(logger)),
        clock_(clock) {}
  core::Result<void> Load();
  core::Result<void> SaveLocked();
  core::Result<core::Credential> WithSecretLocked(const core::Credential& c);
  core::Result<void> StorePayload(const std::string& id, const std::string& payload);
  core::Time Now() const;

  // Set at construction.
  const std::string path_;
  const std::shared_ptr<Vault> vault_;
  const core::Logger logger_;
  const core::Clock& clock_;

  std::shared_mutex mu_;  // guards creds_ and the file; vault calls are made while holding it
  std::map<std::string, core::Credential> creds_;
};

}  // namespace dovrik::security

DOVRIK_JSON_CODEC(dovrik::security::CredentialPatch);
