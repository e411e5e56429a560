#include "protocol/s3/internal/target.h"

#include "core/errors.h"
#include "core/host.h"
#include "core/settings.h"
#include "core/text.h"
#include "protocol/s3/internal/error_answer.h"

namespace dovrik::s3 {
namespace {

using core::ErrorKind;

core::Error URLRefusalError(std::string message) {
  return core::NewError(ErrorKind::kInvalidInput, "probe", std::move(message));
}

core::Error AccessRefusalError(std::string message, core::Error cause = core::Error()) {
  return core::NewError(ErrorKind::kAuthRequired, "connect", std::move(message), std::move(cause));
}

bool AlphaNum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Signed requests over plain HTTP are allowed only when settings exist and say so.
bool RequireHTTPS(const core::Env& env) {
  if (!env.settings) return true;
  auto settings = env.settings();
  return !settings || settings->security.require_https_for_credentials;
}

}  // namespace

bool ValidBucket(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (!AlphaNum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return AlphaNum(name.front()) && AlphaNum(name.back());
}

bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63 || core::IsIPLiteral(bucket)) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

bool IsIPOrLocal(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (size_t colon = h.rfind(':');
             colon != std::string::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  if (core::IsIPLiteral(h) || core::EqualFoldAscii(h, "localhost")) return true;
  return h.find('.') == std::string::npos;
}

std::string ExtraValue(const core::StringMap& extra, std::string_view key) {
  if (auto it = extra.find(std::string(key)); it != extra.end()) {
    return std::string(core::TrimSpace(it->second));
  }
  for (const auto& [k, v] : extra) {
    if (core::EqualFoldAscii(k, key)) return std::string(core::TrimSpace(v));
  }
  return "";
}

core::Result<Target> ParseURL(std::string_view text) {
  auto u = core::ParseURL(core::TrimSpace(text));
  if (!u) return core::Fail(URLRefusalError("invalid s3:// URL"));
  if (u->scheme != "s3") return core::Fail(URLRefusalError("not an s3:// URL"));
  if (u->user) {
    return core::Fail(URLRefusalError(
        "credentials in s3:// URLs are not supported: store an S3 credential instead"));
  }
  if (!u->Port().empty() || u->host.find(':') != std::string::npos) {
    return core::Fail(URLRefusalError(
        "an s3:// URL names a bucket, not a host:port (set the endpoint in the S3 credential)"));
  }
  Target t{.raw = *u, .bucket = u->host};
  t.key = u->path;
  if (t.key.starts_with('/')) t.key.erase(0, 1);
  if (!ValidBucket(t.bucket)) return core::Fail(URLRefusalError("invalid S3 bucket name"));
  if (t.key.size() > 1024)
    return core::Fail(URLRefusalError("S3 object key longer than 1024 bytes"));
  if (t.key.find('\0') != std::string::npos) {
    return core::Fail(URLRefusalError("S3 object key contains a NUL byte"));
  }
  core::QueryValues q = u->Query();
  if (q.Has("versionId")) t.version_id = std::string(core::TrimSpace(q.Get("versionId")));
  if (q.Has("region")) t.region = std::string(core::TrimSpace(q.Get("region")));
  if (!t.region.empty() && !ValidRegion(t.region)) {
    return core::Fail(URLRefusalError("invalid S3 region in the URL"));
  }
  return t;
}

core::Result<std::pair<std::string, std::string>> ParseEndpoint(std::string_view text) {
  std::string value(text);
  if (value.find("://") == std::string::npos) value = "https://" + value;
  auto u = core::ParseURL(value);
  if (!u || u->host.empty()) {
    return core::Fail(AccessRefusalError("the S3 credential endpoint is not a valid URL"));
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return core::Fail(AccessRefusalError("the S3 credential endpoint must be an http(s) URL"));
  }
  if (u->user) {
    return core::Fail(
        AccessRefusalError("the S3 credential endpoint must not contain user information"));
  }
  if ((!u->path.empty() && u->path != "/") || !u->raw_query.empty() || u->force_query ||
      !u->fragment.empty() || value.find('#') != std::string::npos) {
    return core::Fail(AccessRefusalError(
        "the S3 credential endpoint must not contain a path, query or fragment"));
  }
  return std::pair{core::AsciiLower(u->scheme), core::AsciiLower(u->host)};
}

core::Result<std::optional<core::Credential>> FindCredential(const core::Context& ctx,
                                                             const core::Env& env,
                                                             const Target& target,
                                                             std::string_view credential_id) {
  if (!env.credentials) {
    if (!credential_id.empty())
      return core::Fail(AccessRefusalError("no credential store available"));
    return std::optional<core::Credential>();
  }
  if (!credential_id.empty()) {
    auto cred = env.credentials->Get(ctx, credential_id);
    if (!cred) {
      return core::Fail(
          AccessRefusalError("the selected S3 credential does not exist", cred.error()));
    }
    if (cred->type != core::CredentialType::kS3) {
      return core::Fail(
          AccessRefusalError("the selected credential is not an S3 credential (type " +
                             std::string(core::ToString(cred->type)) + ")"));
    }
    return std::optional<core::Credential>(std::move(*cred));
  }
  auto found = env.credentials->FindForURL(ctx, "s3://" + target.bucket + "/",
                                           {core::CredentialType::kS3});
  if (!found)
    return core::Fail(AccessRefusalError("looking up S3 credentials failed", found.error()));
  return std::move(*found);
}

core::Result<Config> Resolve(const core::Context& ctx, const core::Env& env, const Target& target,
                             std::string_view credential_id) {
  auto cred = FindCredential(ctx, env, target, credential_id);
  if (!cred) return core::Fail(cred.error());
  Config c;
  if (!target.region.empty()) c.region = target.region;
  if (!*cred) {
    c.path_style = !VirtualHostable(target.bucket);
    return c;
  }
  const core::Credential& cr = **cred;
  std::string region = ExtraValue(cr.extra, "region");
  if (!region.empty()) {
    if (!ValidRegion(region))
      return core::Fail(AccessRefusalError("the S3 credential region is invalid"));
    c.region = region;
  }
  if (std::string endpoint = ExtraValue(cr.extra, "endpoint"); !endpoint.empty()) {
    auto parsed = ParseEndpoint(endpoint);
    if (!parsed) return core::Fail(parsed.error());
    c.scheme = parsed->first;
    c.host = parsed->second;
    c.aws = false;
  }
  std::string style = core::AsciiLower(ExtraValue(cr.extra, "pathStyle"));
  if (style.empty()) {
    c.path_style = !c.aws;
  } else if (style == "1" || style == "yes" || style == "true") {
    c.path_style = true;
  } else if (style == "0" || style == "no" || style == "false") {
    c.path_style = false;
  } else {
    return core::Fail(
        AccessRefusalError("the S3 credential pathStyle parameter must be true or false"));
  }
  if (!VirtualHostable(target.bucket) || (!c.aws && IsIPOrLocal(c.host))) c.path_style = true;

  if (cr.username.empty() && cr.secret.empty()) return c;
  if (cr.username.empty() || cr.secret.empty()) {
    return core::Fail(AccessRefusalError(
        "incomplete S3 credential: both the access key id and the secret key are required"));
  }
  c.sign = Signer{.keys = {.access_key = cr.username,
                           .secret_key = cr.secret,
                           .session_token = ExtraValue(cr.extra, "sessionToken")},
                  .region = c.region};
  c.cred_name = cr.name;
  if (c.scheme == "http" && RequireHTTPS(env)) {
    return core::Fail(AccessRefusalError(
        "the S3 endpoint uses plain HTTP: signed requests are refused while "
        "security.requireHttpsForCredentials is enabled (use https or disable the setting)"));
  }
  return c;
}

std::pair<std::string, std::string> Config::Endpoint() const {
  if (!aws) return {scheme, host};
  std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return {"https", "s3." + region + "." + domain};
}

core::URL Config::ObjectURL(std::string_view bucket, std::string_view key,
                            const core::QueryValues& query) const {
  auto [sch, h] = Endpoint();
  core::URL u;
  u.scheme = sch;
  if (path_style) {
    u.host = h;
    u.path = "/" + std::string(bucket);
    if (!key.empty()) u.path += "/" + std::string(key);
  } else {
    u.host = std::string(bucket) + "." + h;
    u.path = "/" + std::string(key);
  }
  SetCanonicalPath(u);
  if (!query.empty()) u.raw_query = CanonicalQuery(query);
  return u;
}

}  // namespace dovrik::s3
