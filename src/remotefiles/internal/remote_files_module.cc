/*
 * Serves the trust, known-host and folder-listing routes: a handler decodes the request, calls
 * Trust, List or the SFTP downloader, and writes JSON, an empty answer or the error. Trust and
 * List know nothing of HTTP; they take plain values and return results. Trust settles on one host
 * and key, from a failed task's metadata or from the body, before anything is recorded. List
 * validates the link first and then picks a downloader by scheme.
 */
#include "remotefiles/internal/remote_files_module.h"

#include "apiutil/answer.h"
#include "apiutil/request.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "security/redact.h"
#include "security/validate_url.h"

namespace dovrik::remotefiles {
namespace {

// Drops trailing padding so that padded and unpadded fingerprints compare equal: "abc==" and "abc"
// both give "abc". The result is a view into text and must not outlive it.
std::string_view TrimEquals(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsSHA256Fingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  if (!text.starts_with(kPrefix)) return false;
  std::string_view rest = text.substr(kPrefix.size());
  // The length is taken with the padding still on, so 65 characters fail even if the last one is
  // "=".
  if (rest.empty() || rest.size() > 64) return false;
  // Only trailing padding is dropped, so the inner "=" of "a=b" still reaches the check and fails
  // it.
  for (char c : TrimEquals(rest)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The handlers capture this, so the module has to live for as long as the router may call them.
void RemoteFilesModule::RegisterRoutes(apiutil::Router& router) {
  router.HandleLocal(
      "POST", "/api/v1/sftp/known-hosts",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleTrust(w, r); });
  router.HandleLocal(
      "GET", "/api/v1/sftp/known-hosts",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleKnownHosts(w, r); });
  router.HandleLocal(
      "DELETE", "/api/v1/sftp/known-hosts",
      [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleForget(w, r); });
  router.HandleLocal("POST", "/api/v1/remote/list",
                     [this](apiutil::ResponseWriter& w, apiutil::Request& r) { HandleList(w, r); });
}

void RemoteFilesModule::HandleTrust(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto body = apiutil::DecodeJSON<TrustBody>(r, true);
  if (!body) return apiutil::WriteError(w, body.error());
  auto got = Trust(r.Context(), std::move(*body));
  if (!got) return apiutil::WriteError(w, got.error());
  apiutil::WriteJSON(w, 200, *got);
}

void RemoteFilesModule::HandleList(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto body = apiutil::DecodeJSON<ListBody>(r, true);
  if (!body) return apiutil::WriteError(w, body.error());
  auto got = List(r.Context(), body->url);
  if (!got) return apiutil::WriteError(w, got.error());
  apiutil::WriteJSON(w, 200, *got);
}

void RemoteFilesModule::HandleKnownHosts(apiutil::ResponseWriter& w, apiutil::Request&) {
  auto got = sftp_->KnownHostKeys(env_);
  if (!got) return apiutil::WriteError(w, got.error());
  apiutil::WriteJSON(w, 200, KnownHostList{.hosts = std::move(*got)});
}

void RemoteFilesModule::HandleForget(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto hosts = r.QueryValues("host");
  // A missing, blank or repeated host is refused before any key is touched: "?host=a&host=b" gives
  // two values and stops here.
  if (hosts.size() != 1 || core::TrimSpace(hosts[0]).empty()) {
    return apiutil::WriteError(w, core::InvalidError("host", "required, once"));
  }
  if (auto ok = sftp_->ForgetHostKey(env_, hosts[0]); !ok) {
    return apiutil::WriteError(w, ok.error());
  }
  apiutil::NoContent(w);
}

// A taskId or a fingerprint selects trust by task; otherwise the body must give both host and key.
// The checks run in order and the first failure is returned, so TrustHostKey is reached only with
// a non-empty host and key.
core::Result<TrustResult> RemoteFilesModule::Trust(const core::Context& ctx, TrustBody body) {
  const std::string host(core::TrimSpace(body.host));
  std::string key(core::TrimSpace(body.key));
  const std::string fingerprint(core::TrimSpace(body.fingerprint));
  std::string trust_host;
  bool replace = body.replace;
  if (!body.task_id.empty() || !fingerprint.empty()) {
    if (!host.empty() || !key.empty()) {
      return core::Fail(
          core::InvalidError("taskId", "give either taskId and fingerprint, or host and key"));
    }
    if (body.replace) {
      return core::Fail(
          core::InvalidError("replace", "a changed key is replaced with host and key only"));
    }
    if (body.task_id.empty())
      return core::Fail(core::InvalidError("taskId", "required with fingerprint"));
    if (fingerprint.empty()) {
      return core::Fail(
          core::InvalidError("fingerprint", "required: the SHA256 fingerprint the user checked"));
    }
    if (!IsSHA256Fingerprint(fingerprint)) {
      return core::Fail(core::InvalidError("fingerprint", "expected a SHA256:... fingerprint"));
    }
    auto task = m_->GetTask(body.task_id);
    if (!task) return core::Fail(task.error());
    auto meta = [&](const char* name) {
      auto it = task->meta.find(name);
      return it == task->meta.end() ? std::string() : it->second;
    };
    // A missing entry reads as an empty string, so the check below treats absent and empty
    // metadata alike.
    const std::string status = meta("hostKeyStatus");
    const std::string recorded_host = meta("hostKeyHost");
    const std::string recorded = meta("hostKeyFingerprint");
    if (status.empty() || recorded_host.empty() || recorded.empty()) {
      return core::Fail(
          core::Annotate(core::ErrInvalidState, "the task was not refused for its SFTP host key"));
    }
    // The status is the one the task recorded when it was refused; the known keys are not looked
    // up again here.
    if (status != "unknown") {
      return core::Fail(core::Annotate(
          core::ErrConflict,
          fmt::format("the host key of {} is {}, not unknown (possible man-in-the-middle): after "
                      "checking it, replace the recorded key explicitly with host, key and replace",
                      recorded_host, core::Quote(status))));
    }
    // Ties the user's check to the key this task was shown. Padding is ignored on both sides, so
    // "SHA256:abc=" matches a recorded "SHA256:abc".
    if (TrimEquals(recorded) != TrimEquals(fingerprint)) {
      return core::Fail(core::Annotate(
          core::ErrConflict,
          fmt::format("the task was presented another key ({}) than the one checked ({}): check "
                      "it again",
                      recorded, fingerprint)));
    }
    // Host and key now come from the task, not from the body, so the task's own spelling of the
    // fingerprint is what gets passed on.
    trust_host = recorded_host;
    key = recorded;
    replace = false;
  } else {
    if (host.empty()) return core::Fail(core::InvalidError("host", "required"));
    if (key.empty()) {
      return core::Fail(core::InvalidError("key", "required (SHA256 fingerprint or public key)"));
    }
    trust_host = host;
  }
  auto [bounded, cancel] = core::WithTimeout(ctx, kCallTimeout);
  auto got = sftp_->TrustHostKey(bounded, env_, trust_host, key, replace);
  cancel();
  if (!got) return core::Fail(got.error());
  // The fingerprint is the one TrustHostKey returned, since key may have been a public-key line.
  return TrustResult{.host = trust_host, .fingerprint = *got};
}

core::Result<xfer::ListResult> RemoteFilesModule::List(const core::Context& ctx,
                                                       const std::string& url) {
  // This pointer holds the settings for the whole call, because allowed refers into them. Without
  // a settings source, or when it returns null, the defaults apply.
  std::shared_ptr<const core::Settings> settings;
  if (env_.settings) settings = env_.settings();
  if (!settings) settings = std::make_shared<const core::Settings>(core::DefaultSettings(""));
  const auto& allowed = settings->security.allowed_schemes;
  // Validation comes before the choice by scheme, so an sftp link is refused here if the settings
  // do not allow sftp.
  auto u = security::ValidateURL(url, std::span<const std::string>(allowed.data(), allowed.size()));
  if (!u) return core::Fail(u.error());
  const std::string scheme = core::AsciiLower(u->scheme);
  auto [bounded, cancel] = core::WithTimeout(ctx, kCallTimeout);
  core::Result<xfer::ListResult> got;
  if (scheme == "ftp" || scheme == "ftps") {
    got = ftp_->ListDir(bounded, env_, url);
  } else if (scheme == "sftp" || scheme == "scp") {
    got = sftp_->ListDir(bounded, env_, url);
  } else {
    // The message is built from scheme and host alone, so the link's user, password, path and
    // query do not reach the answer.
    got = core::Fail(core::InvalidError(
        "url", "only ftp://, ftps:// and sftp:// directories can be listed (got {})",
        security::RedactURL(u->scheme + "://" + u->host)));
  }
  cancel();
  return got;
}

}  // namespace dovrik::remotefiles
