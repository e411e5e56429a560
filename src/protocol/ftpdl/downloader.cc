#include "protocol/ftpdl/downloader.h"

#include <functional>
#include <optional>

#include "core/http_date.h"
#include "core/kind.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/ftpdl/internal/session.h"
#include "protocol/ftpdl/internal/target.h"
#include "protocol/xfer/opening.h"
#include "protocol/xfer/remote_meta.h"
#include "protocol/xfer/retry.h"

namespace dovrik::ftpdl {
namespace {

using core::ErrorKind;

// The warning level of task log lines (see core::TaskLogLevel).
constexpr int kWarnLevel = 4;
// 2^62: sizes above it are no sizes a listing can be trusted with.
constexpr int64_t kMaxListedSize = int64_t{1} << 62;

constexpr std::string_view kWithheldWarning =
    "stored credential not sent: a stored credential for this host was not sent over unencrypted "
    "FTP (security.requireHttpsForCredentials): use ftps:// or ?tls=explicit, or select the "
    "credential for the task";
constexpr std::string_view kPlainLoginWarning =
    "FTP login sent without encryption (use ftps:// or ?tls=explicit when the server supports TLS)";

using WarnSink = std::function<void(std::string_view)>;

struct Prepared {
  Target target;
  Auth auth;
};

core::Result<Prepared> Prepare(const core::Context& ctx, const core::Env& env,
                               std::string_view link, std::string_view credential_id,
                               std::string_view proxy, const WarnSink& warn) {
  auto target = ParseTarget(link);
  if (!target) return core::Fail(target.error());
  auto dial = xfer::RawDialer(env, proxy);
  if (!dial) return core::Fail(dial.error());
  target->dial = std::move(*dial);
  auto auth = ResolveAuth(ctx, env, *target, credential_id);
  if (!auth) return core::Fail(auth.error());
  if (warn) {
    if (auth->withheld) warn(kWithheldWarning);
    if (!auth->anonymous && target->tls == TLSMode::kNone) warn(kPlainLoginWarning);
  }
  return Prepared{std::move(*target), std::move(*auth)};
}

struct Opened {
  Prepared p;
  std::unique_ptr<Session> session;
  RemoteFile file;
};

core::Result<Opened> OpenAndStat(const core::Context& ctx, const core::Env& env,
                                 const SessionTLS& tls, std::string_view link,
                                 std::string_view credential_id, int64_t cap,
                                 std::string_view proxy, const WarnSink& warn,
                                 const xfer::RetryNote& note = nullptr) {
  auto prepared = Prepare(ctx, env, link, credential_id, proxy, warn);
  if (!prepared) return core::Fail(prepared.error());
  Opened out{.p = std::move(*prepared)};
  auto ok = xfer::RetryFromSettings(
      ctx, env, cap,
      [&]() -> core::Result<void> {
        auto session = Session::Connect(ctx, env, out.p.target, out.p.auth, tls);
        if (!session) return core::Fail(session.error());
        auto file = (*session)->Stat(ctx);
        if (!file) return core::Fail(file.error());  // the session closes as it goes
        out.session = std::move(*session);
        out.file = std::move(*file);
        return {};
      },
      note);
  if (!ok) return core::Fail(HintedError(ok.error(), out.p.auth));
  return out;
}

}  // namespace

std::string RemoteBase(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base == "." || base == "..") return "";
  return std::string(base);
}

Downloader::Downloader(Options opts)
    : opts_(std::move(opts)), sessions_(std::make_shared<TLSSessionCache>(kTLSSessionCacheSize)) {}

std::string Downloader::Name() const { return "ftp"; }

bool Downloader::CanHandle(const core::Task& task) const {
  return xfer::TakesTask(task, core::Kind::kFTP, {"ftp", "ftps"});
}

core::Result<core::ProbeResult> Downloader::Probe(const core::Context& ctx, const core::Env& env,
                                                  const core::ProbeRequest& request) {
  SessionTLS tls{.base = opts_.tls_config, .sessions = sessions_};
  auto opened =
      OpenAndStat(ctx, env, tls, request.url, request.credential_id, 1, request.proxy, nullptr);
  if (!opened) return core::Fail(opened.error());
  // Closed with QUIT however the probe ends.
  std::unique_ptr<Session> session = std::move(opened->session);
  const RemoteFile& file = opened->file;
  if (file.is_dir) return core::Fail(xfer::DirectoryError(opened->p.target.host));

  auto settings = xfer::SettingsOf(env);
  core::ProbeResult out;
  out.url = request.url;
  out.kind = core::Kind::kFTP;
  out.name = RemoteBase(file.path);
  out.size = file.size < 0 ? -1 : file.size;
  out.content_type = xfer::ContentTypeFor(out.name);
  out.resumable = file.resumable;
  out.segmentable = file.resumable && file.size > 0;
  out.category = core::CategoryFor(out.name, out.content_type, settings->organize.categories);
  out.meta["tls"] = std::string(TLSModeString(opened->p.target.tls));
  if (file.mtime != core::Time{}) out.last_modified = core::FormatHTTPDate(file.mtime);
  if (!file.resumable) out.warnings.push_back("not_resumable");
  return out;
}

