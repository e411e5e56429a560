/*
 * Checks how an info dictionary becomes a list of relative paths with offsets, and which
 * dictionaries are refused on the way. Multi and Single build dictionaries whose piece hashes
 * normally agree with the file lengths, so a test starts from a valid input and then spoils one
 * field to reach one particular refusal. The BuildLayout tests compare paths, units, totals or
 * error messages, while the later ones call the shape check, the reserved-name check, rerooting
 * and the containment check directly. Tests share constants but no changing state, so they can run
 * in any order.
 */
#include "protocol/torrent/internal/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "protocol/torrent/internal/errors.h"

namespace dovrik::torrent {
namespace {

// The explicit lengths keep the zero byte at index 8. Built from the pointer alone, the first half
// would end after 8 bytes instead of 10.
const std::string kHash = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11", 10) +
                          std::string("\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb", 10);
// kHash in lower-case hex, the text expected wherever a blank torrent name is replaced.
const char* kHashHex = "0123456789abcdef00112233445566778899aabb";

// A v1 multi-file dictionary with a matching piece count (piece length 16).
InfoDict Multi(std::string name, std::vector<InfoFile> files) {
  InfoDict d;
  d.name = std::move(name);
  d.piece_length = 16;
  d.has_files = true;
  d.files = std::move(files);
  int64_t total = 0;
  bool overflow = false;
  // The builtin stores the wrapped sum and reports the overflow, so the flag has to be collected
  // over the whole loop: a later addition may succeed again.
  for (const auto& f : d.files) overflow |= __builtin_add_overflow(total, f.length, &total);
  // Rounds up to whole pieces at 20 bytes a hash: 41 bytes give 40 / 16 + 1 = 3 pieces, so 60. A
  // total that is zero, negative or overflowing gets no hashes, and tests that need some there set
  // pieces_size themselves.
  d.pieces_size = !overflow && total > 0 ? ((total - 1) / 16 + 1) * 20 : 0;
  return d;
}

// The single-file counterpart of Multi, with has_files left at its default. The length is expected
// to be positive: 40 gives 39 / 16 + 1 = 3 hashes, but 0 would still give one, because the
// division truncates toward zero.
InfoDict Single(std::string name, int64_t length) {
  InfoDict d;
  d.name = std::move(name);
  d.piece_length = 16;
  d.length = length;
  d.pieces_size = ((length - 1) / 16 + 1) * 20;
  return d;
}

// One file entry. The default length of 10 suits tests that care about paths alone; an attr of "p"
// marks the file as padding.
InfoFile F(std::vector<std::string> path, int64_t length = 10, std::string attr = "") {
  return InfoFile{.length = length, .path = std::move(path), .attr = std::move(attr)};
}

// The paths in layout order, padding files included, so one comparison covers both spelling and
// order.
std::vector<std::string> Slashes(const Layout& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.slash);
  return out;
}

TEST(BuildLayout, SingleFileTorrent) {
  InfoDict d = Single("report.pdf", 40);
  auto l = BuildLayout(&d, 200, kHash);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->top(), "report.pdf");
  EXPECT_EQ(l->name, "report.pdf");
  EXPECT_EQ(Slashes(*l), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(l->Units(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(l->total, 40);
  // 40 bytes in pieces of 16 need three pieces, the last holding 8 bytes.
  EXPECT_EQ(l->num_pieces, 3);
  EXPECT_EQ(l->piece_len, 16);
}

TEST(BuildLayout, MultiFileOffsetsPaddingAndUnits) {
  InfoDict d = Multi("Album", {F({"cd1", "a.flac"}, 10), F({".pad", "6"}, 6, "p"),
                               F({"cd1", "b.flac"}, 20), F({"cover.jpg"}, 5)});
  auto l = BuildLayout(&d, 200, kHash);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(Slashes(*l), (std::vector<std::string>{"Album/cd1/a.flac", "Album/.pad/6",
                                                   "Album/cd1/b.flac", "Album/cover.jpg"}));
  std::vector<int64_t> offsets;
  for (const auto& f : l->files) offsets.push_back(f.offset);
  // Each offset is the sum of the lengths before it, padding included: 0, 10, 10 + 6 = 16, 16 + 20
  // = 36. The last 5 bytes bring the total to 41.
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 10, 16, 36}));
  EXPECT_TRUE(l->files[1].padding);
  // The index is the position in the torrent's own file list, so the padding file before this one
  // still counts.
  EXPECT_EQ(l->files[2].index, 2);
  EXPECT_EQ(l->total, 41);
  EXPECT_EQ(l->Units(), std::vector<std::string>{"Album"});
}

