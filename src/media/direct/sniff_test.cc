/*
 * Checks the signature table, the box scan and the two duration readers on bytes built by hand, so
 * no media file or FFmpeg is needed. Small builders nest into each other, from a big-endian word
 * to a box to a track, and the resulting string goes to Sniff. The duration readers are also
 * called directly with bare payloads, which have no box header.
 */
#include "media/direct/sniff.h"

#include <gtest/gtest.h>

namespace dovrik::media::direct {
namespace {

using namespace std::string_literals;

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The stored size counts the 8-byte header too, so an empty box has size 8.
std::string Box(std::string_view type, const std::string& payload) {
  return Be32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + payload;
}
// Twelve zero bytes stand for version 0 and the fields before the timescale, which puts it at
// offset 12 and the duration at 16.
std::string Mvhd(uint32_t timescale, uint32_t duration) {
  return Box("mvhd", std::string(12, '\0') + Be32(timescale) + Be32(duration) + std::string(80, 0));
}
std::string Hdlr(std::string_view handler) {
  return Box("hdlr", std::string(8, '\0') + std::string(handler) + std::string(12, '\0'));
}
// 76 zero bytes and two words make 84, the shortest version 0 payload whose picture size is read.
std::string Tkhd(uint16_t w, uint16_t h) {
  return Box("tkhd", std::string(76, '\0') + Be32(uint32_t{w} << 16) + Be32(uint32_t{h} << 16));
}
// The entry count stays zero in these 8 bytes; the scan finds the entry by its size.
std::string Stsd(std::string_view entry) {
  return Box("stsd", std::string(8, '\0') + std::string(entry));
}
// The s suffix keeps the zero bytes, at which a plain literal would end.
const std::string kFtyp = Box("ftyp", "isom\0\0\0\0isom"s);

TEST(DirectSniff, Signatures) {
  struct Row {
    std::string name, data, ext;
    bool has_audio, known;
  };
  // The short ts row has both sync bytes but just 189 of the 377 bytes asked for. The last row
  // shows that a leading box is enough for mp4, while known stays false without a moov.
  const Row rows[] = {
      {"webm", "\x1a\x45\xdf\xa3 rest", "webm", false, false},
      {"ts", "\x47" + std::string(187, 'x') + "\x47" + std::string(188, 'y'), "ts", false, false},
      {"short ts", "\x47" + std::string(187, 'x') + "\x47", "", false, false},
      {"id3", "ID3\x04", "mp3", true, true},
      {"mp3 frame", "\xff\xfb\x90", "mp3", true, true},
      {"mpeg 2.5 layer III", "\xff\xe3", "mp3", true, true},
      {"adts", "\xff\xf1\x50", "aac", true, true},
      {"ogg", "OggS", "ogg", false, false},
      {"flac", "fLaC", "flac", true, true},
      {"wav", "RIFF\0\0\0\0WAVE"s, "wav", true, true},
      {"riff other", "RIFF\0\0\0\0AVI "s, "", false, false},
      {"html", "<html>", "", false, false},
      {"mp4 box first", Box("free", std::string(8, 0)), "mp4", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Sniffed s = Sniff(row.data);
    EXPECT_EQ(s.ext, row.ext);
    EXPECT_EQ(s.has_audio, row.has_audio);
    EXPECT_EQ(s.known, row.known);
    EXPECT_FALSE(s.has_video);
  }
}

TEST(DirectSniff, BoxesOfAnISOBaseMediaFile) {
  const std::string trak_v = Box("trak", Tkhd(1280, 720) + Box("mdia", Hdlr("vide")));
  // The sound track comes second with a zero size, so the checks below fail if it overwrites
  // 1280x720.
  const std::string trak_a = Box("trak", Tkhd(0, 0) + Box("mdia", Hdlr("soun")));
  // A whole moov: known, both tracks, the movie duration and the picture size.
  Sniffed s = Sniff(kFtyp + Box("moov", Mvhd(1000, 12500) + trak_v + trak_a) + Box("mdat", "x"));
  EXPECT_EQ(s.ext, "mp4");
  EXPECT_TRUE(s.known);
  EXPECT_TRUE(s.has_video);
  EXPECT_TRUE(s.has_audio);
  EXPECT_DOUBLE_EQ(s.duration, 12.5);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_FALSE(s.drm);

  // A moov cut by the end of the data: not known.
  const std::string moov = Box("moov", Mvhd(1000, 1000) + trak_v);
  // The moov still declares its full size, 10 bytes more than remain, and that difference is what
  // clears known.
  s = Sniff(kFtyp + moov.substr(0, moov.size() - 10));
  EXPECT_FALSE(s.known);

  // A fragmented file: an empty movie duration, then the first sidx only.
  const std::string sidx = Box("sidx", std::string(8, '\0') + Be32(10) + std::string(8, '\0') +
                                           std::string(2, '\0') + "\x00\x02"s + Be32(0) +
                                           Be32(30) + Be32(0) + Be32(0) + Be32(20) + Be32(0));
  const std::string sidx2 = Box("sidx", std::string(8, '\0') + Be32(1) + std::string(10, '\0') +
                                            "\x00\x01"s + Be32(0) + Be32(99) + Be32(0));
  s = Sniff(kFtyp + Box("moov", Mvhd(1000, 0) + trak_v) + sidx + sidx2);
  // (30 + 20) / 10 gives 5 seconds; the 99 seconds of the second sidx must not be added or take
  // their place.
  EXPECT_DOUBLE_EQ(s.duration, 5);

  struct Row {
    std::string name, data;
    bool drm;
  };
  // Each row places an encryption mark where the scan should or should not reach it. A size-0 box
  // takes in the rest of the data, a size of 4 ends the scan, and the seventh level is not read.
  // The 64-bit row declares 24 bytes: a 16-byte header and an empty pssh.
  const Row rows[] = {
      {"encv entry", kFtyp + Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl",
                                 Stsd(Be32(16) + "encv" + std::string(8, 0))))))), true},
      {"avc1 entry", kFtyp + Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl",
                                 Stsd(Be32(16) + "avc1" + std::string(8, 0))))))), false},
      {"pssh at the top", kFtyp + Box("pssh", std::string(20, 0)), true},
      {"pssh in moof", kFtyp + Box("moof", Box("pssh", std::string(20, 0))), true},
      {"pssh in an unlisted box", kFtyp + Box("udta", Box("pssh", std::string(20, 0))), false},
      {"pssh past six levels",
       kFtyp + Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl", Box("moov",
                   Box("pssh", "")))))) ), false},
      {"pssh after a size-0 box", kFtyp + Be32(0) + "free" + Box("pssh", ""), false},
      {"pssh inside a 64-bit sized moof",
       kFtyp + Be32(1) + "moof" + std::string(4, '\0') + Be32(16 + 8) + Box("pssh", ""), true},
      {"size below its header", kFtyp + Be32(4) + "free" + Box("pssh", ""), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Sniff(row.data).drm, row.drm);
  }
}

