#include "archive/internal/rar_reader.h"

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive::internal {
namespace {

namespace fs = std::filesystem;

// Fixtures come from testdata/mkrar.py, which writes stored RAR 5 and RAR 4 archives; lsar (of
// unar) checks that they are sound, and unar's extraction is the reference for the valid ones.
class RarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("DOVRIK_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    mkrar_ = std::string("/usr/bin/python3 ") + source + "/src/archive/testdata/mkrar.py";
  }
  void Sh(const std::string& command) {
    ASSERT_TRUE(RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  // Writes the entries (JSON) and builds OUT from them with the generator's flags.
  void Make(const std::string& out, const std::string& entries, const std::string& flags = "") {
    WriteFile(P(out + ".json"), entries);
    Sh(mkrar_ + " " + out + " " + out + ".json " + flags);
  }
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }
  core::Result<ExtractResult> Unrar(const std::string& archive, Options opts = {}) {
    fs::remove_all(P("out"));
    return Extract(core::Context::Background(), P(archive), P("out"), opts);
  }

  platform::ScopedTempDir tmp_{"archive-rar"};
  std::string mkrar_;
};

// A folder, a file with its own mode, and one split across volumes when the set is cut.
constexpr const char* kTree =
    R"([{"name": "d", "dir": true}, {"name": "d/a.txt", "text": "hello\n", "mode": 33184},
        {"name": "big", "hex": "@"}, {"name": "last", "text": "end"}])";

// The JSON with its "@" replaced by the value.
std::string Fill(std::string json, const std::string& value) {
  return json.replace(json.find('@'), 1, value);
}

// 5000 bytes of data, as hex.
std::string BigHex() {
  std::string hex;
  for (int i = 0; i < 5000; ++i) hex += fmt::format("{:02x}", (i * 7 + i / 256) & 0xFF);
  return hex;
}

TEST_F(RarTest, ArchivesAndVolumeSetsExtractAsUnarDoes) {
  std::string tree = Fill(kTree, BigHex());
  struct Row {
    const char* archive;  // what is built
    const char* flags;
    const char* first;    // the volume handed to Extract
    std::vector<std::string> volumes;
  };
  const Row rows[] = {
      {"five.rar", "", "five.rar", {"five.rar"}},
      {"four.rar", "--rar4", "four.rar", {"four.rar"}},
      {"vfive.rar", "--volume-size 2000", "vfive.part2.rar",
       {"vfive.part1.rar", "vfive.part2.rar", "vfive.part3.rar"}},
      {"vfour.rar", "--rar4 --volume-size 2000", "vfour.r00",
       {"vfour.rar", "vfour.r00", "vfour.r01"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.archive);
    Make(row.archive, tree, row.flags);
    Sh(std::string("lsar -t ") + row.volumes[0] + " >/dev/null && rm -rf ref && unar -q -D -o ref " +
       row.volumes[0] + " >/dev/null");
    auto got = Unrar(row.first);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->format, "rar");
    std::vector<std::string> volumes;
    for (const std::string& v : row.volumes) volumes.push_back(P(v));
    EXPECT_EQ(got->volumes, volumes);
    EXPECT_EQ(got->files,
              (std::vector<std::string>{P("out/d/a.txt"), P("out/big"), P("out/last")}));
    Sh("diff -r ref out");
    EXPECT_EQ(ModeOf(P("out/d/a.txt")), 0640u);
    EXPECT_EQ(fs::last_write_time(P("out/last")).time_since_epoch(),
              fs::last_write_time(P("ref/last")).time_since_epoch());
  }
}

TEST_F(RarTest, LinksAndRedirectionsAreSkipped) {
  Make("links.rar", R"([{"name": "t", "text": "x"}, {"name": "unix", "link": [1, "t"]},
                        {"name": "winlink", "link": [2, "t"]}, {"name": "junction", "link": [3, "C:\\d"]},
                        {"name": "hard", "link": [4, "t"]}, {"name": "copy", "link": [5, "t"]},
                        {"name": "later", "link": [9, "t"]}])");
  Make("links4.rar", R"([{"name": "t", "text": "x"}, {"name": "unix", "link": "t"}])", "--rar4");
  Sh("lsar -t links.rar >/dev/null && lsar -t links4.rar >/dev/null");
  auto five = Unrar("links.rar");
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ(five->skipped, (std::vector<std::string>{
                               "\"unix\": symbolic links are not extracted",
                               "\"winlink\": Windows symbolic link or junction",
                               "\"junction\": Windows symbolic link or junction",
                               "\"hard\": hard link",
                               "\"copy\": hard link",
                               "\"later\": Windows symbolic link or junction",
                           }));
  EXPECT_EQ(ListDir(P("out")), std::vector<std::string>{"t"});
  auto four = Unrar("links4.rar");
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(four->skipped, std::vector<std::string>{"\"unix\": symbolic links are not extracted"});
  EXPECT_EQ(ListDir(P("out")), std::vector<std::string>{"t"});
}

