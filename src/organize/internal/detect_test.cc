/*
 * Checks Detect and the Sniffer against files built in memory. The tables give a row's name, its
 * bytes and the type wanted, where an empty string means no type. MemSource records the reads made
 * of it and can be told to fail from an offset on, which lets the later tests check how much is
 * read beyond the head and what happens when that read fails.
 */
#include <gtest/gtest.h>

#include "organize/file_type.h"
#include "organize/internal/sniff_testing.h"
#include "organize/internal/sniffer.h"

namespace dovrik::organize::internal {
namespace {

using namespace std::string_literals;

// Builds one page: 26 header bytes, a segment count of 1, the segment's length, then the packet.
// The length has a single byte and 255 would mean that the packet goes on, so a packet has to stay
// below 255 bytes.
std::string OggPage(const std::string& packet) {
  return Pad("OggS\0\x02"s, 26) + "\x01"s + static_cast<char>(packet.size()) + packet;
}

std::string Tar() {
  // The name is padded to 257 bytes so that the magic lands at 257 to 261, where Detect compares
  // it.
  std::string b = Pad("file.txt", 257) +
                  "ustar\x00"
                  "00";
  return Pad(b, 1024);
}

TEST(Detect, SignaturesInOrder) {
  // These are binary control bytes. Added after a signature, they keep the row from passing as
  // plain text, so a broken signature test would show as a different type.
  const std::string bin = "\x01\x02\x03"s;
  // The dmg row is 2,000 bytes with "koly" starting exactly 512 bytes before the end. The elf and
  // xz literals are split after their first byte because a hex escape runs on through following
  // hex digits: E in one, 7 in the other. Rows with NUL bytes need the s suffix, or the string
  // would end at the first of them.
  ExpectDetected({
      {"dmg trailer", Pad("", 2000 - 512, 'a') + Pad("koly", 512), "dmg"},
      {"tar", Tar(), "tar"},
      {"exe", PeFile(128, 0x0102), "exe"},
      {"dll", PeFile(128, 0x2102), "dll"},
      {"elf",
       "\x7F"
       "ELF\x02\x01\x01"s +
           bin,
       "elf"},
      {"mach-o 64", "\xCF\xFA\xED\xFE\x07\0\0\x01"s, "macho"},
      {"mach-o fat reversed", "\xBE\xBA\xFE\xCA\0\0\0\x02"s, "macho"},
      {"shebang", "#!/bin/sh\necho hi\n", "script"},
      {"pdf", "%PDF-1.7\n" + bin, "pdf"},
      {"empty zip", BuildZip({}), "zip"},
      {"spanned zip marker", "PK\x07\x08"s + Pad("", 40), "zip"},
      {"gzip", "\x1F\x8B\x08\0"s + bin, "gzip"},
      {"bzip2 block", "BZh91AY&SY" + bin, "bzip2"},
      {"bzip2 empty stream", "BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"s, "bzip2"},
      {"xz",
       "\xFD"
       "7zXZ\0\0\x04"s,
       "xz"},
      {"zstd", "\x28\xB5\x2F\xFD\x04"s + bin, "zstd"},
      {"7z", "7z\xBC\xAF\x27\x1C\0\x04"s, "7z"},
      {"rar4", "Rar!\x1A\x07\0"s + bin, "rar"},
      {"rar5", "Rar!\x1A\x07\x01\0"s + bin, "rar"},
      {"png", "\x89PNG\r\n\x1A\n"s + bin, "png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s + bin, "jpeg"},
      {"gif", "GIF89a" + bin, "gif"},
      {"webp", "RIFF\0\0\0\0WEBPVP8 "s, "webp"},
      {"wav", "RIFF\0\0\0\0WAVEfmt "s, "wav"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "avi"},
      {"aiff", "FORM\0\0\0\0AIFC"s, "aiff"},
      {"bmp", "BM" + Le32s(1000) + Le32s(0) + Le32s(54) + Le32s(40) + Pad("", 8), "bmp"},
      {"tiff", "II\x2A\0\x08\0\0\0"s, "tiff"},
      {"mp4", IsoFile("isom", "iso2mp41"), "mp4"},
      {"quicktime without ftyp", "\0\0\0\x08wide\0\0\0\x10mdat"s + bin, "mov"},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "mkv"},
      {"ogg", OggPage("\x01vorbis\0\0\0\0"s), "ogg"},
      {"flac", "fLaC\0\0\0\x22"s, "flac"},
      {"mp3 behind id3", Id3File(100, 0, "\xFF\xFB\x90\x00"s), "mp3"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "midi"},
      {"compound file", BuildCfb({{.name = "Root Entry", .type = 5}}), "cfb"},
      {"deb", "!<arch>\ndebian-binary   1342943816  0     0     100644  4         `\n", "deb"},
      {"rpm", "\xED\xAB\xEE\xDB\x03\0"s + bin, "rpm"},
      {"sqlite", "SQLite format 3\0\x10\0"s, "sqlite"},
      {"woff", "wOFF\0\x01\0\0"s, "woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "woff2"},
      {"otf", "OTTO\0\x0A\0\x80"s, "otf"},
      {"wasm", "\0asm\x01\0\0\0\x01"s, "wasm"},
      {"postscript", "%!PS-Adobe-3.0\n%%EOF\n", "ps"},
      {"iso 9660", Pad(Pad("", 32769) + "CD001\x01", 33000), "iso"},
      {"udf", Pad(Pad("", 32769) + "NSR03\x01", 33000), "iso"},
      {"mpegts", Pad(Repeat(Pad("\x47\x40\x11\x10"s, 188), 4), 752), "mpegts"},
      {"html", "<!DOCTYPE html>\n<html><body></body></html>", "html"},
      {"svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "svg"},
      {"xml", "<?xml version=\"1.0\"?>\n<feed/>", "xml"},
      {"json", "{\"a\": [1, 2.5e3, null, true]}\n", "json"},
      {"text", "just some words\n", "text"},
      {"unknown binary", "\x01\x02\x03\x04\x05", ""},
  });
}

TEST(Detect, StepEdges) {
  // Longer than the 1,024 bytes that the PDF test looks at on either end, so it can push a marker
  // out of reach.
  const std::string text_filler(3000, 'x');
  // Many rows sit just on either side of a limit in Detect. A PE offset of (16 << 20) + 1 is one
  // past the largest accepted; 1,020 filler bytes plus the five of "%PDF-" reach 1,025, one too
  // many for the window; "koly" placed 511 bytes before the end misses the compared position by
  // one. Where a row ends in a NUL or another control byte, that byte makes the head binary, so a
  // refused signature gives no type instead of "text".
  ExpectDetected({
      // The PE check needs a head that is not text: a note beginning with the word falls through.
      {"MZ prose", "MZ is where the note starts.\n", "text"},
      {"MZ with a short head", "MZ\x90\0"s, "exe"},
      {"PE offset zero", PeFile(128, 0x2102).replace(60, 4, Le32s(0)), "exe"},
      {"PE offset past 16 MiB", PeFile(128, 0x2102).replace(60, 4, Le32s((16u << 20) + 1)), "exe"},
      {"PE header past the end", PeFile(128, 0x2102, 0).substr(0, 140), "exe"},
      {"PE header beyond the head", PeFile(70000, 0x2102, 70100), "dll"},
      {"PE signature missing", PeFile(128, 0x2102).replace(128, 2, "NE"), "exe"},
      // CAFEBABE: a universal binary counts 1 to 44 architectures; a class file's version is big.
      {"cafebabe k=0", "\xCA\xFE\xBA\xBE\0\0\0\0"s, "class"},
      {"cafebabe k=1", "\xCA\xFE\xBA\xBE\0\0\0\x01"s, "macho"},
      {"cafebabe k=44", "\xCA\xFE\xBA\xBE\0\0\0\x2C"s, "macho"},
      {"cafebabe k=45", "\xCA\xFE\xBA\xBE\0\0\0\x2D"s, "class"},
      {"java class", "\xCA\xFE\xBA\xBE\0\0\0\x41\0\x1F"s, "class"},
      {"cafebabe short head", "\xCA\xFE\xBA\xBE\0\0\0"s, ""},
      {"koly in text", Pad("", 2000 - 512, 'a') + Pad("koly", 512, 'b'), "dmg"},
      {"koly in a file under 1,024 bytes", Pad("", 1023 - 512, 'a') + Pad("koly", 512, 'b'),
       "text"},
      {"koly elsewhere", Pad("", 2000 - 511, 'a') + Pad("koly", 511, 'b'), "text"},
      {"BZh without a block", "BZh91AY&SX\0"s, ""},
      {"BZh level 0", "BZh01AY&SY\0"s, ""},
      {"BZh short", "BZh91AY&S", "text"},
      {"RIFF of another form", "RIFF\0\0\0\0CDXA\x01"s, ""},
      {"bmp with reserved words set",
       "BM" + Le32s(1000) + Le32s(1) + Le32s(54) + Le32s(40) + Pad("", 8), ""},
      {"bmp with an odd header size",
       "BM" + Le32s(1000) + Le32s(0) + Le32s(54) + Le32s(41) + Pad("", 8), ""},
      // An implausible first box ends the detection, even for text.
      {"first box of 8", IsoFile("isom", "", 8), ""},
      {"first box of 11", IsoFile("isom", "", 11), ""},
      {"first box of 12", IsoFile("isom", "", 12), "mp4"},
      {"first box of 4096", IsoFile("isom", "", 4096), "mp4"},
      {"first box of 5000", IsoFile("isom", "", 5000), ""},
      {"ftyp box in text", "abcdftypisom and then words\n", ""},
      {"mdat in text", "abcdmdat and then words\n", "text"},
      {"mpegts of 751 bytes", Repeat(Pad("\x47\x40\x11\x10"s, 188), 4).substr(0, 751), ""},
      {"mpegts sync missing",
       Pad(Repeat(Pad("\x47\x40\x11\x10"s, 188), 4), 752).replace(564, 1, "\x48"), ""},
      {"mpegts of text", Pad(Repeat(Pad("G text", 188, ' '), 4), 752, ' '), "text"},
      {"iso of 32,773 bytes", (Pad("", 32769) + "CD001").substr(0, 32773), ""},
      {"iso of exactly 32,774 bytes", Pad(Pad("", 32769) + "CD001", 32774), "iso"},
      {"utf-16 with a mark", "\xFF\xFEh\0i\0\n\0"s, "text"},
      {"utf-16 without a mark", "h\0i\0\n\0"s, ""},
      {"svg in html", "<html><body><svg></svg></body></html>", "html"},
      {"svg as html", "<!-- drawing -->\n<svg viewBox=\"0 0 1 1\"></svg>", "svg"},
      {"shebang after blank lines", "\n\n  #!/usr/bin/env python3\nprint(1)\n", "script"},
      {"shebang after a byte-order mark", "\xEF\xBB\xBF#!/bin/sh\n", "script"},
      {"prefixed pdf", Pad("", 100, 'h') + "%PDF-1.4\n" + text_filler + "\n%%EOF\n", "pdf"},
      {"prefixed pdf, marker too early", Pad("", 100, 'h') + "%PDF-1.4\n%%EOF\n" + text_filler,
       "text"},
      {"pdf marker past 1,024 bytes", Pad("", 1020, 'h') + "%PDF-1.4\n" + text_filler + "%%EOF",
       "text"},
  });
}

TEST(Detect, JsonOnlyWhenWholeAndValid) {
  // 262,144 copies of 8 bytes plus the 3 bytes of "[" and "0]" make 2,097,155 bytes. The text is
  // valid JSON, so only its size can make the answer "text".
  std::string big = "[" + Repeat("1234567,", (2 << 20) / 8) + "0]";
  // The brackets and quotes take 4 bytes, which leaves 1,048,572 for the letters and brings the
  // total to exactly the limit.
  std::string at_limit = "[\"" + std::string((1 << 20) - 4, 'a') + "\"]";
  ASSERT_EQ(at_limit.size(), size_t{1} << 20);
  // Opens like an object and is well under the limit, so it reaches the parser, which refuses the
  // trailing comma.
  std::string bad = "{\"a\": " + std::string(10 * 1024, '1') + ",}";
  // The long array has 8,000 items of 11 bytes, 88,003 bytes in all, and needs a read past the
  // head. In the last row the NUL comes at offset 602, after the 512 bytes checked for control
  // bytes: the head passes as text, and the parser then refuses a raw NUL inside a string.
  ExpectDetected({
      {"object", "  {\"k\": \"v\"}  ", "json"},
      {"array read past the head", "[" + Repeat("\"abcdefgh\",", 8000) + "0]", "json"},
      {"1 MiB", at_limit, "json"},
      {"2 MiB", big, "text"},
      {"10 KiB invalid", bad, "text"},
      {"byte-order mark first", "\xEF\xBB\xBF{\"a\": 1}", "text"},
      {"two texts", "{} {}", "text"},
      {"comments", "{\"a\": 1 /* no */}", "text"},
      {"nul after the head's first 512 bytes", "[\"" + std::string(600, 'a') + "\0\"]"s, "text"},
  });
}

TEST(Detect, JsonReadStopsAtTheLimit) {
  std::string big = "[" + Repeat("1234567,", (2 << 20) / 8) + "0]";
  Detected got = DetectBytes(big);
  EXPECT_EQ(got.type, "text");
  // Those 4 bytes are the "koly" comparison at the file's end. A larger number would mean that the
  // JSON test read the file before looking at its size.
  EXPECT_EQ(got.BytesBeyondHead(), 4) << "the head and the disk image trailer only";
  std::string medium = "[" + Repeat("1234567,", 20000) + "0]";
  got = DetectBytes(medium);
  EXPECT_EQ(got.type, "json");
  // The 160,003 bytes are read again from offset 0 in one piece, not joined to the head already
  // held. It is the last read because JSON is the last test to run.
  EXPECT_EQ(got.reads.back(), (std::pair<int64_t, size_t>{0, medium.size()}));
}

TEST(Detect, FailedReadsBeyondTheHeadNeverFail) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::string json = "[" + Repeat("\"abcdefgh\",", 8000) + "0]";
  const std::string pdf = Pad("", 100, 'h') + "%PDF-1.4\n" + Pad("", 70000, 'x') + "%%EOF";
  // The wanted types are the fallbacks: "exe" without the PE flags, "text" when the JSON text or
  // the PDF tail cannot be had, "mp3" when the audio behind the tag is out of reach. The dmg row
  // is filled with control bytes, so without its trailer it has no type at all.
  const std::vector<Row> rows = {
      {"PE header", PeFile(70000, 0x2102, 70100), "exe"},
      {"json", json, "text"},
      {"prefixed pdf", pdf, "text"},
      {"dmg trailer", Pad("", 70000 - 512, '\x01') + Pad("koly", 512), ""},
      {"id3 audio", Id3File(70000, 0, "fLaC"), "mp3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemSource file(row.bytes);
    auto sniffer = Sniffer::Open(file, file.Size());
    ASSERT_TRUE(sniffer);
    // Set only after Open, whose own read of the head must succeed; from here on a read past the
    // head fails.
    file.fail_from = static_cast<int64_t>(kHeadSize);
    EXPECT_EQ(Detect(*sniffer), row.want);
  }
}

TEST(Sniffer, ReadAtStaysInsideTheFile) {
  // Larger than the head, so that ranges inside it, beyond it and across its end can all be tried.
  MemSource file(Pad("", 70000, 'x'));
  auto s = Sniffer::Open(file, file.Size());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Head().size(), kHeadSize);
  // Opening costs one read, of the head and nothing more.
  EXPECT_EQ(file.reads, (std::vector<std::pair<int64_t, size_t>>{{0, kHeadSize}}));
  // A negative offset, an offset at the end and a length of zero or less all give an empty string,
  // not an error.
  EXPECT_EQ(s->ReadAt(-1, 4), "");
  EXPECT_EQ(s->ReadAt(70000, 4), "");
  EXPECT_EQ(s->ReadAt(10, 0), "");
  EXPECT_EQ(s->ReadAt(10, -5), "");
  EXPECT_EQ(s->ReadAt(100, 4), "xxxx");
  EXPECT_EQ(file.reads.size(), 1u) << "served from the head";
  // Only 2 of the 100 bytes asked for exist, and the source is asked for just those 2.
  EXPECT_EQ(s->ReadAt(69998, 100), "xx");
  EXPECT_EQ(file.reads.back(), (std::pair<int64_t, size_t>{69998, 2}));
  EXPECT_EQ(s->ReadAt(65530, 10).size(), 10u) << "a range crossing the head's end";
}

TEST(Sniffer, HeadReadErrors) {
  MemSource failing("some bytes");
  // Even the read of the head fails now, and this is the one failure that Open reports to its
  // caller.
  failing.fail_from = 0;
  auto got = Sniffer::Open(failing, failing.Size());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read: input/output error");

  // The size was taken before the file shrank: a short head is kept, an empty one is an error.
  MemSource shrunk("abc");
  auto short_head = Sniffer::Open(shrunk, 100);
  ASSERT_TRUE(short_head);
  EXPECT_EQ(short_head->Head(), "abc");
  // The size stays as it was given, though only 3 bytes were there to read.
  EXPECT_EQ(short_head->Size(), 100);
  MemSource emptied("");
  EXPECT_FALSE(Sniffer::Open(emptied, 100));
}

}  // namespace
}  // namespace dovrik::organize::internal
