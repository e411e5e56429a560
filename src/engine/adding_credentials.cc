// Which stored credentials a task may name, and keeping archive passwords away from transfers.
#include <fmt/format.h>

#include "core/errors.h"
#include "core/kind.h"
#include "core/text.h"
#include "core/url.h"
#include "engine/internal/adding.h"
#include "engine/validate.h"

namespace dovrik::engine {
namespace {

constexpr size_t kQuotedID = 64;

bool AuthenticatesDownloads(core::CredentialType t) {
  using CT = core::CredentialType;
  return t == CT::kBasic || t == CT::kBearer || t == CT::kSSHPassword || t == CT::kSSHKey ||
         t == CT::kS3;
}

// Types exempt here may lack a pattern, but one that is set still restricts them.
bool NeedsHostPattern(core::CredentialType t) {
  return t != core::CredentialType::kSSHKey && t != core::CredentialType::kS3;
}

// Empty both for a URL that does not parse and for one without a host; CheckCredential refuses
// either when a pattern has to be matched.
std::string DownloadHost(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return "";
  return core::AsciiLower(u->Hostname());
}

}  // namespace

// Errors name the given field, so the caller can tell which input to correct. The checks run from
// existence over type to host, and the first that fails decides the message.
core::Result<void> internal::Adding::CheckCredential(const core::Context& ctx,
                                                     const std::string& field,
                                                     std::string_view raw_id,
                                                     std::string_view url) {
  std::string id(core::TrimSpace(raw_id));
  // A blank id means no credential was named, which passes even without a credential store.
  if (id.empty()) return {};
  if (!credentials_)
    return core::Fail(core::InvalidError(field, "no credential store is available"));
  std::string quoted = core::Quote(Shorten(id, kQuotedID));
  auto cred = credentials_->Get(ctx, id);
  if (!cred) {
    // Only an unknown id is the request's mistake. Other lookup failures keep their cause and are
    // not reported as invalid input.
    if (core::Is(cred.error(), core::ErrNotFound)) {
      return core::Fail(core::InvalidError(field, "unknown credential {}", quoted));
    }
    return core::Fail(core::Wrapf(cred.error(), "credential {}", quoted));
  }
  // Accepted for any host, as TransferCredentialID blanks the id of an archive credential before a
  // transfer would use it.
  if (cred->type == core::CredentialType::kArchive) return {};
  if (!AuthenticatesDownloads(cred->type)) {
    return core::Fail(core::InvalidError(field, "a {} credential cannot authenticate a download",
                                         core::ToString(cred->type)));
  }
  std::string name = core::Quote(cred->name);
  std::string pattern(core::TrimSpace(cred->host_pattern));
  if (pattern.empty()) {
    if (!NeedsHostPattern(cred->type)) return {};
    return core::Fail(core::InvalidError(
        field,
        "credential {} has no host pattern: set one (\"*\" for any host) before using it for a "
        "download",
        name));
  }
  std::string host = DownloadHost(url);
  if (host.empty()) {
    return core::Fail(core::InvalidError(
        field, "credential {} is restricted to {} and this download has no host", name, pattern));
  }
  // The host is already in lower case here; the pattern is only trimmed.
  if (!core::MatchHost(pattern, host)) {
    return core::Fail(core::InvalidError(field, "credential {} is restricted to {}, not {}", name,
                                         pattern, host));
  }
  return {};
}

// Returns the id as given, untrimmed, unless the lookup succeeds and shows an archive credential.
// A failed lookup keeps the id rather than dropping the credential silently.
std::string internal::Adding::TransferCredentialID(const core::Context& ctx,
                                                   std::string_view raw_id) {
  std::string id(raw_id);
  if (core::TrimSpace(id).empty() || !credentials_) return id;
  auto cred = credentials_->Get(ctx, core::TrimSpace(id));
  if (cred && cred->type == core::CredentialType::kArchive) return "";
  return id;
}

}  // namespace dovrik::engine
