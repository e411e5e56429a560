/*
 * Tests format detection on byte strings built in memory, name rules on plain strings, and volume
 * lookup on small files in a temporary directory. The volume tests write just enough signature for
 * Locate to recognise the first file, then compare the paths that Locate, FirstVolume and
 * SiblingVolumes return. Several expectations pin exact error messages, so rewording an error
 * breaks them.
 */
#include "archive/internal/volumes.h"

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"

namespace dovrik::archive::internal {
namespace {

// The explicit lengths keep the final NUL, which is part of the signature; built from the bare
// literal, both strings would stop before it.
const std::string kRar5("Rar!\x1A\x07\x01\x00", 8);
const std::string kRar4("Rar!\x1A\x07\x00", 7);

// An old-style tar header (no magic) with a valid checksum over the given name and size.
std::string OldTarHeader(const std::string& name, bool high_bytes, bool signed_sum) {
  // Builds the block at full size first; each replace then overwrites as many bytes as it inserts,
  // so the field offsets hold. With an empty name and no high bytes the sum is 256 for the blanked
  // checksum field, 350 for the mode and 528 for the size: 1134, stored as octal "002156".
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000644");
  h.replace(124, 11, "00000000000");
  // Three bytes of 0xE9 make the unsigned sum 768 larger than the signed one, so a header can be
  // valid under just one of them.
  if (high_bytes) h.replace(345, 3, "\xE9\xE9\xE9");
  int64_t sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    sum += signed_sum ? static_cast<signed char>(c) : c;
  }
  // Six digits, a NUL and a space fill the 8-byte field exactly, so the block stays at 512 bytes.
  h.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return h;
}

TEST(Sniff, Signatures) {
  struct Row {
    const char* name;
    std::string head;
    const char* format;  // empty: refused
    const char* error;
  };
  std::string ustar(512, '\0');
  // No checksum is set and the first byte is zero, so this row passes on the magic alone.
  ustar.replace(257, 5, "ustar");
  const Row rows[] = {
      {.name = "zip", .head = std::string("PK\x03\x04rest", 8), .format = "zip"},
      {.name = "empty zip", .head = std::string("PK\x05\x06", 4), .format = "zip"},
      {.name = "spanned marker", .head = std::string("PK\x07\x08PK\x03\x04", 8), .format = "zip"},
      {.name = "PK00", .head = std::string("PK00PK\x03\x04", 8), .format = "zip"},
      {.name = "split zip", .head = std::string("PK\x07\x08xxxx", 8), .format = "",
       .error = "archive: unsupported archive feature: split ZIP archive"},
      {.name = "7z", .head = std::string("7z\xBC\xAF\x27\x1C", 6), .format = "7z"},
      {.name = "rar4", .head = kRar4, .format = "rar"},
      {.name = "rar5", .head = kRar5, .format = "rar"},
      {.name = "rar, unknown version", .head = std::string("Rar!\x1A\x07\x02\x00", 8),
       .format = "", .error = "archive: not a supported archive"},
      {.name = "gz", .head = std::string("\x1F\x8B\x08", 3), .format = "gz"},
      {.name = "gz, other method", .head = std::string("\x1F\x8B\x07", 3), .format = "",
       .error = "archive: not a supported archive"},
      {.name = "bz2", .head = "BZh9", .format = "bz2"},
      {.name = "bz2 without level", .head = "BZh", .format = "",
       .error = "archive: not a supported archive"},
      {.name = "bz2 bad level", .head = "BZh0", .format = "",
       .error = "archive: not a supported archive"},
      {.name = "xz", .head = std::string("\xFD" "7zXZ\x00", 6), .format = "xz"},
      {.name = "zst", .head = std::string("\x28\xB5\x2F\xFD", 4), .format = "zst"},
      {.name = "ustar", .head = ustar, .format = "tar"},
      {.name = "two bytes", .head = "PK", .format = "", .error = "archive: not a supported archive"},
      {.name = "empty", .head = "", .format = "", .error = "archive: not a supported archive"},
      {.name = "zero block", .head = std::string(512, '\0'), .format = "",
       .error = "archive: not a supported archive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Sniff(row.head);
    // A row with a format leaves error null; it is read only in the refusal branch.
    if (row.format[0] != '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.format);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
    }
  }
  // The split ZIP error carries added text, so it is matched with core::Is. Unrecognised bytes
  // give ErrNotSupported itself, which compares equal.
  EXPECT_TRUE(core::Is(Sniff(std::string("PK\x07\x08xxxx", 8)).error(), ErrUnsupported));
  EXPECT_TRUE(Sniff("") .error() == ErrNotSupported);
}

TEST(IsTarHeader, OldStyleChecksums) {
  // The two sums differ only when the header holds bytes above 127.
  EXPECT_TRUE(IsTarHeader(OldTarHeader("plain.txt", false, false)));
  EXPECT_TRUE(IsTarHeader(OldTarHeader("high.txt", true, false)));
  EXPECT_TRUE(IsTarHeader(OldTarHeader("high.txt", true, true)));

  std::string bad = OldTarHeader("plain.txt", false, false);
  // Turns the stored "004020" into "704020", which no longer equals the sum of 2064.
  bad[148] = '7';
  EXPECT_FALSE(IsTarHeader(bad));
  // A valid checksum with an empty name is no header.
  EXPECT_FALSE(IsTarHeader(OldTarHeader("", false, false)));
  // One byte short of a full block is refused before the checksum is considered.
  EXPECT_FALSE(IsTarHeader(OldTarHeader("short", false, false).substr(0, 511)));
  std::string not_octal = OldTarHeader("x", false, false);
  // The trailing space is trimmed, but the x in the middle makes the whole field invalid instead
  // of ending the number at 12.
  not_octal.replace(148, 8, "12x4567 ");
  EXPECT_FALSE(IsTarHeader(not_octal));
}

TEST(IsFirstVolume, ByName) {
  // No files are created here, so the answer has to come from the name alone. Leading zeros are
  // allowed, as in "part001".
  for (const char* yes : {"a.part1.rar", "a.part001.rar", "A.PART01.RAR", "a.7z.001", "a.zip",
                          "a.rar", "dir/x.part1.rar"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(IsFirstVolume(yes));
  }
  // "part10" guards against taking a number that merely starts with 1 for volume 1.
  for (const char* no : {"a.part2.rar", "a.part10.rar", "a.r00", "a.R05", "a.7z.002"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(IsFirstVolume(no));
  }
}

TEST(BaseName, Suffixes) {
  struct Row {
    const char* path;
    const char* want;
  };
  // Compound endings such as ".TAR.GZ" go as a whole and in either case, and volume numbering goes
  // with them. A stem of just blanks or dots gives "extracted", while ".zip" is kept as it is.
  const Row rows[] = {
      {"Movie.part01.rar", "Movie"}, {"data.7z.001", "data"},   {"old.r07", "old"},
      {"backup.TAR.GZ", "backup"},   {"x.zstd", "x"},           {"pkg.tbz2", "pkg"},
      {"a.tar.zst", "a"},            {".zip", ".zip"},          {" .zip", "extracted"},
      {"readme", "readme"},          {"/dl/Some Set.rar", "Some Set"}, {"...zip", "extracted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(BaseName(row.path), row.want);
  }
}

class VolumeSetTest : public ::testing::Test {
 protected:
  // The default content makes a file sniff as "rar", so tests about naming can leave it out.
  std::string Put(const std::string& name, const std::string& content = kRar5) {
    std::string path = tmp_.Path() + "/" + name;
    WriteFile(path, content);
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so files from one test are not seen by
  // another.
  platform::ScopedTempDir tmp_{"archive-volumes"};
};

TEST_F(VolumeSetTest, PartNamingStopsAtTheFirstGap) {
  Put("movie.part01.rar");
  std::string second = Put("movie.part02.rar");
  Put("movie.part04.rar");
  auto located = Locate(second);
  ASSERT_TRUE(located) << located.error().Message();
  EXPECT_EQ(located->first, tmp_.Path() + "/movie.part01.rar");
  EXPECT_EQ(located->format, "rar");
  // part04 exists but is not listed, because the search ends at the absent part03.
  EXPECT_EQ(SiblingVolumes(located->first, "rar"),
            (std::vector<std::string>{tmp_.Path() + "/movie.part01.rar", second}));
  // Width and case of the given name are kept.
  Put("Show.PART1.RAR");
  // One digit in the given name means one in the derived name: PART7 leads to PART1, not PART01.
  // The volumes between them need not exist for Locate.
  auto upper = Locate(Put("Show.PART7.RAR"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->first, tmp_.Path() + "/Show.PART1.RAR");
}

TEST_F(VolumeSetTest, MissingFirstVolume) {
  std::string third = Put("x.part3.rar");
  auto located = Locate(third);
  auto first = FirstVolume(third);
  // Both entry points have to report the same error for a "part" name, naming the file that was
  // looked for.
  for (const core::Error& err : {located.error(), first.error()}) {
    EXPECT_TRUE(core::Is(err, ErrMissingVolume));
    EXPECT_EQ(err.Message(), "archive: missing volume: x.part1.rar");
  }
  // The signature in this file is not reached: d.7z.001 is derived with width 3, and its stat
  // fails first.
  auto split = Locate(Put("d.7z.004", std::string("7z\xBC\xAF\x27\x1C", 6)));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Message(), "archive: missing volume: d.7z.001");
}

TEST_F(VolumeSetTest, OldRarNaming) {
  std::string r03 = Put("old.r03");
  // FirstVolume refuses when no .rar file lies beside the volume, and its message names the given
  // file, as the extension's case is unknown.
  auto alone = FirstVolume(r03);
  ASSERT_FALSE(alone);
  EXPECT_TRUE(core::Is(alone.error(), ErrMissingVolume));
  EXPECT_EQ(alone.error().Message(), "archive: missing volume: the first volume of old.r03");
  // Extraction then starts from the given volume itself.
  auto self = Locate(r03);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->first, r03);

  for (const char* ext : {".rar", ".RAR", ".Rar"}) {
    SCOPED_TRACE(ext);
    // A new directory for each spelling: a leftover "old.rar" would be found first in the later
    // rounds and hide the spelling under test.
    platform::ScopedTempDir dir("archive-oldrar");
    std::string first = dir.Path() + "/old" + ext;
    WriteFile(first, kRar4);
    WriteFile(dir.Path() + "/old.r00", kRar4);
    WriteFile(dir.Path() + "/old.r01", kRar4);
    WriteFile(dir.Path() + "/old.r03", kRar4);
    auto got = FirstVolume(dir.Path() + "/old.r03");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, first);
    // Counting starts at r00, and r03 is left out because r02 is missing.
    EXPECT_EQ(SiblingVolumes(first, "rar"),
              (std::vector<std::string>{first, dir.Path() + "/old.r00", dir.Path() + "/old.r01"}));
  }
}

TEST_F(VolumeSetTest, SevenZipSplitsAndSingleFiles) {
  const std::string seven("7z\xBC\xAF\x27\x1C", 6);
  Put("d.7z.001", seven);
  // Later parts hold raw continuation bytes without a signature. This works because Locate sniffs
  // the first volume, and SiblingVolumes checks only that the others exist.
  Put("d.7z.002", "second part, any bytes");
  std::string third = Put("d.7z.003", "third");
  auto located = Locate(third);
  ASSERT_TRUE(located);
  EXPECT_EQ(located->first, tmp_.Path() + "/d.7z.001");
  EXPECT_EQ(SiblingVolumes(located->first, "7z").size(), 3u);

  // Names like volumes beside a zip are not part of it.
  std::string zip = Put("a.zip", std::string("PK\x05\x06", 4));
  Put("a.z01");
  // SiblingVolumes has no naming rule for "zip", so the result is the first file alone.
  EXPECT_EQ(SiblingVolumes(zip, "zip"), std::vector<std::string>{zip});
}

TEST_F(VolumeSetTest, SourcesThatAreNoArchives) {
  // The directory passes stat, then fails the regular file check before any attempt to read it.
  auto folder = Locate(tmp_.Path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(core::Is(folder.error(), ErrNotSupported));
  EXPECT_EQ(folder.error().Message(), "archive: not a supported archive: not a regular file");

  auto text = Locate(Put("notes.txt", "hello"));
  ASSERT_FALSE(text);
  // Five bytes match no signature and are too few for a tar block, so the error comes back without
  // added text.
  EXPECT_TRUE(text.error() == ErrNotSupported);

  auto missing = Locate(tmp_.Path() + "/absent.zip");
  ASSERT_FALSE(missing);
  // The path was not derived from another name, so its absence is an ordinary "not exist" error
  // and not a missing volume.
  EXPECT_FALSE(core::Is(missing.error(), ErrMissingVolume));
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace dovrik::archive::internal
