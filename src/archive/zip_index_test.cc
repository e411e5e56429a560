/*
 * Builds ZIP archives with shell tools in a temporary directory and reads them back through the
 * index, which fetches its bytes from a callback over a string in memory. The callback counts the
 * bytes requested, so a test can check how much is read as well as what comes back. The failure
 * cases cover encryption, an unsupported method, an entry limit and a truncated directory.
 */
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "archive/internal/archive_testing.h"
#include "archive/internal/reader.h"
#include "platform/scoped_temp_dir.h"
#include "platform/unique_fd.h"

namespace dovrik::archive {
namespace {

using internal::ReadFile;

// Serves a file's bytes and counts what was asked for.
struct CountingReadAt {
  explicit CountingReadAt(std::string bytes) : data(std::move(bytes)) {}
  ReadAtFunc Func() {
    // The lambda captures this, so the struct must outlive the returned function and must not be
    // moved meanwhile.
    return [this](int64_t offset, size_t n, std::string& out) {
      // Counted before the range check, so a refused read is included.
      asked += n;
      if (offset < 0 || static_cast<uint64_t>(offset) + n > data.size()) return false;
      out = data.substr(static_cast<size_t>(offset), n);
      return true;
    };
  }
  std::string data;
  size_t asked = 0;
};

class ZipIndexTest : public ::testing::Test {
 protected:
  void Sh(const std::string& command) {
    // A failed assertion here leaves Sh alone; the calling test goes on.
    ASSERT_TRUE(internal::RunShell("cd '" + tmp_.Path() + "' && " + command)) << command;
  }
  platform::ScopedTempDir tmp_{"archive-zip-index"};
};

TEST_F(ZipIndexTest, NamesAndPrefixesOfRealZips) {
  Sh("seq 1 200000 > big.txt && printf 'short' > s.txt && zip -q -X -9 a.zip big.txt s.txt && "
     "zip -q -X -P secret enc.zip s.txt && 7zz a -bd -bso0 -tzip -mm=PPMd ppmd.zip big.txt");
  CountingReadAt file(ReadFile(tmp_ / "a.zip"));
  ReadAtFunc read_at = file.Func();
  auto zip = OpenZipIndex(read_at, static_cast<int64_t>(file.data.size()), 10);
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(zip->Names(), (std::vector<std::string>{"big.txt", "s.txt"}));
  // Drops the bytes used to open the index, so the bound below covers the prefix read alone.
  file.asked = 0;
  auto head = zip->ReadPrefix(0, 20);
  ASSERT_TRUE(head) << head.error().Message();
  // Twenty bytes: nine digits with their newlines make 18, and "10" fills the last two.
  EXPECT_EQ(*head, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  // The text is 1288895 bytes before compression, far above this bound.
  EXPECT_LE(file.asked, 30u + 64 * 1024) << "the local header and one piece of the member";
  auto whole = zip->ReadPrefix(1, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "short");

  struct Row {
    const char* name;
    std::string zip;
    core::Error want;
  };
  // Both archives open normally; the error comes from reading the member.
  for (const Row& row : std::vector<Row>{{"encrypted", "enc.zip", ErrPasswordRequired},
                                         {"PPMd", "ppmd.zip", ErrUnsupported}}) {
    SCOPED_TRACE(row.name);
    CountingReadAt other(ReadFile(tmp_ / row.zip));
    ReadAtFunc other_read = other.Func();
    auto index = OpenZipIndex(other_read, static_cast<int64_t>(other.data.size()), 10);
    ASSERT_TRUE(index) << index.error().Message();
    auto got = index->ReadPrefix(0, 10);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), row.want)) << got.error().Message();
  }
}

TEST_F(ZipIndexTest, DirectoryFailures) {
  Sh("printf a > a && printf b > b && printf c > c && zip -q -X three.zip a b c");
  std::string three = ReadFile(tmp_ / "three.zip");
  CountingReadAt file(three);
  ReadAtFunc read_at = file.Func();
  // Three entries against a limit of two.
  auto limited = OpenZipIndex(read_at, static_cast<int64_t>(three.size()), 2);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(core::Is(limited.error(), ErrLimit)) << limited.error().Message();

  // The end record closes the file, so dropping ten bytes cuts into it.
  CountingReadAt cut(three.substr(0, three.size() - 10));
  ReadAtFunc cut_read = cut.Func();
  auto broken = OpenZipIndex(cut_read, static_cast<int64_t>(cut.data.size()), 10);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(core::Is(broken.error(), ErrCorrupted)) << broken.error().Message();
}

}  // namespace
}  // namespace dovrik::archive
