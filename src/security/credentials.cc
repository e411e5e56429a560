/*
 * Keeps credential descriptions in a map mirrored to a JSON file, and their secrets as JSON
 * payloads in the vault. Create and Update pass their input through SplitCredential, then write
 * the vault, the map and the file in that order; when the file cannot be saved, they and Delete
 * undo the earlier steps. Get and FindForURL pick a map entry and join it with its payload in
 * WithSecretLocked. The map and the file change under the exclusive lock, except in Load, which
 * runs before the store is handed out.
 */
#include "security/credentials.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/host.h"
#include "core/id.h"
#include "core/json.h"
#include "core/kind.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "security/redact.h"
#include "security/validate_url.h"

namespace dovrik::security {

namespace {

constexpr int64_t kMaxCredentialsFile = 64ll << 20;
// Compared with size() after trimming, so it counts bytes: 101 two-byte letters make 202 and are
// refused.
constexpr size_t kMaxName = 200;
constexpr std::string_view kSampleHost = "example.com";

struct CredentialsFile {
  int version = 1;
  std::vector<core::Credential> credentials;

  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("credentials", credentials);
  }
};

// The vault's value for one credential, as JSON. Without sensitive extras the second member is
// left out, as in {"secret":"pw"}.
struct SecretPayload {
  std::string secret;
  core::StringMap extra;

  template <class V>
  void Fields(V& v) {
    v("secret", secret);
    v("extra", extra, core::kOmitEmpty);
  }
};

// Stored secrets are found again by this exact name, so changing the prefix would cut existing
// credentials off from their secrets.
std::string VaultKey(std::string_view id) { return "credential:" + std::string(id); }

core::Error NotFoundError(std::string_view id) {
  return core::Wrap(core::ErrNotFound, "credential " + core::Quote(id));
}

core::Result<SecretPayload> DecodePayload(std::string_view text) {
  auto json = core::ParseJson(text);
  if (!json) return core::Fail(core::Wrap(json.error(), "security: malformed credential secret"));
  auto payload = core::FromJson<SecretPayload>(*json);
  if (!payload) {
    return core::Fail(core::Wrap(payload.error(), "security: malformed credential secret"));
  }
  return payload;
}

std::string EncodePayload(const SecretPayload& payload) {
  return core::DumpJson(core::ToJson(payload));
}

core::Error BadPatternError() {
  return core::InvalidError("hostPattern", "must be a host such as {} or *.{}", kSampleHost,
                            kSampleHost);
}

// A credential as the file keeps it, and what goes to the vault.
struct Split {
  core::Credential credential;  // without secret and sensitive extra values
  SecretPayload payload;
};

}  // namespace

// Works on a trimmed, lower-cased copy: " *.EXAMPLE.org. " becomes "*.example.org.", is split into
// "*." and "example.org.", loses the final dot and is joined again as "*.example.org".
core::Result<std::string> NormalizeHostPattern(std::string_view raw) {
  std::string pattern = core::AsciiLower(core::TrimSpace(raw));
  if (pattern == "*") return pattern;
  std::string prefix;
  std::string_view rest = pattern;
  // The wildcard comes off first, so that a star left in the rest, as in "a.*.com", is refused
  // below.
  if (rest.starts_with("*.")) {
    prefix = "*.";
    rest.remove_prefix(2);
  }
  // Refuses what belongs to a URL rather than a host: port, path, user, query. The colon rules out
  // IPv6 literals too, and "*." fails because nothing is left after the prefix.
  if (rest.empty() || rest.find_first_of("*/\\:@?# ") != std::string_view::npos) {
    return core::Fail(BadPatternError());
  }
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // Checked again because a lone "." passes the first test and is empty once its dot is gone.
  if (rest.empty()) return core::Fail(BadPatternError());
  auto host = NormalizeHost(rest);
  if (!host) return core::Fail(BadPatternError());
  return prefix + *host;
}

