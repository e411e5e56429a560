/*
 * Makes a reply fit by trial: EncodeFitting encodes, measures, asks the reply's Shrinkable for one
 * step and encodes again. ProbeResultFit tries its own fields in a fixed order and hands its media
 * part to ShrinkMedia, which MediaResult uses directly. Shrinking changes the reply in place, so
 * the caller can see afterwards what was kept.
 */
#include "nativehost/fitting.h"

#include <algorithm>

#include <fmt/format.h>

#include "nativehost/framing.h"

namespace dovrik::nativehost {

namespace {

constexpr char kTruncated[] = "truncated";

// Rounds down, so 3 becomes 1 and 1 would become 0; callers check for at least two elements, which
// keeps the first one.
template <class T>
void KeepFirstHalf(std::vector<T>& v) {
  v.resize(v.size() / 2);
}

}  // namespace

bool ShrinkMedia(std::optional<core::MediaInfo>& media) {
  if (!media) return false;
  core::MediaInfo& m = *media;
  if (m.attempts.size() > 2) {
    m.attempts = {m.attempts.front(), m.attempts.back()};
    return true;
  }
  if (m.playlist && m.playlist->entries.size() > 1) {
    KeepFirstHalf(m.playlist->entries);
    return true;
  }
  if (std::ranges::any_of(m.subtitles, [](const auto& s) { return !s.url.empty(); })) {
    for (auto& s : m.subtitles) s.url.clear();
    return true;
  }
  if (m.subtitles.size() >= 2) {
    KeepFirstHalf(m.subtitles);
    return true;
  }
  // Erases from the front, unlike the other lists: 5 formats lose 2, then 1, then 1, and the last
  // one is never removed.
  if (m.formats.size() >= 2) {
    m.formats.erase(m.formats.begin(),
                    m.formats.begin() + static_cast<std::ptrdiff_t>(m.formats.size() / 2));
    return true;
  }
  if (m.playlist && m.playlist->entries.size() == 1) {
    m.playlist->entries.clear();
    return true;
  }
  return false;
}

core::Json MediaResult::Encode() const {
  return media_ ? core::ToJson(*media_) : core::Json(nullptr);
}

core::Json ProbeResultFit::Encode() const {
  return probe_ ? core::ToJson(*probe_) : core::Json(nullptr);
}

bool ProbeResultFit::Shrink() {
  if (!probe_) return false;
  core::ProbeResult& p = *probe_;
  // The media branch below is empty because its condition already did the step; when ShrinkMedia
  // returns false, the chain moves on to mirrors.
  bool acted = true;
  if (p.torrent && p.torrent->files.size() > 1) {
    KeepFirstHalf(p.torrent->files);
  } else if (p.media && ShrinkMedia(p.media)) {
  } else if (p.mirrors.size() >= 2) {
    KeepFirstHalf(p.mirrors);
  } else if (!p.meta.empty()) {
    p.meta.clear();
  } else if (p.torrent && !p.torrent->trackers.empty()) {
    p.torrent->trackers.clear();
  } else {
    acted = false;
  }
  if (acted && std::ranges::find(p.warnings, kTruncated) == p.warnings.end()) {
    std::vector<std::string> warnings = p.warnings;
    warnings.emplace_back(kTruncated);
    p.warnings = std::move(warnings);
  }
  return acted;
}

// The loop ends because each successful step removes data, and a refused step or a plain value
// returns the error.
core::Result<std::string> EncodeFitting(const core::Json& head, ReplyValue& result) {
  for (;;) {
    core::Json response = head;
    if (result.fit) {
      response["result"] = result.fit->Encode();
    } else {
      response["result"] = result.json.is_null() ? core::Json::object() : result.json;
    }
    std::string text = core::DumpJson(response);
    if (static_cast<int64_t>(text.size()) <= kMaxOutgoing) return text;
    if (!result.fit || !result.fit->Shrink()) {
      return core::Fail(core::Annotate(ErrMessageTooLarge, fmt::format("{} bytes", text.size())));
    }
  }
}

}  // namespace dovrik::nativehost
