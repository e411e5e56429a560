// Fitting replies into the 1 MiB limit of native messaging: an answer that encodes too large is
// shrunk step by step, dropping data in a fixed order, until it fits. Only probe results and media
// information can shrink; every other answer either fits or fails with ErrMessageTooLarge.
//
// Not thread-safe: a reply value belongs to the request that builds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/media_info.h"
#include "core/requests.h"

namespace dovrik::nativehost {

class Shrinkable {
 public:
  virtual ~Shrinkable() = default;
  virtual core::Json Encode() const = 0;
  // Removes one portion of data; false when nothing more can go.
  virtual bool Shrink() = 0;
};

// One step on media information; false when none applies (or there is none).
bool ShrinkMedia(std::optional<core::MediaInfo>& media);

class MediaResult final : public Shrinkable {
 public:
  explicit MediaResult(std::optional<core::MediaInfo> media) : media_(std::move(media)) {}
  core::Json Encode() const override;
  bool Shrink() override { return ShrinkMedia(media_); }
  const std::optional<core::MediaInfo>& Media() const { return media_; }

 private:
  std::optional<core::MediaInfo> media_;
};

class ProbeResultFit final : public Shrinkable {
 public:
  explicit ProbeResultFit(std::optional<core::ProbeResult> probe) : probe_(std::move(probe)) {}
  core::Json Encode() const override;
  // A step also adds the warning "truncated", once.
  bool Shrink() override;
  const std::optional<core::ProbeResult>& Probe() const { return probe_; }

 private:
  std::optional<core::ProbeResult> probe_;
};

// What a handler answers: a plain JSON value, or one that can shrink.
struct ReplyValue {
  core::Json json;                  // null: the empty object
  std::unique_ptr<Shrinkable> fit;  // when set, used instead of json
  // Run once the answer is written, for work whose output must follow it (a subscription's events).
  std::function<void()> after_reply;
};

// The response {"id", "ok": true, "result"} encoded below 1,048,576 bytes, shrinking result when it
// can. Error: ErrMessageTooLarge wrapped as "native message too large: <n> bytes".
[[nodiscard]] core::Result<std::string> EncodeFitting(const core::Json& head, ReplyValue& result);

}  // namespace dovrik::nativehost