// A torrent named "-" gets no common folder, so its files stand side by side and each first path
// component is a unit. The two files below "sub" make one unit, and the padding file makes none.
TEST(BuildLayout, DashNameHasNoTopAndPaddingIsNoUnit) {
  InfoDict d =
      Multi("-", {F({"a.txt"}), F({".pad"}, 6, "p"), F({"sub", "b.txt"}), F({"sub", "c.txt"})});
  auto l = BuildLayout(&d, 200, kHash);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->top(), "");
  EXPECT_EQ(l->name, "a.txt");
  EXPECT_EQ(l->Units(), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST(BuildLayout, BlankNameUsesInfoHash) {
  // The last name mixes a tab, a space and the ideographic space U+3000, so blank covers Unicode
  // white space too. The hash then serves as the folder of a multi-file torrent and as the file
  // name of a single-file one.
  for (std::string name : {"", "   ", "\t \u3000"}) {
    SCOPED_TRACE(name);
    InfoDict multi = Multi(name, {F({"x"})});
    auto l = BuildLayout(&multi, 200, kHash);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(Slashes(*l), std::vector<std::string>{std::string(kHashHex) + "/x"});
    InfoDict single = Single(name, 3);
    auto s = BuildLayout(&single, 200, kHash);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Slashes(*s), std::vector<std::string>{kHashHex});
    EXPECT_EQ(s->name, kHashHex);
  }
}

TEST(BuildLayout, Utf8NamesWinOverPlainOnes) {
  InfoDict d = Multi("plain", {F({"p"})});
  // Both plain names stay filled in, which shows that the UTF-8 variants are preferred and not
  // merely used as a fallback.
  d.name_utf8 = "Fête";
  d.files[0].path_utf8 = {"été.txt"};
  auto l = BuildLayout(&d, 200, kHash);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(Slashes(*l), std::vector<std::string>{"Fête/été.txt"});
}

TEST(BuildLayout, SanitizesWithinLimits) {
  // Slashes inside one component are flattened, the colon of "C:file" replaced; a long name is
  // cut to the limit, and limits outside 1..255 fall back to 200.
  InfoDict d = Multi("t", {F({"a/b"}), F({"C:file"}), F({std::string(300, 'n') + ".txt"})});
  for (int64_t max : {0, 300, 50}) {
    SCOPED_TRACE(max);
    auto l = BuildLayout(&d, max, kHash);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->files[0].slash, "t/a_b");
    EXPECT_EQ(l->files[1].slash, "t/C_file");
    // The name has 304 bytes. The cut comes out of its stem, leaving 196 or 46 bytes before the
    // ".txt".
    size_t want = max == 50 ? 50 : 200;
    // Skips the leading "t/", since the limit applies to one component and not to the whole path.
    std::string last = l->files[2].slash.substr(2);
    EXPECT_EQ(last.size(), want);
    EXPECT_TRUE(last.ends_with(".txt")) << last;
  }
  // A long name of two-byte characters is cut on a character boundary.
  InfoDict wide = Single(std::string(300, 'a'), 3);
  wide.name.clear();
  // 150 characters of two bytes make 300 bytes. The limit of 201 is odd, so a plain cut by bytes
  // would split a character; 200 bytes is the most that whole characters can fill.
  for (int i = 0; i < 150; ++i) wide.name += "\u00e9";
  auto l = BuildLayout(&wide, 201, kHash);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_LE(l->top().size(), 201u);
  EXPECT_GE(l->top().size(), 190u);
  EXPECT_TRUE(core::ValidUtf8(l->top()));
}

