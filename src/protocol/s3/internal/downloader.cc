/*
 * Fetches an S3 object's metadata itself and leaves the transfer of its bytes to an HTTP
 * downloader. Probe and Run start alike: the URL becomes a target, Resolve yields the
 * configuration, NewConn bundles both with a client, and HeadRetry asks for the metadata. That
 * request may correct the region held in the Conn, so object URLs and the signer must be taken
 * from the Conn after HeadRetry, not before. Run then passes the object URL on with a hook that
 * presigns requests, and on failure asks S3 once more for a clearer error.
 */
#include "protocol/s3/internal/downloader.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/backoff.h"
#include "core/classify.h"
#include "core/errors.h"
#include "core/kind.h"
#include "core/log.h"
#include "core/meta_keys.h"
#include "core/settings.h"
#include "core/text.h"
#include "integrity/algo.h"
#include "netx/slot_request.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/names.h"
#include "protocol/s3/internal/error_answer.h"
#include "protocol/s3/internal/sign.h"
#include "protocol/s3/internal/target.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::s3 {
namespace {

using core::ErrorKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Fifteen minutes, counted from the moment the hook signs a request, not from the start of the
// download.
constexpr core::Duration kPresignExpiry = seconds(900);

struct ObjectInfo {
  // Stays -1 when the answer gives no usable length, which keeps unknown apart from an empty
  // object's 0.
  int64_t size = -1;
  std::string etag;
  std::string last_modified;
  std::string content_type;
  std::string disposition;
  std::string storage_class;
  std::string version_id;
  bool accept_ranges = false;
  std::vector<core::Checksum> checksums;
  core::StringMap meta;
};

// The state of one probe or run. opts and clock are borrowed, and opts points into the Downloader,
// so a Conn must not outlive it. cfg is not constant: FixRegion rewrites its region.
struct Conn {
  const Options* opts = nullptr;
  const core::Clock* clock = nullptr;
  core::Env env;
  Config cfg;
  Target target;
  std::shared_ptr<core::HTTPClient> client;
  std::shared_ptr<core::Reporter> report;
  std::string ua;

  // A zero or negative option selects 30 seconds. The limit applies to each request, not to the
  // whole series of retries.
  core::Duration Timeout() const {
    return opts->request_timeout > core::Duration{0} ? opts->request_timeout : seconds(30);
  }
  bool Anonymous() const { return !cfg.sign.has_value(); }

  void Logf(std::string_view message, const core::StringMap& attrs) const {
    // Probe passes no reporter, so its messages reach the logger only.
    if (report) report->Log(static_cast<int>(core::Level::kInfo), message, attrs);
    std::vector<core::Attr> list;
    for (const auto& [k, v] : attrs) list.emplace_back(k, core::Value(v));
    env.logger.Log(core::Level::kInfo, "s3: " + std::string(message), std::move(list));
  }

  // Without a version in the URL the query stays empty, and S3 answers for the current version.
  core::QueryValues VersionQuery() const {
    core::QueryValues q;
    if (!target.version_id.empty()) q.Add("versionId", target.version_id);
    return q;
  }
};

// Null when the environment has no settings function or the function returns null, so callers must
// test the result.
std::shared_ptr<const core::Settings> SettingsOf(const core::Env& env) {
  return env.settings ? env.settings() : nullptr;
}

core::Result<Conn> NewConn(const Options& opts, const core::Env& env, Config cfg, Target target,
                           std::string_view proxy, std::shared_ptr<core::Reporter> report,
                           std::string ua) {
  core::ClientOptions copts;
  copts.proxy = std::string(proxy);
  // Redirects have to come back as answers, because FixRegion reads the bucket's region from a 301
  // or 307.
  copts.no_redirect = true;
  auto client = env.http->Client(copts);
  if (!client) return core::Fail(core::ClassifyNetError(client.error(), "connect", ""));
  // A successful result can still hold a null client, which is caught here before anything uses
  // it.
  if (!*client) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "connect", "no HTTP client"));
  }
  return Conn{.opts = &opts,
              .clock = opts.clock ? opts.clock : &core::SystemClock(),
              .env = env,
              .cfg = std::move(cfg),
              .target = std::move(target),
              .client = std::move(*client),
              .report = std::move(report),
              .ua = std::move(ua)};
}

