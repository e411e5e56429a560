/*
 * Checks the file-name helpers in two ways: tables of names for the functions that only read text,
 * and real files in a fresh temporary folder for those that look at or change a folder. The rename
 * tests judge success by content as well as by path, since each file holds a text that tells whose
 * it is. Where a case depends on timing or on the file system, a ScopedFs swaps the link or the
 * refusing rename for a lambda that fails, or that creates a competing file just before the real
 * call. One test runs a real competing thread instead.
 */
#include "organize/internal/names.h"
#include "organize/internal/organize_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/errors.h"
#include "organize/internal/fs_seam.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"
#include "segfile/move.h"

namespace dovrik::organize {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

// Compares kind, op and message separately, so a changed wording or a different error type fails
// on its own line. An ASSERT here ends only this helper, not the test that called it.
void ExpectRenameError(const core::Result<std::string>& r, std::string_view message) {
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_NE(te, nullptr) << r.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kIO);
  EXPECT_EQ(te->op, "rename");
  EXPECT_EQ(te->message, message);
}

// Each row pins one limit of the split. "x.longextension1" has 14 characters after its dot, over
// the limit of 10, "report.2024" has no letter there, and "a.7z" passes because a single letter is
// enough. Where no extension is found, the base must be the whole name, trailing dot or tilde
// included.
TEST(SplitExt, Table) {
  struct Row {
    std::string name, base, ext;
  } rows[] = {
      {"report.pdf", "report", "pdf"},
      {"Backup.TAR.GZ", "Backup", "TAR.GZ"},
      {"a.tar.zst", "a", "tar.zst"},
      {"a.tar.z", "a", "tar.z"},
      {"a.tar.lzma", "a", "tar.lzma"},
      {".tar.gz", ".tar", "gz"},  // the compound needs a longer name
      {"a.b.c", "a.b", "c"},
      {".bashrc", ".bashrc", ""},
      {"notes.", "notes.", ""},
      {"report.2024", "report.2024", ""},
      {"x.longextension1", "x.longextension1", ""},
      {"photo.jpg~", "photo.jpg~", ""},
      {"a.mp3", "a", "mp3"},
      {"a.7z", "a", "7z"},
      {"README", "README", ""},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NameParts parts = SplitExt(row.name);
    EXPECT_EQ(parts.base, row.base);
    EXPECT_EQ(parts.ext, row.ext);
  }
  // Unlike SplitExt, LastExt takes only the part after the last dot and lowers its case: "A.PDF"
  // gives "pdf", while SplitExt would keep "PDF".
  EXPECT_EQ(LastExt("a.tar.gz"), "gz");
  EXPECT_EQ(LastExt("A.PDF"), "pdf");
  EXPECT_EQ(LastExt("README"), "");
}

TEST(Numbered, KeepsTheWholeExtension) {
  EXPECT_EQ(Numbered("report.pdf", 2), "report (2).pdf");
  // The number goes before the compound extension; splitting at the last dot would give "data.tar
  // (1).gz" instead.
  EXPECT_EQ(Numbered("data.tar.gz", 1), "data (1).tar.gz");
  EXPECT_EQ(Numbered("a.tar.xz", 4), "a (4).tar.xz");
  EXPECT_EQ(Numbered("README", 3), "README (3)");
}

TEST(Exists, DanglingLinksAndUnreadableFoldersCountAsTaken) {
  platform::ScopedTempDir d("dovrik-names");
  EXPECT_FALSE(Exists(d.Path("none")));
  // The link's target does not exist, so a lookup that follows links would report a missing entry
  // and the name would wrongly look free.
  ASSERT_EQ(::symlink("nowhere", d.Path("dangling").c_str()), 0);
  EXPECT_TRUE(Exists(d.Path("dangling")));
  // A lookup that fails for another reason than a missing entry: not free.
  EXPECT_TRUE(Exists(d.Path(std::string(300, 'x'))));
}

