// The single-stream transfer.
#include "protocol/httpdl/single.h"

#include "core/errors.h"

namespace dovrik::httpdl {

core::Result<core::JobResult> RunSingle(Downloader&, const core::Context&, Requester&,
                                        const core::Job&, Source&, ProbeInfo& info,
                                        const std::string&, const std::string&) {
  info.CloseBody();
  return core::Fail(
      core::NewError(core::ErrorKind::kInternal, "read", "single stream not built", {}));
}
std::pair<int64_t, core::Error> StreamSingle(Downloader&, const core::Context&, Requester&,
                                             const core::Job&, Source&, core::HTTPResponse&,
                                             Watchdog&, segfile::PartFile&,
                                             integrity::MultiHasher&, SingleCounters&) {
  return {0, ErrRetryNow};
}
RetryDecision SingleRetry(const core::Context&, Requester&, const core::Error& err, int&) {
  return {false, {}, err};
}

}  // namespace dovrik::httpdl
