/*
 * Drives a real Extractor against a fresh temporary directory and checks what lands on disk, the
 * exact error texts and what is left after a failure. A test builds an extractor over dest_, feeds
 * it entries by hand in place of a format reader, then ends with Finish to read results or Cleanup
 * to check the rollback. File contents are written on another thread, so a test that reads
 * extracted data calls Finish first. Most expectations are literal strings, so rewording a message
 * in the extractor breaks them.
 */
#include "archive/internal/extractor.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/internal/archive_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::archive::internal {
namespace {

namespace fs = std::filesystem;

// The fixture holds no extractor, only the destination path, so one test can run several
// extractions over the same dest_ and set up or inspect the folder between them.
class ExtractorTest : public ::testing::Test {
 protected:
  // Reads dest_ at the moment of the call, so a test may change the path first. In "ex = Make()"
  // the new extractor is built before the old one is destroyed, which is why tests call Cleanup on
  // the old one beforehand. A failed New records a test failure and gives null, since EXPECT does
  // not stop the test.
  std::unique_ptr<Extractor> Make(Options opts = {}, int64_t volumes = 0) {
    auto ex = Extractor::New(core::Context::Background(), dest_, volumes, opts);
    EXPECT_TRUE(ex.has_value()) << core::ErrorText(ex);
    return ex ? std::move(*ex) : nullptr;
  }
  // What a step failed with, or no error.
  static core::Error ErrorOf(const core::Result<void>& r) { return r ? core::Error() : r.error(); }
  // Hands over one file from memory. The default size of -1 means no declared size, so a byte
  // ceiling can then only be hit while the data is copied. The reader is a local, so File must be
  // done with it when it returns. An error that tests false means success.
  core::Error FileError(Extractor& ex, std::string_view name, const std::string& content,
                        int64_t size = -1, uint32_t mode = 0644, FileTime mtime = {}) {
    StringReader data(content);
    return ErrorOf(ex.File(name, mode, size, mtime, data));
  }