// One metadata request under the caller's context; the body holds the host slot until closed.
core::Result<core::HTTPResponse> Send(const Conn& c, const core::Context& ctx,
                                      std::string_view method, const core::URL& url,
                                      const core::Header& headers, std::string_view op) {
  // Parses the assembled URL again, so that a target or endpoint that gives a malformed one fails
  // as invalid input before waiting for a slot.
  if (auto parsed = core::ParseURL(url.String()); !parsed) {
    return core::Fail(core::NewError(ErrorKind::kInvalidInput, std::string(op),
                                     "invalid S3 request URL", parsed.error()));
  }
  // Signed once the slot is held, so that a long wait for it does not age the signature.
  auto build = [&]() -> core::Result<core::HTTPRequest> {
    core::HTTPRequest req;
    req.method = std::string(method);
    req.url = url;
    req.ctx = ctx;
    for (const auto& [name, values] : headers) {
      for (const auto& v : values) req.header.Add(name, v);
    }
    req.header.Set("User-Agent", c.ua);
    // Signing comes last so that it sees the method, URL and headers that are really sent; a
    // header added later would be missing from the signature.
    if (c.cfg.sign) SignHeaders(*c.cfg.sign, req, c.clock->Now());
    return req;
  };
  return netx::SendOnSlot(ctx, *c.env.http, *c.client,
                          {.host = url.Hostname(), .op = std::string(op)}, build);
}

core::Error RequestErr(const Conn& c, const core::Context& outer, const core::Context& own,
                       const core::Error& err, std::string_view op, std::string_view host) {
  // The order matters: own is derived from the caller's context and ends with it, so a cancelled
  // caller must be recognised first. Only when the caller is still live does an expired own
  // deadline mean a slow server, which becomes a retryable timeout.
  if (outer.Err()) return outer.Err();
  if (own.Err() && core::Is(own.Err(), core::ErrDeadlineExceeded)) {
    auto te = std::make_shared<core::TaskError>();
    te->kind = ErrorKind::kTimeout;
    te->retryable = true;
    te->op = std::string(op);
    te->host = std::string(host);
    te->message = "the S3 server did not answer within " + core::FormatDuration(c.Timeout());
    te->at = core::SystemClock().Now();
    te->err = err;
    return core::Error(te);
  }
  return err;
}

// Learns the error code of a refused request with a one-byte GET; none when it cannot.
core::Error DiagnosedError(const Conn& c, const core::Context& ctx, std::string_view op,
                           const core::QueryValues& query) {
  auto [own, cancel] = core::WithTimeout(ctx, c.Timeout());
  core::URL url = c.cfg.ObjectURL(c.target.bucket, c.target.key, query);
  core::Header h;
  // A HEAD answer has no body, and the body is where S3 puts its error code. Asking for the first
  // byte keeps the cost small if the GET succeeds after all.
  h.Set("Range", "bytes=0-0");
  auto resp = Send(c, own, "GET", url, h, op);
  if (!resp) {
    cancel();
    return core::Error();
  }
  // The object can be read, so there is no refusal to explain, and the caller falls back to the
  // error it has.
  if (resp->status < 300) {
    resp->body->Close();
    cancel();
    return core::Error();
  }
  std::string body;
  std::vector<char> buf(16384);
  // Reads at most kMaxErrorBody bytes, in pieces of up to 16384. A failed read ends the loop but
  // keeps what has arrived for parsing.
  while (body.size() < kMaxErrorBody) {
    size_t want = std::min(buf.size(), kMaxErrorBody - body.size());
    auto n = resp->body->Read(std::span<char>(buf.data(), want));
    if (!n || *n == 0) break;
    body.append(buf.data(), *n);
  }
  resp->body->Close();
  cancel();
  ErrorDoc doc = ParseErrorDoc(body);
  return core::Error(MapError(resp->status, resp->header, resp->request.url.Hostname(), op,
                              c.Anonymous(), doc, c.clock->Now()));
}

// Returns true only when it changed the region, which tells Head that a repeat is worthwhile. A
// missing, invalid or unchanged region returns false, so the same request is not sent again for
// nothing.
bool FixRegion(Conn& c, const core::HTTPResponse& resp) {
  if (!c.cfg.aws) return false;
  int s = resp.status;
  if (s != 301 && s != 307 && s != 400 && s != 403) return false;
  std::string region(core::TrimSpace(resp.header.Get("X-Amz-Bucket-Region")));
  if (!ValidRegion(region) || region == c.cfg.region) return false;
  c.Logf("bucket region detected, switching endpoint", {{"from", c.cfg.region}, {"to", region}});
  c.cfg.region = region;
  // The signer holds its own copy of the region; left as it was, the repeat would be signed for
  // the old one.
  if (c.cfg.sign) c.cfg.sign->region = region;
  return true;
}

