// Native runs of media tasks: the HLS, DASH and direct engines driven for one task under the
// task's cookie policy, with the options and settings of the moment, and a failure turned into the
// task error plus its reason in "mediaError" when the error's kind is the one that reason stands
// for. Used for manifests and media files, after yt-dlp handed an address over, and for a stream
// fallback.
//
// A NativeRunner holds only functions and a logger; any number of tasks may use one at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task.h"
#include "media/fetch/client.h"
#include "media/ffmpeg/runner.h"

namespace dovrik::media {

// One try of a native read, with or without the task's cookies.
using CookieTry = std::function<core::Result<void>(bool with_cookies)>;
// The cookie policy ("fallback", "always" or "never") applied to tries: whether the last try
// used cookies, or its failure.
using UnderPolicyFunc = std::function<core::Result<bool>(
    std::string_view policy, bool cookies_available, const CookieTry& attempt)>;
// The fetch client of the task's network record and limiter, with or without its cookies.
using ClientMaker = std::function<core::Result<std::shared_ptr<fetch::Client>>(bool with_cookies)>;

// What is read: the address and the client made for it.
struct NativeSource {
  std::string url;
  bool cookies = false;  // whether the record carries cookies
  ClientMaker client;    // required
};

struct NativeRunner {
  std::function<std::shared_ptr<const core::Settings>()> settings;
  std::function<core::Result<ffmpeg::Runner>()> ffmpeg_runner;
  UnderPolicyFunc under_policy;  // required
  // The media failure reason of an error ("" for none).
  std::function<std::string(const core::Error&)> reason_of;
  core::Logger logger;

  // Downloads source natively as kind ("hls", "dash" or "file") under policy. A failure is the
  // context's error once ctx ended; otherwise the task error, with "mediaError" set to its reason
  // when the error's kind is that reason's.
  [[nodiscard]] core::Result<core::JobResult> RunNative(
      const core::Context& ctx, const core::Job& job, std::string_view policy,
      std::string_view kind, const NativeSource& source, const core::MediaOptions& options) const;

  // One download of url with client; the engine's result and error unchanged.
  [[nodiscard]] core::Result<core::JobResult> NativeOnce(
      const core::Context& ctx, const core::Job& job, std::shared_ptr<const fetch::Client> client,
      std::string_view url, std::string_view kind, const core::MediaOptions& options) const;
};

}  // namespace dovrik::media