// One row of the refusal table: a dictionary, the exact message expected, and whether the error
// must also match ErrUnsafeTorrentPath.
struct Refusal {
  const char* name;
  InfoDict info;
  std::string message;
  bool unsafe;
};

TEST(BuildLayout, Refusals) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Clearing the length and the hashes leaves nothing of version 1. With a length still present
  // the dictionary would not count as v2-only, as the Boundaries test shows.
  InfoDict v2 = Single("x", 1);
  v2.meta_version = 2;
  v2.length = 0;
  v2.pieces_size = 0;
  InfoDict bad_pieces = Single("x", 10);
  bad_pieces.pieces_size = 19;
  InfoDict zero_plen = Single("x", 10);
  zero_plen.piece_length = 0;
  InfoDict neg_plen = Single("x", 10);
  neg_plen.piece_length = -16;
  // One past the largest accepted value; the Boundaries test covers the limit itself.
  InfoDict big_plen = Single("x", 10);
  big_plen.piece_length = kMaxPieceLength + 1;
  InfoDict neg_len = Single("x", 10);
  neg_len.length = -1;
  InfoDict no_data = Multi("x", {F({"a"}, 0)});
  // In wrapping 64-bit arithmetic the two maxima add up to -2, and the 4 makes that 2. A sum of 2
  // would need one piece, which the 20 bytes set next provide, so the piece count cannot give this
  // dictionary away: the overflow itself has to be noticed.
  InfoDict overflow = Multi("x", {F({"a"}, kMax), F({"b"}, kMax), F({"c"}, 4)});
  overflow.pieces_size = 20;
  // 40 bytes need three hashes, 60 bytes, but pieces_size holds two. It is still a multiple of 20,
  // so the refusal comes from the count and not from the field's form.
  InfoDict count = Single("x", 40);
  count.pieces_size = 40;
  // Meta version 2 does not excuse wrong v1 hashes: once some are present, their count has to
  // match.
  InfoDict hybrid_count = Single("x", 40);
  hybrid_count.meta_version = 2;
  hybrid_count.pieces_size = 40;
  // The lengths add up to 15, for which one hash is right. The total therefore looks valid, and
  // the negative length must be found file by file.
  InfoDict neg_file = Multi("x", {F({"a"}, 20), F({"b"}, -5)});
  neg_file.pieces_size = 20;

  // Shape refusals come first and path refusals after them, with file numbers counted from zero.
  // The collision rows show that paths are compared after sanitizing and without regard to case,
  // also outside ASCII: "a/b" and "a_b" both end up as "t/a_b".
  std::vector<Refusal> rows = {
      {"v2 only", v2, "BitTorrent v2-only torrents are not supported", false},
      {"pieces not a multiple of 20", bad_pieces, "invalid pieces field", false},
      {"zero piece length", zero_plen, "invalid piece length", false},
      {"negative piece length", neg_plen, "invalid piece length", false},
      {"piece length past 256 MiB", big_plen, "piece length too large", false},
      {"negative length", neg_len, "negative length", false},
      {"no data", no_data, "torrent has no data", false},
      {"lengths overflow", overflow, "torrent has no data", false},
      {"piece count", count, "piece count does not match file lengths", false},
      {"hybrid with v1 hashes", hybrid_count, "piece count does not match file lengths", false},
      {"negative file length", neg_file, "file 1 has a negative length", false},
      {"traversal in name", Multi("..", {F({"a"})}),
       "torrent name: unsafe path in torrent: relative path component \"..\"", true},
      {"absolute name", Single("/etc/passwd", 1),
       "torrent name: unsafe path in torrent: absolute path component", true},
      {"reserved name", Single("CON.txt", 1),
       "torrent name: unsafe path in torrent: reserved device name \"CON.txt\"", true},
      {"empty path list", Multi("t", {F({})}), "unsafe path in torrent: file 0 has an empty path",
       true},
      {"empty component", Multi("t", {F({"a", ""})}),
       "file 0: unsafe path in torrent: empty path component", true},
      {"NUL byte", Multi("t", {F({std::string("a\0b", 3)})}),
       "file 0: unsafe path in torrent: NUL byte in path component", true},
      {"dot", Multi("t", {F({"ok"}), F({"."})}),
       "file 1: unsafe path in torrent: relative path component \".\"", true},
      {"backslash absolute", Multi("t", {F({"\\windows"})}),
       "file 0: unsafe path in torrent: absolute path component", true},
      {"drive alone", Multi("t", {F({"C:"})}),
       "file 0: unsafe path in torrent: drive-qualified path component", true},
      {"drive path", Multi("t", {F({"c:\\x"})}),
       "file 0: unsafe path in torrent: drive-qualified path component", true},
      {"hidden traversal", Multi("t", {F({"..\\x"})}),
       "file 0: unsafe path in torrent: path traversal in component", true},
      {"inner traversal", Multi("t", {F({"a/../../b"})}),
       "file 0: unsafe path in torrent: path traversal in component", true},
      {"reserved with space and extension", Multi("t", {F({"LPT1 .log"})}),
       "file 0: unsafe path in torrent: reserved device name \"LPT1 .log\"", true},
      {"reserved superscript", Multi("t", {F({"com\u00B9"})}),
       "file 0: unsafe path in torrent: reserved device name \"com\u00B9\"", true},
      {"nothing left after sanitizing", Multi("t", {F({"..."})}),
       "file 0: unsafe path in torrent: path component \"...\" is not a valid name", true},
      {"case collision", Multi("t", {F({"Docs", "Read.me"}), F({"docs", "read.me"})}),
       "unsafe path in torrent: files 0 and 1 map to the same path \"t/docs/read.me\"", true},
      {"unicode case collision", Multi("t", {F({"Ä"}), F({"ä"})}),
       "unsafe path in torrent: files 0 and 1 map to the same path \"t/ä\"", true},
      {"file then directory", Multi("t", {F({"a"}), F({"a", "b"})}),
       "unsafe path in torrent: directory \"t/a\" of file 1 is also a file", true},
      {"directory then file", Multi("t", {F({"a", "b"}), F({"A"})}),
       "unsafe path in torrent: file 1 path \"t/A\" is also a directory", true},
      {"sanitized names collide", Multi("t", {F({"a/b"}), F({"a_b"})}),
       "unsafe path in torrent: files 0 and 1 map to the same path \"t/a_b\"", true},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    auto l = BuildLayout(&row.info, 200, kHash);
    // ASSERT rather than EXPECT, because the next lines read the error, which an accepted
    // dictionary does not have. A failure here ends the whole test, skipping the rows after it.
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), row.message);
    // Compared in both directions, so a plain shape error that claimed to be an unsafe path would
    // fail as well.
    EXPECT_EQ(core::Is(l.error(), ErrUnsafeTorrentPath), row.unsafe);
  }
  // The table's flag covers the unsafe-path error alone, so the v2-only error is matched here. A
  // null dictionary is an ordinary refusal with a message of its own.
  EXPECT_TRUE(core::Is(BuildLayout(&v2, 200, kHash).error(), ErrV2OnlyTorrent));
  EXPECT_EQ(BuildLayout(nullptr, 200, kHash).error().Message(), "missing torrent info");
}

