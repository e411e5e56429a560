/*
 * Four pure rules about a media task. ValidateURL and EngineOfState read outside text (an address,
 * a saved JSON state) and turn what they can't use into an error or an empty value, without
 * throwing on malformed JSON. ProbeSize reduces a format list to one number, and NativeTitle
 * reduces a task to a title or an empty string. They share no mutable state, so the order of calls
 * does not matter.
 */
#include "media/internal/task_rules.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"

namespace dovrik::media {
namespace {

// Entries must be lower case, because NativeTitle compares them with a lowered name.
constexpr std::array<std::string_view, 10> kGenericNames = {
    "main",     "index",    "media",    "master",    "stream",
    "download", "manifest", "playlist", "chunklist", "prog_index"};

}  // namespace

core::Result<void> ValidateURL(std::string_view text) {
  auto u = core::ParseURL(core::TrimSpace(text));
  if (u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty()) return {};
  return core::Fail(core::NewError(core::ErrorKind::kInvalidInput, "probe",
                                   "media URLs must be absolute http or https URLs",
                                   u ? core::Error() : u.error()));
}

StateEngine EngineOfState(const core::Bytes& state) {
  if (state.empty()) return {};
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value, tested
  // next.
  auto doc = nlohmann::json::parse(state.begin(), state.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("engine");
  if (it == doc.end() || !it->is_string()) return {};
  const std::string& e = it->get_ref<const std::string&>();
  if (e == "hls" || e == "dash") return {"native", e};
  if (e == "direct") return {"native", "file"};
  if (e == "ytdlp") return {"ytdlp", ""};
  return {};
}

int64_t ProbeSize(const std::vector<core::MediaFormat>& formats) {
  int64_t video = 0, audio = 0, muxed = 0;
  for (const auto& f : formats) {
    if (f.drm || f.filesize <= 0) continue;
    if (f.has_video && !f.has_audio) video = std::max(video, f.filesize);
    if (f.has_audio && !f.has_video) audio = std::max(audio, f.filesize);
    if (f.has_video && f.has_audio) muxed = std::max(muxed, f.filesize);
  }
  if (video > 0) return video + audio;
  if (muxed > 0) return muxed;
  return -1;
}

std::string NativeTitle(const core::Task& task) {
  if (auto it = task.meta.find("mediaTitle"); it != task.meta.end()) {
    if (auto t = core::TrimSpace(it->second); !t.empty()) return std::string(t);
  }
  std::string_view name = task.name;
  const auto slash = name.find_last_of("/\\");
  const auto dot = name.rfind('.');
  // A dot before the last separator belongs to a folder: "dir.d/Talk" stays whole.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    name = name.substr(0, dot);
  }
  name = core::TrimSpace(name);
  const std::string lower = core::AsciiLower(name);
  if (name.empty() ||
      std::find(kGenericNames.begin(), kGenericNames.end(), lower) != kGenericNames.end()) {
    return {};
  }
  return std::string(name);
}

}  // namespace dovrik::media