TEST_F(RarTest, Failures) {
  const char* one = R"([{"name": "a", "text": "first"}, {"name": "x", "text": "abc", "@": true}])";
  auto with = [&](const char* key) { return Fill(one, key); };
  Make("crc.rar", with("bad_crc"));
  Make("crc4.rar", with("bad_crc"), "--rar4");
  Make("enc.rar", with("encrypted"));
  Make("enc4.rar", with("encrypted"), "--rar4");
  Make("hdr.rar", with("unused"), "--encrypted-headers");
  Make("hdr4.rar", with("unused"), "--rar4 --encrypted-headers");
  Make("nosize.rar", with("no_size"));
  Make("dict.rar", R"([{"name": "a", "text": "first"}, {"name": "x", "text": "abc", "dict": 14}])");
  Make("dict128crc.rar",
       R"([{"name": "a", "text": "first"}, {"name": "x", "text": "abc", "dict": 10, "bad_crc": true}])");
  // The generator's damage is real damage, and its 2 GiB dictionary what it says.
  Sh("! lsar -t crc.rar >/dev/null && ! lsar -t crc4.rar >/dev/null && "
     "lsar -L dict.rar | grep -q 'DictionarySize: *2147483648'");
  // A header byte altered; a file cut inside the last entry's header.
  std::string five = ReadFile(P("crc.rar"));
  five[five.find("first") - 3] ^= 0x20;
  WriteFile(P("header.rar"), five);
  Sh("head -c 60 crc.rar > cut.rar");

  constexpr const char* kCrcMessage = "\"x\": checksum mismatch";
  struct Row {
    const char* archive;
    const char* password;
    core::Error sentinel;
    std::string message;
  };
  const Row rows[] = {
      {"dict.rar", "", ErrUnsupported,
       "archive: unsupported archive feature: \"x\" needs a dictionary of 2147483648 bytes, the "
       "limit is 1073741824"},
      // Through unar, whose data is checked against the header's CRC-32 as libarchive's is.
      {"dict128crc.rar", "", ErrCorrupted, std::string("archive: corrupted archive: ") + kCrcMessage},
      {"crc.rar", "", ErrCorrupted, std::string("archive: corrupted archive: ") + kCrcMessage},
      {"crc.rar", "pw", ErrWrongPassword,
       std::string("archive: wrong password (or corrupted archive): ") + kCrcMessage},
      {"crc4.rar", "", ErrCorrupted, std::string("archive: corrupted archive: ") + kCrcMessage},
      {"crc4.rar", "pw", ErrWrongPassword,
       std::string("archive: wrong password (or corrupted archive): ") + kCrcMessage},
      {"enc.rar", "", ErrPasswordRequired, "archive: password required: \"x\" is encrypted"},
      {"enc.rar", "pw", ErrUnsupported,
       "archive: unsupported archive feature: encrypted RAR archives are not supported"},
      {"enc4.rar", "", ErrPasswordRequired, "archive: password required: \"x\" is encrypted"},
      {"enc4.rar", "pw", ErrUnsupported,
       "archive: unsupported archive feature: encrypted RAR archives are not supported"},
      {"hdr.rar", "", ErrPasswordRequired,
       "archive: password required: the archive's headers are encrypted"},
      {"hdr.rar", "pw", ErrUnsupported,
       "archive: unsupported archive feature: encrypted RAR archives are not supported"},
      {"hdr4.rar", "", ErrPasswordRequired,
       "archive: password required: the archive's headers are encrypted"},
      {"hdr4.rar", "pw", ErrUnsupported,
       "archive: unsupported archive feature: encrypted RAR archives are not supported"},
      // Neither libarchive nor unar reads a RAR 5 entry of unknown size.
      {"nosize.rar", "", ErrUnsupported,
       "archive: unsupported archive feature: Files with unknown unpacked size are not supported"},
      {"header.rar", "", ErrCorrupted, "archive: corrupted archive: Header CRC error"},
      {"cut.rar", "", ErrCorrupted, "archive: corrupted archive: cut.rar is cut short"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.archive) + " / " + row.password);
    auto got = Unrar(row.archive, {.password = row.password});
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), row.sentinel)) << got.error().Message();
    if (!row.message.empty()) {
      EXPECT_EQ(got.error().Message(), row.message);
    }
    EXPECT_FALSE(fs::exists(P("out")));
  }
}