core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& job) {
  if (auto r = xfer::BeginRun(job, "ftp"); !r) return core::Fail(r.error());
  const core::Task& task = job.task;
  auto report = job.report;
  WarnSink warn = [report](std::string_view text) { report->Log(kWarnLevel, text, {}); };
  SessionTLS tls{.base = opts_.tls_config, .sessions = sessions_};
  auto opened = OpenAndStat(ctx, job.env, tls, task.url, task.options.credential_id, -1,
                            task.options.proxy, warn, xfer::NoteTo(report));
  if (!opened) return core::Fail(opened.error());
  const Target& target = opened->p.target;
  const RemoteFile file = opened->file;
  if (file.is_dir) {
    opened->session->Close();
    return core::Fail(xfer::DirectoryError(target.host));
  }

  core::StringMap meta;
  meta["tls"] = std::string(TLSModeString(target.tls));
  report->Meta("tls", meta["tls"]);
  if (!file.resumable) report->Warn("not_resumable");

  if (!tls.base && target.tls != TLSMode::kNone) {
    // One client configuration for all sessions of the run: with a custom CA file each would
    // otherwise load the system roots again before it may dial.
    if (auto cfg = MakeTLSConfig(*xfer::SettingsOf(job.env), nullptr, sessions_, target.host,
                                 target.Addr())) {
      tls.base = cfg->ctx;
    }
  }

  return xfer::RunOpened(
      ctx, job,
      xfer::Opened{
          .proto = "ftp",
          .resource = target.Resource(),
          .host = target.host,
          .name = RemoteBase(file.path),
          .remote = {.size = file.size, .mod_time = file.mtime, .resumable = file.resumable},
          .first = Session::AsConn(std::move(opened->session), file.path),
          .dial = [env = job.env, target, auth = opened->p.auth, tls, path = file.path](
                      const core::Context& c) -> core::Result<std::unique_ptr<xfer::Conn>> {
            auto session = Session::Connect(c, env, target, auth, tls);
            if (!session) return core::Fail(HintedError(session.error(), auth));
            return Session::AsConn(std::move(*session), path);
          },
          .default_connections = opts_.default_max_connections,
          // A fast data connection often holds more than 64 KiB: larger reads mean fewer, larger
          // writes onto the disk.
          .buffer_size = 256 * 1024,
          .meta = std::move(meta)});
}

core::Result<xfer::ListResult> Downloader::ListDir(const core::Context& ctx, const core::Env& env,
                                                   std::string_view link) {
  WarnSink warn = [logger = env.logger](std::string_view text) { logger.Warn(text); };
  auto prepared = Prepare(ctx, env, link, "", "", warn);
  if (!prepared) return core::Fail(prepared.error());
  const Target& target = prepared->target;
  SessionTLS tls{.base = opts_.tls_config, .sessions = sessions_};
  std::unique_ptr<Session> session;
  auto ok = xfer::RetryFromSettings(ctx, env, 1, [&]() -> core::Result<void> {
    auto s = Session::Connect(ctx, env, target, prepared->auth, tls);
    if (!s) return core::Fail(s.error());
    session = std::move(*s);
    return {};
  });
  if (!ok) return core::Fail(HintedError(ok.error(), prepared->auth));

  auto listing = session->List(ctx, target.path);
  session->Close();
  if (!listing) return core::Fail(listing.error());

  xfer::ListResult out;
  out.truncated = listing->truncated;
  for (const ListEntry& e : listing->entries) {
    if (out.entries.size() >= xfer::kMaxListEntries) {
      out.truncated = true;
      break;
    }
    if (!xfer::ListableName(e.name)) continue;
    const bool is_dir = e.type == EntryType::kDir;
    out.entries.push_back(xfer::Entry{
        .name = e.name,
        .size = is_dir || e.size > kMaxListedSize ? 0 : e.size,
        .mod_time = e.time,
        .is_dir = is_dir,
        .url = EntryURL(target, e.name, is_dir),
    });
  }
  if (out.truncated) {
    env.logger.Warn("FTP directory listing truncated (too many entries)");
  }
  return out;
}

}  // namespace dovrik::ftpdl