ObjectInfo ParseObjectInfo(const Conn& c, const core::Header& h) {
  ObjectInfo info;
  info.etag = h.Get("ETag");
  info.last_modified = h.Get("Last-Modified");
  info.content_type = h.Get("Content-Type");
  info.disposition = h.Get("Content-Disposition");
  info.storage_class = h.Get("X-Amz-Storage-Class");
  info.version_id = h.Get("X-Amz-Version-Id");
  info.accept_ranges = core::AsciiLower(h.Get("Accept-Ranges")).find("bytes") != std::string::npos;
  const std::string length_header = h.Get("Content-Length");
  std::string_view length = core::TrimSpace(length_header);
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so stoll cannot
  // overflow or throw. "4096" gives 4096, while "-5" or a 19-digit text leaves the size at -1.
  if (!length.empty() && length.size() <= 18 &&
      std::all_of(length.begin(), length.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    info.size = std::stoll(std::string(length));
  }
  // A composite checksum is computed over the checksums of the upload's parts, so it would never
  // match a hash of the whole file.
  if (!core::EqualFoldAscii(core::TrimSpace(h.Get("X-Amz-Checksum-Type")), "COMPOSITE")) {
    static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
        {"X-Amz-Checksum-Sha256", "sha256"},
        {"X-Amz-Checksum-Sha1", "sha1"},
        {"X-Amz-Checksum-Crc32c", "crc32c"},
        {"X-Amz-Checksum-Crc32", "crc32"}};
    for (auto [header, algo] : kHeaders) {
      const std::string raw = h.Get(header);
      std::string_view value = core::TrimSpace(raw);
      // A "-" introduces the part count of a multipart checksum, as in a value ending in "-3", so
      // this also catches composites that lack the type header.
      if (value.empty() || value.find('-') != std::string_view::npos) continue;
      auto hex = integrity::NormalizeDigestValue(algo, value);
      // A value that cannot be normalised for its algorithm is left out; it does not fail the
      // request.
      if (!hex) continue;
      info.checksums.push_back({.algo = std::string(algo), .value = *hex});
    }
  }
  // Head parses the answer after any correction, so this is the region that really answered.
  info.meta["s3Region"] = c.cfg.region;
  if (!info.storage_class.empty()) info.meta["s3StorageClass"] = Clip(info.storage_class, 64);
  if (!info.version_id.empty()) info.meta["s3VersionId"] = Clip(info.version_id, 1024);
  for (const auto& sum : info.checksums)
    info.meta[core::meta::kChecksumPrefix + sum.algo] = sum.value;
  return info;
}

core::Result<ObjectInfo> Head(Conn& c, const core::Context& ctx) {
  core::Header h;
  h.Set("X-Amz-Checksum-Mode", "ENABLED");
  // The second pass happens only after FixRegion changed the region. For example, a 301 naming
  // eu-west-1 while us-east-1 is configured updates cfg, and the next pass asks again with it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Built inside the loop because the URL comes from cfg, which the first pass may have changed.
    core::URL url = c.cfg.ObjectURL(c.target.bucket, c.target.key, c.VersionQuery());
    auto [own, cancel] = core::WithTimeout(ctx, c.Timeout());
    auto resp = Send(c, own, "HEAD", url, h, "probe");
    if (!resp) {
      core::Error err = RequestErr(c, ctx, own, resp.error(), "probe", url.Hostname());
      cancel();
      return core::Fail(err);
    }
    // Closing gives the host slot back before the repeat or DiagnosedError asks for one.
    resp->body->Close();
    cancel();
    if (resp->status == 200) return ParseObjectInfo(c, resp->header);
    if (attempt == 0 && FixRegion(c, *resp)) continue;
    if (resp->status >= 400) {
      if (core::Error err = DiagnosedError(c, ctx, "probe", c.VersionQuery()))
        return core::Fail(err);
    }
    // Reached for unexpected answers below 400, and for refusals that the extra GET could not
    // explain; only the status and headers are left to go by.
    return core::Fail(core::Error(MapError(resp->status, resp->header,
                                           resp->request.url.Hostname(), "probe", c.Anonymous(),
                                           ErrorDoc{}, c.clock->Now())));
  }
  return core::Fail(core::NewError(ErrorKind::kInternal, "probe", "unreachable"));
}