// Dictionaries above libarchive's 64 MiB and up to the reader's 1 GiB (128 MiB here) are read
// through unar, with the same names, links, modes, times and limits.
TEST_F(RarTest, LargeDictionariesExtractThroughUnar) {
  const std::string tree = Fill(
      R"([{"name": "d", "dir": true, "mode": 16872},
          {"name": "d/a.txt", "text": "hello\n", "mode": 33184, "dict": 10},
          {"name": "unix", "link": [1, "d/a.txt"]}, {"name": "big", "hex": "@", "dict": 10},
          {"name": "empty", "text": ""}, {"name": "last", "text": "end", "dict": 10}])",
      BigHex());
  struct Row {
    const char* archive;
    const char* flags;
    std::vector<std::string> volumes;
  };
  const Row rows[] = {
      {"dict128.rar", "", {"dict128.rar"}},
      {"vdict.rar", "--volume-size 2000", {"vdict.part1.rar", "vdict.part2.rar", "vdict.part3.rar"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.archive);
    Make(row.archive, tree, row.flags);
    Sh("lsar -L " + row.volumes[0] + " | grep -q 'DictionarySize: *134217728' && rm -rf ref && " +
       "unar -q -D -o ref " + row.volumes[0] + " >/dev/null && rm ref/unix");
    auto got = Unrar(row.volumes[0]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->format, "rar");
    std::vector<std::string> volumes;
    for (const std::string& v : row.volumes) volumes.push_back(P(v));
    EXPECT_EQ(got->volumes, volumes);
    EXPECT_EQ(got->files, (std::vector<std::string>{P("out/d/a.txt"), P("out/big"),
                                                    P("out/empty"), P("out/last")}));
    EXPECT_EQ(got->skipped, std::vector<std::string>{"\"unix\": symbolic links are not extracted"});
    EXPECT_EQ(got->bytes, 5009);
    Sh("diff -r ref out");
    EXPECT_EQ(ModeOf(P("out/d/a.txt")), 0640u);
    EXPECT_EQ(ModeOf(P("out/d")), 0750u);
    EXPECT_EQ(fs::last_write_time(P("out/last")).time_since_epoch(),
              fs::last_write_time(P("ref/last")).time_since_epoch());
  }

  // A set cut short is a missing volume, as through libarchive.
  Sh("mv vdict.part3.rar aside");
  auto cut = Unrar("vdict.part1.rar");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "archive: missing volume: the set continues after vdict.part2.rar");
  EXPECT_FALSE(fs::exists(P("out")));

  // The ceilings hold before unar writes a byte, and nothing is left.
  auto count = Unrar("dict128.rar", {.max_files = 3});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "archive: extraction limit exceeded: more than 3 entries");
  auto bytes = Unrar("dict128.rar", {.max_total_bytes = 1000});
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(core::Is(bytes.error(), ErrLimit)) << bytes.error().Message();
  EXPECT_FALSE(fs::exists(P("out")));
  // An entry whose name leaves the destination is refused as everywhere else.
  Make("climb.rar", R"([{"name": "a", "text": "first", "dict": 10},
                        {"name": "../up", "text": "x", "dict": 10}])");
  auto climb = Unrar("climb.rar");
  ASSERT_FALSE(climb);
  EXPECT_TRUE(core::Is(climb.error(), ErrUnsafePath)) << climb.error().Message();
  EXPECT_FALSE(fs::exists(P("out")));
  EXPECT_FALSE(fs::exists(P("up")));
}

TEST_F(RarTest, MissingVolumes) {
  std::string tree = Fill(kTree, BigHex());
  Make("v5.rar", tree, "--volume-size 2000");
  Make("v4.rar", tree, "--rar4 --volume-size 2000");
  struct Row {
    const char* removed;
    const char* first;
    const char* message;
  };
  // The third volume holds the end of "big" and all of "last"; without the second, the first
  // ends inside "big".
  const Row rows[] = {
      {"v5.part3.rar", "v5.part1.rar", "archive: missing volume: the set continues after v5.part2.rar"},
      {"v5.part2.rar", "v5.part1.rar", "archive: missing volume: the set continues after v5.part1.rar"},
      {"v4.r01", "v4.rar", "archive: missing volume: the set continues after v4.r00"},
      {"v4.r00", "v4.rar", "archive: missing volume: the set continues after v4.rar"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.removed);
    Sh(std::string("mv ") + row.removed + " aside");
    auto got = Unrar(row.first);
    Sh(std::string("mv aside ") + row.removed);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), ErrMissingVolume)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), row.message);
    EXPECT_FALSE(fs::exists(P("out")));
  }
}

TEST_F(RarTest, LimitsApplyAsEntriesAreWritten) {
  std::string tree = Fill(kTree, BigHex());
  Make("t.rar", tree);
  std::vector<std::pair<int64_t, int64_t>> reports;
  Options progress;
  progress.progress = [&](int64_t written, int64_t total) { reports.emplace_back(written, total); };
  ASSERT_TRUE(Unrar("t.rar", progress));
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{5009, -1}}));

  auto count = Unrar("t.rar", {.max_files = 3});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "archive: extraction limit exceeded: more than 3 entries");
  auto bytes = Unrar("t.rar", {.max_total_bytes = 1000});
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(core::Is(bytes.error(), ErrLimit)) << bytes.error().Message();
  EXPECT_FALSE(fs::exists(P("out")));
}

}  // namespace
}  // namespace dovrik::archive::internal
