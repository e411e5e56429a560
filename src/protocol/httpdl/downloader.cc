// The HTTP downloader as the engine sees it: which tasks it takes, the probe of a link for the
// API, and the run loop (sources, resume or fresh start, single stream or segmented transfer,
// restarts after a changed file or a server that stopped serving ranges).
#include "protocol/httpdl/downloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "core/errors.h"
#include "core/kind.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/fs.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/prefix_digest.h"
#include "protocol/httpdl/probe.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/resume.h"
#include "protocol/httpdl/segmented.h"
#include "protocol/httpdl/single.h"
#include "security/redact.h"
#include "segfile/part_file.h"
#include "segfile/resume_state.h"
#include "segfile/work_dir.h"

namespace dovrik::httpdl {

namespace {

// Buffers kept for reuse; more are dropped so an idle daemon does not hold megabytes. A few are
// enough: the next download takes the one the last left, and with many downloads at once every
// buffer pooled beside the ones in use adds to the peak (a connection whose rate changes gives
// back one size and takes another).
constexpr size_t kMaxPooledBuffers = 8;

// Pass::Empty hands this out as the checksum of a zero-length file, so nothing has to be read back
// and hashed.
constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Trims only its own copy: a URL with spaces around it passes here, and a caller that stores or
// compares the text has to trim it too, as RunSources does. A URL without a host is refused
// whatever its scheme.
bool IsHTTPURL(std::string_view text) {
  auto u = core::ParseURL(core::TrimSpace(text));
  if (!u || u->Hostname().empty()) return false;
  return u->scheme == "http" || u->scheme == "https";
}

core::Error TaskErr(core::ErrorKind kind, std::string_view op, std::string message,
                    core::Error cause = {}) {
  return core::NewError(kind, std::string(op), std::move(message), std::move(cause));
}

// Whatever way a requester's user ends, its client's idle connections go.
struct CloseOnExit {
  // Borrowed, so the guard must be declared after the owner of the requester; locals are destroyed
  // in reverse order and Close then runs while the requester still exists.
  Requester& r;
  ~CloseOnExit() { r.Close(); }
};

// Any failure of stat counts as absent, not just a missing file. The length is 0 then too, so
// callers must look at present to tell it from an empty file.
int64_t FileLength(const std::string& path, bool& present) {
  struct stat st {};
  present = ::stat(path.c_str(), &st) == 0;
  return present ? st.st_size : 0;
}

}  // namespace

// Returns "" when the saved state may be continued, else the reason. The "changed:" prefix is part
// of the contract: Pass::Segmented tests for it to tell a changed remote file from a local
// problem. The remote facts are compared first, so a changed file is reported as such even when
// the part file is missing as well.
std::string ResumeMismatch(const segfile::State& st, const ProbeFacts& info,
                           const std::string& part_path) {
  if (!st.resumable) return "previous transfer was not resumable";
  if (st.size != info.size) return fmt::format("changed: size {} -> {}", st.size, info.size);
  // A state saved without an ETag skips this check, but one saved with an ETag counts as changed
  // when the server no longer sends any.
  if (!st.etag.empty() && st.etag != info.etag) return "changed: ETag differs";
  // A strong ETag that matched makes Last-Modified irrelevant.
  const bool weak_or_none = st.etag.empty() || st.etag.starts_with("W/");
  if (weak_or_none && !st.last_modified.empty() && st.last_modified != info.last_modified) {
    return "changed: Last-Modified differs";
  }
  bool present = false;
  const int64_t length = FileLength(part_path, present);
  if (!present) return "part file missing";
  if (st.size < length) return "part file larger than the payload";
  // The furthest saved byte matters, not the amount saved: with ranges 0-100 and 500-600 only 200
  // bytes are done, yet the part file must be at least 600 long or the second range would point
  // past its end.
  int64_t max_end = 0;
  for (const auto& r : st.DoneRanges()) max_end = std::max(max_end, r.end);
  if (length < max_end) return "part file shorter than the saved progress";
  return "";
}

// Progress may be saved in two places, with the job and in the control file. One that cannot be
// read or decoded counts as absent, and nothing is returned when both are.
std::optional<segfile::State> LoadState(const core::Job& job, const std::string& control_path) {
  std::optional<segfile::State> engine;
  if (!job.state.empty()) {
    auto st = segfile::DecodeState(std::string_view(
        reinterpret_cast<const char*>(job.state.data()), job.state.size()));
    if (st) engine = std::move(*st);
  }
  std::optional<segfile::State> control;
  if (auto st = segfile::LoadControlFile(control_path)) control = std::move(*st);
  if (!engine) return control;
  // The newer copy wins, since the older one would repeat work already done. On equal times the
  // engine's copy is kept.
  if (control && control->updated_at > engine->updated_at) return control;
  return engine;
}

// hosts_ is built from opts_, which relies on opts_ being declared first in the class: members are
// initialised in declaration order, not in the order written here.
Downloader::Downloader(Options opts)
    : opts_(opts.WithDefaults()), hosts_(opts_.hosts ? opts_.hosts : NewHostStats()) {}

Downloader::~Downloader() = default;

std::shared_ptr<Downloader> New(Options opts) {
  return std::make_shared<Downloader>(std::move(opts));
}

// The contents are unspecified: a reused buffer may still hold bytes of an earlier transfer, so
// callers must read only what they wrote themselves. The search starts at the buffer given back
// last.
std::vector<char> Downloader::GetBuf(size_t n) {
  std::vector<char> buf;
  {
    std::lock_guard lock(pool_mu_);
    // Not one twice as large or more: a slow connection would hold a fast one's memory, and a
    // connection whose buffer halves as it slows would get the one it gave back.
    for (size_t i = pool_.size(); i-- > 0;) {
      const size_t cap = pool_[i].capacity();
      // For n = 64 a capacity of 64 to 127 fits, while 128 is refused because half of it is not
      // below 64.
      if (cap >= n && cap / 2 < n) {
        buf = std::move(pool_[i]);
        // Fills the gap with the last buffer instead of shifting the rest. This changes the order
        // in the pool, which no lookup relies on.
        pool_[i] = std::move(pool_.back());
        pool_.pop_back();
        break;
      }
    }
  }
  // With nothing taken from the pool the capacity is still 0. The new buffer is allocated after
  // the lock is released, so other connections do not wait for it.
  if (buf.capacity() < n) return std::vector<char>(n);
  buf.resize(n);
  return buf;
}

// Takes the buffer by value, so callers should move it in; a copy would pool new memory and leave
// the original in use. When the pool is full the buffer is simply freed with the parameter.
void Downloader::PutBuf(std::vector<char> buf) {
  // A buffer without memory, such as one already moved from, would take up a slot and never
  // satisfy a request.
  if (buf.capacity() == 0) return;
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kMaxPooledBuffers) pool_.push_back(std::move(buf));
}

