/*
 * Runs Extract end to end on archives that each test builds with the real command line tools in
 * its own temporary folder. The tests check what a success reports, that contents, modes and times
 * survive, and that a refused, failed or cancelled run leaves the disk as it was. Exact messages
 * are compared, so a change of wording in the library shows up here.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>

#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive {
namespace {

namespace fs = std::filesystem;
using internal::ListDir;
using internal::ReadFile;
using internal::RunShell;
using internal::WriteFile;

class ExtractTest : public ::testing::Test {
 protected:
  // Runs in the temporary folder, so commands can use relative names. A failed command ends only
  // this helper, not the calling test, because ASSERT returns from the function it stands in.
  void Sh(const std::string& command) {
    ASSERT_TRUE(RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  std::string P(const std::string& name) const { return tmp_.Path() + "/" + name; }

  // GoogleTest builds a new fixture for each test, so files are not shared between tests.
  platform::ScopedTempDir tmp_{"archive-extract"};
};

TEST_F(ExtractTest, ResultOfASuccess) {
  Sh("mkdir src && printf abc > src/a && printf defg > src/b && tar -czf set.tgz -C src a b && "
     "cp set.tgz set.part2.rar && cp set.tgz set.7z.002");
  std::vector<std::pair<int64_t, int64_t>> reports;
  Options opts;
  opts.progress = [&](int64_t written, int64_t total) { reports.emplace_back(written, total); };
  auto got = Extract(core::Context::Background(), P("set.tgz"), P("new/out"), opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->format, "tar.gz");
  EXPECT_EQ(got->files, (std::vector<std::string>{P("new/out/a"), P("new/out/b")}));
  // "abc" and "defg": 3 + 4 bytes of content, not the size of the archive.
  EXPECT_EQ(got->bytes, 7);
  // Volume-like names beside a single archive are not its volumes.
  EXPECT_EQ(got->volumes, std::vector<std::string>{P("set.tgz")});
  EXPECT_TRUE(got->skipped.empty());
  // Less than 1 MiB: only the final report.
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{7, -1}}));
}

TEST_F(ExtractTest, ManySmallFilesKeepTheirBytesModesAndTimesInEveryFormat) {
  // 320 files over nested folders, a few read-only or executable, each with its own time;
  // sizes from 0 to a little past one copy buffer.
  Sh("mkdir -p src && for d in a a/b a/b/c d; do mkdir -p src/$d; done && i=0 && "
     "for d in a a/b a/b/c d; do for n in $(seq 80); do i=$((i + 1)); "
     "head -c $(( (i * 4099) % 300000 )) /dev/urandom > src/$d/f$n; "
     "touch -d @$((1600000000 + i * 61)) src/$d/f$n; done; done && "
     "chmod 0444 src/a/f1 src/a/b/c/f7 && chmod 0755 src/d/f3 src/a/b/f80 && "
     "tar -czf set.tgz -C src . && tar --zstd -cf set.tar.zst -C src . && "
     "(cd src && zip -qr ../set.zip .)");
  std::vector<fs::path> sources;
  for (const auto& e : fs::recursive_directory_iterator(P("src"))) {
    if (e.is_regular_file()) sources.push_back(e.path());
  }
  // Four folders of 80 files; guards against a fixture that was only partly built, which would
  // make the loops below prove less.
  ASSERT_EQ(sources.size(), 320u);
  for (const char* archive : {"set.tgz", "set.tar.zst", "set.zip"}) {
    SCOPED_TRACE(archive);
    // A folder per archive, so that no run finds files left by the one before.
    const std::string out = P(std::string("out-") + archive);
    auto got = Extract(core::Context::Background(), P(archive), out, {});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->files.size(), 320u);
    for (const fs::path& src : sources) {
      const std::string rel = fs::relative(src, P("src")).string();
      const std::string dst = out + "/" + rel;
      ASSERT_TRUE(fs::exists(dst)) << rel;
      // EXPECT_TRUE rather than EXPECT_EQ: a mismatch names the file without printing up to 300 KB
      // of random bytes.
      EXPECT_TRUE(ReadFile(dst) == ReadFile(src.string())) << rel;
      // Modes AND 0755, OR 0600; zip keeps times to two seconds.
      auto want = (fs::status(src).permissions() & fs::perms(0755)) | fs::perms(0600);
      EXPECT_EQ(fs::status(dst).permissions(), want) << rel;
      auto apart = fs::last_write_time(dst) - fs::last_write_time(src);
      EXPECT_LE(std::chrono::abs(apart), std::chrono::seconds(2)) << rel;
    }
  }
}

TEST_F(ExtractTest, RelativeSourceAndDestination) {
  Sh("printf x | gzip -n > x.gz");
  std::string cwd = fs::current_path();
  fs::current_path(tmp_.Path());
  auto got = Extract(core::Context::Background(), "x.gz", "rel", {});
  // Restored before the first ASSERT, which could leave the test early; the working folder belongs
  // to the whole process and would affect later tests.
  fs::current_path(cwd);
  ASSERT_TRUE(got) << got.error().Message();
  // gzip -n stores no name, so the output takes its name from the archive, "x.gz" without its
  // suffix. Both reported paths are absolute although the arguments were relative.
  EXPECT_EQ(got->files, std::vector<std::string>{P("rel/x")});
  EXPECT_EQ(got->volumes, std::vector<std::string>{P("x.gz")});
}

TEST_F(ExtractTest, RefusedBeforeAnythingIsCreated) {
  Sh("printf x | gzip > x.gz && printf 'not an archive' > text && mkdir folder");
  struct Row {
    const char* name;
    std::string source;
    std::string dest;
    const char* message;
  };
  const Row rows[] = {
      {"blank destination", P("x.gz"), "   ", "archive: empty destination directory"},
      {"empty destination", P("x.gz"), "", "archive: empty destination directory"},
      {"folder as source", P("folder"), P("out"),
       "archive: not a supported archive: not a regular file"},
      {"no archive", P("text"), P("out"), "archive: not a supported archive"},
      {"missing first volume", P("v.part3.rar"), P("out"), "archive: missing volume: v.part1.rar"},
  };
  // The explicit length keeps the final NUL of the RAR signature, which a plain C string would
  // lose. The file must look like a real RAR so that the missing volume is what gets reported.
  WriteFile(P("v.part3.rar"), std::string("Rar!\x1A\x07\x00", 7));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = Extract(core::Context::Background(), row.source, row.dest, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.message);
    EXPECT_FALSE(fs::exists(P("out")));
  }
  // Looks at the whole folder, which also catches anything created under another name than "out".
  EXPECT_EQ(ListDir(tmp_.Path()),
            (std::vector<std::string>{"folder", "text", "v.part3.rar", "x.gz"}));
}

TEST_F(ExtractTest, FailedOverwriteLeavesTheUsersFileByteIdentical) {
  // "keep" is replaced first, then a later entry crosses the byte ceiling.
  Sh("mkdir src && printf new > src/keep && head -c 5000 /dev/urandom > src/big && "
     "tar -cf two.tar -C src keep big && mkdir out && head -c 3000 /dev/urandom > out/keep && "
     "cp out/keep original");
  // "keep" has 3 bytes and fits under the ceiling of 1000; "big" with 5000 does not.
  auto got = Extract(core::Context::Background(), P("two.tar"), P("out"),
                     {.max_total_bytes = 1000, .overwrite = true});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrLimit)) << got.error().Message();
  EXPECT_EQ(ReadFile(P("out/keep")), ReadFile(P("original")));
  // Neither the partial "big" nor a temporary or backup file may stay beside the restored one.
  EXPECT_EQ(ListDir(P("out")), std::vector<std::string>{"keep"});

  // The same archive without the ceiling shows that the failure above came from the limit, and
  // that overwriting does replace the file.
  auto ok = Extract(core::Context::Background(), P("two.tar"), P("out"), {.overwrite = true});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ReadFile(P("out/keep")), "new");
  EXPECT_EQ(ListDir(P("out")), (std::vector<std::string>{"big", "keep"}));
}

TEST_F(ExtractTest, CancelledExtractionLeavesNothing) {
  Sh("mkdir src && head -c 3M /dev/urandom > src/a && head -c 3M /dev/urandom > src/b && "
     "tar -cf big.tar -C src a b");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Options opts;
  // Cancels from inside the extraction, at the first report. The files are 3 MiB each because
  // smaller ones bring no report before the final one.
  opts.progress = [&](int64_t, int64_t) { cancel(); };
  auto got = Extract(ctx, P("big.tar"), P("deep/out"), opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));
  // The message names "a", so the cancellation took effect before the second file.
  EXPECT_EQ(got.error().Message(), "\"a\": context canceled");
  // "deep" did not exist before, so the created parent folder has to go as well, not just "out".
  EXPECT_FALSE(fs::exists(P("deep")));

  // A failure met while the context was ending keeps its text in parentheses.
  Sh("printf data | xz > cut.xz && truncate -s -4 cut.xz");
  auto [ended, cancel_now] = core::WithCancel(core::Context::Background());
  // Cancelled before the call: the xz stream is short enough to reach its damaged footer all the
  // same.
  cancel_now();
  got = Extract(ended, P("cut.xz"), P("deep/out"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));
  EXPECT_EQ(got.error().Message(), "context canceled (archive: corrupted archive: xz stream footer)");
  EXPECT_EQ(core::As<ExtractError>(got.error())->format, "xz");
  EXPECT_FALSE(fs::exists(P("deep")));
}

TEST_F(ExtractTest, UnsafeNamesInARealArchive) {
  // Python's tarfile writes names as given. The harmless entry comes first so that something has
  // been extracted by the time the bad name is met.
  Sh("/usr/bin/python3 -c \"import tarfile,io\n"
     "t=tarfile.open('evil.tar','w')\n"
     "i=tarfile.TarInfo('fine'); i.size=1; t.addfile(i, io.BytesIO(b'1'))\n"
     "i=tarfile.TarInfo('../escape'); i.size=1; t.addfile(i, io.BytesIO(b'2'))\n"
     "t.close()\"");
  auto got = Extract(core::Context::Background(), P("evil.tar"), P("out"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrUnsafePath));
  EXPECT_EQ(got.error().Message(), "archive: unsafe entry path: \"../escape\" escapes the destination");
  auto detail = core::As<ExtractError>(got.error());
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->format, "tar");
  // Where "../escape" would land if the name were followed from "out".
  EXPECT_FALSE(fs::exists(P("escape")));
  // The first entry, valid in itself, is undone together with the folder.
  EXPECT_FALSE(fs::exists(P("out")));
}

}  // namespace
}  // namespace dovrik::archive