core::Result<std::unique_ptr<CredentialStore>> CredentialStore::New(
    const std::string& config_dir, std::shared_ptr<Vault> vault, CredentialStoreOptions options) {
  if (!vault) return core::Fail(core::Error::New("security: credential store needs a vault"));
  // The constructor is private, so make_unique cannot reach it. The clock is kept by reference:
  // one passed in the options must outlive the store.
  std::unique_ptr<CredentialStore> store(new CredentialStore(
      config_dir + "/credentials.json", std::move(vault), std::move(options.logger),
      options.clock ? *options.clock : core::SystemClock()));
  if (auto loaded = store->Load(); !loaded) return core::Fail(loaded.error());
  return store;
}

core::Time CredentialStore::Now() const { return clock_.Now(); }

// Takes no lock, since New calls it before anyone else can hold the store. A missing file and a
// corrupted one that was set aside both count as success with an empty map.
core::Result<void> CredentialStore::Load() {
  auto text = platform::ReadFileLimited(path_, kMaxCredentialsFile);
  if (!text) {
    if (platform::IsNotExist(text.error())) return {};
    return core::Fail(core::Wrap(text.error(), "security: read credentials"));
  }
  // Parsing and decoding share one result, so text that is not JSON and JSON of the wrong shape
  // are handled alike.
  auto file = [&]() -> core::Result<CredentialsFile> {
    auto json = core::ParseJson(*text);
    if (!json) return core::Fail(json.error());
    return core::FromJson<CredentialsFile>(*json);
  }();
  if (!file) {
    // The next save writes the same path. If the damaged file cannot be set aside, opening fails
    // rather than letting that save replace it.
    auto copy = SetAside(path_, Now());
    if (!copy) {
      return core::Fail(core::Wrap(
          copy.error(), "security: credentials file is corrupted and cannot be set aside"));
    }
    logger_.Error("credentials: metadata file is corrupted, starting empty",
                  {{"copy", *copy}, {"error", file.error()}});
    return {};
  }
  for (auto& c : file->credentials) {
    // The id is both the map key and part of the vault key, so an entry without one is dropped and
    // disappears from the file at the next save. Of two entries with the same id, the later wins.
    if (c.id.empty()) continue;
    // A secret found in the file is discarded here, so the next save does not write it back.
    c.secret.clear();
    creds_[c.id] = std::move(c);
  }
  return {};
}

// The caller holds mu_ exclusively. The whole map is written on each call; on failure the caller
// must undo its change to the map and the vault.
core::Result<void> CredentialStore::SaveLocked() {
  CredentialsFile file;
  for (const auto& [id, c] : creds_) file.credentials.push_back(c);  // the map keeps id order
  std::string text = core::DumpJson(core::ToJson(file), 2) + "\n";
  if (auto written = platform::WriteFileAtomic(path_, text, 0600); !written) {
    return core::Fail(core::Wrap(written.error(), "security: save credentials"));
  }
  return {};
}

core::Result<void> CredentialStore::StorePayload(const std::string& id,
                                                 const std::string& payload) {
  if (auto stored = vault_->Set(VaultKey(id), payload); !stored) {
    return core::Fail(core::Wrap(stored.error(), "security: store credential secret"));
  }
  return {};
}