// A task without a kind is accepted as well, so for it the URL alone decides.
bool Downloader::CanHandle(const core::Task& task) const {
  return (task.kind == core::Kind::kHTTP || task.kind == core::Kind::kNone) &&
         IsHTTPURL(task.url);
}

std::string Downloader::Name() const { return "http"; }

namespace {

// The common part of Probe and ProbeSource: a requester without a reporter, a single source, one
// probe, and its facts copied into the API's form. The requester lives only for this call.
core::Result<core::ProbeResult> ProbeTask(Downloader& d, const core::Context& ctx,
                                          const core::Env& env, const core::Task& task,
                                          const std::string& url, SourceSpec given) {
  auto rq = d.NewRequester(ctx, env, task, nullptr);
  if (!rq) return core::Fail(rq.error());
  CloseOnExit closer{**rq};
  auto src = (*rq)->NewSource(ctx, 0, std::move(given));
  if (!src) return core::Fail(src.error());
  auto info = RunProbe(ctx, **rq, **src, false);
  if (!info) return core::Fail(info.error());

  core::ProbeResult out;
  out.url = url;
  out.final_url = info->FinalURLIfRedirected();
  out.kind = core::Kind::kHTTP;
  out.name = info->name;
  // Every negative size becomes -1, so callers have a single value for an unknown length.
  out.size = info->size < 0 ? -1 : info->size;
  out.content_type = info->content_type;
  out.etag = info->etag;
  out.last_modified = info->last_modified;
  // Resuming and splitting both depend on the same probed fact, so the two flags always agree
  // here.
  out.resumable = info->segmentable;
  out.segmentable = info->segmentable;
  out.checksums = info->checksums;
  out.meta = info->Meta();
  // The settings getter may be missing and may also return nothing; the category then keeps its
  // default and the probe still succeeds.
  if (env.settings) {
    auto settings = env.settings();
    if (settings) {
      out.category = core::CategoryFor(info->name, info->content_type,
                                       settings->organize.categories);
    }
  }
  if (!info->segmentable) out.warnings.push_back("not_resumable");
  return out;
}

}  // namespace