core::Result<ObjectInfo> HeadRetry(Conn& c, const core::Context& ctx) {
  int retries = 3;
  core::Duration base = seconds(1);
  core::Duration max = seconds(30);
  if (auto s = SettingsOf(c.env)) {
    const auto& r = s->downloads.retry;
    // Settings can lower the count, down to 0 for no retry, but cannot raise it above 3.
    retries = static_cast<int>(std::clamp<int64_t>(r.max_retries, 0, 3));
    if (r.base_delay_ms > 0) base = milliseconds(r.base_delay_ms);
    // Settings can only shorten the longest wait: 5000 ms gives 5 seconds, 60000 ms still gives
    // 30.
    if (r.max_delay_ms > 0) max = std::min<core::Duration>(milliseconds(r.max_delay_ms), seconds(30));
  }
  const core::BackoffPolicy backoff{.base = base, .max = max, .spread = core::Spread::kHalfToDelay};
  for (int i = 0;; ++i) {
    auto info = Head(c, ctx);
    if (info) return info;
    if (ctx.Err()) return core::Fail(ctx.Err());
    auto te = core::AsTaskError(info.error());
    // i counts from 0, so 3 retries allow four requests: i = 0, 1 and 2 may go on, and i = 3
    // returns the error.
    if (!te || !te->retryable || i >= retries) return info;
    core::Duration delay = core::Backoff(backoff, int64_t{i} + 1);
    // The server's own delay replaces the computed one. If it exceeds the limit, the error is
    // returned at once, since an earlier retry would ignore what the server asked for: with a 30
    // second limit, 60000 ms ends the loop.
    if (te->retry_after_ms > 0) {
      delay = milliseconds(te->retry_after_ms);
      if (delay > max) return info;
    }
    c.Logf("S3 request failed, retrying",
           {{"error", info.error().Message()}, {"delay", core::FormatDuration(delay)}});
    if (!c.clock->Sleep(ctx, delay)) return core::Fail(ctx.Err());
  }
}

// Prefers the name from Content-Disposition, then the key's last segment, so a/b.iso gives b.iso.
// ParseFileTarget has already refused keys that are empty or end in "/", so the fallback is not
// empty.
std::string ObjectName(const ObjectInfo& info, std::string_view key) {
  std::string name = httpdl::FilenameFromDisposition(info.disposition);
  if (!name.empty()) return name;
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

core::Result<Target> ParseFileTarget(std::string_view url) {
  auto t = ParseURL(url);
  if (!t) return t;
  // Such a URL names a bucket or a prefix, not an object that could be downloaded.
  if (t->key.empty() || t->key.ends_with('/')) {
    auto te = core::NewError(ErrorKind::kUnsupported, "probe", "directory: use ListDir");
    te->host = t->bucket;
    return core::Fail(core::Error(te));
  }
  return t;
}

// Swaps a transfer error for S3's own explanation where one can be had. Each way out that finds
// nothing better returns the original error, and a finished context sends no further request.
core::Error RefinedError(const Conn& c, const core::Context& ctx, const core::Error& err) {
  if (ctx.Err()) return err;
  auto te = core::AsTaskError(err);
  if (!te) return err;
  if (te->code != 400 && te->code != 403 && te->code != 404 && te->code != 503) return err;
  core::Error better = DiagnosedError(c, ctx, te->op.empty() ? "read" : te->op, c.VersionQuery());
  if (!better) return err;
  if (auto bt = core::As<core::TaskError>(better)) {
    // The transfer's error stays attached as the cause, so it is not lost from the chain.
    return bt->With([&](core::TaskError& e) { e.err = err; });
  }
  return better;
}

}  // namespace

// The hook owns copies of the signer and host but only borrows the clock, which must outlive it.
// host is compared with url.host, so pass that field, as Run does, and not Hostname().
httpdl::PrepareHook Presigner(Signer signer, std::string host, const core::Clock* clock) {
  return [signer = std::move(signer), host = std::move(host), clock](core::HTTPRequest& req) {
    std::string override_host = req.header.Get("Host");
    // Both the URL and a Host header override must name the endpoint; otherwise a request to
    // another host would carry a signature made with these credentials.
    if (!core::EqualFoldAscii(req.url.host, host) ||
        (!override_host.empty() && !core::EqualFoldAscii(override_host, host))) {
      return core::Error(core::NewError(
          ErrorKind::kAuthRequired, "connect",
          "refusing to sign an S3 request for another host than the endpoint"));
    }
    Presign(signer, req, clock->Now(), kPresignExpiry);
    return core::Error();
  };
}

Downloader::Downloader(Options opts) : opts_(std::move(opts)) {
  if (!opts_.http) opts_.http = httpdl::New();
}

bool Downloader::CanHandle(const core::Task& task) const {
  // A task without a kind is accepted too, and its URL then decides.
  if (task.kind != core::Kind::kNone && task.kind != core::Kind::kS3) return false;
  auto u = core::ParseURL(core::TrimSpace(task.url));
  return u && u->scheme == "s3" && !u->host.empty();
}

