// Loading a task's document: the stored copy inside the data directory, or a fetch of the task's
// http(s) URL with the task's headers, cookies and credential, kept on the document's own host.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/classify.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/http.h"
#include "core/meta_keys.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "netx/slot_request.h"
#include "protocol/metalink/internal/preparer.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::metalink {

namespace {

using K = core::ErrorKind;

// Serves twice: as the limit handed to the client factory, and as the fallback limit in
// RedirectHop when the client has no redirect policy of its own.
constexpr int kMaxRedirects = 10;
constexpr std::string_view kAccept =
    "application/metalink4+xml, application/metalink+xml;q=0.9, application/xml;q=0.5, */*;q=0.1";

// The cause is optional: ReadStored gives none when a path is not absolute, and names both paths
// when the document turns out not to lie below the directory.
core::Error OutsideDataDirError(core::Error cause = {}) {
  return core::Error(core::NewError(K::kUnsafePath, "read",
                                    "the metalink document path is not inside the data directory",
                                    std::move(cause)));
}

// The field tells the user which input to correct: "metalinkFile" for a stored copy, "url" for a
// fetched one.
core::Error TooLargeError(std::string field) {
  return core::InvalidError(std::move(field), "metalink: document too large");
}

// Turns the absolute path into one relative to data_dir, then opens that relative path beneath the
// directory, so the path stored in the task is never opened directly. A document of exactly
// kMaxDocumentSize bytes is accepted.
core::Result<std::string> ReadStored(const std::string& data_dir, const std::string& path) {
  namespace fs = std::filesystem;
  // Both paths must be absolute, since a relative one would depend on the working directory and
  // could not be compared with the other.
  if (data_dir.empty() || !fs::path(data_dir).is_absolute() || !fs::path(path).is_absolute()) {
    return core::Fail(OutsideDataDirError());
  }
  // The comparison is on text alone and ignores links, which are left to the open below. With data
  // directory /d, /d/x/../metalink/a.meta4 gives metalink/a.meta4, while /d/../etc/a gives
  // ../etc/a and is refused.
  fs::path rel =
      fs::path(path).lexically_normal().lexically_relative(fs::path(data_dir).lexically_normal());
  std::string r = rel.generic_string();
  // "." is the data directory itself. The slash in "../" matters: a file whose name merely begins
  // with two dots, such as "..a", is still inside.
  if (r.empty() || r == "." || r == ".." || r.starts_with("../") || rel.is_absolute()) {
    return core::Fail(OutsideDataDirError(core::Errorf("{} is not below {}", path, data_dir)));
  }
  // Only the verdict of SafeJoin is used; the joined path is dropped because the open takes the
  // directory and the relative part separately.
  if (auto joined = security::SafeJoin(data_dir, r); !joined) return core::Fail(joined.error());
  // Opened beneath the data directory without following links, and without blocking on a FIFO.
  auto fd = security::OpenBeneath(data_dir, r, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // An unsafe path keeps its own error kind, so callers can tell it from an ordinary I/O failure
    // such as a missing file.
    if (auto te = core::As<core::TaskError>(fd.error()); te && te->kind == K::kUnsafePath) {
      return core::Fail(fd.error());
    }
    return core::Fail(core::Error(
        core::NewError(K::kIO, "read", "cannot open the metalink document", fd.error())));
  }
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the answer is about the very file that
  // is read. A FIFO that the non-blocking open let through ends here.
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return core::Fail(
        core::Error(core::NewError(K::kIO, "read", "the metalink document is not a regular file")));
  }
  // Refuses a large file before the buffer is allocated. The size can still change afterwards, so
  // the count of bytes read is checked again after the loop.
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentSize)
    return core::Fail(TooLargeError("metalinkFile"));
  std::string out;
  // The one extra byte separates a full document from an oversized one: were the limit 10, the
  // buffer would hold 11, and reading 11 bytes proves the file too long without reading the rest.
  out.resize(kMaxDocumentSize + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd->Get(), out.data() + got, out.size() - got);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return core::Fail(
          core::Error(core::NewError(K::kIO, "read", "cannot read the metalink document",
                                     core::Error::New(std::strerror(errno)))));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxDocumentSize) return core::Fail(TooLargeError("metalinkFile"));
  out.resize(got);
  return out;
}

