/*
 * Runs SFTP downloads, probes and folder listings, and manages the host keys recorded in the
 * daemon's known_hosts file. The three network operations share one path: the link, proxy, login
 * and verifier are prepared once, then a session is dialled with retries. A probe and a download
 * read the file's attributes inside the retried step; a download then hands its open session to
 * the transfer engine with a function that dials more. Host keys are judged by the one verifier
 * made during preparation, so its accepted fingerprint can be read only after a connect.
 */
#include "protocol/sftpdl/downloader.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <functional>
#include <memory>

#include "core/errors.h"
#include "core/http_date.h"
#include "core/kind.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/sftpdl/auth.h"
#include "protocol/sftpdl/client.h"
#include "protocol/sftpdl/host_key.h"
#include "protocol/sftpdl/target.h"
#include "protocol/sftpdl/trust.h"
#include "protocol/sftpdl/verifier.h"
#include "protocol/xfer/opening.h"
#include "protocol/xfer/remote_meta.h"
#include "protocol/xfer/retry.h"

namespace dovrik::sftpdl {
namespace {

using core::ErrorKind;

// Task log levels (see core::TaskLogLevel).
constexpr int kTaskLogDebug = -4;
constexpr int kTaskLogWarn = 4;
// Caps what a folder listing may read from the server, so that a huge or endless answer ends in a
// truncated list.
constexpr int64_t kListBytes = 64 * 1024 * 1024;

// Settled once and reused by each attempt. The verifier is shared because a download's dial
// function keeps its own reference for later connections.
struct SftpPrepared {
  Target target;
  AuthInfo auth;
  std::shared_ptr<Verifier> verifier;
};

// The order matters: a malformed link fails before any credential is looked up, and the verifier
// needs the pin that comes with the login.
core::Result<SftpPrepared> PrepareSftp(const core::Context& ctx, const core::Env& env,
                                       std::string_view link, std::string_view credential_id,
                                       const WarnFunc& warn, std::string_view proxy,
                                       const std::vector<std::string>& user_files) {
  auto target = ParseTarget(link);
  if (!target) return core::Fail(target.error());
  auto dial = xfer::RawDialer(env, proxy);
  if (!dial) return core::Fail(dial.error());
  // The dialer travels inside the target, so later connections made from a copy of it use the same
  // proxy choice.
  target->dial = std::move(*dial);
  auto auth = ResolveAuth(ctx, env, *target, credential_id);
  if (!auth) return core::Fail(auth.error());
  auto verifier = std::make_shared<Verifier>(env.data_dir, user_files, auth->pinned, warn);
  return SftpPrepared{std::move(*target), std::move(*auth), std::move(verifier)};
}

using AfterConnect = std::function<core::Result<void>(Client&)>;

// Each attempt makes a new session and, if given, runs after on it. A failure in after thus counts
// as a failed attempt and may be retried on a fresh connection.
core::Result<std::unique_ptr<Client>> DialSftp(const core::Context& ctx, const core::Env& env,
                                               const SftpPrepared& p, int64_t cap,
                                               const AfterConnect& after,
                                               const xfer::RetryNote& note = nullptr) {
  std::unique_ptr<Client> ready;
  auto ok = xfer::RetryFromSettings(
      ctx, env, cap,
      [&]() -> core::Result<void> {
        auto client = Client::Connect(ctx, env, p.target, p.auth, *p.verifier);
        if (!client) return core::Fail(client.error());
        if (after) {
          if (auto r = after(**client); !r) return r;  // the client closes as it goes
        }
        // Set only when the whole attempt succeeded, so ready never holds a session whose after
        // step failed.
        ready = std::move(*client);
        return {};
      },
      note);
  if (!ok) return core::Fail(ok.error());
  return ready;
}

// Passes on the refused key so that it can be shown to the user. Does nothing for an error that
// has no HostKeyError in it, so callers needn't sort their failures first.
void ReportHostKey(core::Reporter* report, const core::Error& err) {
  if (!report) return;
  auto hk = core::As<HostKeyError>(err);
  if (!hk) return;
  report->Meta("hostKeyFingerprint", hk->fingerprint);
  report->Meta("hostKeyType", hk->key_type);
  report->Meta("hostKeyHost", hk->host);
  report->Meta("hostKeyStatus", StatusName(hk->status));
}

// The directory read of a listing; appends to out until the end, a failure, the byte limit or one
// entry past the entry limit.
core::Result<void> ReadFolder(Client& client, const Target& target, const std::string& path,
                              xfer::ListResult& out) {
  sftp_dir dir = nullptr;
  auto opened = client.Op([&]() -> core::Result<void> {
    dir = sftp_opendir(client.sftp(), path.c_str());
    if (!dir) return core::Fail(client.ErrorForRequest());
    return {};
  });
  if (!opened) return core::Fail(opened.error());
  // Kept instead of returned at once, because the directory handle still has to be closed below.
  core::Error failed;
  for (;;) {
    sftp_attributes a = nullptr;
    auto read = client.Op([&]() -> core::Result<void> {
      a = sftp_readdir(client.sftp(), dir);
      // sftp_readdir gives null both at the end and on failure; only sftp_dir_eof tells them
      // apart.
      if (!a && !sftp_dir_eof(dir)) return core::Fail(client.ErrorForRequest());
      return {};
    });
    if (!read) {
      failed = read.error();
      break;
    }
    if (!a) break;
    // Copied, as are the other fields, before sftp_attributes_free releases them.
    std::string name = a->name ? a->name : "";
    const bool is_dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    const int64_t size = static_cast<int64_t>(a->size);
    core::Time mtime{};
    // Without this flag the server sent no time, and mtime keeps its zero value, which means
    // unknown.
    if ((a->flags & SSH_FILEXFER_ATTR_ACMODTIME) && a->mtime > 0) {
      mtime = core::Time(std::chrono::seconds(a->mtime));
    }
    sftp_attributes_free(a);
    if (client.ReadLimitHit()) {
      out.truncated = true;
      break;
    }
    if (!xfer::ListableName(name)) continue;
    // Checked before adding, so a folder with exactly kMaxListEntries listable names is complete
    // and only one more marks the list as truncated. Names skipped above don't count.
    if (out.entries.size() >= xfer::kMaxListEntries) {
      out.truncated = true;
      break;
    }
    out.entries.push_back(xfer::Entry{.name = name,
                                      .size = is_dir || size < 0 ? 0 : size,
                                      .mod_time = mtime,
                                      .is_dir = is_dir,
                                      .url = EntryURL(target, name, is_dir)});
  }
  if (!client.IsAborted()) {
    (void)client.Op([&]() -> core::Result<void> {
      sftp_closedir(dir);
      return {};
    });
  }
  // After an abort the handle goes with the SFTP session.
  if (failed) return core::Fail(failed);
  return {};
}

}  // namespace

// Takes the last path component, ignoring trailing slashes: "/srv/a.bin" gives "a.bin" and
// "/srv/sub//" gives "sub". The loop stops at one character, so "//" gives "/", and an empty path
// stays empty.
std::string RemoteName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return std::string(path.empty() ? "" : "/");
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Downloader::Name() const { return "sftp"; }

bool Downloader::CanHandle(const core::Task& task) const {
  return xfer::TakesTask(task, core::Kind::kSFTP, {"sftp", "scp"});
}

std::vector<std::string> Downloader::UserFiles() const {
  // An option that is set but empty means no user files at all; only an unset one falls back to
  // the defaults.
  return opts_.user_known_hosts_files ? *opts_.user_known_hosts_files : DefaultUserKnownHosts();
}

core::Result<core::ProbeResult> Downloader::Probe(const core::Context& ctx, const core::Env& env,
                                                  const core::ProbeRequest& request) {
  auto p = PrepareSftp(ctx, env, request.url, request.credential_id, nullptr, request.proxy,
                       UserFiles());
  if (!p) return core::Fail(p.error());
  RemoteFile file;
  auto client = DialSftp(ctx, env, *p, 1, [&](Client& c) -> core::Result<void> {
    auto st = c.Stat(ctx);
    if (!st) return core::Fail(st.error());
    file = std::move(*st);
    return {};
  });
  if (!client) return core::Fail(client.error());
  (*client)->Close();
  // Checked outside the retried step, since a folder would still be a folder on the next attempt.
  if (file.is_dir) return core::Fail(xfer::DirectoryError(p->target.host));

  auto settings = xfer::SettingsOf(env);
  core::ProbeResult out;
  out.url = request.url;
  out.kind = core::Kind::kSFTP;
  out.name = RemoteName(file.path);
  out.size = file.size;
  out.content_type = xfer::ContentTypeFor(out.name);
  out.resumable = true;
  // An empty file has nothing to divide among connections.
  out.segmentable = file.size > 0;
  out.category = core::CategoryFor(out.name, out.content_type, settings->organize.categories);
  out.meta["hostKeyFingerprint"] = p->verifier->AcceptedFingerprint();
  if (file.mtime != core::Time{}) out.last_modified = core::FormatHTTPDate(file.mtime);
  return out;
}

core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& job) {
  if (auto r = xfer::BeginRun(job, "sftp"); !r) return core::Fail(r.error());
  const core::Task& task = job.task;
  auto report = job.report;
  // Holds its own reference to the reporter, because the verifier keeps this function and lives on
  // in the dial function below.
  WarnFunc warn = [report](const std::string& text) { report->Log(kTaskLogWarn, text, {}); };
  auto p = PrepareSftp(ctx, job.env, task.url, task.options.credential_id, warn, task.options.proxy,
                       UserFiles());
  if (!p) return core::Fail(p.error());
  RemoteFile file;
  auto client = DialSftp(
      ctx, job.env, *p, -1,
      [&](Client& c) -> core::Result<void> {
        auto st = c.Stat(ctx);
        if (!st) return core::Fail(st.error());
        file = std::move(*st);
        return {};
      },
      xfer::NoteTo(job.report));
  if (!client) {
    ReportHostKey(report.get(), client.error());
    return core::Fail(client.error());
  }
  // An earlier run may have reported a refused key. These blanks clear it now that a session is
  // up.
  report->Meta("hostKeyStatus", "");
  report->Meta("hostKeyHost", "");
  report->Meta("hostKeyType", "");
  if (file.is_dir) {
    (*client)->Close();
    return core::Fail(xfer::DirectoryError(p->target.host));
  }

  core::StringMap meta;
  const std::string fingerprint = p->verifier->AcceptedFingerprint();
  if (!fingerprint.empty()) {
    report->Meta("hostKeyFingerprint", fingerprint);
    meta["hostKeyFingerprint"] = fingerprint;
  }
  report->Log(kTaskLogDebug, "sftp session established", {{"auth", p->auth.source}});

  // The session that read the attributes also becomes the first transfer connection, which saves a
  // handshake. Later ones open the path already resolved and don't read the attributes again.
  auto result = xfer::RunOpened(
      ctx, job,
      xfer::Opened{.proto = "sftp",
                   .resource = p->target.Resource(),
                   .host = p->target.host,
                   .name = RemoteName(file.path),
                   .remote = {.size = file.size, .mod_time = file.mtime, .resumable = true},
                   .first = Client::AsConn(std::move(*client), file.path),
                   // Each further connection is a full SSH session: own slot, handshake, host-key
                   // check and login; the transfer engine retries it.
                   .dial = [env = job.env, target = p->target, auth = p->auth,
                            verifier = p->verifier, path = file.path](const core::Context& c)
                       -> core::Result<std::unique_ptr<xfer::Conn>> {
                     auto more = Client::Connect(c, env, target, auth, *verifier);
                     if (!more) return core::Fail(more.error());
                     return Client::AsConn(std::move(*more), path);
                   },
                   .default_connections = opts_.default_max_connections,
                   .buffer_size = kRunBufferSize,
                   .meta = std::move(meta)});
  // A later connection does its own host-key check, so a refusal can also surface in the middle of
  // a transfer.
  if (!result) ReportHostKey(report.get(), result.error());
  return result;
}