// Wraps the request in a temporary task, so a probe resolves its credential, proxy and secrets
// through the same requester code as a run.
core::Result<core::ProbeResult> Downloader::Probe(const core::Context& ctx, const core::Env& env,
                                                  const core::ProbeRequest& req) {
  if (!IsHTTPURL(req.url)) {
    return core::Fail(TaskErr(core::ErrorKind::kInvalidInput, "probe", "not an http(s) URL"));
  }
  core::Task task;
  task.kind = core::Kind::kHTTP;
  task.url = req.url;
  task.referer = req.referer;
  task.options.credential_id = req.credential_id;
  task.options.proxy = req.proxy;
  if (!req.cookies.empty() || !req.headers.empty()) {
    // Every header of a probe request counts as secret: it reaches only the task's own host.
    auto secrets = std::make_shared<core::TaskSecrets>();
    secrets->cookies = req.cookies;
    secrets->headers = req.headers;
    task.secrets = std::move(secrets);
    task.has_secrets = true;
  }
  return ProbeTask(*this, ctx, env, task, req.url, SourceSpec{req.url, std::nullopt, nullptr});
}

// Unlike Probe, the temporary task carries only the URL. Whatever the source needs for access has
// to come through header or prepare.
core::Result<core::ProbeResult> Downloader::ProbeSource(const core::Context& ctx,
                                                        const core::Env& env,
                                                        const std::string& url,
                                                        const std::optional<core::Header>& header,
                                                        PrepareHook prepare) {
  if (!IsHTTPURL(url)) {
    return core::Fail(TaskErr(core::ErrorKind::kInvalidInput, "probe", "not an http(s) URL"));
  }
  core::Task task;
  task.kind = core::Kind::kHTTP;
  task.url = url;
  return ProbeTask(*this, ctx, env, task, url, SourceSpec{url, header, std::move(prepare)});
}

// The empty list makes RunSources fall back to the task's own URL.
core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& job) {
  return RunSources(ctx, job, {});
}

namespace {

// One pass of a run.
class Pass {
 public:
  // first_type: the Content-Type of the run's first answer; none in the first pass.
  Pass(Downloader& d, const core::Context& ctx, Requester& rq, const core::Job& job,
       const std::vector<SourceSpec>& given, bool restarted, bool single_only,
       std::optional<std::string> first_type)
      : d_(d),
        ctx_(ctx),
        rq_(rq),
        job_(job),
        given_(given),
        restarted_(restarted),
        single_only_(single_only),
        first_type_(std::move(first_type)) {}

  // Probes the sources in order until one answers, publishes what it learned, then picks the
  // empty, single-stream or segmented path. Asks for a restart by failing with ErrRemoteChanged or
  // ErrNoRanges, which RunSources handles.
  core::Result<core::JobResult> Run();
  // The Content-Type of the answer this pass's probe got; "" before it has one.
  const std::string& answer_type() const { return answer_type_; }

 private:
  core::Result<core::JobResult> Empty(ProbeInfo& info);
  core::Result<core::JobResult> Segmented(ProbeInfo& info,
                                          std::optional<segfile::State> saved);

  Downloader& d_;
  const core::Context& ctx_;
  Requester& rq_;
  const core::Job& job_;
  const std::vector<SourceSpec>& given_;
  // Set for every pass after the first; saved progress is then ignored.
  const bool restarted_;
  const bool single_only_;
  const std::optional<std::string> first_type_;
  std::string answer_type_;