namespace {

// Validates and normalizes a credential, then divides it between file and vault. Nothing has been
// stored when it fails, so callers can simply return the error. The order of the checks decides
// which field is reported when several are wrong.
core::Result<Split> SplitCredential(std::string secret, core::Credential c) {
  c.name = std::string(core::TrimSpace(c.name));
  if (c.name.empty()) return core::Fail(core::InvalidError("name", "must not be empty"));
  if (c.name.size() > kMaxName) {
    return core::Fail(core::InvalidError("name", "must be at most {} characters", kMaxName));
  }
  if (c.type == core::CredentialType::kNone) {
    return core::Fail(core::InvalidError("type", "unknown credential type {}", core::Quote("")));
  }
  // The explicit length is needed because the set starts with a NUL: taken as a C string it would
  // be empty and match nothing.
  if (c.username.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return core::Fail(core::InvalidError("username", "must not contain control characters"));
  }
  if (secret.size() > kMaxCredentialSecret) {
    return core::Fail(core::InvalidError("secret", "secret is too large"));
  }
  // An empty pattern is accepted: such a credential is reachable by id, and FindForURL passes it
  // over.
  if (!c.host_pattern.empty()) {
    auto pattern = NormalizeHostPattern(c.host_pattern);
    if (!pattern) return core::Fail(pattern.error());
    c.host_pattern = std::move(*pattern);
  }
  Split split;
  for (auto& [key, value] : c.extra) {
    if (core::TrimSpace(key).empty()) {
      return core::Fail(core::InvalidError("extra", "keys must not be empty"));
    }
    // Sensitive values are copied now and erased after the loop, because erasing the current
    // element would invalidate the loop's iterator.
    if (IsSensitiveKey(key)) split.payload.extra[key] = value;
  }
  for (const auto& [key, value] : split.payload.extra) c.extra.erase(key);
  // A secret set inside the credential is ignored; the separate argument is what goes to the
  // vault.
  c.secret.clear();
  split.payload.secret = std::move(secret);
  split.credential = std::move(c);
  return split;
}

}  // namespace

core::Result<std::vector<core::Credential>> CredentialStore::List(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(err);
  std::shared_lock lock(mu_);
  std::vector<core::Credential> out;
  for (const auto& [id, c] : creds_) out.push_back(c);
  // Ids are unique, so they settle equal names: "beta" and "Beta" compare equal here and are
  // ordered by id.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    std::string la = core::AsciiLower(a.name), lb = core::AsciiLower(b.name);
    return la != lb ? la < lb : a.id < b.id;
  });
  return out;
}

core::Result<core::Credential> CredentialStore::Create(const core::Context& ctx,
                                                       core::Credential credential,
                                                       std::string secret) {
  if (auto err = ctx.Err()) return core::Fail(err);
  // An id or dates supplied by the caller are overwritten.
  credential.id = core::NewID();
  credential.created_at = credential.updated_at = Now();
  auto split = SplitCredential(std::move(secret), std::move(credential));
  if (!split) return core::Fail(split.error());
  const std::string id = split->credential.id;

  std::unique_lock lock(mu_);
  // The vault is written first: if it fails, the map and the file are still untouched.
  if (auto stored = StorePayload(id, EncodePayload(split->payload)); !stored)
    return core::Fail(stored.error());
  creds_[id] = split->credential;
  if (auto saved = SaveLocked(); !saved) {
    creds_.erase(id);
    // The caller gets the save error even when this undo fails; the entry then stays in the vault
    // and the log tells its id.
    if (auto undone = vault_->Delete(VaultKey(id)); !undone) {
      logger_.Warn("credentials: cannot roll back secret", {{"id", id}, {"error", undone.error()}});
    }
    return core::Fail(saved.error());
  }
  return creds_[id];
}

