/*
 * Converts a task's saved state to and from JSON bytes and makes a run's small numeric decisions.
 * DecodeState reads what EncodeState writes, but accepts it only as a whole: any doubt about the
 * bytes gives a fresh state for the asked hash. For seeding, SeedLimitsOf merges the two sources
 * of limits and SeedingDone judges its result.
 */
#include "protocol/torrent/internal/run_state.h"

#include <algorithm>

#include "core/json.h"

namespace dovrik::torrent {

core::Bytes EncodeState(const RunState& s) {
  core::Json j = core::Json::object();
  j["v"] = s.v;
  j["infoHash"] = s.info_hash;
  j["uploaded"] = s.uploaded;
  j["downloaded"] = s.downloaded;
  j["seedSeconds"] = s.seed_seconds;
  if (s.completed) j["completed"] = true;
  if (!s.torrent_file.empty()) j["torrentFile"] = s.torrent_file;
  if (s.root_set) j["rootSet"] = true;
  if (!s.root.empty()) j["root"] = s.root;
  std::string text = j.dump();
  return core::Bytes(text.begin(), text.end());
}

RunState DecodeState(const core::Bytes& bytes, std::string_view hex_hash) {
  RunState fresh;
  fresh.info_hash = std::string(hex_hash);
  if (bytes.empty()) return fresh;
  // With exceptions turned off, broken text comes back as a discarded value, which the next check
  // catches.
  auto parsed = core::Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fresh;
  // Members are read into a separate object, so a wrong type halfway through cannot leave fresh
  // partly filled.
  RunState s;
  try {
    auto take = [&](const char* key, auto& out) {
      auto it = parsed.find(key);
      // An absent or null member keeps its default; a member of the wrong type throws and ends in
      // the catch below.
      if (it != parsed.end() && !it->is_null()) it->get_to(out);
    };
    // The default is 1, so without this reset a document that has no "v" would pass the version
    // check.
    s.v = 0;
    take("v", s.v);
    take("infoHash", s.info_hash);
    take("uploaded", s.uploaded);
    take("downloaded", s.downloaded);
    take("seedSeconds", s.seed_seconds);
    take("completed", s.completed);
    take("torrentFile", s.torrent_file);
    take("rootSet", s.root_set);
    take("root", s.root);
  } catch (const core::Json::exception&) {
    return fresh;
  }
  if (s.v != 1 || s.info_hash != hex_hash) return fresh;
  s.uploaded = std::max<int64_t>(s.uploaded, 0);
  s.downloaded = std::max<int64_t>(s.downloaded, 0);
  s.seed_seconds = std::max<int64_t>(s.seed_seconds, 0);
  return s;
}

int WindowPieces(int64_t piece_len) {
  // Pieces of 256 KiB give 4194304 / 262144 = 16. A length of 0 counts as 1, which avoids a
  // division by zero and ends at the upper bound of 32.
  int64_t n = (int64_t{4} << 20) / std::max<int64_t>(piece_len, 1);
  return static_cast<int>(std::clamp<int64_t>(n, 4, 32));
}

SeedLimits SeedLimitsOf(const core::TorrentSettings& settings, const core::TorrentOptions* task) {
  SeedLimits out{.ratio = settings.seed_ratio, .minutes = settings.seed_time_minutes};
  if (task != nullptr) {
    // A negative ratio counts as set: a task can thus turn seeding off although the settings ask
    // for it.
    if (task->seed_ratio != 0) out.ratio = task->seed_ratio;
    if (task->seed_time_minutes >= 1) out.minutes = task->seed_time_minutes;
  }
  return out;
}

bool SeedingDone(const SeedLimits& limits, double ratio, int64_t seed_seconds) {
  if (limits.ratio <= 0 || ratio >= limits.ratio) return true;
  // Below 1 minute there is no time limit, and only the ratio can end seeding.
  return limits.minutes >= 1 && seed_seconds >= limits.minutes * 60;
}

}  // namespace dovrik::torrent
