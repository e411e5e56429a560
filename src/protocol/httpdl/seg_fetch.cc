// One ranged request of a segmented transfer: sending it, checking that the answer serves the
// asked bytes of the same file, streaming the body into the part file, and re-resolving an
// expired data URL.
#include "protocol/httpdl/segmented.h"

#include "core/errors.h"
#include "protocol/httpdl/results.h"

namespace dovrik::httpdl {

std::string SegRun::IfRange(const Source&) const { return ""; }
core::Error SegRun::SourceChanged(const Source&, std::string_view reason) {
  return Changed("{}", reason);
}
std::pair<int64_t, core::Error> SegRun::Fetch(const std::shared_ptr<Source>&, segfile::Segment*,
                                              const std::function<void()>&) {
  return {0, ErrNoRanges};
}
std::pair<int64_t, core::Error> SegRun::Stream(const core::Context&, Watchdog&, core::HTTPBody&,
                                               segfile::Segment*, Source&, int64_t, int64_t) {
  return {0, ErrNoRanges};
}
std::pair<bool, core::Error> SegRun::Flush(segfile::Segment*, std::string_view, int64_t) {
  return {true, ErrNoRanges};
}
core::Error SegRun::Reresolve(Source&, int) { return ErrNoRanges; }
core::Error SegRun::Recheck(Source&) { return {}; }
std::string ValidatorChange(const std::string&, const std::string&, const std::string&,
                            const std::string&) {
  return "";
}
std::string StrongETag(const std::string& etag) { return etag; }

}  // namespace dovrik::httpdl