// FreePath creates nothing: the first call answers a.txt, and the name is still free until the
// loop below writes it. With a.txt and the numbers 1 and 2 taken, the first gap is 3.
TEST(FreePath, FirstFreeNumberedName) {
  platform::ScopedTempDir d("dovrik-names");
  EXPECT_EQ(FreePath(d.Path(), "a.txt").value(), d.Path("a.txt"));
  for (const char* name : {"a.txt", "a (1).txt", "a (2).txt"}) WriteFile(d.Path(name), "x");
  EXPECT_EQ(FreePath(d.Path(), "a.txt").value(), d.Path("a (3).txt"));

  auto refused = FreePath(d.Path(), "../escape.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::As<core::TaskError>(refused.error())->kind, core::ErrorKind::kUnsafePath);
}

TEST(FreePath, GivesUpAfterTheLastNumberedName) {
  platform::ScopedTempDir d("dovrik-names");
  WriteFile(d.Path("f"), "");
  // Together with "f" itself this occupies 10000 names, up to "f (9999)". A single gap would make
  // the call succeed, so the loop has to include kMaxNumberedNames.
  for (int n = 1; n <= kMaxNumberedNames; ++n) WriteFile(d.Path(Numbered("f", n)), "");
  auto full = FreePath(d.Path(), "f");
  ExpectRenameError(full, "too many files with the same name");
}

TEST(RenameFree, NeverReplacesAnExistingFile) {
  platform::ScopedTempDir d("dovrik-names");
  WriteFile(d.Path("file.bin"), "payload");
  // Its own name: nothing to do.
  EXPECT_EQ(RenameFree(d.Path("file.bin"), "file.bin").value(), d.Path("file.bin"));

  WriteFile(d.Path("b.bin"), "other");
  WriteFile(d.Path("b (1).bin"), "other 1");
  // b.bin and b (1).bin are both taken, so the file must land on number 2. The reads that follow
  // show that the two occupants kept their content and that the old name is gone.
  auto moved = RenameFree(d.Path("file.bin"), "b.bin");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, d.Path("b (2).bin"));
  EXPECT_EQ(ReadFile(*moved), "payload");
  EXPECT_EQ(ReadFile(d.Path("b.bin")), "other");
  EXPECT_EQ(ReadFile(d.Path("b (1).bin")), "other 1");
  EXPECT_FALSE(Exists(d.Path("file.bin")));

  // A name with a slash would leave the folder's own level; it is refused before anything moves,
  // so the file must still be at its path.
  auto refused = RenameFree(*moved, "sub/x.bin");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Exists(*moved));
}

TEST(RenameFree, ALetterCaseChangeIsARenameOnlyWhenBothNamesAreOneFile) {
  platform::ScopedTempDir d("dovrik-names");
  // On this file system File.bin is another name: the file simply takes it.
  WriteFile(d.Path("file.bin"), "payload");
  EXPECT_EQ(RenameFree(d.Path("file.bin"), "File.bin").value(), d.Path("File.bin"));
  EXPECT_EQ(ReadFile(d.Path("File.bin")), "payload");

  // Another file that differs only in case is never replaced.
  WriteFile(d.Path("doc.txt"), "mine");
  // Needs a case-sensitive file system, where doc.txt and Doc.txt are two separate files. As they
  // are not one file, the change of case gets no special treatment and the numbered name is used.
  WriteFile(d.Path("Doc.txt"), "theirs");
  EXPECT_EQ(RenameFree(d.Path("doc.txt"), "Doc.txt").value(), d.Path("Doc (1).txt"));
  EXPECT_EQ(ReadFile(d.Path("Doc.txt")), "theirs");

  // Both names one file (what a case-insensitive volume shows): the refusing rename decides, and
  // a refusal leaves both in place.
  WriteFile(d.Path("one.txt"), "one");
  // A second hard link makes both names lead to one file, which imitates a case-insensitive volume
  // on a case-sensitive one. ONE.txt is a real entry here, so the refusing rename fails, and the
  // result must be an error rather than "ONE (1).txt".
  ASSERT_EQ(::link(d.Path("one.txt").c_str(), d.Path("ONE.txt").c_str()), 0);
  ExpectRenameError(RenameFree(d.Path("one.txt"), "ONE.txt"), "cannot rename the file");
  EXPECT_EQ(ReadFile(d.Path("one.txt")), "one");
  EXPECT_EQ(ReadFile(d.Path("ONE.txt")), "one");
}

