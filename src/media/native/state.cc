// The resume state's JSON. Encoding is by hand: a long stream has a million segment sizes and the
// state is written every second while they change.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_string.h"
#include "media/native/engine.h"

namespace dovrik::media::native {

// Writes one compact object, for example
// {"v":1,"engine":"hls","sig":"ab","tracks":{"video":{"sizes":[10,20],"init":5}}}. The tracks
// member is written even when there are none, and has_tracks is not consulted, so decoding the
// result sets has_tracks to true.
std::string EncodeState(const State& s) {
  std::string out;
  size_t n = 0;
  for (const auto& [id, t] : s.tracks) n += t.sizes.size();
  // Eight bytes per size covers seven digits and a comma; longer numbers only make the string
  // grow.
  out.reserve(64 + n * 8);
  fmt::format_to(std::back_inserter(out), "{{\"v\":{},\"engine\":", s.v);
  core::AppendJsonString(out, s.engine);
  out += ",\"sig\":";
  core::AppendJsonString(out, s.sig);
  out += ",\"tracks\":{";
  bool first_track = true;
  for (const auto& [id, t] : s.tracks) {
    if (!first_track) out += ',';
    first_track = false;
    core::AppendJsonString(out, id);
    out += ":{\"sizes\":[";
    for (size_t i = 0; i < t.sizes.size(); ++i) {
      if (i > 0) out += ',';
      fmt::format_to(std::back_inserter(out), "{}", t.sizes[i]);
    }
    out += ']';
    // Zero is left out here and for concat, because DecodeState reads a missing member as 0.
    if (t.init != 0) fmt::format_to(std::back_inserter(out), ",\"init\":{}", t.init);
    if (t.concat != 0) fmt::format_to(std::back_inserter(out), ",\"concat\":{}", t.concat);
    out += '}';
  }
  out += "}}";
  return out;
}

// Missing members take defaults, but a member of the wrong type makes the JSON library throw,
// which the catch below turns into an error result.
core::Result<State> DecodeState(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return core::Fail(core::Error::New("state is not an object"));
    State s;
    s.v = j.value("v", 0);
    s.engine = j.value("engine", std::string());
    s.sig = j.value("sig", std::string());
    // A missing or null tracks leaves has_tracks false, while an empty object sets it, so callers
    // can tell the two apart.
    if (auto it = j.find("tracks"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return core::Fail(core::Error::New("tracks is not an object"));
      s.has_tracks = true;
      for (const auto& [id, tj] : it->items()) {
        TrackState t;
        if (auto sz = tj.find("sizes"); sz != tj.end() && !sz->is_null()) {
          t.sizes = sz->get<std::vector<int64_t>>();
        }
        // On a track that is not an object the find above yields nothing, and this call throws.
        t.init = tj.value("init", int64_t{0});
        t.concat = tj.value("concat", int64_t{0});
        s.tracks.emplace(id, std::move(t));
      }
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("decode the media state: {}", e.what()));
  }
}

}  // namespace dovrik::media::native
