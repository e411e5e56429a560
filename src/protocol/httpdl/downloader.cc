// The HTTP downloader as the engine sees it: which tasks it takes, the probe of a link for the
// API, and the run loop.
#include "protocol/httpdl/options.h"

#include "core/errors.h"

namespace dovrik::httpdl {

bool Downloader::CanHandle(const core::Task&) const { return false; }
std::string Downloader::Name() const { return "http"; }
core::Result<core::ProbeResult> Downloader::Probe(const core::Context&, const core::Env&,
                                                  const core::ProbeRequest&) {
  return core::Fail(core::NewError(core::ErrorKind::kInternal, "probe", "not built", {}));
}
core::Result<core::JobResult> Downloader::Run(const core::Context& ctx, const core::Job& job) {
  return RunSources(ctx, job, {});
}
core::Result<core::JobResult> Downloader::RunSources(const core::Context&, const core::Job&,
                                                     const std::vector<SourceSpec>&) {
  return core::Fail(core::NewError(core::ErrorKind::kInternal, "connect", "not built", {}));
}
core::Result<core::ProbeResult> Downloader::ProbeSource(const core::Context&, const core::Env&,
                                                        const std::string&,
                                                        const std::optional<core::Header>&,
                                                        PrepareHook) {
  return core::Fail(core::NewError(core::ErrorKind::kInternal, "probe", "not built", {}));
}

}  // namespace dovrik::httpdl
