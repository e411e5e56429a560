// Setting up a segmented transfer: planner, request span, checkpointer and the initial
// connection counts; and the map of requests in flight.
#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "protocol/httpdl/host_stats.h"
#include "protocol/httpdl/results.h"
#include "protocol/httpdl/segmented.h"

namespace dovrik::httpdl {

SegRun::SegRun(const core::Context& parent_ctx, Downloader& downloader, Requester& requester,
               const core::Job& the_job, std::vector<std::shared_ptr<Source>> sources,
               std::shared_ptr<Source> reference, const ProbeFacts& probe,
               segfile::PartFile& part, const std::vector<segfile::Range>& done,
               std::string state_path)
    : d(downloader),
      rq(requester),
      job(the_job),
      cfg(requester.cfg()),
      info(probe),
      size(probe.size),
      pf(part),
      srcs(std::move(sources)),
      ref(std::move(reference)),
      limiter(the_job.limiter ? the_job.limiter : std::make_shared<core::UnlimitedLimiter>()),
      parent(parent_ctx) {
  std::tie(ctx, cancel) = core::WithCancelCause(parent);
  pl = segfile::NewPlanner(size, cfg.min_segment, done);
  const int64_t min_seg = pl->MinSize();

  if (srcs.size() > 1) {
    span = d.options().mirror_request_span;
    if (span < 1) {
      span = std::max<int64_t>(size / (4 * std::max(cfg.max_conns, 1)), 2 * min_seg);
      span = std::min(span, kMaxRequestSpan);
    }
  }

  // The template is built once; every checkpoint only swaps in the planner's segments.
  auto tmpl = std::make_shared<const segfile::State>([&] {
    ProbeInfo pi;
    static_cast<ProbeFacts&>(pi) = info;
    return StateTemplate(job, pi, true);
  }());
  auto report = job.report;
  ckpt = segfile::NewCheckpointer(
      &pf, std::move(state_path), cfg.state_every,
      [this, tmpl]() -> std::optional<segfile::State> {
        segfile::State st = *tmpl;
        st.segments = pl->Snapshot();
        st.updated_at = core::SystemClock().Now();
        return st;
      },
      [report](std::string_view bytes) -> core::Result<void> {
        if (!report) return {};
        return report->SaveState(core::Bytes(bytes.begin(), bytes.end()));
      });

  const int64_t pieces = (size - pl->Done()) / min_seg;
  int limit = static_cast<int>(std::min<int64_t>(std::max<int64_t>(pieces, 1), cfg.max_conns));
  if (srcs.size() == 1 && ref) {
    const int cap = d.hosts()->Cap(ref->label);
    if (cap > 0 && cap < limit) limit = cap;
  }
  limit = std::max(limit, 1);
  target = std::max(std::min(limit, cfg.connections), 1);
  budget = cfg.adaptive ? limit : target;
}

SegRun::~SegRun() {
  cancel(core::ErrCanceled);
  wg.Wait();
}

void SegRun::InflightPut(segfile::Segment* seg, std::shared_ptr<InflightReq> req) {
  std::lock_guard lock(inflight_mu);
  inflight[seg] = std::move(req);
}

void SegRun::InflightDelete(segfile::Segment* seg, const InflightReq* req) {
  std::lock_guard lock(inflight_mu);
  auto it = inflight.find(seg);
  // A newer request of the same segment may have replaced ours.
  if (it != inflight.end() && it->second.get() == req) inflight.erase(it);
}

bool SegRun::InflightHas(segfile::Segment* seg) {
  std::lock_guard lock(inflight_mu);
  return inflight.contains(seg);
}

std::vector<std::pair<segfile::Segment*, std::shared_ptr<InflightReq>>>
SegRun::InflightSnapshot() {
  std::lock_guard lock(inflight_mu);
  return {inflight.begin(), inflight.end()};
}

}  // namespace dovrik::httpdl
