/*
 * Builds archives in a temporary directory with command-line tools, unpacks them through the
 * public Extract call and checks contents, modes, error sentinels and exact messages. Records that
 * the tools do not write are made by mkzip.py, which either composes a zip from JSON or patches an
 * existing one. The tests share the fixture's random text.txt as the expected content and its
 * "out" folder, which Unzip empties before a run. They need DOVRIK_SOURCE_DIR in the environment
 * as well as python3, 7zz, zip, zipnote and zstd.
 */
#include "archive/internal/zip_reader.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive::internal {
namespace {

namespace fs = std::filesystem;

// Fixtures come from 7-Zip, Info-ZIP and testdata/mkzip.py (crafted records, altered AES entries).
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("DOVRIK_SOURCE_DIR");
    // A fatal failure in SetUp makes gtest skip the test body, so no command runs with an
    // incomplete path.
    ASSERT_NE(source, nullptr);
    mkzip_ = std::string("/usr/bin/python3 ") + source + "/src/archive/testdata/mkzip.py";
    // A hex dump of random bytes differs from run to run yet still compresses, so the decoders
    // have real work to do. 20000 bytes become about 60000 characters of text.
    Sh("head -c 20000 /dev/urandom | od -x > text.txt");
  }
  // ASSERT_TRUE returns from this helper alone; the calling test carries on, marked as failed, and
  // the command is printed.
  void Sh(const std::string& command) {
    ASSERT_TRUE(RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }
  core::Result<ExtractResult> Unzip(const std::string& zip, const std::string& password = "",
                                    Options opts = {}) {
    // Clearing the folder first makes a later check that "out" does not exist a statement about
    // this call, not an earlier one.
    fs::remove_all(P("out"));
    // The password argument replaces whatever opts.password held.
    opts.password = password;
    return Extract(core::Context::Background(), P(zip), P("out"), opts);
  }

  platform::ScopedTempDir tmp_{"archive-zip"};
  std::string mkzip_;
};

TEST_F(ZipTest, PlainArchivesFromRealTools) {
  Sh("mkdir -p src/sub && cp text.txt src/sub/t.txt && chmod 0640 src/sub/t.txt && "
     "ln -s sub/t.txt src/link && (cd src && zip -qry ../info.zip .) && "
     "printf streamed | zip -q dd.zip - && "
     "7zz a -tzip -mm=BZip2 bz.zip text.txt >/dev/null && 7zz a -tzip -mm=XZ xz.zip text.txt >/dev/null && "
     "zstd -q -c text.txt > text.zst");
  std::string expected = ReadFile(P("text.txt"));
  for (const char* zip : {"bz.zip", "xz.zip"}) {
    SCOPED_TRACE(zip);
    auto got = Unzip(zip);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->format, "zip");
    EXPECT_TRUE(ReadFile(P("out/text.txt")) == expected);
  }

  // Progress reports carry the total the central directory declares.
  std::vector<std::pair<int64_t, int64_t>> reports;
  Options progress;
  progress.progress = [&](int64_t written, int64_t total) { reports.emplace_back(written, total); };
  ASSERT_TRUE(Unzip("bz.zip", "", progress));
  const auto size = static_cast<int64_t>(expected.size());
  // The expected list has a single report, in which written and total both equal the size of
  // text.txt.
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{size, size}}));

  auto info = Unzip("info.zip");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(ReadFile(P("out/sub/t.txt")) == expected);
  EXPECT_EQ(ModeOf(P("out/sub/t.txt")), 0640u);
  // A symbolic link does not fail the extraction: it is left out and listed in skipped with its
  // reason.
  EXPECT_EQ(info->skipped, std::vector<std::string>{"\"link\": symbolic links are not extracted"});
  // symlink_status looks at the link itself. A plain exists on the path would follow it, and would
  // miss a link whose target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("out/link"))));

  // Info-ZIP writes a data descriptor for data from a pipe, under the name "-", which a file
  // name may not begin with: it lands as "_-".
  auto dd = Unzip("dd.zip");
  ASSERT_TRUE(dd) << dd.error().Message();
  EXPECT_EQ(ReadFile(P("out/_-")), "streamed");
  EXPECT_FALSE(fs::exists(P("out/-")));

  // zstd (method 93) through a crafted record holding the zstd tool's output.
  WriteFile(P("zstd.json"), R"([{"name": "t.txt", "method": 93, "stored_file": "text.zst",
                                 "plain_hex": ")" + [&] {
    std::string hex;
    for (unsigned char c : expected) hex += fmt::format("{:02x}", c);
    return hex;
  }() + R"("}])");
  Sh(mkzip_ + " raw zstd.zip zstd.json");
  auto zstd = Unzip("zstd.zip");
  ASSERT_TRUE(zstd) << zstd.error().Message();
  EXPECT_TRUE(ReadFile(P("out/t.txt")) == expected);
}