  std::string part_path_;
  std::string control_path_;
  std::vector<std::shared_ptr<Source>> srcs_;
  // The source whose probe succeeded first; its facts describe the file for the whole pass.
  std::shared_ptr<Source> ref_;
};

core::Result<core::JobResult> Pass::Run() {
  auto& report = *job_.report;
  report.Phase("connecting");
  std::tie(part_path_, control_path_) = PartPaths(job_);
  for (size_t i = 0; i < given_.size(); ++i) {
    auto src = rq_.NewSource(ctx_, static_cast<int>(i), given_[i]);
    // Failing to build any source ends the pass, whereas a failed probe below only moves on to the
    // next source.
    if (!src) return core::Fail(src.error());
    srcs_.push_back(std::move(*src));
  }

  std::optional<ProbeInfo> probed;
  core::Error first_err;
  for (auto& src : srcs_) {
    auto info = RunProbe(ctx_, rq_, *src, true);
    if (info) {
      probed = std::move(*info);
      ref_ = src;
      break;
    }
    // Checked before the source is marked failed, so a cancelled run is not blamed on the server.
    if (ctx_.IsDone()) return core::Fail(ctx_.Err());
    // When every source fails, the error of the first is returned, not that of the last mirror
    // tried.
    if (!first_err) first_err = info.error();
    auto te = core::AsTaskError(info.error());
    src->state.store(kStateFailed);
    src->RecordErr(te);
    rq_.Logf(core::Level::kWarn, "source probe failed",
             {{"url", security::RedactURLStrict(src->given.url)}, {"error", core::ErrorText(te)}});
  }
  if (!probed) return core::Fail(first_err);
  // Destroying the probe record closes a kept answer the single stream did not take.
  ProbeInfo& info = *probed;
  // Stored before the steps that can still fail, because RunSources reads it from a failed pass to
  // compare later answers with it.
  answer_type_ = info.content_type;
  if (first_type_ && BecameWebPage(*first_type_, info.content_type)) {
    // The restart would save a login or portal page as the file; the old part file stays.
    return core::Fail(WebPageError(ref_->acquire_host));
  }

  ref_->SetInfo(info.final_url, info.etag, info.last_modified);
  for (auto& src : srcs_) {
    if (src == ref_) continue;
    // Declared inside the loop because a failed exchange overwrites it with the state found. The
    // exchange touches only sources still usable, so those whose probe failed stay failed.
    int32_t usable = kStateUsable;
    src->state.compare_exchange_strong(usable, kStatePending);
  }

  report.Resumable(info.segmentable);
  // A name_from_cd name is reported even over one the task already has; any other name only fills
  // an empty one.
  if (info.name_from_cd || job_.task.name.empty()) report.Name(info.name);
  for (const auto& [k, v] : info.Meta()) report.Meta(k, v);

  // Handled before the choice of transfer, as there are no bytes to split or resume.
  if (info.size == 0) return Empty(info);

  std::optional<segfile::State> saved;
  // After a restart the saved ranges belong to the abandoned attempt and must not be mixed with
  // new bytes.
  if (!restarted_) saved = LoadState(job_, control_path_);

  // Segments need both ranges and a known length; without either, or once ranges have failed in
  // this run, one stream from zero is used.
  if (single_only_ || !info.segmentable || info.size < 0) {
    // The warning is given only when there is progress to lose.
    if (saved && saved->Downloaded() > 0) {
      report.Warn("not_resumable");
      rq_.Logf(core::Level::kWarn, "server cannot resume this download, restarting from zero");
    }
    return RunSingle(d_, ctx_, rq_, job_, *ref_, info, part_path_, control_path_, first_type_);
  }
  return Segmented(info, std::move(saved));
}

// Still creates the part file, because the result has to name a staged file even when it holds
// nothing.
core::Result<core::JobResult> Pass::Empty(ProbeInfo& info) {
  info.CloseBody();
  auto pf = segfile::PartFile::Create(part_path_, 0, "none");
  if (!pf) return core::Fail(pf.error());
  if (auto closed = (*pf)->Close(); !closed) return core::Fail(closed.error());
  std::remove(control_path_.c_str());
  job_.report->Progress(0, 0);
  return RunResult(info, part_path_, 0, {{"sha256", std::string(kEmptySHA256)}});
}

// An empty done list means a fresh start throughout this method, whether nothing was saved, the
// saved state was rejected or it held no finished range.
core::Result<core::JobResult> Pass::Segmented(ProbeInfo& info,
                                              std::optional<segfile::State> saved) {
  // The probe's answer is not used for the segments, so it is closed before they start.
  info.CloseBody();
  auto& report = *job_.report;
  std::vector<segfile::Range> done;
  if (saved) {
    const std::string reason = ResumeMismatch(*saved, info, part_path_);
    if (!reason.empty()) {
      if (reason.starts_with("changed:")) {
        report.Warn("file_changed");
      } else if (!saved->resumable && saved->Downloaded() > 0) {
        report.Warn("not_resumable");
      }
      rq_.Logf(core::Level::kWarn, "discarding resume state, restarting from zero",
               {{"reason", reason}});
    } else {
      done = saved->DoneRanges();
      if (!done.empty()) {
        rq_.Logf(core::Level::kInfo, "resuming",
                 {{"downloaded", std::to_string(saved->Downloaded())},
                  {"size", std::to_string(info.size)}});
      }
    }
  }

  const std::string& prealloc = rq_.cfg().prealloc;
  // The size is known from here: room for the rest and the reserve before the first byte.
  int64_t have = 0;
  // With a size of 1000 and ranges 0-300 and 500-600 done, have is 400 and room is asked for the
  // other 600 plus the reserve.
  for (const auto& r : done) have += r.end - r.start;
  // Comes before the old state is reset or the part file touched, so a full disk does not cost the
  // progress made so far.
  if (auto room = segfile::CheckRoomFor(job_.temp_dir, info.size - have, rq_.cfg().reserve);
      !room) {
    return core::Fail(room.error());
  }
  std::unique_ptr<segfile::PartFile> pf;
  if (done.empty()) {
    ResetState(rq_, job_, info, control_path_, true);
    auto made = segfile::PartFile::Create(part_path_, info.size, prealloc);
    if (!made) return core::Fail(made.error());
    pf = std::move(*made);
  } else {
    // Open rather than Create: the bytes of the done ranges are in this file and must survive.
    auto opened = segfile::PartFile::Open(part_path_, info.size, prealloc);
    if (!opened) return core::Fail(opened.error());
    pf = std::move(*opened);
  }

  core::Error err;
  core::StringMap sums;
  {
    // Borrows pf, so the block ends before pf is closed for good.
    SegRun run(ctx_, d_, rq_, job_, srcs_, ref_, info, *pf, done, control_path_, first_type_);
    // Declared after run, so it is destroyed first: its callback reads run through a captured
    // reference.
    std::unique_ptr<PrefixDigest> digest;
    if (const auto& algos = rq_.cfg().digests; !algos.empty()) {
      // One connection hashes its own buffers as they come, in order; the run starts the
      // follower once a second connection writes further on, this only for what an earlier run
      // left.
      auto started = PrefixDigest::Start(part_path_, algos, [&run] { return run.DonePrefix(); },
                                         !done.empty());
      if (started) {
        digest = std::move(*started);
        // Only lends the pointer; the digest stays owned here because Finish is called on it after
        // the run.
        run.SetDigest(digest.get());
      } else {
        rq_.Logf(core::Level::kWarn, "cannot hash the download while it runs",
                 {{"error", started.error().Message()}});
      }
    }
    if (auto ran = run.Run(); !ran) err = ran.error();
    if (!err) {
      // The data is synced before the control file is removed further down. In the other order a
      // crash could leave neither complete data nor a record to resume from.
      if (auto synced = pf->Sync(); !synced) err = synced.error();
    }
    if (!err && digest) {
      auto got = digest->Finish(ctx_, info.size);
      if (got) {
        // If this is not reached, sums stays empty and the result carries no checksums from the
        // run.
        sums = std::move(*got);
      } else if (ctx_.IsDone()) {
        err = ctx_.Err();
      } else {
        // The completion hashes the file itself then.
        rq_.Logf(core::Level::kWarn, "cannot hash the download while it runs",
                 {{"error", got.error().Message()}});
      }
    }
  }
  // The control file is left in place on failure, so a later run can load it and continue.
  if (err) {
    (void)pf->Close();
    return core::Fail(err);
  }
  std::remove(control_path_.c_str());
  (void)pf->Close();
  return RunResult(info, part_path_, info.size, std::move(sums));
}

}  // namespace

