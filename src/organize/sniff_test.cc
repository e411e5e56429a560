#include "organize/sniff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"

namespace dovrik::organize {
namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string NameOf(const core::Result<const FileType*>& got) {
  if (!got) return "error: " + got.error().Message();
  return *got ? (*got)->name : "";
}

TEST(SniffFile, FilesOfEveryKind) {
  platform::ScopedTempDir dir("organize-sniff");
  Write(dir / "empty", "");
  Write(dir / "note.txt", "MZ is how the note begins.\n");
  Write(dir / "page", "<html><body>hi</body></html>");
  std::filesystem::create_symlink(dir / "page", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string path;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"empty file", dir / "empty", ""},           {"text starting MZ", dir / "note.txt", "text"},
      {"link to a page", dir / "link", "html"},    {"folder", dir / "folder", ""},
      {"pipe without a writer", dir / "pipe", ""}, {"character device", "/dev/null", ""},
      {"program", "/proc/self/exe", "elf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NameOf(SniffFile(row.path)), row.want);
  }
  const FileType* html = *SniffFile(dir / "page");
  EXPECT_EQ(html, TypeByName("html")) << "the table's own entry";
}

TEST(SniffFile, OpenFailuresAreErrors) {
  platform::ScopedTempDir dir("organize-sniff");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  for (const std::string& path : {dir / "missing", dir / "dangling"}) {
    SCOPED_TRACE(path);
    auto got = SniffFile(path);
    ASSERT_FALSE(got);
    EXPECT_TRUE(platform::IsNotExist(got.error()));
    EXPECT_EQ(got.error().Message(), "open " + path + ": no such file or directory");
  }
  // A folder opens for reading; only its type says no.
  auto folder = SniffFile(dir.Path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, nullptr);
}

}  // namespace
}  // namespace dovrik::organize
