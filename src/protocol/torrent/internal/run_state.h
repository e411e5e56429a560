// The resume state of a torrent task (what the engine keeps between runs through SaveState), and
// the small decisions of a run that need no library: the sequential window and the seeding limits.
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::torrent {

struct RunState {
  int64_t v = 1;
  std::string info_hash;  // 40 lower-case hex digits
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t seed_seconds = 0;
  bool completed = false;
  std::string torrent_file;
  bool root_set = false;
  std::string root;

  bool operator==(const RunState&) const = default;
};

// The members in their fixed order: v, infoHash, uploaded, downloaded, seedSeconds, then completed,
// torrentFile, rootSet and root only when set.
core::Bytes EncodeState(const RunState& state);
// The state saved for hex_hash, else a fresh one (empty, damaged, foreign or another version);
// negative counters become 0. Never fails.
RunState DecodeState(const core::Bytes& bytes, std::string_view hex_hash);

// Pieces kept at the highest priority ahead of a sequential download: 4 MiB of pieces, 4 to 32.
int WindowPieces(int64_t piece_len);

struct SeedLimits {
  double ratio = 0;
  int64_t minutes = 0;
};
// The settings' limits, replaced by the task's seedRatio when not 0 and seedTimeMinutes when >= 1.
SeedLimits SeedLimitsOf(const core::TorrentSettings& settings, const core::TorrentOptions* task);
// Whether seeding is over: no seeding wanted (ratio <= 0), the ratio reached, or the time reached.
bool SeedingDone(const SeedLimits& limits, double ratio, int64_t seed_seconds);

}  // namespace dovrik::torrent