TEST_F(ZipTest, Encryption) {
  // The password-protected files use both encryption kinds. zipnote renames the piped entry from
  // "-" to text.txt, so that the loop below can compare one output name for the successful rows.
  Sh("7zz a -tzip -pSecret -mem=ZipCrypto zc.zip text.txt >/dev/null && "
     "7zz a -tzip -pSecret -mem=AES256 aes.zip text.txt >/dev/null && "
     "7zz a -tzip -pSecret -mem=AES128 aes128.zip text.txt >/dev/null && "
     // Stored, so that an altered byte reaches the authentication, not an inflate error first.
     "7zz a -tzip -pSecret -mem=AES256 -mx=0 aesstored.zip text.txt >/dev/null && "
     "cat text.txt | zip -q -P Secret zdd.zip - && printf '@ -\n@=text.txt\n' | zipnote -w zdd.zip && "
     "7zz a -tzip -mm=LZMA lzma.zip text.txt >/dev/null && "
     "7zz a -tzip -mm=LZMA -pSecret -mem=ZipCrypto elzma.zip text.txt >/dev/null");
  // The real CRC-32 of the text, as eight hex digits. An AE-1 entry has its checksum verified, so
  // the patched ae1.zip needs the right value in order to succeed.
  std::string crc = fmt::format("{:08x}", crc32(0, reinterpret_cast<const Bytef*>(
                                                       ReadFile(P("text.txt")).data()),
                                                static_cast<uInt>(fs::file_size(P("text.txt")))));
  // The patches aim at separate checks. A wrong CRC passes authentication and fails at the
  // checksum; strength 4 is above the highest known one, 3; and a compressed size of 19 is one
  // below the AES-128 minimum of 8 bytes of salt plus 12.
  Sh(mkzip_ + " patch aes.zip ae1.zip --version 1 --crc " + crc + " && " + mkzip_ +
     " patch aes.zip ae1bad.zip --version 1 --crc 12345678 && " + mkzip_ +
     " patch aesstored.zip flipped.zip --flip 100 && " + mkzip_ +
     " patch aes.zip strength4.zip --strength 4 && " + mkzip_ +
     " patch aes128.zip short.zip --csize 19 && " + mkzip_ +
     " patch aes.zip noflag.zip --clear-encrypted");
  struct Row {
    const char* zip;
    const char* password;
    core::Error sentinel;  // none: success
    const char* message;
  };
  const Row rows[] = {
      {"zc.zip", "Secret", {}, ""},
      {"zdd.zip", "Secret", {}, ""},  // data descriptor: the check byte is the DOS time's
      {"aes.zip", "Secret", {}, ""},  // AE-2, CRC field 0
      {"aes128.zip", "Secret", {}, ""},
      {"ae1.zip", "Secret", {}, ""},
      {"zc.zip", "", ErrPasswordRequired, "archive: password required: \"text.txt\" is encrypted"},
      {"aes.zip", "", ErrPasswordRequired, "archive: password required: \"text.txt\" is encrypted"},
      {"aes.zip", "wrong", ErrWrongPassword, "archive: wrong password for \"text.txt\""},
      {"flipped.zip", "Secret", ErrCorrupted,
       "\"text.txt\": archive: corrupted archive: AES authentication failed"},
      {"ae1bad.zip", "Secret", ErrWrongPassword,
       "archive: wrong password (or corrupted entry): \"text.txt\": checksum mismatch"},
      {"strength4.zip", "Secret", ErrUnsupported,
       "archive: unsupported archive feature: \"text.txt\" uses an unknown AES variant"},
      {"short.zip", "Secret", ErrCorrupted, "archive: corrupted archive: \"text.txt\" is truncated"},
      {"noflag.zip", "", ErrCorrupted,
       "archive: corrupted archive: \"text.txt\" uses AES without the encryption flag"},
      {"lzma.zip", "", ErrUnsupported,
       "archive: unsupported archive feature: \"text.txt\" uses compression method 14"},
      {"elzma.zip", "Secret", ErrUnsupported,
       "archive: unsupported archive feature: \"text.txt\" uses compression method 14"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zip) + " / " + row.password);
    auto got = Unzip(row.zip, row.password);
    // A default-constructed error tests as false, which is how a row asks for success.
    if (!row.sentinel) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(ReadFile(P("out/text.txt")) == ReadFile(P("text.txt")));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), row.sentinel)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), row.message);
    // A failed extraction must leave no output folder behind, not even a partial one.
    EXPECT_FALSE(fs::exists(P("out")));
  }

  // A wrong traditional password is refused by its check byte (about 1 in 256 passes it).
  auto wrong = Unzip("zc.zip", "not-it");
  ASSERT_FALSE(wrong);
  // Both results are accepted because the password is refused at opening in most runs, but when
  // the check byte matches by chance the wrongly decrypted data may fail in the decoder, which
  // counts as corruption.
  EXPECT_TRUE(core::Is(wrong.error(), ErrWrongPassword) || core::Is(wrong.error(), ErrCorrupted));
}