TEST(DirectSniff, HeaderDurations) {
  EXPECT_DOUBLE_EQ(MovieDuration(""), 0);
  // A zero timescale gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(MovieDuration(std::string(12, '\0') + Be32(0) + Be32(5)), 0);
  EXPECT_DOUBLE_EQ(MovieDuration(std::string(12, '\0') + Be32(10) + Be32(0xffffffff)), 0);
  // Version 1: a 64-bit duration at offset 24.
  EXPECT_DOUBLE_EQ(MovieDuration("\x01" + std::string(19, '\0') + Be32(4) + Be32(1) + Be32(0)),
                   1073741824);
  EXPECT_DOUBLE_EQ(MovieDuration("\x01" + std::string(19, '\0') + Be32(4) + std::string(8, '\xff')),
                   0);
  // Eleven bytes end one short of the timescale.
  EXPECT_DOUBLE_EQ(SidxDuration(std::string(11, '\0')), 0);
  // A count past the payload adds only the entries that are there.
  EXPECT_DOUBLE_EQ(SidxDuration(std::string(8, '\0') + Be32(2) + std::string(10, '\0') + "\xff\xff" +
                                Be32(0) + Be32(9) + Be32(0)),
                   4.5);
}

}  // namespace
}  // namespace dovrik::media::direct
