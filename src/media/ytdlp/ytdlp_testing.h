// Test helpers for yt-dlp runs: a stand-in yt-dlp (a shell script replaying scripted output, list
// files and exit codes) and a limiter that records what it was asked to let through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/services.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/ytdlp/command.h"

namespace dovrik::media::ytdlp::testing {

using ffmpeg::testing::ReadLines;
using ffmpeg::testing::ReadText;
using ffmpeg::testing::WriteText;

// A stand-in yt-dlp at dir/yt-dlp that writes its arguments, one a line, to dir/args.txt and its
// standard input to dir/stdin.txt, sets $home to the folder given with "-P home:", then runs body
// (shell). Its working folder is dir/work.
inline Command StandIn(const std::string& dir, const std::string& body) {
  std::string script =
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir +
      "/args.txt'\n"
      "cat > '" +
      dir +
      "/stdin.txt'\n"
      "home=''; prev=''\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$prev\" = -P ]; then case \"$a\" in home:*) home=\"${a#home:}\";; esac; fi\n"
      "  prev=\"$a\"\n"
      "done\n" +
      body;
  ffmpeg::testing::WriteScript(dir + "/yt-dlp", script);
  return Command{.path = dir + "/yt-dlp", .dir = dir + "/work"};
}

// Records every WaitN; with block set, each call waits for the context to end and fails.
class RecordingLimiter final : public core::Limiter {
 public:
  explicit RecordingLimiter(bool block = false) : block_(block) {}

  core::Result<void> WaitN(const core::Context& ctx, int64_t count) override {
    {
      std::lock_guard lock(mu_);
      pieces_.push_back(count);
    }
    calls_.fetch_add(1);
    if (block_) {
      ctx.Wait();
      return core::Fail(ctx.Err());
    }
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return {};
  }

  std::vector<int64_t> Pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  int64_t Total() const {
    auto p = Pieces();
    return std::accumulate(p.begin(), p.end(), int64_t{0});
  }
  int Calls() const { return calls_.load(); }

 private:
  const bool block_;
  mutable std::mutex mu_;  // guards pieces_
  std::vector<int64_t> pieces_;
  std::atomic<int> calls_{0};
};

}  // namespace dovrik::media::ytdlp::testing