TEST(RenameFree, WithoutHardLinksTheRenameStillRefusesToReplace) {
  platform::ScopedTempDir d("dovrik-names");
  WriteFile(d.Path("src.bin"), "payload");
  WriteFile(d.Path("dst.bin"), "existing");
  int renames = 0;
  // The link is refused as on a file system without hard links; a creator takes the numbered name
  // between the check and the rename, which then refuses.
  internal::ScopedFs fs({.link =
                             [](const char*, const char*) {
                               // Fails the way link(2) does, with -1 and the reason in errno;
                               // EPERM is what Linux reports for a file system without hard links.
                               errno = EPERM;
                               return -1;
                             },
                         .rename_no_replace = [&](const std::string& src,
                                                  const std::string& dst) -> core::Result<void> {
                           // Only the first call meets a competitor. dst.bin exists from the
                           // start, so that call aims at "dst (1).bin", finds it just created and
                           // refuses; the second call gets "dst (2).bin". Passing on to the real
                           // RenameNoReplace keeps the refusal genuine.
                           if (++renames == 1) WriteFile(dst, "racer");
                           return segfile::RenameNoReplace(src, dst);
                         }});
  auto moved = RenameFree(d.Path("src.bin"), "dst.bin");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, d.Path("dst (2).bin"));
  EXPECT_EQ(ReadFile(d.Path("dst.bin")), "existing");
  EXPECT_EQ(ReadFile(d.Path("dst (1).bin")), "racer");
  EXPECT_EQ(ReadFile(*moved), "payload");
}

TEST(RenameFree, AFailingFallbackRenameLeavesTheFile) {
  platform::ScopedTempDir d("dovrik-names");
  WriteFile(d.Path("src.bin"), "payload");
  internal::ScopedFs fs({.link =
                             [](const char*, const char*) {
                               errno = EPERM;
                               return -1;
                             },
                         .rename_no_replace = [](const std::string& src,
                                                 const std::string& dst) -> core::Result<void> {
                           // EACCES does not mean that the name is taken, so trying further
                           // numbers would not help: the call must give up with the general rename
                           // error and leave src.bin where it is.
                           return core::Fail(platform::Errno("rename", src + " " + dst, EACCES));
                         }});
  ExpectRenameError(RenameFree(d.Path("src.bin"), "dst.bin"), "cannot rename the file");
  EXPECT_EQ(ReadFile(d.Path("src.bin")), "payload");
}

TEST(RenameFree, ALinkRacedForTheNameMovesOn) {
  platform::ScopedTempDir d("dovrik-names");
  WriteFile(d.Path("src.bin"), "payload");
  internal::ScopedFs fs({.link = [&](const char* from, const char* to) {
    // The competing file appears after any check for a free name and right before the real link,
    // which then fails because dst.bin exists. Other targets pass through untouched, so "dst
    // (1).bin" succeeds. The string_view makes this a comparison of text, not of pointers.
    if (std::string_view(to) == d.Path("dst.bin")) WriteFile(to, "racer");
    return ::link(from, to);
  }});
  auto moved = RenameFree(d.Path("src.bin"), "dst.bin");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, d.Path("dst (1).bin"));
  EXPECT_EQ(ReadFile(d.Path("dst.bin")), "racer");
}