std::string Downloader::Name() const { return "s3"; }

core::Result<core::ProbeResult> Downloader::Probe(const core::Context& ctx, const core::Env& env,
                                                  const core::ProbeRequest& request) {
  if (!env.http) {
    return core::Fail(core::NewError(ErrorKind::kInternal, "probe", "no HTTP client factory"));
  }
  auto target = ParseFileTarget(request.url);
  if (!target) return core::Fail(target.error());
  auto cfg = Resolve(ctx, env, *target, request.credential_id);
  if (!cfg) return core::Fail(cfg.error());
  auto conn = NewConn(opts_, env, std::move(*cfg), *target, request.proxy, nullptr,
                      httpdl::UserAgent(env, ""));
  if (!conn) return core::Fail(conn.error());
  auto info = HeadRetry(*conn, ctx);
  if (!info) return core::Fail(info.error());

  auto settings = SettingsOf(env);
  core::ProbeResult out;
  out.url = request.url;
  // Built after HeadRetry, so it shows the corrected region. It comes straight from ObjectURL and
  // holds no presigned parameters.
  out.final_url = security::RedactURL(
      conn->cfg.ObjectURL(target->bucket, target->key, conn->VersionQuery()).String());
  out.kind = core::Kind::kS3;
  out.name = security::SanitizeFilename(
      ObjectName(*info, target->key),
      settings ? static_cast<int>(settings->security.max_filename_length) : 0);
  out.size = info->size;
  out.content_type = info->content_type;
  // An AWS endpoint counts as able to serve ranges even when the answer has no Accept-Ranges
  // header.
  out.resumable = out.segmentable = info->accept_ranges || conn->cfg.aws;
  out.etag = info->etag;
  out.last_modified = info->last_modified;
  out.checksums = info->checksums;
  out.meta = info->meta;
  if (!info->etag.empty()) out.meta["etag"] = info->etag;
  if (!info->last_modified.empty()) out.meta[core::meta::kLastModified] = info->last_modified;
  if (!info->content_type.empty()) out.meta[core::meta::kContentType] = info->content_type;
  if (settings) {
    out.category = core::CategoryFor(out.name, out.content_type, settings->organize.categories);
  }
  if (!out.segmentable) out.warnings.push_back("not_resumable");
  return out;
}

core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& job) {
  // Done first, so that an HTTP downloader that cannot run sources fails the job before any
  // request is sent.
  auto runner = httpdl::SourceRunner(opts_.http, job, "S3");
  if (!runner) return core::Fail(runner.error());
  const core::Task& task = job.task;
  auto target = ParseFileTarget(task.url);
  if (!target) return core::Fail(target.error());
  auto cfg = Resolve(ctx, job.env, *target, task.options.credential_id);
  if (!cfg) return core::Fail(cfg.error());
  auto conn = NewConn(opts_, job.env, std::move(*cfg), *target, task.options.proxy, job.report,
                      httpdl::UserAgent(job.env, task.options.user_agent));
  if (!conn) return core::Fail(conn.error());

  job.report->Phase("connecting");
  auto info = HeadRetry(*conn, ctx);
  if (!info) return core::Fail(info.error());
  for (const auto& [k, v] : info->meta) job.report->Meta(k, v);

  core::URL object = conn->cfg.ObjectURL(target->bucket, target->key, conn->VersionQuery());
  httpdl::SourceSpec source{.url = object.String()};
  // Anonymous access sets no hook, and the requests go out unsigned.
  if (conn->cfg.sign) source.prepare = Presigner(*conn->cfg.sign, object.host, conn->clock);
  conn->Logf("downloading S3 object",
             {{"endpoint", security::RedactURL(object.String())},
              {"region", conn->cfg.region},
              {"access", conn->cfg.sign ? "signed (" + conn->cfg.cred_name + ")" : "anonymous"}});

  core::Job copy = job;
  // The credential was resolved above and acts through the hook, so its id is withheld from the
  // HTTP downloader. Clearing it on a clone leaves the job's own task as it was.
  copy.task = task.Clone();
  copy.task.options.credential_id.clear();
  auto result = (*runner)->RunSources(ctx, copy, {source});
  if (!result) return core::Fail(RefinedError(*conn, ctx, result.error()));
  // Written after the transfer, so the S3 values win over entries of the same name from the HTTP
  // downloader.
  for (const auto& [k, v] : info->meta) result->meta[k] = v;
  return result;
}

}  // namespace dovrik::s3
