// What an s3:// URL names (bucket, key, version, region) and how the object is reached: the
// credential that applies, the endpoint (Amazon's regional one or a custom S3-compatible server),
// the addressing style, the region and the signer, or anonymous access. Nothing here touches the
// network. Plain values and functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/credential.h"
#include "core/error.h"
#include "core/services.h"
#include "core/url.h"
#include "protocol/s3/internal/sign.h"

namespace dovrik::s3 {

struct Target {
  core::URL raw;
  std::string bucket;
  std::string key;  // decoded, without its leading "/"
  std::string version_id;
  std::string region;
};

// The access settled for one probe or run.
struct Config {
  std::optional<Signer> sign;  // none: anonymous
  std::string region = "us-east-1";
  bool aws = true;
  std::string scheme = "https";  // of a custom endpoint
  std::string host;              // of a custom endpoint, with any port
  bool path_style = false;
  std::string cred_name;

  // The scheme and host requests go to: the custom endpoint, else Amazon's regional host.
  std::pair<std::string, std::string> Endpoint() const;
  // The object's URL; query holds versionId at most and is written in canonical form.
  core::URL ObjectURL(std::string_view bucket, std::string_view key,
                      const core::QueryValues& query = {}) const;
};

// Refusals: invalid_input, op "probe".
core::Result<Target> ParseURL(std::string_view text);
bool ValidBucket(std::string_view name);
bool VirtualHostable(std::string_view bucket);
// After removing a port and brackets: an IP address, "localhost" or a name without a period.
bool IsIPOrLocal(std::string_view host);
// The exact key's value, else the first key equal ignoring case; trimmed.
std::string ExtraValue(const core::StringMap& extra, std::string_view key);
// scheme and host (lower case) of a credential's endpoint value. Refusals: auth_required, op
// "connect".
core::Result<std::pair<std::string, std::string>> ParseEndpoint(std::string_view text);

// The credential selected by id, else the one the store finds for the bucket; none: anonymous.
core::Result<std::optional<core::Credential>> FindCredential(const core::Context& ctx,
                                                             const core::Env& env,
                                                             const Target& target,
                                                             std::string_view credential_id);
// The whole access resolution. Refusals: auth_required, op "connect".
core::Result<Config> Resolve(const core::Context& ctx, const core::Env& env, const Target& target,
                             std::string_view credential_id);

}  // namespace dovrik::s3