TEST(RenameFree, AgainstARacingCreatorEveryFileKeepsItsContent) {
  platform::ScopedTempDir d("dovrik-names");
  constexpr int kFiles = 200;
  std::atomic<bool> stop{false};
  // Claims the names as fast as it can, each exclusively with its own content.
  std::thread creator([&] {
    // Cycles through t.bin and t (1).bin to t (199).bin, the same names the renames below try.
    // Going round again lets it claim any name that was not taken before.
    for (int n = 0; !stop.load(); n = (n + 1) % kFiles) {
      std::string path = d.Path(n == 0 ? std::string("t.bin") : Numbered("t.bin", n));
      // O_EXCL makes the open fail on an existing name, so this thread cannot overwrite a file
      // that was moved there; a failed open simply goes on to the next number.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) continue;
      (void)::write(fd, "racer", 5);
      ::close(fd);
    }
  });
  std::vector<std::string> moved;
  for (int i = 0; i < 50; ++i) {
    std::string src = d.Path("src-" + std::to_string(i));
    WriteFile(src, "payload " + std::to_string(i));
    // All 50 files ask for the same name, so each call competes with the creator and also has to
    // step over the files moved earlier. Numbers above 199 are fine once the creator has filled
    // its range.
    auto to = RenameFree(src, "t.bin");
    ASSERT_TRUE(to) << to.error().Message();
    moved.push_back(*to);
  }
  // The creator must have finished before anything is read: between its open and its write a file
  // is empty, and would match neither expected content.
  stop = true;
  creator.join();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadFile(moved[i]), "payload " + std::to_string(i));
  size_t racers = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.Path())) {
    std::string content = ReadFile(e.path());
    EXPECT_TRUE(content == "racer" || content.starts_with("payload ")) << e.path();
    // Adds one for a file of the creator and zero for a moved one.
    racers += content == "racer";
  }
  // The two groups must add up to the number of entries in the folder. An old src name left behind
  // next to its new link would make the folder larger than the sum.
  EXPECT_EQ(racers + moved.size(),
            static_cast<size_t>(std::distance(std::filesystem::directory_iterator(d.Path()),
                                              std::filesystem::directory_iterator())));
}

TEST(IsGenericName, Table) {
  const FileType* pdf = TypeByName("pdf");
  const FileType* html = TypeByName("html");
  // A null type has a meaning of its own in the rows below, that no content was detected, so a
  // failed lookup here would silently change what they test.
  ASSERT_NE(pdf, nullptr);
  ASSERT_NE(html, nullptr);
  struct Row {
    std::string name;
    const FileType* type;
    bool generic;
  } rows[] = {
      {"download.php", pdf, true},
      {"page.html", html, false},
      {"index.html", nullptr, true},
      {"invoice", nullptr, true},
      {"archive.7z.001", nullptr, false},
      {"Report.PDF", pdf, false},
      {"x.crdownload", nullptr, true},
      {"report.php", nullptr, false},  // a page extension counts only against a detected type
      {" Download .pdf", pdf, true},
      {"DOCUMENT.docx", nullptr, true},
  };
  for (const Row& row : rows) {
    // "download.php" with a PDF inside is generic, while "report.php" without a detected type is
    // not. " Download .pdf" shows that the base is trimmed and lowered before it is compared, and
    // "archive.7z.001" that a volume counts as named although its digits are no extension.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsGenericName(row.name, row.type), row.generic);
  }
}

TEST(IsVolumeName, Table) {
  struct Row {
    std::string name;
    bool volume;
  } rows[] = {
      {"movie.mkv.001", true}, {"backup.bin.12", true},   {"x.tar.gz.003", true},
      {"file.001", false},     {"disk.iso.00001", false}, {"a.unknownext.001", false},
      {".001", false},         {"movie.mkv.", false},     {"movie.mkv.01a", false},
  };
  for (const Row& row : rows) {
    // The refused rows each break one condition: "file.001" has no extension before the digits,
    // "disk.iso.00001" has five digits, "a.unknownext.001" has an extension that is not known, and
    // "movie.mkv.01a" ends in a letter.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsVolumeName(row.name), row.volume);
  }
}

}  // namespace
}  // namespace dovrik::organize
