#include "media/internal/proc/lines.h"

#include <gtest/gtest.h>

#include "media/internal/proc/tail.h"

namespace dovrik::media::proc {
namespace {

using Lines = std::vector<std::string>;

// A reader over fixed pieces: each read hands out at most the rest of the current piece.
struct PieceReader {
  std::vector<std::string> pieces;
  size_t piece = 0, off = 0, reads_after_end = 0;
  int fail_at = -1;  // index of the piece whose read fails instead
  core::Result<size_t> operator()(std::span<char> buf) {
    while (piece < pieces.size() && pieces[piece].empty() && static_cast<int>(piece) != fail_at) {
      ++piece;
    }
    if (piece >= pieces.size()) {
      ++reads_after_end;
      return 0;
    }
    if (static_cast<int>(piece) == fail_at && off == 0) {
      ++piece;
      return core::Fail(core::Error::New("broken"));
    }
    size_t n = std::min(buf.size(), pieces[piece].size() - off);
    std::copy_n(pieces[piece].data() + off, n, buf.data());
    off += n;
    if (off == pieces[piece].size()) ++piece, off = 0;
    return n;
  }
};

Lines Scan(PieceReader& reader) {
  Lines got;
  ScanLines(std::ref(reader), [&](std::string_view l) { got.emplace_back(l); });
  return got;
}

Lines Written(const std::vector<std::string>& pieces, bool flush) {
  Lines got;
  LineWriter w([&](std::string_view l) { got.emplace_back(l); });
  for (const auto& p : pieces) w.Write(p);
  if (flush) w.Flush();
  return got;
}

constexpr std::string_view kMixed = "a\r\nb\n\n   c  \r\t \n50%\r60%\rlast";

TEST(Lines, EveryReaderSplitsAtCROrLFTrimsAndDropsEmptyLinesAtAnyChunkBoundary) {
  const Lines want = {"a", "b", "c", "50%", "60%", "last"};
  for (size_t cut = 0; cut <= kMixed.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::string> pieces = {std::string(kMixed.substr(0, cut)),
                                       std::string(kMixed.substr(cut))};
    PieceReader reader{.pieces = pieces};
    EXPECT_EQ(Scan(reader), want);
    EXPECT_EQ(Written(pieces, true), want);
  }
  Tail tail;
  tail.Write(kMixed);
  EXPECT_EQ(tail.Lines(), want);
}

TEST(Lines, PartialLastLineWaitsForTheNextTerminatorOrFlush) {
  EXPECT_EQ(Written({"50%\r60%\r7"}, false), (Lines{"50%", "60%"}));
  EXPECT_EQ(Written({"50%\r60%\r7"}, true), (Lines{"50%", "60%", "7"}));
  EXPECT_EQ(Written({"50%\r60%\r7", "0%\n"}, false), (Lines{"50%", "60%", "70%"}));
  EXPECT_EQ(Written({" \t\r\n  "}, true), Lines{});
}

TEST(Lines, OverlongLinesAreCutAndNoByteIsLost) {
  std::string body;
  for (int i = 0; i < 70000; ++i) body += static_cast<char>('a' + i % 26);
  std::string input = body + "\nend";

  // LineWriter cuts at exactly 65,536 bytes.
  Lines written = Written({input.substr(0, 30000), input.substr(30000)}, true);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], body.substr(0, 65536));
  EXPECT_EQ(written[1], body.substr(65536));
  EXPECT_EQ(written[2], "end");

  // ScanLines hands over what it holds once 61,440 bytes are waiting, whatever the read sizes.
  for (size_t piece : {size_t{1000}, size_t{4096}, input.size()}) {
    SCOPED_TRACE(piece);
    PieceReader reader;
    for (size_t off = 0; off < input.size(); off += piece)
      reader.pieces.push_back(input.substr(off, piece));
    Lines got = Scan(reader);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.back(), "end");
    std::string joined;
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      if (i + 2 < got.size()) {
        EXPECT_GE(got[i].size(), kScanLineLimit);
      }
      EXPECT_LE(got[i].size(), 65536u);
      joined += got[i];
    }
    EXPECT_EQ(joined, body);
  }
}

TEST(Lines, ScanLinesKeepsTheLineInProgressAndDrainsTheReaderAfterAnError) {
  PieceReader reader{.pieces = {"one\ntw", "o\nlost\n", "more\n", "and more"}, .fail_at = 1};
  EXPECT_EQ(Scan(reader), (Lines{"one", "tw"}));
  EXPECT_EQ(reader.piece, reader.pieces.size());
  EXPECT_EQ(reader.reads_after_end, 1u);
}

TEST(Tail, KeepsTheMostRecentBytesUpToItsLimit) {
  std::string ten_thousand;
  for (int i = 0; i < 10000; ++i) ten_thousand += static_cast<char>('0' + i % 10);
  struct Row {
    const char* name;
    long max;
    std::vector<std::string> writes;
    std::string want;
  } rows[] = {
      {.name = "one large write",
       .max = 4096,
       .writes = {ten_thousand},
       .want = ten_thousand.substr(10000 - 4096)},
      {.name = "many small writes", .max = 5, .writes = {"abc", "defg", "h"}, .want = "defgh"},
      {.name = "under the limit", .max = 100, .writes = {"abc", "def"}, .want = "abcdef"},
      {.name = "default limit",
       .max = 0,
       .writes = {std::string(70000, 'x'), "end"},
       .want = std::string(65533, 'x') + "end"},
      {.name = "negative means default",
       .max = -1,
       .writes = {std::string(65536, 'y')},
       .want = std::string(65536, 'y')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Tail tail(row.max);
    for (const auto& w : row.writes) tail.Write(w);
    EXPECT_EQ(tail.String(), row.want);
  }
}

}  // namespace
}  // namespace dovrik::media::proc