// Builds the whole next state from the old description, the stored payload and the patch, and
// validates it before anything is written. The exclusive lock is held throughout, so the iterator
// stays valid and no other change slips in between.
core::Result<core::Credential> CredentialStore::Update(const core::Context& ctx,
                                                       std::string_view id_view,
                                                       const CredentialPatch& patch,
                                                       std::optional<std::string> secret) {
  if (auto err = ctx.Err()) return core::Fail(err);
  const std::string id(id_view);
  std::unique_lock lock(mu_);
  auto it = creds_.find(id);
  if (it == creds_.end()) return core::Fail(NotFoundError(id));
  const core::Credential old = it->second;

  std::optional<std::string> old_payload;
  SecretPayload stored;
  // A missing entry counts as an empty payload, so an update can repair a credential whose secret
  // was lost. An unreadable payload or another vault error stops the update, as the values to keep
  // are unknown.
  if (auto raw = vault_->Get(VaultKey(id)); raw) {
    auto decoded = DecodePayload(*raw);
    if (!decoded) return core::Fail(decoded.error());
    stored = std::move(*decoded);
    old_payload = std::move(*raw);
  } else if (!core::Is(raw.error(), ErrSecretNotFound)) {
    return core::Fail(raw.error());
  }

  core::Credential next = old;
  if (patch.extra) {
    next.extra.clear();
    for (const auto& [key, value] : *patch.extra) {
      // An empty value for a sensitive key removes it: it is skipped here, and the loop below does
      // not restore it because the patch contains the key.
      if (IsSensitiveKey(key) && value.empty()) continue;
      next.extra[key] = value;
    }
  }
  // Sensitive values are absent from the answers callers see, so those the patch does not mention
  // are carried over. With {secret_key: sk, session_token: st} stored, a patch of {secret_key: "",
  // region: us} gives {region: us, session_token: st}.
  for (const auto& [key, value] : stored.extra) {
    if (!patch.extra || !patch.extra->contains(key)) next.extra[key] = value;
  }
  if (patch.name) next.name = *patch.name;
  if (patch.type) next.type = *patch.type;
  if (patch.host_pattern) next.host_pattern = *patch.host_pattern;
  if (patch.username) next.username = *patch.username;
  next.updated_at = Now();

  // An absent secret keeps the stored one; a present but empty one clears it.
  auto split = SplitCredential(secret ? std::move(*secret) : stored.secret, std::move(next));
  if (!split) return core::Fail(split.error());
  if (auto put = StorePayload(id, EncodePayload(split->payload)); !put)
    return core::Fail(put.error());
  it->second = split->credential;
  if (auto saved = SaveLocked(); !saved) {
    it->second = old;
    // Restores the exact earlier text, or removes the entry if there was none before.
    auto undone =
        old_payload ? vault_->Set(VaultKey(id), *old_payload) : vault_->Delete(VaultKey(id));
    if (!undone) {
      logger_.Warn("credentials: cannot roll back secret", {{"id", id}, {"error", undone.error()}});
    }
    return core::Fail(saved.error());
  }
  return it->second;
}

core::Result<void> CredentialStore::Delete(const core::Context& ctx, std::string_view id_view) {
  if (auto err = ctx.Err()) return core::Fail(err);
  const std::string id(id_view);
  std::unique_lock lock(mu_);
  auto it = creds_.find(id);
  if (it == creds_.end()) return core::Fail(NotFoundError(id));

  // The payload is kept so that a failed save can put it back: the file and the vault stay in step.
  std::optional<std::string> old_payload;
  if (auto raw = vault_->Get(VaultKey(id)); raw) {
    // The payload is kept as raw text and not decoded, so a credential with a malformed one can
    // still be deleted.
    old_payload = std::move(*raw);
  } else if (!core::Is(raw.error(), ErrSecretNotFound)) {
    return core::Fail(core::Wrap(raw.error(), "security: delete credential secret"));
  }
  if (auto removed = vault_->Delete(VaultKey(id)); !removed) {
    return core::Fail(core::Wrap(removed.error(), "security: delete credential secret"));
  }
  core::Credential old = std::move(it->second);
  creds_.erase(it);
  if (auto saved = SaveLocked(); !saved) {
    creds_[id] = std::move(old);
    if (old_payload) {
      if (auto undone = vault_->Set(VaultKey(id), *old_payload); !undone) {
        logger_.Warn("credentials: cannot roll back secret",
                     {{"id", id}, {"error", undone.error()}});
      }
    }
    return core::Fail(saved.error());
  }
  return {};
}

