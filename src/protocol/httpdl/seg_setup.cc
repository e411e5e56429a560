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
               std::shared_ptr<Source> reference, const ProbeFacts& probe, segfile::PartFile& part,
               const std::vector<segfile::Range>& done, std::string state_path,
               std::optional<std::string> run_first_type)
    : downloader_(downloader),
      requester_(requester),
      job_(the_job),
      cfg_(requester.cfg()),
      info_(probe),
      first_type_(run_first_type ? std::move(*run_first_type) : probe.content_type),
      size_(probe.size),
      part_(part),
      sources_(std::move(sources)),
      ref_(std::move(reference)),
      limiter_(the_job.limiter ? the_job.limiter : std::make_shared<core::UnlimitedLimiter>()),
      parent_(parent_ctx) {
  std::tie(ctx_, cancel_) = core::WithCancelCause(parent_);
  writer_ = std::make_unique<PartWriter>(part_, nullptr);
  planner_ = segfile::NewPlanner(size_, cfg_.min_segment, done);
  const int64_t min_seg = planner_->MinSize();

  if (sources_.size() > 1) {
    span_ = downloader_.options().mirror_request_span;
    if (span_ < 1) {
      span_ = std::max<int64_t>(size_ / (4 * std::max(cfg_.max_conns, 1)), 2 * min_seg);
      span_ = std::min(span_, kMaxRequestSpan);
    }
  }

  // The template is built once; every checkpoint only swaps in the planner's segments.
  auto tmpl = std::make_shared<const segfile::State>([&] {
    ProbeInfo pi;
    static_cast<ProbeFacts&>(pi) = info_;
    return StateTemplate(job_, pi, true);
  }());
  auto report = job_.report;
  checkpointer_ = segfile::NewCheckpointer(
      &part_, std::move(state_path), cfg_.state_every,
      [this, tmpl]() -> std::optional<segfile::State> {
        segfile::State st = *tmpl;
        st.segments = planner_->Snapshot();
        st.updated_at = core::SystemClock().Now();
        return st;
      },
      [report](std::string_view bytes) -> core::Result<void> {
        if (!report) return {};
        return report->SaveState(core::Bytes(bytes.begin(), bytes.end()));
      });

  // A resumed download goes on with every segment it left unfinished at once, however little each
  // one has left.
  int64_t open_segments = 0;
  for (const auto& seg : planner_->Snapshot()) open_segments += seg.start + seg.done < seg.end;
  const int64_t pieces = std::max((size_ - planner_->Done()) / min_seg, open_segments);
  int limit = static_cast<int>(std::min<int64_t>(std::max<int64_t>(pieces, 1), cfg_.max_conns));
  if (sources_.size() == 1 && ref_) {
    const int cap = downloader_.hosts()->Cap(ref_->label);
    if (cap > 0 && cap < limit) limit = cap;
  }
  limit = std::max(limit, 1);
  target_ = std::max(std::min(limit, cfg_.connections), 1);
  budget_ = cfg_.adaptive ? limit : target_;
}

SegRun::~SegRun() {
  cancel_(core::ErrCanceled);
  threads_.Wait();
}

void SegRun::SetDigest(PrefixDigest* digest) {
  digest_ = digest;
  // One source only: with mirrors, the speeds measured per connection choose sources and
  // preempt requests, and a connection held back for the front would look slow.
  writer_ = std::make_unique<PartWriter>(part_, digest, sources_.size() == 1);
}

void SegRun::InflightPut(segfile::Segment* seg, std::shared_ptr<InflightReq> req) {
  std::lock_guard lock(inflight_mu_);
  inflight_[seg] = std::move(req);
}

void SegRun::InflightDelete(segfile::Segment* seg, const InflightReq* req) {
  std::lock_guard lock(inflight_mu_);
  auto it = inflight_.find(seg);
  // A newer request of the same segment may have replaced ours.
  if (it != inflight_.end() && it->second.get() == req) inflight_.erase(it);
}

bool SegRun::InflightHas(segfile::Segment* seg) {
  std::lock_guard lock(inflight_mu_);
  return inflight_.contains(seg);
}

std::vector<std::pair<segfile::Segment*, std::shared_ptr<InflightReq>>>
SegRun::InflightSnapshot() {
  std::lock_guard lock(inflight_mu_);
  return {inflight_.begin(), inflight_.end()};
}

}  // namespace dovrik::httpdl