core::Result<xfer::ListResult> Downloader::ListDir(const core::Context& ctx, const core::Env& env,
                                                   std::string_view link) {
  auto p = PrepareSftp(ctx, env, link, "", nullptr, "", UserFiles());
  if (!p) return core::Fail(p.error());
  auto client = DialSftp(ctx, env, *p, 1, nullptr);
  if (!client) return core::Fail(client.error());
  std::unique_ptr<Client> c = std::move(*client);
  // Closes the session on each return below. Locals are destroyed in reverse order, so this runs
  // while c still owns the client.
  struct CloseOnReturn {
    Client* c;
    ~CloseOnReturn() { c->Close(); }
  } close_on_return{c.get()};

  auto path = c->Resolve(ctx);
  if (!path) return core::Fail(path.error());

  // The whole read is bounded by five command timeouts besides each request's own bound.
  const core::Duration window = TimeoutsOf(env).command * 5;
  auto [bounded, cancel] = core::WithTimeout(ctx, window);
  struct CancelOnReturn {
    core::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  // Ends a request in progress when the window closes or the caller cancels, since bounded follows
  // ctx.
  auto watch = bounded.OnDone([raw = c.get()] { raw->Abort(); });
  c->LimitReads(kListBytes);

  xfer::ListResult out;
  auto read = ReadFolder(*c, p->target, *path, out);
  core::Error failed = read ? core::Error() : read.error();
  // Reaching the byte cap can surface as a read error. The entries gathered so far are then
  // returned as a truncated list, unless the caller has cancelled.
  if (failed && c->ReadLimitHit() && !ctx.Err()) {
    out.truncated = true;
    failed = core::Error();
  }
  if (failed) {
    // The caller's context is asked first: its end also ends bounded, and a cancellation would
    // otherwise be reported as a timeout.
    if (auto err = ctx.Err()) return core::Fail(err);
    if (bounded.Err()) {
      auto te = core::NewError(ErrorKind::kTimeout, "probe", "directory listing timed out");
      te->host = p->target.host;
      te->retryable = true;
      return core::Fail(core::Error(te));
    }
    return core::Fail(c->ClassifiedError(failed, "probe"));
  }
  if (out.truncated) {
    env.logger.Warn("SFTP directory listing truncated (too many entries)");
  }
  return out;
}

core::Result<std::string> Downloader::TrustHostKey(const core::Context& ctx, const core::Env& env,
                                                   std::string_view host, std::string_view key,
                                                   bool replace) {
  // The namespace is needed: without it the name would find this member and not the free function.
  return sftpdl::TrustHostKey(ctx, env, host, key, replace, UserFiles());
}

core::Result<std::vector<KnownHostEntry>> Downloader::KnownHostKeys(const core::Env& env) const {
  if (env.data_dir.empty()) {
    return core::Fail(ConnError(ErrorKind::kInternal, "sftp: no data directory"));
  }
  return ListKnownHosts(DaemonKnownHosts(env.data_dir));
}

core::Result<void> Downloader::ForgetHostKey(const core::Env& env, std::string_view host) const {
  if (env.data_dir.empty()) {
    return core::Fail(ConnError(ErrorKind::kInternal, "sftp: no data directory"));
  }
  // Entries are recorded under the normalized host, so the user's spelling has to be brought to
  // the same form before the lookup.
  const std::string normalized = NormalizeHost(core::TrimSpace(host));
  auto removed = RemoveKnownHost(DaemonKnownHosts(env.data_dir), normalized);
  if (!removed) return core::Fail(removed.error());
  // Removing nothing is reported as not found, so that a mistyped host doesn't pass for a success.
  if (*removed == 0) {
    return core::Fail(
        core::Annotate(core::ErrNotFound, fmt::format("no key is recorded for {}", normalized)));
  }
  return {};
}

}  // namespace dovrik::sftpdl
