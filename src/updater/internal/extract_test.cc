/*
 * Runs the extraction on archives built on the fly and checks three things together: the returned
 * map, the error's kind, operation and text, and what is left on disk. The tests are tables of
 * rows, each run under a SCOPED_TRACE that names it when it fails. Each extraction gets its own
 * destination folder, because files are created exclusively and a leftover would change the
 * outcome. The format check is fed hand-built headers from the small byte helpers, plus the
 * running test program as a real executable.
 */
#include "updater/internal/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/version.h"
#include "platform/executable.h"
#include "platform/scoped_temp_dir.h"
#include "platform/unique_fd.h"
#include "support/tree_paths.h"
#include "updater/internal/install_testing.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The names carry no ".exe", and matching is exact, so "dovrik.exe" counts as unwanted in these
// tests.
const std::set<std::string> kWanted = {"dovrik", "dovrik-native-host"};

using testing::MakeArchive;

// Pairs the result with the folder listing because a failed extraction can leave files behind,
// which the result alone would not show.
struct Outcome {
  core::Result<Extracted> result;
  std::vector<std::string> dest;  // what the destination holds afterwards
};

// Creates the destination first, since the extraction opens files in it without making the folder.
// The listing is taken whether or not the extraction succeeded.
Outcome Extract(const std::string& archive, const std::string& dest) {
  fs::create_directories(dest);
  platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  Outcome out{
      ExtractExecutables(fd.Get(), static_cast<int64_t>(fs::file_size(archive)), dest, kWanted),
      {}};
  for (const auto& e : fs::directory_iterator(dest)) out.dest.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted to be comparable with the
  // expected lists, which are written in sorted order.
  std::sort(out.dest.begin(), out.dest.end());
  return out;
}

// The default data is just three letters, not a real ELF header; extraction does not look at what
// a file contains.
json File(std::string name, std::string data = "ELF") {
  return {{"name", std::move(name)}, {"data", std::move(data)}};
}

TEST(ExtractExecutables, TakesTheWantedNamesAndRefusesTheRest) {
  platform::ScopedTempDir tmp;
  struct Row {
    std::string name;
    json layout;                      // without "format": run as tar.gz and as zip
    std::string message;            // empty: success
    std::vector<std::string> want;  // what dest holds
  };
  // Refused names are no error: those rows expect success and an empty destination. "twice"
  // expects a failure with the first copy still on disk. "too large" asks for 536,870,913 bytes,
  // one above the limit, and expects no file, as the size is refused before one is created.
  std::vector<Row> rows = {
      {"top level and one folder",
       {{"entries", {File("dovrik"), File("pkg-1.4.0/dovrik-native-host"), File("README")}}},
       "",
       {"dovrik", "dovrik-native-host"}},
      {"backslash", {{"entries", {File("bin\\dovrik")}}}, "", {"dovrik"}},
      {"climbing back in", {{"entries", {File("a/../dovrik")}}}, "", {"dovrik"}},
      {"climbing out", {{"entries", {File("../dovrik")}}}, "", {}},
      {"absolute", {{"entries", {File("/dovrik")}}}, "", {}},
      {"other case", {{"entries", {File("Dovrik")}}}, "", {}},
      {"too deep", {{"entries", {File("a/b/dovrik")}}}, "", {}},
      {"a folder of the name", {{"entries", {{{"name", "dovrik/"}, {"type", "dir"}}}}}, "", {}},
      {"a link of the name", {{"entries", {{{"name", "dovrik"}, {"type", "symlink"}}}}}, "", {}},
      {"twice",
       {{"entries", {File("dovrik"), File("x/dovrik")}}},
       "the update archive contains dovrik twice",
       {"dovrik"}},
      {"too large",
       {{"entries", {{{"name", "dovrik"}, {"zeros", (512 << 20) + 1}}}}},
       "dovrik is too large",
       {}},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (const char* format : {"tar.gz", "zip"}) {
      SCOPED_TRACE(row.name + " " + format);
      json layout = row.layout;
      layout["format"] = format;
      // The counter runs on across both formats, so the 11 layouts use 22 separate archives and
      // destinations.
      const std::string archive = tmp.Path(fmt::format("a{}", ++n));
      MakeArchive(layout, archive);
      const std::string dest = tmp.Path(fmt::format("d{}", n));
      Outcome out = Extract(archive, dest);
      // Compared before the result is looked at, so it covers the failing rows too.
      EXPECT_EQ(out.dest, row.want);
      if (row.message.empty()) {
        ASSERT_TRUE(out.result) << out.result.error().Message();
        for (const auto& [name, path] : *out.result) {
          EXPECT_EQ(path, dest + "/" + name);
          EXPECT_EQ(fs::status(path).permissions(), fs::perms(0700));
        }
        // Together with the listing above this shows that the map and the folder agree: no file
        // without an entry and no entry without a file.
        EXPECT_EQ(out.result->size(), row.want.size());
        continue;
      }
      // An ASSERT, because the lines below take the error out of the result, which requires that
      // there is one.
      ASSERT_FALSE(out.result);
      auto te = core::AsTaskError(out.result.error());
      EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted);
      EXPECT_EQ(te->op, "extract");
      EXPECT_EQ(te->message, row.message);
    }
  }
  // What the archive held arrives byte for byte.
  MakeArchive({{"format", "zip"},
               {"entries",
                {File("dovrik", std::string("\x7f"
                                            "ELF\x01\x02",
                                            6))}}},
              tmp.Path("bytes.zip"));
  Outcome out = Extract(tmp.Path("bytes.zip"), tmp.Path("bytes"));
  ASSERT_TRUE(out.result);
  std::ifstream in(out.result->at("dovrik"), std::ios::binary);
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x7f"
                                                                             "ELF\x01\x02",
                                                                             6));
}

