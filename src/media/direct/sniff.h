// What the first bytes of a media file tell: the container by its signature and, for ISO base
// media files (MP4, M4A, MOV), the duration, the picture size, whether there are video and sound
// tracks and whether the file is encrypted, read from the boxes that lie within those bytes.
//
// Pure functions over bytes, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrik::media::direct {

struct Sniffed {
  std::string ext;  // empty: not media
  double duration = 0;
  bool has_video = false;
  bool has_audio = false;
  bool known = false;  // has_video and has_audio were learned from the data
  int64_t width = 0;
  int64_t height = 0;
  bool drm = false;
};

Sniffed Sniff(std::string_view data);

// Walks the boxes of one level into out (depth 0: the top level; 6 and deeper are not read).
void ParseBoxes(std::string_view data, Sniffed& out, int depth);

// Seconds from an mvhd payload, 0 when unknown.
double MovieDuration(std::string_view payload);
// Seconds from the subsegment durations of a sidx payload, 0 when unknown.
double SidxDuration(std::string_view payload);

}  // namespace dovrik::media::direct
