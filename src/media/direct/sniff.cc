// Container signatures and the ISO base media box scan.
#include "media/direct/sniff.h"

#include <array>

namespace dovrik::media::direct {

namespace {

// Depth starts at 0, and the path moov, trak, mdia, minf, stbl, stsd puts the sample entries at
// depth 5, the last one read. The limit also bounds the recursion.
constexpr int kMaxDepth = 6;

// Big-endian. The caller must have checked that four bytes lie at the offset, as indexing a
// string_view checks nothing. The unsigned char casts keep bytes from 0x80 up from sign-extending.
uint32_t U32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3]));
}
uint64_t U64(std::string_view d, size_t at) {
  return static_cast<uint64_t>(U32(d, at)) << 32 | U32(d, at + 4);
}
uint16_t U16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) << 8 |
                               static_cast<unsigned char>(d[at + 1]));
}
unsigned char Byte(std::string_view d, size_t at) { return static_cast<unsigned char>(d[at]); }

bool Container(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kContainers = {"moov", "trak", "mdia", "minf",
                                                                  "stbl", "mvex", "moof"};
  for (auto c : kContainers) {
    if (type == c) return true;
  }
  return false;
}

// The payload must hold at least 8 bytes. The entry count among them is not read: the walk goes by
// entry sizes, and stops below 8 because a size of 0 would loop forever.
void SampleEntries(std::string_view payload, Sniffed& out) {
  std::string_view rest = payload.substr(8);
  while (rest.size() >= 8) {
    if (rest.substr(4, 4).starts_with("enc")) {
      out.drm = true;
      return;
    }
    const uint32_t size = U32(rest, 0);
    if (size < 8 || size >= rest.size()) return;
    rest.remove_prefix(size);
  }
}

// These formats carry sound by definition, so known is set without reading tracks.
Sniffed SoundOnly(std::string ext) {
  return Sniffed{.ext = std::move(ext), .has_audio = true, .known = true};
}

}  // namespace

double MovieDuration(std::string_view p) {
  if (p.size() < 4) return 0;
  uint64_t timescale = 0, duration = 0;
  if (Byte(p, 0) == 1) {
    if (p.size() < 32) return 0;
    timescale = U32(p, 20);
    duration = U64(p, 24);
    // All ones stands for an unknown duration, here and in the 32-bit form below.
    if (duration == ~uint64_t{0}) duration = 0;
  } else {
    if (p.size() < 20) return 0;
    timescale = U32(p, 12);
    duration = U32(p, 16);
    if (duration == 0xffffffffu) duration = 0;
  }
  if (timescale == 0) return 0;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

double SidxDuration(std::string_view p) {
  if (p.size() < 12) return 0;
  const uint32_t timescale = U32(p, 8);
  if (timescale == 0) return 0;
  const bool v1 = Byte(p, 0) == 1;
  // Version 1 widens two fields to 64 bits, so the count moves from 22 to 30 and the first 12-byte
  // reference from 24 to 32.
  const size_t count_at = v1 ? 30 : 22;
  const size_t refs_at = v1 ? 32 : 24;
  if (p.size() < refs_at) return 0;
  const uint16_t count = U16(p, count_at);
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = refs_at + i * 12;
    if (entry + 12 > p.size()) break;
    sum += U32(p, entry + 4);
  }
  return static_cast<double>(sum) / timescale;
}

void ParseBoxes(std::string_view data, Sniffed& out, int depth) {
  while (data.size() >= 8 && depth < kMaxDepth) {
    uint64_t size = U32(data, 0);
    const std::string_view type = data.substr(4, 4);
    size_t header = 8;
    if (size == 1) {
      if (data.size() < 16) return;
      size = U64(data, 8);
      header = 16;
    } else if (size == 0) {
      size = data.size();
    }
    // Keeps the subtraction below from wrapping.
    if (size < header) return;
    // The box may run past the data: its payload is cut at the end.
    const std::string_view payload =
        data.substr(header, static_cast<size_t>(std::min<uint64_t>(size, data.size()) - header));
    if (Container(type)) {
      // A cut moov may have lost tracks: what its boxes tell is kept, but not marked as known.
      if (type == "moov") out.known = size <= data.size();
      ParseBoxes(payload, out, depth + 1);
    } else if (type == "mvhd") {
      if (double d = MovieDuration(payload); d > 0) out.duration = d;
    } else if (type == "hdlr") {
      if (payload.size() >= 12) {
        const std::string_view handler = payload.substr(8, 4);
        if (handler == "soun") out.has_audio = true;
        if (handler == "vide") out.has_video = true;
      }
    } else if (type == "tkhd") {
      // Version 1 is 12 bytes longer. Width and height are the last two words in 16.16 fixed
      // point: 1280 is stored as 83886080.
      const size_t fixed = !payload.empty() && Byte(payload, 0) == 1 ? 96 : 84;
      if (payload.size() >= fixed) {
        const int64_t w = U32(payload, fixed - 8) >> 16;
        const int64_t h = U32(payload, fixed - 4) >> 16;
        // Sound tracks store a zero size, which must not wipe the picture's.
        if (w > 0 && h > 0) {
          out.width = w;
          out.height = h;
        }
      }
    } else if (type == "sidx") {
      // A sidx just fills a gap, while a positive mvhd duration replaces what was there.
      if (out.duration == 0) {
        if (double d = SidxDuration(payload); d > 0) out.duration = d;
      }
    } else if (type == "stsd") {
      if (payload.size() >= 8) SampleEntries(payload, out);
    } else if (type == "pssh") {
      out.drm = true;
    }
    // Compared in 64 bits before the cast, so remove_prefix stays within the data.
    if (size >= data.size()) return;
    data.remove_prefix(static_cast<size_t>(size));
  }
}

Sniffed Sniff(std::string_view d) {
  if (d.size() >= 12) {
    static constexpr std::array<std::string_view, 9> kTop = {
        "ftyp", "free", "mdat", "moof", "moov", "sidx", "wide", "skip", "styp"};
    const std::string_view t = d.substr(4, 4);
    for (auto k : kTop) {
      if (t == k) {
        Sniffed s{.ext = "mp4"};
        ParseBoxes(d, s, 0);
        return s;
      }
    }
  }
  if (d.size() >= 4 && d.starts_with("\x1a\x45\xdf\xa3")) return Sniffed{.ext = "webm"};
  // A lone 0x47 is the letter G, so the sync byte must return one 188-byte packet later.
  if (d.size() >= 377 && Byte(d, 0) == 0x47 && Byte(d, 188) == 0x47) return Sniffed{.ext = "ts"};
  // The mask keeps three sync bits and the layer bits: 0xfb gives 0xe2, Layer III. The ADTS byte
  // 0xf1 gives 0xe0 and falls through to the aac test.
  if ((d.size() >= 3 && d.starts_with("ID3")) ||
      (d.size() >= 2 && Byte(d, 0) == 0xff && (Byte(d, 1) & 0xe6) == 0xe2)) {
    return SoundOnly("mp3");
  }
  if (d.size() >= 2 && Byte(d, 0) == 0xff && (Byte(d, 1) & 0xf6) == 0xf0) return SoundOnly("aac");
  // Ogg may hold video as well, so its tracks stay unknown.
  if (d.size() >= 4 && d.starts_with("OggS")) return Sniffed{.ext = "ogg"};
  if (d.size() >= 4 && d.starts_with("fLaC")) return SoundOnly("flac");
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WAVE") return SoundOnly("wav");
  return {};
}

}  // namespace dovrik::media::direct
