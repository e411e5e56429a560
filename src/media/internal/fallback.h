// The stream fallback's record in the job state: when yt-dlp was refused on a page and a stream
// the browser saw was downloaded instead, every state the native engine saves carries that stream
// under "fallback", so a paused or restarted task resumes the same stream without yt-dlp.
// FallbackReporter adds it on the way to the task's reporter; FallbackOf reads it back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/contracts.h"
#include "core/json_fwd.h"

namespace dovrik::media {

struct FallbackStream {
  std::string url;        // the manifest or media file
  std::string audio_url;  // a separate audio file for a video-only one; may be empty
  std::string referer;    // may be empty
  std::string kind;       // "hls", "dash" or "file"
  friend bool operator==(const FallbackStream&, const FallbackStream&) = default;
};

// {"url":...,"audioUrl":...,"referer":...,"kind":...}, the audio URL and referer left out when
// empty.
std::string EncodeFallback(const FallbackStream& stream);

// The stream a job state carries: none for empty or undecodable bytes, a missing or null
// "fallback", or a stream URL that is not an absolute http(s) URL; an audio URL that is not one is
// dropped.
std::optional<FallbackStream> FallbackOf(const core::Bytes& state);

// The task's reporter with every saved state (a JSON object) given the member "fallback", the
// members written in lexical order of their names; anything else passes unchanged.
class FallbackReporter final : public core::Reporter {
 public:
  FallbackReporter(std::shared_ptr<core::Reporter> task, FallbackStream stream)
      : task_(std::move(task)), stream_(std::move(stream)) {}

  void Connections(int64_t count) override { task_->Connections(count); }
  void Log(int level, std::string_view message, const core::StringMap& attrs) override {
    task_->Log(level, message, attrs);
  }
  void Meta(std::string_view key, std::string_view value) override { task_->Meta(key, value); }
  void Name(std::string_view name) override { task_->Name(name); }
  void Phase(std::string_view phase) override { task_->Phase(phase); }
  void Progress(int64_t downloaded, int64_t size) override { task_->Progress(downloaded, size); }
  core::Result<void> SaveState(const core::Bytes& state) override;
  void Segments(const std::vector<core::Segment>& segments) override { task_->Segments(segments); }
  void Torrent(const core::TorrentStatus& status) override { task_->Torrent(status); }
  void Uploaded(int64_t total, int64_t speed) override { task_->Uploaded(total, speed); }
  void Warn(std::string_view code) override { task_->Warn(code); }

 private:
  // Set at construction.
  const std::shared_ptr<core::Reporter> task_;
  const FallbackStream stream_;
};

}  // namespace dovrik::media
