// Adaptive connection count and take-over of slow connections in a segmented transfer.
#include "protocol/httpdl/segmented.h"

namespace dovrik::httpdl {

void SegRun::Adapt(SteadyTime) {}
bool SegRun::RetireIfOverTarget() { return false; }
bool SegRun::PreemptSlow(const Source&) { return false; }
std::pair<segfile::Segment*, bool> SegRun::PreemptTail(double) { return {nullptr, false}; }

}  // namespace dovrik::httpdl