// Pins the limit from both sides for each format. The two differ by one: a tar with 10,000 entries
// is refused, a zip with 10,000 is accepted.
TEST(ExtractExecutables, CountsEveryEntryAgainstTheLimits) {
  platform::ScopedTempDir tmp;
  struct Row {
    std::string format;
    int fillers;  // besides the wanted entry
    bool ok;
  } rows[] = {
      {"tar.gz", 9'998, true},  // 9,999 entries
      {"tar.gz", 9'999, false},
      {"zip", 9'999, true},  // 10,000 entries
      {"zip", 10'000, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Adds the wanted entry to the fillers, so the trace shows the total that is held against the
    // limit.
    SCOPED_TRACE(fmt::format("{} {}", row.format, row.fillers + 1));
    const std::string archive = tmp.Path(fmt::format("a{}", ++n));
    MakeArchive({{"format", row.format}, {"fillers", row.fillers}, {"entries", {File("dovrik")}}},
                archive);
    Outcome out = Extract(archive, tmp.Path(fmt::format("d{}", n)));
    if (row.ok) {
      ASSERT_TRUE(out.result) << out.result.error().Message();
      // The fillers count as entries but leave no files, since their names are not wanted.
      EXPECT_EQ(out.dest, (std::vector<std::string>{"dovrik"}));
      continue;
    }
    // The destination is not compared here: a tar is unpacked while it is read, so the wanted file
    // may already be there when the limit is hit.
    ASSERT_FALSE(out.result);
    EXPECT_EQ(core::AsTaskError(out.result.error())->message,
              "too many entries in the update archive");
  }
}

TEST(ExtractExecutables, RefusesDamagedArchives) {
  platform::ScopedTempDir tmp;
  // Returns the path so that a row can create its file in place. The temporary stream is destroyed
  // at the end of its statement, so the bytes are written out before the path is used.
  auto write = [&](const std::string& name, std::string_view bytes) {
    std::ofstream(tmp.Path(name), std::ios::binary) << bytes;
    return tmp.Path(name);
  };
  MakeArchive({{"format", "zip"},
               {"flip_crc", "dovrik"},
               {"entries", {File("dovrik", std::string(5000, 'e'))}}},
              tmp.Path("crc.zip"));
  MakeArchive({{"format", "tar.gz"}, {"entries", {File("dovrik", std::string(200000, 'e'))}}},
              tmp.Path("full.tar.gz"));
  // Read back as bytes so that the rows can cut a valid archive at chosen places.
  const std::string full = [&] {
    std::ifstream in(tmp.Path("full.tar.gz"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // An empty message here means that the text is not compared; unlike in the first table, every
  // row must fail. "two bytes" has the gzip magic but is shorter than the four bytes needed to
  // choose a format. The 30-byte cut keeps the gzip header whole, so the failure shows up as tar
  // data, not gzip data. The four-byte gzip row needs its explicit length, as a plain literal
  // would end at the first zero byte.
  struct Row {
    std::string name;
    std::string archive;
    std::string message;
  } rows[] = {
      {"two bytes", write("two", "\x1f\x8b"), "the update archive is too short"},
      {"neither", write("neither", "text"),
       "the update archive is neither a tar.gz nor a zip file"},
      {"gzip magic only", write("gz", std::string("\x1f\x8b\x00\x00", 4)), "invalid gzip data"},
      {"gzip stream cut in the first header", write("cut1.tar.gz", full.substr(0, 30)),
       "invalid tar data"},
      {"gzip stream cut in the data", write("cut2.tar.gz", full.substr(0, full.size() / 2)), ""},
      {"zip without a directory",
       write("nodir.zip", std::string("PK\x03\x04", 4) + std::string(100, 'z')),
       "invalid zip data"},
      {"flipped CRC", tmp.Path("crc.zip"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = Extract(row.archive, tmp.Path(row.name + ".d"));
    ASSERT_FALSE(out.result);
    // Whatever the damage, the caller must get the same kind and operation; the text is what
    // varies.
    auto te = core::AsTaskError(out.result.error());
    EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted) << te->Message();
    EXPECT_EQ(te->op, "extract");
    if (!row.message.empty()) {
      EXPECT_EQ(te->message, row.message);
    }
  }
}

TEST(WantedEntry, CleansAndMatchesExactly) {
  struct Row {
    // The name with a NUL is given its length of 7, since otherwise the string would stop at "dov"
    // and the row would no longer hold a NUL. "d/.." cleans to "." and so stands for no file.
    std::string name, want;
  } rows[] = {
      {"dovrik", "dovrik"},
      {"d/dovrik", "dovrik"},
      {"d\\dovrik", "dovrik"},
      {"./d//dovrik", "dovrik"},
      {"a/../dovrik", "dovrik"},
      {"../dovrik", ""},
      {"/dovrik", ""},
      {"a/b/dovrik", ""},
      {"Dovrik", ""},
      {std::string("dov\0rik", 7), ""},
      {"..", ""},
      {"d/..", ""},
      {"dovrik-native-host", "dovrik-native-host"},
      {"dovrik.exe", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WantedEntry(row.name, kWanted), row.want);
  }
}

// Little-endian bytes of v, n wide.
std::string Le(uint64_t v, int n) {
  std::string out;
  // Low byte first: Le(0x8664, 2) yields 64 86.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// High byte first, as the fat Mach-O header stores its numbers whatever the processor: 0x100000C
// becomes 01 00 00 0C.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A minimal PE image header: DOS stub pointing at the PE header, no optional header, no section.
std::string PE(uint16_t machine) {
  std::string dos(64, '\0');
  dos[0] = 'M';
  dos[1] = 'Z';
  // The four bytes at 0x3C hold the offset of the PE signature. It is 64 here, the length of the
  // stub, so the signature follows directly.
  dos.replace(0x3C, 4, Le(64, 4));
  // Four signature bytes and a 20-byte file header, of which the machine is the first field; the
  // whole image is 88 bytes.
  return dos + std::string("PE\0\0", 4) + Le(machine, 2) + Le(0, 2) + std::string(12, '\0') +
         Le(0, 2) + Le(0, 2);
}

std::string Fat(std::vector<uint32_t> cpus) {
  std::string out = Be32(0xCAFEBABE) + Be32(static_cast<uint32_t>(cpus.size()));
  // Each slice record is 20 bytes: processor type, subtype, offset, size and alignment. With two
  // slices the file is 48 bytes long, so offset 4096 points past its end; the accepted row shows
  // that slice contents are not read.
  for (uint32_t cpu : cpus) out += Be32(cpu) + Be32(3) + Be32(4096) + Be32(4096) + Be32(12);
  return out;
}

TEST(CheckExecutableFormat, ReadsTheHeadersOfEachFormat) {
  platform::ScopedTempDir tmp;
  auto write = [&](const std::string& name, std::string_view bytes) {
    std::ofstream(tmp.Path(name), std::ios::binary) << bytes;
    return tmp.Path(name);
  };
  // This test program: an executable of the very build.
  const std::string self = platform::ExecutablePath().value();
  // The first 4096 bytes are enough, since only headers are examined.
  std::string elf = [&] {
    std::ifstream in(self, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head;
  }();
  std::string patched = elf;
  // Offset 18 is the machine field of the ELF header and 183 is EM_AARCH64. Overwriting it makes
  // the row independent of the processor the test was built for.
  patched.replace(18, 2, Le(183, 2));
  // Rows that pass a bare tmp.Path reuse a file written by another row ("dovrik", "notes",
  // "thin"), so removing the writing row breaks them. All files exist before the loop starts. The
  // thin header is little-endian while the fat one is big-endian.
  struct Row {
    std::string name;
    std::string path;
    std::string system, processor;
    std::string message;  // empty: accepted
  } rows[] = {
      {"the built program", self, "linux", std::string(core::BuildArch()), ""},
      {"another machine", write("dovrik", patched), "linux", "amd64",
       "dovrik is built for EM_AARCH64, not for linux/amd64"},
      {"another machine, unknown processor", tmp.Path("dovrik"), "linux", "sparc", ""},
      {"text", write("notes", "just text here"), "linux", "amd64",
       "notes is not an executable for linux"},
      {"pe amd64", write("a.exe", PE(0x8664)), "windows", "amd64", ""},
      {"pe arm64", write("b.exe", PE(0xAA64)), "windows", "amd64",
       "b.exe is built for machine 0xaa64, not for windows/amd64"},
      {"text as pe", tmp.Path("notes"), "windows", "amd64",
       "notes is not an executable for windows"},
      {"thin mach-o", write("thin", Le(0xFEEDFACF, 4) + Le(0x100000C, 4) + std::string(24, '\0')),
       "darwin", "arm64", ""},
      {"thin mach-o, other cpu", tmp.Path("thin"), "darwin", "amd64",
       "thin is built for CpuArm64, not for darwin/amd64"},
      {"fat with the slice", write("fat", Fat({0x1000007, 0x100000C})), "darwin", "arm64", ""},
      {"fat without it", write("fat2", Fat({0x1000007, 7})), "darwin", "arm64",
       "fat2 is built for CpuAmd64+Cpu386, not for darwin/arm64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = CheckExecutableFormat(row.path, row.system, row.processor);
    if (row.message.empty()) {
      EXPECT_TRUE(checked) << core::ErrorText(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    auto te = core::AsTaskError(checked.error());
    // Guards the dereferences below, should the error not be a task error.
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted);
    EXPECT_EQ(te->op, "verify");
    EXPECT_EQ(te->message, row.message);
  }
  // A file that cannot be opened is an io error, not a corrupted one, so callers can tell it from
  // a wrong format.
  auto absent = CheckExecutableFormat(tmp.Path("none"), "linux", "amd64");
  ASSERT_FALSE(absent);
  auto missing = core::AsTaskError(absent.error());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, core::ErrorKind::kIO);
  EXPECT_EQ(missing->op, "verify");
}

}  // namespace
}  // namespace dovrik::updater