// The caller holds mu_, shared or exclusive. A missing or malformed payload is an error, not an
// answer without a secret.
core::Result<core::Credential> CredentialStore::WithSecretLocked(const core::Credential& c) {
  auto fail = [&](core::Error err) {
    return core::Fail(core::Wrapf(err, "security: credential {} secret", core::Quote(c.name)));
  };
  auto raw = vault_->Get(VaultKey(c.id));
  if (!raw) return fail(raw.error());
  auto payload = DecodePayload(*raw);
  if (!payload) return fail(payload.error());
  core::Credential out = c;
  out.secret = std::move(payload->secret);
  // Where a key is in both places, the vault's value wins.
  for (auto& [key, value] : payload->extra) out.extra[key] = std::move(value);
  return out;
}

core::Result<core::Credential> CredentialStore::Get(const core::Context& ctx, std::string_view id) {
  if (auto err = ctx.Err()) return core::Fail(err);
  std::shared_lock lock(mu_);
  auto it = creds_.find(std::string(id));
  if (it == creds_.end()) return core::Fail(NotFoundError(id));
  return WithSecretLocked(it->second);
}

core::Result<std::optional<core::Credential>> CredentialStore::FindForURL(
    const core::Context& ctx, std::string_view url,
    const std::vector<core::CredentialType>& types) {
  if (auto err = ctx.Err()) return core::Fail(err);
  auto parsed = core::ParseURL(url);
  // Text that is not a URL means no match, not a failure.
  if (!parsed) return std::optional<core::Credential>();
  return FindForURL(ctx, &*parsed, types);
}

core::Result<std::optional<core::Credential>> CredentialStore::FindForURL(
    const core::Context& ctx, const core::URL* url,
    const std::vector<core::CredentialType>& types) {
  if (auto err = ctx.Err()) return core::Fail(err);
  if (!url) return std::optional<core::Credential>();
  std::string host = core::NormalizeHost(url->Hostname());
  if (host.empty()) return std::optional<core::Credential>();
  // Brings the host into the form NormalizeHostPattern gives to patterns. If this step refuses the
  // host, the simpler form above stays, so that "*" can still match it.
  if (auto normalized = NormalizeHost(host)) host = std::move(*normalized);

  const std::string user = url->user ? url->user->username : "";

  std::shared_lock lock(mu_);
  // Points into the map, which is valid because the shared lock is held until the copy is made.
  const core::Credential* best = nullptr;
  int64_t best_score = -1;
  for (const auto& [id, c] : creds_) {  // id order: the first of equal scores was created first
    if (c.host_pattern.empty()) continue;
    if (!types.empty() && std::find(types.begin(), types.end(), c.type) == types.end()) continue;
    // A credential without a user name remains a candidate for any account.
    if (!user.empty() && !c.username.empty() && c.username != user) continue;
    if (!core::MatchHost(c.host_pattern, host)) continue;
    std::string p = core::AsciiLower(c.host_pattern);
    int64_t score = 0;
    // For dl.example.com, the same pattern scores 14 + 1048576 = 1048590, "*.example.com" 13 +
    // 1024 = 1037, "example.com" 11 + 1024 = 1035, and "*" stays at 0. An exact host thus beats a
    // parent, and a longer parent beats a shorter one.
    if (p != "*") score = int64_t(p.size()) + (p == host ? 1'048'576 : 1'024);
    // The named account breaks ties: doubled, the scores keep their order.
    score = 2 * score + (!user.empty() && c.username == user ? 1 : 0);
    // The strict comparison keeps the earlier of equal scores, and the start at -1 lets a "*" with
    // score 0 be chosen.
    if (score > best_score) {
      best = &c;
      best_score = score;
    }
  }
  if (!best) return std::optional<core::Credential>();
  // If the best match has no readable secret, the error is returned; the next best is not tried.
  auto full = WithSecretLocked(*best);
  if (!full) return core::Fail(full.error());
  return std::optional<core::Credential>(std::move(*full));
}

}  // namespace dovrik::security

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::security::CredentialPatch);