// The entry has the encryption flag set and no password is given. It succeeds because
// ExtractZipEntry creates a folder without opening its data.
TEST_F(ZipTest, EncryptedFolderNeedsNoPassword) {
  WriteFile(P("dir.json"), R"([{"name": "locked/", "flags": 1, "external": 1106051088}])");
  Sh(mkzip_ + " raw dir.zip dir.json");
  auto got = Unzip("dir.zip");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(fs::is_directory(P("out/locked")));
}

TEST_F(ZipTest, LimitsFromTheCentralDirectory) {
  // 274877906945 is 2^38 + 1, one byte above kMaxZipEntryBytes. The valid entry "small" comes
  // first, so the missing output folder shows that the sizes are checked before anything is
  // written.
  WriteFile(P("huge.json"),
            R"([{"name": "small", "stored_hex": "6869"},
                {"name": "huge", "usize": 274877906945, "csize": 0}])");
  // Neither entry is too large alone: the declared sizes add up to 17000000 + 1 = 17000001, above
  // the limit of 16777216.
  WriteFile(P("total.json"),
            R"([{"name": "a", "usize": 17000000, "csize": 0}, {"name": "b", "stored_hex": "00"}])");
  // Cutting 10 bytes off the end damages the 22-byte end record, so the directory cannot be
  // located and the oversized entry is never looked at.
  Sh(mkzip_ + " raw huge.zip huge.json && " + mkzip_ + " raw total.zip total.json && " + mkzip_ +
     " many many.zip 100001 && head -c -10 huge.zip > cut.zip");
  struct Row {
    const char* zip;
    core::Error sentinel;
    const char* message;
  };
  const Row rows[] = {
      // The count comes from the Zip64 end record: the classic one says 0xFFFF.
      {"many.zip", ErrLimit, "archive: extraction limit exceeded: 100001 entries, the limit is 100000"},
      {"huge.zip", ErrLimit,
       "archive: extraction limit exceeded: \"huge\" declares 274877906945 bytes"},
      {"total.zip", ErrLimit,
       "archive: extraction limit exceeded: the archive declares 17000001 bytes, the limit is "
       "16777216"},
      {"cut.zip", ErrCorrupted, "archive: corrupted archive: zip: not a valid zip file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zip);
    auto got = Unzip(row.zip);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), row.sentinel));
    EXPECT_EQ(got.error().Message(), row.message);
    EXPECT_FALSE(fs::exists(P("out")));
  }
}

TEST_F(ZipTest, DamagedEntries) {
  // --long=28 makes the frame ask for a window of 2^28 bytes, 256 MiB, although the data has just
  // 300000. The decoder refuses because of the memory needed, not the amount of output.
  Sh("head -c 300000 /dev/urandom > r && zstd -q --long=28 -c < r > window.zst && "
     "zip -q def.zip text.txt");
  WriteFile(P("window.json"), R"([{"name": "w", "method": 93, "stored_file": "window.zst",
                                   "usize": 300000, "crc": 1}])");
  Sh(mkzip_ + " raw window.zip window.json");
  auto window = Unzip("window.zip");
  ASSERT_FALSE(window);
  // Refusing a large window does not mean damage, so the error must come through MapZipError
  // unchanged. The placeholder CRC of 1 is not reached.
  EXPECT_FALSE(core::Is(window.error(), ErrCorrupted));
  EXPECT_TRUE(window.error().Message().starts_with("\"w\": zstd: Frame requires too much memory"))
      << window.error().Message();

  // A byte of the DEFLATE data altered: the decoder, the declared size or the CRC-32 finds it,
  // depending on what the altered stream decodes to.
  std::string def = ReadFile(P("def.zip"));
  // Byte 238 lies 200 bytes past the 30-byte local header and the 8-character name, well inside
  // the entry. XOR with a non-zero value is certain to change it.
  def[30 + 8 + 200] ^= 0x55;
  WriteFile(P("bad.zip"), def);
  auto bad = Unzip("bad.zip");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Is(bad.error(), ErrCorrupted)) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("\"text.txt\""), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(fs::exists(P("out")));
}

}  // namespace
}  // namespace dovrik::archive::internal
