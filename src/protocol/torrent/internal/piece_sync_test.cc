#include "protocol/torrent/internal/piece_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/scoped_temp_dir.h"

namespace dovrik::torrent {
namespace {

Layout ThreeFiles() {
  // Pieces of 10 bytes; a padding file ends piece 2, an empty file holds none, and piece 4 is
  // shared by b.bin and c.bin.
  Layout lay;
  lay.piece_len = 10;
  int64_t off = 0;
  auto add = [&](std::string rel, int64_t len, bool pad = false) {
    lay.files.push_back(FileEntry{.index = static_cast<int>(lay.files.size()),
                                  .rel = rel,
                                  .slash = rel,
                                  .length = len,
                                  .offset = off,
                                  .padding = pad});
    off += len;
  };
  add("a.bin", 25);        // bytes 0-24: pieces 0-2
  add(".pad/5", 5, true);  // 25-29: piece 2
  add("e.bin", 0);         // nothing
  add("b.bin", 12);        // 30-41: pieces 3-4
  add("c.bin", 8);         // 42-49: piece 4
  lay.total = off;
  lay.num_pieces = 5;
  return lay;
}

TEST(PieceSyncTest, FilesOfPiecesAreTheFilesHoldingThem) {
  const Layout lay = ThreeFiles();
  struct Case {
    std::vector<uint32_t> pieces;
    std::vector<std::string> files;
  };
  for (const Case& c : {
           Case{{}, {}}, Case{{0}, {"a.bin"}},
           Case{{2}, {"a.bin"}},  // the padding file is never flushed
           Case{{3}, {"b.bin"}}, Case{{4}, {"b.bin", "c.bin"}},       // a piece across two files
           Case{{1, 4}, {"a.bin", "b.bin", "c.bin"}}, Case{{9}, {}},  // past the end
       }) {
    EXPECT_EQ(FilesOfPieces(lay, c.pieces), c.files)
        << (c.pieces.empty() ? -1 : static_cast<int>(c.pieces.front()));
  }
}

TEST(PieceSyncTest, SyncFlushesTheFilesAndReportsAMissingOne) {
  platform::ScopedTempDir dir("piece-sync");
  const Layout lay = ThreeFiles();
  for (const char* name : {"a.bin", "b.bin"}) std::ofstream(dir / name) << "x";
  EXPECT_TRUE(SyncPieceFiles(dir.Path(), lay, {0, 3}));
  auto missing = SyncPieceFiles(dir.Path(), lay, {4});  // c.bin was never written
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("c.bin"), std::string::npos)
      << missing.error().Message();

  // c.bin set aside: its share of piece 4 is in the part file, flushed when it is there, and a
  // missing chosen file still fails.
  const std::vector<bool> c_aside = {false, false, false, false, true};
  EXPECT_TRUE(SyncPieceFiles(dir.Path(), lay, {4}, c_aside, ".h.parts"));
  std::ofstream(dir / ".h.parts") << "x";
  EXPECT_TRUE(SyncPieceFiles(dir.Path(), lay, {4}, c_aside, ".h.parts"));
  ASSERT_EQ(::chmod((dir / ".h.parts").c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(SyncPieceFiles(dir.Path(), lay, {4}, c_aside, ".h.parts"));
  }
  EXPECT_TRUE(SyncPieceFiles(dir.Path(), lay, {3}, c_aside, ".h.parts"));  // no piece of c.bin
  auto chosen =
      SyncPieceFiles(dir.Path(), lay, {4}, {false, false, false, true, false}, ".h.parts");
  EXPECT_FALSE(chosen) << "c.bin is chosen and missing";
}

}  // namespace
}  // namespace dovrik::torrent
