/*
 * Tests 7z extraction end to end: shell commands build archives with 7zz in a temporary folder,
 * Un7z extracts them through the public Extract, and the output is compared with the sources. The
 * cases cover plain, solid, split, damaged and encrypted archives and the limits. They need 7zz on
 * PATH.
 */
#include "archive/internal/seven_zip_reader.h"

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive::internal {
namespace {

namespace fs = std::filesystem;

// Fixtures are made with 7-Zip.
class SevenZipTest : public ::testing::Test {
 protected:
  // Random bytes do not compress, so archive and volume sizes follow from the 300000 bytes. With
  // the 2 bytes of h, the files hold 300002 bytes in all.
  void SetUp() override {
    Sh("mkdir -p src/d && head -c 300000 /dev/urandom > src/d/r && printf hi > src/h && "
       "chmod 0640 src/h && ln -s h src/l");
  }
  // A failed ASSERT returns only from this helper; a test that calls it runs on with the failure
  // recorded.
  void Sh(const std::string& command) {
    ASSERT_TRUE(RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }
  core::Result<ExtractResult> Un7z(const std::string& archive, Options opts = {}) {
    // Clears the output of an earlier call, so that checks for files in "out", or for its absence,
    // speak of this extraction alone.
    fs::remove_all(P("out"));
    return Extract(core::Context::Background(), P(archive), P("out"), opts);
  }

  platform::ScopedTempDir tmp_{"archive-7z"};
};

TEST_F(SevenZipTest, ArchivesAndSplitSets) {
  // -snl stores l as a link instead of following it, and -ms=on packs d/r and h into one solid
  // block. Volumes of 100k are 102400 bytes, so 300000 incompressible bytes fill two and part of a
  // third.
  Sh("cd src && 7zz a -snl ../s.7z d h l >/dev/null && 7zz a -ms=on -m0=lzma2 ../solid.7z d h "
     ">/dev/null && 7zz a -v100k ../v.7z d/r >/dev/null");
  for (const char* archive : {"s.7z", "solid.7z"}) {
    SCOPED_TRACE(archive);
    auto got = Un7z(archive);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->format, "7z");
    EXPECT_TRUE(ReadFile(P("out/d/r")) == ReadFile(P("src/d/r")));
    EXPECT_EQ(ReadFile(P("out/h")), "hi");
    EXPECT_EQ(got->volumes, std::vector<std::string>{P(archive)});
  }
  auto with_link = Un7z("s.7z");
  // A link does not fail the extraction; it is left out and reported in skipped.
  ASSERT_TRUE(with_link);
  EXPECT_EQ(with_link->skipped,
            std::vector<std::string>{"\"l\": symbolic links are not extracted"});

  // Any volume names the set; all three are read and reported.
  auto split = Un7z("v.7z.002");
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_TRUE(ReadFile(P("out/d/r")) == ReadFile(P("src/d/r")));
  EXPECT_EQ(split->volumes,
            (std::vector<std::string>{P("v.7z.001"), P("v.7z.002"), P("v.7z.003")}));
}

TEST_F(SevenZipTest, Failures) {
  // -mhe=on encrypts the headers too, so even the names in hdr.7z are hidden. A 7z keeps its main
  // header at the end, which cut.7z loses, while shortening the second volume leaves the set's
  // first and last volumes whole.
  Sh("cd src && 7zz a -pSecret ../enc.7z h >/dev/null && 7zz a -pSecret -mhe=on ../hdr.7z h "
     ">/dev/null && 7zz a ../one.7z d/r >/dev/null && 7zz a -v100k ../v.7z d/r >/dev/null && "
     "cd .. && head -c 150000 one.7z > cut.7z && truncate -s 50000 v.7z.002");
  struct Row {
    const char* archive;
    const char* password;
    core::Error sentinel;
    const char* start;  // the start of the message
  };
  // Only enc.7z without a password can name the entry, because its headers are readable. The last
  // two rows show similar damage reported differently for a single file and for a split set.
  const Row rows[] = {
      {"enc.7z", "", ErrPasswordRequired, "archive: password required: \"h\" is encrypted"},
      {"enc.7z", "wrong", ErrWrongPassword, "archive: wrong password: "},
      {"hdr.7z", "wrong", ErrWrongPassword, "archive: wrong password: "},
      {"hdr.7z", "", ErrPasswordRequired, "archive: password required: "},
      {"cut.7z", "", ErrCorrupted, "archive: corrupted archive: "},
      {"v.7z.001", "", ErrMissingVolume, "archive: missing volume (or corrupted archive): "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.archive) + " / " + row.password);
    auto got = Un7z(row.archive, {.password = row.password});
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), row.sentinel)) << got.error().Message();
    EXPECT_TRUE(got.error().Message().starts_with(row.start)) << got.error().Message();
    EXPECT_FALSE(fs::exists(P("out")));
  }
}

TEST_F(SevenZipTest, EncryptedArchivesThroughTheTool) {
  // A stand-in first on PATH records the command lines that 7zz gets.
  Sh(std::string("mkdir bin && cp '") + std::getenv("DOVRIK_SOURCE_DIR") +
     "/src/archive/testdata/7zz_recorder.sh' bin/7zz && "
     "cd src && 7zz a -pSecret ../enc.7z d h >/dev/null && "
     "7zz a -pSecret -mhe=on -v100k ../hdr.7z d h >/dev/null");
  std::string old_path = std::getenv("PATH");
  // PATH changes only after the archives are made, because those commands carry -pSecret and would
  // put the password into the recorder's log.
  setenv("PATH", (P("bin") + ":" + old_path).c_str(), 1);
  for (const char* archive : {"enc.7z", "hdr.7z.001"}) {
    SCOPED_TRACE(archive);
    auto got = Un7z(archive, {.password = "Secret"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(ReadFile(P("out/d/r")) == ReadFile(P("src/d/r")));
    EXPECT_EQ(ReadFile(P("out/h")), "hi");
    // The folder d is not counted, which leaves d/r and h.
    EXPECT_EQ(got->files.size(), 2u);
  }
  // The limits hold for the tool's output too, and the child is stopped.
  auto limited = Un7z("enc.7z", {.password = "Secret", .max_total_bytes = 1000});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(core::Is(limited.error(), ErrLimit)) << limited.error().Message();
  setenv("PATH", old_path.c_str(), 1);

  std::string log = ReadFile(P("bin/7zz.log"));
  // The log has to show an extraction to standard output and no password among the arguments.
  EXPECT_NE(log.find(" x -so "), std::string::npos) << log;
  EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
}

TEST_F(SevenZipTest, LimitsBeforeWriting) {
  Sh("cd src && 7zz a ../three.7z d h >/dev/null");
  // d, d/r and h are three entries, one above this limit.
  auto count = Un7z("three.7z", {.max_files = 2});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "archive: extraction limit exceeded: 3 entries, the limit is 2");
  auto bytes = Un7z("three.7z", {.max_total_bytes = 1000});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Message(),
            "archive: extraction limit exceeded: the archive declares 300002 bytes, the limit is 1000");
  EXPECT_FALSE(fs::exists(P("out")));
}

}  // namespace
}  // namespace dovrik::archive::internal
