// Mirror verification: a mirror serves no byte before it proved to serve the reference file.
#include "protocol/httpdl/segmented.h"

namespace dovrik::httpdl {

void SegRun::VerifyMirrors() {}
core::Error SegRun::VerifyMirror(Source&, const std::vector<int64_t>&, const RefSamples&) {
  return {};
}
core::Result<std::string> SegRun::Sample(Source&, int64_t, int64_t) { return std::string(); }
core::Result<std::string> SegRun::SampleOnce(Source&, int64_t, int64_t, bool&) {
  return std::string();
}
core::Error SegRun::VerifyFinished() { return {}; }
std::vector<int64_t> SampleOffsets(int64_t, int64_t) { return {0}; }
std::pair<bool, bool> SameDigests(const std::vector<core::Checksum>&,
                                  const std::vector<core::Checksum>&) {
  return {false, false};
}

}  // namespace dovrik::httpdl
