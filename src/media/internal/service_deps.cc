#include "media/internal/service_deps.h"

#include "media/internal/ladder.h"
#include "media/service.h"

namespace dovrik::media {

MediaDeps DepsOf(const Service& svc) {
  return MediaDeps{.env = svc.env(), .data_dir = svc.data_dir(), .log = svc.log()};
}

NativeRunner NativeRunnerOf(Service& svc) {
  NativeRunner runner;
  runner.settings = [deps = DepsOf(svc)] { return deps.Settings(); };
  runner.ffmpeg_runner = [&svc] { return svc.discovery().FfmpegRunner(); };
  runner.under_policy = [](std::string_view policy, bool cookies_available,
                           const CookieTry& attempt) {
    return UnderPolicy(policy, cookies_available, attempt);
  };
  runner.reason_of = [](const core::Error& err) { return ReasonOf(err); };
  runner.logger = svc.log();
  return runner;
}

NativeSource SourceOf(const MediaDeps& deps, const core::Job& job, const NetParams& params) {
  NativeSource src{.url = params.url, .cookies = NativeCookies(params)};
  src.client = [deps, limiter = job.limiter, params](bool with_cookies) {
    return NativeClient(deps, limiter, with_cookies, params);
  };
  return src;
}

}  // namespace dovrik::media