  platform::ScopedTempDir tmp_{"archive-writer"};
  // Built from tmp_, so it has to be declared after it. The folder does not exist yet: unless a
  // test creates it first, New makes it and Cleanup takes it away again.
  std::string dest_ = tmp_.Path() + "/out";
};

TEST_F(ExtractorTest, ByteLimitRule) {
  struct Row {
    const char* name;
    int64_t max_total;
    int64_t volumes;
    int64_t want;
  };
  // Without a positive caller ceiling the limit is 50 times the volumes' size, at least 16 MiB:
  // 100 bytes would give 5,000, so the floor applies. 1,374,389,533 * 50 is 68,719,476,650, 86
  // bytes under 64 GiB, so that row and the next tell the ratio from the fixed default. A
  // max_total of -5 counts as unset, like 0, while 1000 is taken as it is and not raised to the
  // floor.
  const Row rows[] = {
      {.name = "no size known", .max_total = 0, .volumes = 0, .want = int64_t{64} << 30},
      {.name = "small archive gets the floor", .max_total = 0, .volumes = 100, .want = 16 << 20},
      {.name = "1 GiB may give 50 GiB", .max_total = 0, .volumes = 1 << 30,
       .want = int64_t{50} << 30},
      {.name = "largest ratio size", .max_total = 0, .volumes = 1'374'389'533,
       .want = int64_t{1'374'389'533} * 50},
      {.name = "just above the ratio range", .max_total = 0, .volumes = 1'374'389'534,
       .want = int64_t{64} << 30},
      {.name = "2 GiB may give 64 GiB", .max_total = -5, .volumes = int64_t{2} << 30,
       .want = int64_t{64} << 30},
      {.name = "caller's ceiling", .max_total = 1000, .volumes = 1 << 30, .want = 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ex = Make({.max_total_bytes = row.max_total}, row.volumes);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Limit(), row.want);
    ex->Cleanup();
  }
}

TEST_F(ExtractorTest, StoredNames) {
  struct Row {
    const char* stored;
    const char* lands;     // relative to the destination; empty: refused or ignored
    const char* message;   // expected error text after the sentinel; empty: success
  };
  // Both slashes separate folders, and empty or "." parts vanish. A ".." is refused even where the
  // path would stay inside, as in "a/../b". A colon after a letter makes the name absolute, but
  // after a digit it becomes "_". Messages quote the stored name, so each of its backslashes
  // appears doubled.
  const Row rows[] = {
      {.stored = "a\\b", .lands = "a/b", .message = ""},
      {.stored = "./a//b/", .lands = "a/b", .message = ""},
      {.stored = "1:x", .lands = "1_x", .message = ""},
      {.stored = "a/../b", .lands = "", .message = ": \"a/../b\" escapes the destination"},
      {.stored = "../x", .lands = "", .message = ": \"../x\" escapes the destination"},
      {.stored = "C:x", .lands = "", .message = ": \"C:x\" is an absolute path"},
      {.stored = "/x", .lands = "", .message = ": \"/x\" is an absolute path"},
      {.stored = "\\\\server\\share\\x", .lands = "",
       .message = ": \"\\\\\\\\server\\\\share\\\\x\" is an absolute path"},
      {.stored = "x/con", .lands = "x/_con", .message = ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    fs::remove_all(dest_);
    auto ex = Make();
    core::Error err = FileError(*ex, row.stored, "data");
    if (row.message[0] == '\0') {
      ASSERT_FALSE(err) << err.Message();
      // Waits for the write-behind; before it returns the file may exist without its content.
      ASSERT_TRUE(ex->Finish());
      EXPECT_EQ(ReadFile(dest_ + "/" + row.lands), "data");
      ASSERT_EQ(ex->Files().size(), 1u);
      EXPECT_EQ(ex->Files()[0], dest_ + "/" + row.lands);
    } else {
      EXPECT_TRUE(core::Is(err, ErrUnsafePath));
      EXPECT_EQ(err.Message(), std::string("archive: unsafe entry path") + row.message);
    }
    ex->Cleanup();
  }

  auto ex = Make();
  // The length is given because a view built from the bare literal would stop at the NUL and hold
  // just "a".
  core::Error err = FileError(*ex, std::string_view("a\0b", 3), "x");
  EXPECT_EQ(err.Message(), "archive: unsafe entry path: \"a\\x00b\" contains a NUL byte");
}

TEST_F(ExtractorTest, EntriesNamingTheDestinationAreIgnoredAndNotCounted) {
  // With room for one entry, counting a single one of the eight ignored calls below would make a
  // later one fail. "one" uses up the allowance and "two" is refused.
  auto ex = Make({.max_files = 1});
  for (const char* name : {".", "./", "", ".//./"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(FileError(*ex, name, "ignored"));
    EXPECT_TRUE(ex->Dir(name, 0700));
  }
  ASSERT_FALSE(FileError(*ex, "one", "1"));
  core::Error err = FileError(*ex, "two", "2");
  EXPECT_TRUE(core::Is(err, ErrLimit));
  EXPECT_EQ(err.Message(), "archive: extraction limit exceeded: more than 1 entries");
  EXPECT_EQ(ex->Files(), std::vector<std::string>{dest_ + "/one"});
}

TEST_F(ExtractorTest, EveryKindOfEntryCounts) {
  auto ex = Make({.max_files = 3});
  ASSERT_TRUE(ex->Dir("d", 0755));
  ASSERT_TRUE(ex->Skip("dev", "special file"));
  // A link is noted whatever its name; no link is made.
  ASSERT_TRUE(ex->Symlink("../../etc/passwd", "/etc/passwd"));
  // symlink_status looks at the link itself, so even a dangling link would be found here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ + "/etc")));
  EXPECT_EQ(ex->Skipped(), (std::vector<std::string>{
                               "\"dev\": special file",
                               "\"../../etc/passwd\": symbolic links are not extracted"}));
  // The folder, the skipped entry and the link used up the three, so the first file is already one
  // too many.
  EXPECT_TRUE(core::Is(FileError(*ex, "f", "x"), ErrLimit));
}

TEST_F(ExtractorTest, SkipLinesAreCappedButStillCounted) {
  auto ex = Make({.max_files = 1005});
  for (int i = 0; i < 1005; ++i) ASSERT_TRUE(ex->Skip(fmt::format("n{}", i), "hard link"));
  EXPECT_EQ(ex->Skipped().size(), 1000u);
  EXPECT_EQ(ex->Skipped().back(), "\"n999\": hard link");
  // Lines stop at n999, the thousandth, yet the five entries after it were counted: they bring the
  // total to 1005, and this one exceeds it.
  EXPECT_TRUE(core::Is(ErrorOf(ex->Skip("more", "hard link")), ErrLimit));
}

TEST_F(ExtractorTest, LongNamesAreCutInMessages) {
  auto ex = Make();
  std::string name(250, 'n');
  ASSERT_TRUE(ex->Skip(name, "special file"));
  // The cut falls after 200 bytes of the name, and the dots stand inside the quotes.
  EXPECT_EQ(ex->Skipped()[0], "\"" + std::string(200, 'n') + "...\": special file");
}

TEST_F(ExtractorTest, ByteCeilingAtItsBoundaries) {
  auto ex = Make({.max_total_bytes = 1000});
  ASSERT_FALSE(FileError(*ex, "exact", std::string(1000, 'x'), 1000));
  // Written already includes the data although Finish has not waited for the writes.
  EXPECT_EQ(ex->Written(), 1000);
  ex->Cleanup();

  fs::remove_all(dest_);
  ex = Make({.max_total_bytes = 1000});
  // A declared size is checked against the bytes left before the file is created, so no empty file
  // appears.
  core::Error err = FileError(*ex, "declared", std::string(1001, 'x'), 1001);
  EXPECT_EQ(err.Message(),
            "archive: extraction limit exceeded: \"declared\" declares 1001 bytes, 1000 bytes left");
  EXPECT_FALSE(fs::exists(dest_ + "/declared"));
  ex->Cleanup();

  fs::remove_all(dest_);
  ex = Make({.max_total_bytes = 1000});
  // Nothing is declared here, so the ceiling is met during the copy, after the file was created.
  // The error comes from the copy and so starts with the entry's name.
  err = FileError(*ex, "stream", std::string(1001, 'x'));
  EXPECT_TRUE(core::Is(err, ErrLimit));
  EXPECT_EQ(err.Message(),
            "\"stream\": archive: extraction limit exceeded: more than 1000 bytes");
  // The chunk that would cross the ceiling was never written.
  EXPECT_EQ(fs::file_size(dest_ + "/stream"), 0u);
  ex->Cleanup();
  EXPECT_FALSE(fs::exists(dest_));
}

// The files' bytes are written on a thread of their own: a write that fails there still fails the
// extraction, named after its own entry, whichever later call learns of it, and nothing stays.
TEST_F(ExtractorTest, AFailedWriteFailsTheExtraction) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. Ignored, the
  // write fails with "file too large" instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard one again
  // afterwards.
  small.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  struct Row {
    const char* name;
    size_t bytes;  // of the file that fails; more than one copy buffer or its last part only
  };
  // Both sizes exceed the 100,000 byte limit. 3 * 262,144 bytes pass through several full buffers,
  // while 150,000 fit in one and are handed over as the file's last part.
  for (const Row& row : {Row{"several buffers", 3 * kCopyBuffer}, Row{"one buffer", 150'000}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dest_);
    auto ex = Make();
    ASSERT_FALSE(FileError(*ex, "before", "kept until the failure"));
    core::Error err = FileError(*ex, "big", std::string(row.bytes, 'b'));
    // The moment the failure surfaces depends on the writing thread: in "big" itself, in one of
    // these small files, or at the latest in Finish. Whichever it is, the message must name "big".
    for (int i = 0; !err && i < 3; ++i) err = FileError(*ex, fmt::format("after{}", i), "x");
    if (!err) err = ErrorOf(ex->Finish());
    EXPECT_EQ(err.Message(), "\"big\": write " + dest_ + "/big: file too large");
    ex->Cleanup();
    EXPECT_FALSE(fs::exists(dest_));
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
}

TEST_F(ExtractorTest, DeclaredTotalAboveTheLimit) {
  auto ex = Make({.max_total_bytes = 10});
  EXPECT_EQ(ErrorOf(ex->Declare(11)).Message(),
            "archive: extraction limit exceeded: the archive declares 11 bytes, the limit is 10");
  // The limit itself is still allowed; only a larger total is refused.
  EXPECT_TRUE(ex->Declare(10));
}

TEST_F(ExtractorTest, ExistingFiles) {
  ASSERT_TRUE(platform::MakeDirs(dest_ + "/folder", 0755));
  WriteFile(dest_ + "/mine", "user data");

  auto ex = Make();
  core::Error err = FileError(*ex, "mine", "new");
  EXPECT_TRUE(core::Is(err, ErrExists));
  EXPECT_EQ(err.Message(), "archive: destination file already exists: " + dest_ + "/mine");
  // The extraction did not create "mine", so the rollback must leave it alone.
  ex->Cleanup();
  EXPECT_EQ(ReadFile(dest_ + "/mine"), "user data");

  // Overwrite replaces files only: a folder in a file's place, or a file where a parent folder is
  // needed, is refused with either setting.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    ex = Make({.overwrite = overwrite});
    EXPECT_TRUE(core::Is(FileError(*ex, "folder", "x"), ErrExists));
    err = FileError(*ex, "mine/below", "x");
    EXPECT_TRUE(core::Is(err, ErrExists));
    EXPECT_TRUE(err.Message().ends_with("mine is not a directory")) << err.Message();
    ex->Cleanup();
  }

  ex = Make({.overwrite = true});
  ASSERT_FALSE(FileError(*ex, "mine", "replaced"));
  ASSERT_TRUE(ex->Finish());
  EXPECT_EQ(ReadFile(dest_ + "/mine"), "replaced");
  // Finish deletes the set-aside original, so just the two names remain.
  EXPECT_EQ(ListDir(dest_), (std::vector<std::string>{"folder", "mine"}));
}

TEST_F(ExtractorTest, FailedOverwritePutsTheUsersFileBack) {
  WriteFile(dest_ + "/mine", "user data");
  WriteFile(dest_ + "/other", "other data");
  // The first three files take 11, 5 and 1 bytes, 17 of the 20 at most, so the failure comes from
  // "big" once both originals are set aside.
  auto ex = Make({.max_total_bytes = 20, .overwrite = true});
  ASSERT_FALSE(FileError(*ex, "mine", "new content"));
  // A name repeated in the archive replaces the extraction's own file, not the user's again.
  ASSERT_FALSE(FileError(*ex, "mine", "newer"));
  ASSERT_FALSE(FileError(*ex, "other", "x"));
  EXPECT_TRUE(core::Is(FileError(*ex, "big", std::string(50, 'b')), ErrLimit));
  ex->Cleanup();
  EXPECT_EQ(ReadFile(dest_ + "/mine"), "user data");
  EXPECT_EQ(ReadFile(dest_ + "/other"), "other data");
  EXPECT_EQ(ListDir(dest_), (std::vector<std::string>{"mine", "other"}));
}

TEST_F(ExtractorTest, FoldersMergeAndGetTheirModesLast) {
  ASSERT_TRUE(platform::MakeDirs(dest_ + "/keep", 0755));
  WriteFile(dest_ + "/keep/old", "old");
  auto ex = Make();
  // A zero mode means none was stored: the existing folder keeps its 0755.
  ASSERT_TRUE(ex->Dir("keep", 0));
  ASSERT_TRUE(ex->Dir("ro", 0500));
  // Files still go into a folder whose final mode forbids writing.
  ASSERT_FALSE(
      FileError(*ex, "ro/sub/f", "x", 1, 0444,
                std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000))));
  // "ro/sub" was already made as the parent of "f"; this entry merges into it and only adds a mode
  // for Finish to apply.
  ASSERT_TRUE(ex->Dir("ro/sub", 0555));
  ASSERT_TRUE(ex->Finish());
  EXPECT_EQ(ReadFile(dest_ + "/keep/old"), "old");
  EXPECT_EQ(ModeOf(dest_ + "/keep"), 0755u);
  // The owner's write bit is added to stored modes: 0500 ends as 0700, 0555 as 0755 and the file's
  // 0444 as 0644.
  EXPECT_EQ(ModeOf(dest_ + "/ro"), 0700u);
  EXPECT_EQ(ModeOf(dest_ + "/ro/sub"), 0755u);
  EXPECT_EQ(ModeOf(dest_ + "/ro/sub/f"), 0644u);
  struct stat st;
  ASSERT_EQ(::stat((dest_ + "/ro/sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'000'000'000);
}

TEST_F(ExtractorTest, LinksOnTheWay) {
  platform::ScopedTempDir outside("archive-outside");
  ASSERT_TRUE(platform::MakeDirs(dest_, 0755));
  fs::create_symlink(outside.Path(), dest_ + "/escape");
  auto ex = Make();
  core::Error err = FileError(*ex, "escape/f", "x");
  EXPECT_TRUE(core::Is(err, ErrUnsafePath)) << err.Message();
  EXPECT_TRUE(fs::is_empty(outside.Path()));
  ex->Cleanup();
  // The link was there before the extraction, so Cleanup leaves it.
  EXPECT_TRUE(fs::is_symlink(dest_ + "/escape"));

  // A link that stays inside passes the folder walk, but files are never opened through links.
  ASSERT_TRUE(platform::MakeDirs(dest_ + "/real", 0755));
  fs::create_symlink("real", dest_ + "/alias");
  ex = Make();
  err = FileError(*ex, "alias/f", "x");
  EXPECT_TRUE(core::Is(err, ErrUnsafePath)) << err.Message();
  EXPECT_EQ(err.Message(),
            "archive: unsafe entry path: \"alias/f\": path goes through a symbolic link");
  EXPECT_TRUE(fs::is_empty(dest_ + "/real"));
  ex->Cleanup();

  // A folder this extraction made, turned into a link leaving the destination before the next
  // entry into it.
  ex = Make();
  ASSERT_FALSE(FileError(*ex, "made/a", "x"));
  // Having made the folder earlier must not be taken as proof that the path still leads to it.
  fs::rename(dest_ + "/made", tmp_.Path() + "/made-moved");
  fs::create_symlink(outside.Path(), dest_ + "/made");
  err = FileError(*ex, "made/b", "x");
  EXPECT_TRUE(core::Is(err, ErrUnsafePath)) << err.Message();
  EXPECT_TRUE(fs::is_empty(outside.Path()));
  ex->Cleanup();
  // Removes the link itself, not the folder it points to.
  fs::remove(dest_ + "/made");

  // A link on the way that dangles is refused by the join.
  fs::create_symlink(tmp_.Path() + "/nowhere", dest_ + "/dangling");
  ex = Make();
  err = FileError(*ex, "dangling/f", "x");
  EXPECT_EQ(err.Message(),
            "archive: unsafe entry path: \"dangling/f\": path goes through a dangling symbolic link");
  ex->Cleanup();
}

TEST_F(ExtractorTest, DestinationParentsAreMadeAndRemoved) {
  dest_ = tmp_.Path() + "/x/y/z";
  auto ex = Make();
  EXPECT_EQ(ModeOf(tmp_.Path() + "/x"), 0755u);
  ASSERT_FALSE(FileError(*ex, "d/f", "x"));
  // The missing parents were created too, so the removal goes up to "x".
  ex->Cleanup();
  EXPECT_FALSE(fs::exists(tmp_.Path() + "/x"));

  WriteFile(tmp_.Path() + "/file", "");
  auto refused = Extractor::New(core::Context::Background(), tmp_.Path() + "/file/sub", 0, {});
  ASSERT_FALSE(refused);
  // The message names the part of the path that is a file, not the whole destination.
  EXPECT_EQ(refused.error().Message(),
            "archive: destination " + tmp_.Path() + "/file is not a directory");
}

TEST_F(ExtractorTest, ProgressEveryMebibyteAndAtTheEnd) {
  std::vector<std::pair<int64_t, int64_t>> reports;
  Options opts;
  // Holds reports by reference, so reports is declared before any extractor that calls it.
  opts.progress = [&](int64_t written, int64_t total) { reports.emplace_back(written, total); };
  for (int64_t declared : {int64_t{-1}, int64_t{3670016}}) {
    SCOPED_TRACE(declared);
    reports.clear();
    fs::remove_all(dest_);
    auto ex = Make(opts);
    // Without Declare the total is reported as -1.
    if (declared > 0) {
      ASSERT_TRUE(ex->Declare(declared));
    }
    // Pieces of the copy buffer's size: 3.5 MiB in 14 reads.
    StringReader data(std::string(3670016, 'p'), kCopyBuffer);
    ASSERT_TRUE(ex->File("big", 0644, -1, {}, data));
    ex->Progress(true);
    const int64_t mib = 1 << 20;
    // A report follows each fourth read of 256 KiB, at 1, 2 and 3 MiB; the final call adds the
    // remaining half.
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{
                           {mib, declared}, {2 * mib, declared}, {3 * mib, declared},
                           {3670016, declared}}));
    ex->Cleanup();
  }
}

}  // namespace
}  // namespace dovrik::archive::internal