TEST(ValidateInfoShape, Boundaries) {
  // The 10 bytes fit into one piece at either piece length, so the 20 bytes of hashes from Single
  // stay right.
  InfoDict at_limit = Single("x", 10);
  at_limit.piece_length = kMaxPieceLength;
  EXPECT_TRUE(ValidateInfoShape(at_limit));
  // A hybrid whose v1 part carries no piece hashes is left to its v2 tree.
  InfoDict hybrid = Multi("x", {F({"a"}, 40)});
  hybrid.meta_version = 2;
  hybrid.pieces_size = 0;
  EXPECT_TRUE(ValidateInfoShape(hybrid));
  // A v2 dictionary with a v1 file length is no v2-only torrent.
  InfoDict v2_len = Single("x", 10);
  v2_len.meta_version = 2;
  EXPECT_TRUE(ValidateInfoShape(v2_len));
}

// What counts is the part before the first dot, without trailing spaces and in any case:
// "aux.tar.gz" is reserved through "aux" and "LPT1 .log" through "LPT1". A leading space or a
// further character, as in "COM10", makes the name ordinary. Superscript digits count like plain
// ones.
TEST(IsReservedName, Table) {
  struct Row {
    const char* name;
    bool want;
  };
  for (const Row& row : std::vector<Row>{{"con", true},
                                         {"Con.txt", true},
                                         {"LPT1 .log", true},
                                         {"aux.tar.gz", true},
                                         {"CONIN$", true},
                                         {"lpt\u00B3", true},
                                         {"COM0", true},
                                         {"CONSOLE", false},
                                         {"xCON", false},
                                         {"COM10", false},
                                         {" con", false},
                                         {"", false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsReservedName(row.name), row.want);
  }
}

TEST(LayoutWithRoot, Reroots) {
  InfoDict album = Multi("Album", {F({"cd1", "a.flac"})});
  auto a = BuildLayout(&album, 200, kHash);
  ASSERT_TRUE(a);
  Layout moved = a->WithRoot("Album (2)");
  EXPECT_EQ(Slashes(moved), std::vector<std::string>{"Album (2)/cd1/a.flac"});
  // Both path fields have to follow the new root: rel is the one CheckContainment judges, slash
  // the one shown to users of the summary.
  EXPECT_EQ(moved.files[0].rel, "Album (2)/cd1/a.flac");
  EXPECT_EQ(moved.top(), "Album (2)");
  EXPECT_EQ(moved.name, "Album (2)");
  EXPECT_EQ(moved.total, a->total);
  // An empty root and the current one both leave the layout equal to the original in its compared
  // fields.
  EXPECT_EQ(a->WithRoot(""), *a);
  EXPECT_EQ(a->WithRoot("Album"), *a);

  InfoDict movie = Single("movie.mkv", 5);
  auto m = BuildLayout(&movie, 200, kHash);
  ASSERT_TRUE(m);
  // The top of a single-file torrent is the file itself, so the new root replaces the file name
  // and adds no folder.
  EXPECT_EQ(Slashes(m->WithRoot("movie (1).mkv")), std::vector<std::string>{"movie (1).mkv"});

  InfoDict pack = Multi("-", {F({"a.txt"}), F({"d", "b.txt"})});
  auto p = BuildLayout(&pack, 200, kHash);
  ASSERT_TRUE(p);
  // A layout without a top gains one: the root goes in front of every path, and the separate units
  // become one.
  Layout rooted = p->WithRoot("Pack");
  EXPECT_EQ(Slashes(rooted), (std::vector<std::string>{"Pack/a.txt", "Pack/d/b.txt"}));
  EXPECT_EQ(rooted.Units(), std::vector<std::string>{"Pack"});
}

TEST(CheckContainment, AcceptsBuiltLayoutsAndRefusesForgedOnes) {
  InfoDict d = Multi("t", {F({"a"}), F({"sub", "b"})});
  auto l = BuildLayout(&d, 200, kHash);
  ASSERT_TRUE(l);
  EXPECT_TRUE(CheckContainment("/downloads/task", *l));
  EXPECT_TRUE(CheckContainment("/downloads/task", l->WithRoot("t (1)")));

  // A layout changed after building (a caller's bug) must still never leave the task folder.
  struct Row {
    const char* name;
    std::string rel;
    std::string message;
  };
  for (const Row& row :
       std::vector<Row>{{"traversal", "t/../../etc/passwd", "unsafe path in torrent: file 0: "},
                        {"absolute", "/etc/passwd", "unsafe path in torrent: file 0: "}}) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one forgery from reaching the next. Only rel is altered
    // while slash stays valid, so the refusal shows that rel is what gets checked.
    Layout forged = *l;
    forged.files[0].rel = row.rel;
    auto contained = CheckContainment("/downloads/task", forged);
    ASSERT_FALSE(contained);
    EXPECT_TRUE(contained.error().Message().starts_with(row.message))
        << contained.error().Message();
    EXPECT_TRUE(core::Is(contained.error(), ErrUnsafeTorrentPath));
  }
}

}  // namespace
}  // namespace dovrik::torrent
