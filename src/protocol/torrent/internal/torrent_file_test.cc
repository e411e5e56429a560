/*
 * Runs the path, read and write functions, the latter two against real files in temporary folders.
 * The path test is a table of IDs and needs no disk. The write test reads its result back through
 * ReadTorrentFile, so a broken read can fail it too.
 */
#include "protocol/torrent/internal/torrent_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/scoped_temp_dir.h"
#include "protocol/torrent/internal/metainfo.h"

namespace dovrik::torrent {
namespace {

void WriteFile(const std::string& path, const std::string& data) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(StoredTorrentPath, OnlyPlainTaskIDs) {
  struct Row {
    std::string id;
    bool stored;
  };
  // The rows of 64 and 65 letters sit on either side of the length limit.
  for (const Row& row : std::vector<Row>{{"AbC_12-x", true},
                                         {std::string(64, 'a'), true},
                                         {std::string(65, 'a'), false},
                                         {"", false},
                                         {"../x", false},
                                         {"a/b", false},
                                         {"a.b", false},
                                         {"é", false}}) {
    SCOPED_TRACE(row.id);
    auto path = StoredTorrentPath("/data/torrents", row.id);
    EXPECT_EQ(path.has_value(), row.stored);
    // A failed EXPECT_EQ does not stop the test, so an empty result must be kept from the
    // dereference below.
    if (path) {
      EXPECT_EQ(*path, "/data/torrents/" + row.id + ".torrent");
    }
  }
}

TEST(ReadTorrentFile, RegularFilesUpToTheLimit) {
  platform::ScopedTempDir dir("dovrik-torrent-file");
  const std::string exact = dir.Path("exact.torrent");
  WriteFile(exact, std::string(kMaxTorrentFileSize, 'e'));
  auto got = ReadTorrentFile(exact);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), static_cast<size_t>(kMaxTorrentFileSize));

  const std::string over = dir.Path("over.torrent");
  // One byte over is enough: the size from fstat refuses it before any read.
  WriteFile(over, std::string(kMaxTorrentFileSize + 1, 'o'));
  EXPECT_EQ(ReadTorrentFile(over).error().Message(), over + " is larger than 16777216 bytes");

  const std::string fifo = dir.Path("fifo.torrent");
  // Nothing opens this FIFO for writing, so a blocking open in the reader would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadTorrentFile(fifo).error().Message(), fifo + " is not a regular file");
  // A directory can be opened read-only, so this reaches the file-type test, while the missing
  // file below already fails at open.
  EXPECT_EQ(ReadTorrentFile(dir.Path()).error().Message(), dir.Path() + " is not a regular file");
  EXPECT_FALSE(ReadTorrentFile(dir.Path("missing.torrent")));
}

TEST(WriteStoredTorrent, ReplacesAtomicallyWithOwnerOnlyModes) {
  platform::ScopedTempDir dir("dovrik-torrent-file");
  const std::string tdir = dir.Path("torrents");
  // The folder does not exist yet, so this first write also covers its creation; the second covers
  // replacement.
  ASSERT_TRUE(WriteStoredTorrent(tdir, "task1", "first"));
  ASSERT_TRUE(WriteStoredTorrent(tdir, "task1", "second"));
  EXPECT_EQ(ReadTorrentFile(tdir + "/task1.torrent").value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat((tdir + "/task1.torrent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the target is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tdir)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"task1.torrent"});
  EXPECT_FALSE(WriteStoredTorrent(tdir, "../escape", "x"));
  // From tdir, "../escape" would land in the parent folder, so that is where a stray file is
  // looked for.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("escape.torrent")));
}

}  // namespace
}  // namespace dovrik::torrent