// One trailing dot dropped and case ignored: host is parent itself or a name below it. IP
// addresses and zones only match themselves.
bool DomainOrSubdomain(std::string_view host, std::string_view parent) {
  // Both sides are normalized first, so the comparisons below can be exact.
  std::string h = core::NormalizeHost(host), p = core::NormalizeHost(parent);
  if (h == p) return true;
  if (p.empty() || h.find(':') != std::string::npos || h.find('%') != std::string::npos) {
    return false;
  }
  // The character before the suffix must be a dot. For parent example.org, cdn.example.org has one
  // at index 15 - 11 - 1 = 3 and matches; badexample.org has 'd' at index 2 and does not.
  return h.size() > p.size() + 1 && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

void DelSecretHeaders(core::Header& header) {
  // Names are collected first because deleting while looping over the header would change the
  // container being iterated.
  std::vector<std::string> names;
  for (const auto& [name, values] : header) {
    if (IsSecretHeader(name)) names.push_back(name);
  }
  for (const auto& n : names) header.Del(n);
}

// After the client's own check: a hop that leaves the starting host's domain, or goes from https
// to http, loses the secret headers and user information; a fetch that started without a Referer
// sends none on any hop.
core::RedirectPolicy RedirectHop(core::RedirectPolicy inner) {
  return [inner = std::move(inner)](core::HTTPRequest& next,
                                    std::span<const core::HTTPRequest> via) -> core::Result<void> {
    // The inner policy's refusal is final. The count here applies only without one: with ten
    // requests already in via, the next is refused.
    if (inner) {
      if (auto go_on = inner(next, via); !go_on) return go_on;
    } else if (via.size() >= static_cast<size_t>(kMaxRedirects)) {
      return core::Fail(core::NewError(K::kHTTP, "connect",
                                       fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    if (via.empty()) return {};
    const std::string start = via.front().url.Hostname();
    // The whole chain is examined, not just the last hop: after a.org to b.net, a return to a.org
    // still counts as having left. Likewise, one https request anywhere earlier makes a later http
    // hop a downgrade.
    bool leaves = !DomainOrSubdomain(next.url.Hostname(), start);
    bool https = false;
    for (const auto& r : via) {
      leaves = leaves || !DomainOrSubdomain(r.url.Hostname(), start);
      https = https || core::EqualFoldAscii(r.url.scheme, "https");
    }
    bool downgrade = https && !core::EqualFoldAscii(next.url.scheme, "https");
    if (leaves || downgrade) {
      DelSecretHeaders(next.header);
      next.url.user.reset();
    }
    if (!via.front().header.Has("Referer")) next.header.Del("Referer");
    return {};
  };
}

}  // namespace

core::Result<LoadedDocument> Preparer::Load(const core::Context& ctx, const core::Task& task,
                                            const core::Settings& settings) const {
  auto stored = task.meta.find(core::meta::kMetalinkFile);
  // An empty value counts as no stored document. A stored one takes precedence over the URL, and
  // failing to read it is an error, not a reason to fetch.
  if (stored != task.meta.end() && !stored->second.empty()) {
    auto bytes = ReadStored(opts_.env->data_dir, stored->second);
    if (!bytes) return core::Fail(bytes.error());
    return LoadedDocument{.bytes = std::move(*bytes)};
  }
  if (core::TrimSpace(task.url).empty()) {
    return core::Fail(core::InvalidError("url", "a metalink URL or document is required"));
  }
  auto bytes = Fetch(ctx, task, settings);
  if (!bytes) return core::Fail(bytes.error());
  // The URL is set only for fetched documents, and it is the task's own, not the address reached
  // after redirects.
  return LoadedDocument{.bytes = std::move(*bytes), .url = task.url};
}

core::Result<std::string> Preparer::Fetch(const core::Context& ctx, const core::Task& task,
                                          const core::Settings& settings) const {
  auto parsed = core::ParseURL(core::TrimSpace(task.url));
  if (!parsed || parsed->Hostname().empty() ||
      (!core::EqualFoldAscii(parsed->scheme, "http") &&
       !core::EqualFoldAscii(parsed->scheme, "https"))) {
    return core::Fail(
        core::InvalidError("url", "metalink documents are fetched over http(s) only"));
  }
  const core::Env& env = *opts_.env;
  if (!env.http) {
    return core::Fail(core::Error(core::NewError(K::kInternal, "probe", "no HTTP client factory")));
  }
  auto client = env.http->Client(core::ClientOptions{
      .proxy = task.options.proxy, .timeout = opts_.fetch_timeout, .max_redirects = kMaxRedirects});
  if (!client)
    return core::Fail(core::Error(core::ClassifyNetError(client.error(), "connect", "")));
  // Wraps the client's existing policy instead of replacing it, so its checks still run first on
  // every hop.
  core::HTTPClient http = (*client)->WithPolicy(RedirectHop((*client)->policy()));

  const netx::SlotRequest how{.host = parsed->Hostname(), .op = "probe"};
  // Refers into how, which must therefore outlive it.
  const std::string& host = how.host;
  core::HTTPRequest req;
  req.method = "GET";
  req.url = *parsed;
  req.ctx = ctx;
  // Headers in this order, each replacing an earlier value of its name.
  for (const auto& [k, v] : task.options.headers) req.header.Set(core::CanonicalHeaderKey(k), v);
  // The task's agent wins over the settings' one, and the built-in name comes last: version 9.9
  // gives "Dovrik/9.9", an empty version "Dovrik/dev".
  std::string ua = task.options.user_agent;
  if (ua.empty()) ua = settings.downloads.user_agent;
  if (ua.empty()) ua = "Dovrik/" + (env.version.empty() ? std::string("dev") : env.version);
  req.header.Set("User-Agent", ua);
  req.header.Set("Accept", std::string(kAccept));
  if (!task.referer.empty()) req.header.Set("Referer", task.referer);
  // Decides whether the URL's user information, an Authorization header among the task's secrets
  // and the stored credential may be used.
  const bool creds = core::EqualFoldAscii(parsed->scheme, "https") ||
                     !settings.security.require_https_for_credentials;
  // Must happen before user information is turned into Basic authorization further down, or it
  // would be sent after all.
  if (!creds && req.url.user) {
    req.url.user.reset();
    log_.Warn(
        "metalink: credentials of the document URL not sent over plain HTTP "
        "(security.requireHttpsForCredentials)",
        {core::Attr("host", core::Value(host))});
  }
  if (task.secrets) {
    for (const auto& [k, v] : task.secrets->headers) {
      if (!creds && core::EqualFoldAscii(core::TrimSpace(k), "authorization")) continue;
      req.header.Set(core::CanonicalHeaderKey(core::TrimSpace(k)), v);
    }
    if (!task.secrets->cookies.empty()) req.header.Set("Cookie", task.secrets->cookies);
  }
  // Runs after the secret headers, so a credential that is found replaces an Authorization value
  // set there.
  if (!task.options.credential_id.empty() && creds && env.credentials) {
    auto cred = env.credentials->Get(ctx, task.options.credential_id);
    // A missing credential does not stop the fetch; the request goes out with whatever
    // authorization it already has.
    if (!cred) {
      log_.Warn("metalink: task credential not found",
                {core::Attr("credentialId", core::Value(task.options.credential_id))});
    } else if (cred->type == core::CredentialType::kBearer) {
      req.header.Set("Authorization", "Bearer " + cred->secret);
    } else if (cred->type == core::CredentialType::kBasic) {
      // User "u" with secret "p" is encoded from "u:p" and sent as "Basic dTpw".
      req.header.Set("Authorization",
                     "Basic " + core::Base64Encode(cred->username + ":" + cred->secret));
    }
  }
  // The transport never sends user information itself: it becomes Basic authorization unless
  // the request already carries one.
  if (req.url.user && !req.header.Has("Authorization")) {
    req.header.Set("Authorization", "Basic " + core::Base64Encode(req.url.user->username + ":" +
                                                                  req.url.user->password));
  }

  // The callback moves req out, so the request must be complete by now and must not be used
  // afterwards.
  auto resp = netx::SendOnSlot(ctx, *env.http, http, how,
                               [&]() -> core::Result<core::HTTPRequest> { return std::move(req); });
  if (!resp) return core::Fail(resp.error());
  // Applies the same size limit as the stored copy, but reports an oversized document against the
  // "url" field.
  return netx::ReadWhole(ctx, *resp, how,
                         {.max_bytes = kMaxDocumentSize,
                          .too_large = [] { return TooLargeError("url"); },
                          .read_op = "read"});
}

}  // namespace dovrik::metalink