// Builds the source list, checks the job, then repeats passes until one succeeds or fails for
// good. Each kind of restart is allowed once, so there are at most three passes: for example one
// ended by a changed file, one by refused ranges, and a last one whose error is final.
core::Result<core::JobResult> Downloader::RunSources(const core::Context& ctx,
                                                     const core::Job& job,
                                                     const std::vector<SourceSpec>& sources) {
  if (!job.env.http) {
    return core::Fail(TaskErr(core::ErrorKind::kInternal, "connect", "incomplete job"));
  }
  std::set<std::string, std::less<>> taken;
  std::vector<SourceSpec> list;
  // Skips empty, repeated and non-HTTP entries without an error. The first occurrence wins: for
  // sources A and B with mirrors B and C the list is A, B, C, and B keeps the header and hook of
  // its source entry.
  auto take = [&](std::string_view raw, std::optional<core::Header> header, PrepareHook hook) {
    const std::string url(core::TrimSpace(raw));
    if (url.empty() || taken.contains(url) || !IsHTTPURL(url)) return;
    taken.insert(url);
    list.push_back(SourceSpec{url, std::move(header), std::move(hook)});
  };
  if (sources.empty()) take(job.task.url, std::nullopt, nullptr);
  for (const auto& s : sources) take(s.url, s.header, s.prepare);
  for (const auto& m : job.task.mirrors) take(m, std::nullopt, nullptr);
  if (list.empty()) {
    return core::Fail(
        TaskErr(core::ErrorKind::kInvalidInput, "connect", "no http(s) source to download"));
  }

  if (!job.report) {
    return core::Fail(TaskErr(core::ErrorKind::kInternal, "connect", "job without reporter"));
  }
  // Copied because the job is const and a missing limiter is filled in; the passes use this copy
  // so they can rely on a limiter being there.
  core::Job run_job = job;
  if (!run_job.limiter) run_job.limiter = std::make_shared<core::UnlimitedLimiter>();
  if (!SafeTaskID(job.task.id)) {
    return core::Fail(TaskErr(core::ErrorKind::kUnsafePath, "write",
                              "task id is not usable as a file name"));
  }
  if (job.temp_dir.empty() || job.temp_dir.front() != '/') {
    return core::Fail(TaskErr(core::ErrorKind::kUnsafePath, "write",
                              "job temporary directory must be absolute"));
  }
  if (auto made = segfile::OpenWorkDir(job.temp_dir, true); !made) {
    return core::Fail(segfile::IOError("write", made.error()));
  }

  auto rq = NewRequester(ctx, run_job.env, run_job.task, run_job.report);
  if (!rq) return core::Fail(rq.error());
  // One requester serves all passes, so its connections are closed once, when the whole run ends.
  CloseOnExit closer{**rq};

  bool restarted = false;
  bool single_only = false;
  bool changed_once = false;
  std::optional<std::string> first_type;
  for (;;) {
    Pass pass(*this, ctx, **rq, run_job, list, restarted, single_only, first_type);
    auto got = pass.Run();
    if (got) return got;
    const core::Error& err = got.error();
    // Tested before the error is classified, so cancelling never causes a restart and is reported
    // as the context's own error.
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    // Set once, by the first failed pass, and kept even when empty, so later passes are all
    // compared with the run's first answer.
    if (!first_type) first_type = pass.answer_type();
    if (core::Is(err, ErrRemoteChanged)) {
      if (changed_once) {
        auto te = core::NewError(core::ErrorKind::kFileChanged, "read",
                                 "the remote file keeps changing during the transfer", err);
        // Restarting was already tried within this run, so the error is marked as not worth
        // another retry.
        te->retryable = false;
        return core::Fail(te);
      }
      run_job.report->Warn("file_changed");
      (*rq)->Logf(core::Level::kWarn,
                  "remote file changed during the transfer, restarting from zero",
                  {{"reason", err.Message()}});
      // Leaves single_only as it was: a changed file does not bring back segments once ranges have
      // failed.
      changed_once = restarted = true;
      continue;
    }
    if (core::Is(err, ErrNoRanges)) {
      // A single stream is the last fallback, so a second complaint about ranges ends the run.
      if (single_only) {
        return core::Fail(TaskErr(core::ErrorKind::kNotResumable, "read",
                                  "server does not honour byte ranges", err));
      }
      run_job.report->Warn("not_resumable");
      (*rq)->Logf(core::Level::kWarn,
                  "server stopped honouring byte ranges, restarting with a single connection");
      single_only = restarted = true;
      continue;
    }
    return core::Fail(err);
  }
}

// The returned pointer is borrowed from http, which the caller must keep alive while using it.
core::Result<Downloader*> SourceRunner(const std::shared_ptr<core::Downloader>& http,
                                       const core::Job& job, std::string_view protocol) {
  if (!job.env.http || !job.report) {
    return core::Fail(TaskErr(core::ErrorKind::kInternal, "connect", "incomplete job"));
  }
  // A null http gives null here too, so it ends in the same error as a downloader of another type.
  auto* runner = dynamic_cast<Downloader*>(http.get());
  if (runner == nullptr) {
    return core::Fail(
        TaskErr(core::ErrorKind::kInternal, "connect",
                "the HTTP downloader cannot run " + std::string(protocol) + " sources"));
  }
  return runner;
}

}  // namespace dovrik::httpdl
