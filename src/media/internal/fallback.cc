/*
 * Splices one stream into the JSON of a saved state and takes it out again with checks. Writer and
 * reader share the same four member names and have to change together. Parsing is told not to
 * throw, and text that is not valid UTF-8 is written with replacement characters instead of
 * raising an error.
 */
#include "media/internal/fallback.h"

#include <nlohmann/json.hpp>

#include "media/internal/task_rules.h"

namespace dovrik::media {
namespace {

// An ordered object keeps url first; the default type would sort audioUrl before it.
nlohmann::ordered_json FallbackJson(const FallbackStream& s) {
  nlohmann::ordered_json j;
  j["url"] = s.url;
  if (!s.audio_url.empty()) j["audioUrl"] = s.audio_url;
  if (!s.referer.empty()) j["referer"] = s.referer;
  j["kind"] = s.kind;
  return j;
}

// The flag bad is set and not cleared here, so one variable collects the outcome of several calls.
// A missing or null member is not bad; {"url":7} is.
std::optional<std::string> TextMember(const nlohmann::json& obj, const char* name, bool& bad) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::string EncodeFallback(const FallbackStream& stream) {
  return FallbackJson(stream).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FallbackStream> FallbackOf(const core::Bytes& state) {
  if (state.empty()) return std::nullopt;
  auto doc = nlohmann::json::parse(state.begin(), state.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("fallback");
  if (it == doc.end() || it->is_null() || !it->is_object()) return std::nullopt;
  bool bad = false;
  FallbackStream s;
  s.url = TextMember(*it, "url", bad).value_or("");
  s.audio_url = TextMember(*it, "audioUrl", bad).value_or("");
  s.referer = TextMember(*it, "referer", bad).value_or("");
  s.kind = TextMember(*it, "kind", bad).value_or("");
  if (bad || !ValidateURL(s.url)) return std::nullopt;
  if (!s.audio_url.empty() && !ValidateURL(s.audio_url)) s.audio_url.clear();
  return s;
}

core::Result<void> FallbackReporter::SaveState(const core::Bytes& state) {
  auto doc = nlohmann::json::parse(state.begin(), state.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return task_->SaveState(state);
  doc["fallback"] = nullptr;  // takes its place among the sorted members
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  // Assembled by hand because storing the stream in doc would sort its members and lose the order
  // of EncodeFallback.
  std::string text = "{";
  for (const auto& [name, value] : doc.items()) {  // sorted by name
    if (text.size() > 1) text += ',';
    text += nlohmann::json(name).dump(-1, ' ', false, kReplace);
    text += ':';
    text += name == "fallback" ? EncodeFallback(stream_) : value.dump(-1, ' ', false, kReplace);
  }
  text += '}';
  return task_->SaveState(core::Bytes(text.begin(), text.end()));
}

}  // namespace dovrik::media
