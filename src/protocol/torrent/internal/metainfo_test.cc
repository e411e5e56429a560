/*
 * Feeds generated torrents, hand-written bencode, magnet links and URLs through the metainfo
 * functions and checks what comes out. DecodeTorrent takes the bytes; its MetaInfo goes on to
 * BuildLayout and TorrentInfoFor, to TorrentFromMetaInfo, or back to bytes through EncodeMetaInfo.
 * The first test also lets libtorrent parse the same bytes and takes its answers as the reference.
 * Refusals are table rows of input, error kind and message start, so rewording an error message
 * means changing rows here too.
 */
#include "protocol/torrent/internal/metainfo.h"

#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <string>
#include <vector>

#include "core/chars.h"
#include "core/errors.h"
#include "protocol/torrent/internal/errors.h"
#include "protocol/torrent/torrent_testing.h"
#include "support/sized_input.h"

namespace dovrik::torrent {
namespace {

using testing::MakeTorrent;
using testing::TorrentFixture;
using K = core::ErrorKind;

const std::string kHex = "0123456789abcdef0123456789abcdef01234567";

TEST(DecodeTorrent, ReadsTheLibrarysOwnTorrents) {
  // Listed in an order the library changes, so indexes and offsets differ from the input. With
  // 16384-byte pieces b.txt takes bytes 0 to 4, padding of 16379 bytes follows, and a.flac runs
  // from 16384 up to 36384, which makes three pieces.
  TorrentFixture f{.files = {{"Album/cd1/a.flac", 20000}, {"Album/b.txt", 5}},
                   .piece_size = 16384,
                   .trackers = {{"http://t1.example/announce", 0}, {"udp://t2.example:80", 1}},
                   .web_seeds = {"http://seed.example/files/"},
                   .comment = "made for a test",
                   .is_private = true,
                   .pad_files = true};
  std::string bytes = MakeTorrent(f);
  auto meta = DecodeTorrent(bytes);
  ASSERT_TRUE(meta) << meta.error().Message();

  // The library's own parse of the same bytes; hash, offsets and piece count are compared with it
  // and not with numbers worked out by hand.
  libtorrent::torrent_info ti(bytes, libtorrent::from_span);
  EXPECT_EQ(meta->info_hash, ti.info_hashes().v1.to_string());
  EXPECT_EQ(meta->info.name, "Album");
  EXPECT_TRUE(meta->info.has_files);
  EXPECT_TRUE(meta->info.is_private);
  EXPECT_EQ(meta->info.piece_length, 16384);
  EXPECT_EQ(meta->comment, "made for a test");
  EXPECT_EQ(meta->url_list, std::vector<std::string>{"http://seed.example/files/"});
  EXPECT_EQ(TrackersOf(*meta),
            (std::vector<std::string>{"http://t1.example/announce", "udp://t2.example:80"}));

  auto layout = BuildLayout(&meta->info, 200, meta->info_hash);
  ASSERT_TRUE(layout) << layout.error().Message();
  // The library's layout and ours agree on every file's place in the byte space.
  ASSERT_EQ(layout->files.size(), static_cast<size_t>(ti.files().num_files()));
  for (const FileEntry& e : layout->files) {
    libtorrent::file_index_t i(e.index);
    EXPECT_EQ(e.offset, ti.files().file_offset(i));
    EXPECT_EQ(e.length, ti.files().file_size(i));
    EXPECT_EQ(e.padding, ti.files().pad_file_at(i));
  }
  EXPECT_EQ(layout->num_pieces, ti.num_pieces());

  // The comment is passed by hand, with bytes 0xff and 0xfe that never occur in UTF-8; the summary
  // must drop them and keep the rest.
  core::TorrentInfo sum =
      TorrentInfoFor(meta->info, *layout, TrackersOf(*meta), "ok\xff\xfe!", meta->info_hash);
  EXPECT_EQ(sum.name, "Album");
  EXPECT_EQ(sum.info_hash, core::HexLower(meta->info_hash));
  EXPECT_EQ(sum.comment, "ok!");
  EXPECT_TRUE(sum.is_private);
  // 20000 + 5: padding counts in the layout's offsets but not in this size.
  EXPECT_EQ(sum.total_size, 20005);
  EXPECT_EQ(sum.piece_size, 16384);
  // The library's canonical order puts b.txt first and a padding file after it, which the
  // summary leaves out while the files keep their indexes.
  std::vector<std::string> paths;
  for (const auto& file : sum.files) {
    paths.push_back(file.path);
    EXPECT_EQ(file.path, ti.files().file_path(libtorrent::file_index_t(int(file.index))));
    EXPECT_EQ(file.priority, 1);
    EXPECT_TRUE(file.selected);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"Album/b.txt", "Album/cd1/a.flac"}));
  // Index 0 is b.txt, 1 the padding and 2 a.flac, so a file's position in the summary is not its
  // index.
  EXPECT_EQ(sum.files[1].index, 2);
}

TEST(DecodeTorrent, Refusals) {
  struct Row {
    const char* name;
    std::string bytes;
    K kind;
    std::string message;
  };
  // The end of an info dictionary with 16-byte pieces and one 20-byte hash. Length 10 agrees with
  // one hash, so those rows fail only by their wrong type; length 100 needs seven and fails by the
  // count. The last e closes info, so rows add another for the outer dictionary.
  const std::string info_tail = "12:piece lengthi16e6:pieces20:01234567890123456789e";
  // The oversized input is not bencode either but must give the size message, so the size has to
  // be checked before decoding. An info that is a string gets the same answer as a missing one. A
  // pieces field of 3 bytes is no multiple of the 20-byte hash. The v2-only row has a file tree
  // but no pieces.
  for (const Row& row : std::vector<Row>{
           {"empty", "", K::kInvalidInput, "empty torrent file"},
           {"too large", std::string(kMaxTorrentFileSize + 1, 'd'), K::kInvalidInput,
            "torrent file larger than 16777216 bytes"},
           {"not bencode", "hello", K::kInvalidInput, "invalid torrent file: "},
           {"cut short", "d4:infod4:name", K::kInvalidInput, "invalid torrent file: "},
           {"not a dictionary", "li1ee", K::kInvalidInput,
            "invalid torrent file: not a dictionary"},
           {"no info", "d8:announce3:abce", K::kInvalidInput,
            "torrent file has no info dictionary"},
           {"info of the wrong type", "d4:info3:abce", K::kInvalidInput,
            "torrent file has no info dictionary"},
           {"name of the wrong type", "d4:infod6:lengthi10e4:namei5e" + info_tail + "e",
            K::kInvalidInput, "invalid torrent info: name has the wrong type"},
           {"path of the wrong type",
            "d4:infod5:filesld6:lengthi10e4:pathi1eee4:name1:x" + info_tail + "e", K::kInvalidInput,
            "invalid torrent info: path has the wrong type"},
           {"bad pieces", "d4:infod6:lengthi10e4:name1:x12:piece lengthi16e6:pieces3:abcee",
            K::kInvalidInput, "invalid torrent metadata: invalid pieces field"},
           {"piece count", "d4:infod6:lengthi100e4:name1:x" + info_tail + "e", K::kInvalidInput,
            "invalid torrent metadata: piece count does not match file lengths"},
           {"v2 only",
            "d4:infod9:file treed1:xd0:d6:lengthi10e11:pieces root32:"
            "0123456789abcdef0123456789abcdefeee12:meta versioni2e4:name1:x"
            "12:piece lengthi16384eee",
            K::kUnsupported, "BitTorrent v2-only torrents are not supported"},
       }) {
    SCOPED_TRACE(row.name);
    auto meta = DecodeTorrent(row.bytes);
    ASSERT_FALSE(meta);
    auto te = core::As<core::TaskError>(meta.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->op, "probe");
    EXPECT_FALSE(te->retryable);
    EXPECT_TRUE(te->message.starts_with(row.message)) << te->message;
  }
}

// Deep and wide metainfo: nesting past the decoder's depth is refused; a dictionary of 200,000
// members and a torrent of 100,000 files are read in time linear in their size.
TEST(DecodeTorrent, DeepAndWideMetaInfo) {
  using testsupport::Repeated;
  // 100,000 files of one byte at 16384 bytes a piece make 6.1 pieces, so seven hashes of 20 bytes:
  // 140. Another file count may need another number here.
  const std::string pieces = "12:piece lengthi16384e6:pieces140:" + std::string(140, 'p');
  std::string files;
  for (int i = 0; i < 100'000; ++i) {
    std::string name = std::to_string(i);
    // For i = 42 this adds d6:lengthi1e4:pathl2:42ee: the prefix follows the number of digits, and
    // the two e close the path list and the file.
    files += "d6:lengthi1e4:pathl" + std::to_string(name.size()) + ":" + name + "ee";
  }
  std::string wide;
  for (int i = 0; i < 200'000; ++i) {
    // Seven digits after the x give eight bytes, which the fixed prefix 8: below relies on.
    std::string key = fmt::format("x{:07}", i);  // sorted, as bencode wants
    wide += "8:" + key + "i0e";
  }
  const std::string single = "4:infod6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:" +
                             std::string(20, 'p') + "e";
  // The lists are balanced, so only their depth is wrong. A message about a missing info
  // dictionary would mean that the nesting had been read through.
  auto deep = DecodeTorrent("d4:info" + Repeated("l", 100'000) + Repeated("e", 100'000) + "e");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(core::AsTaskError(deep.error())->message.starts_with("invalid torrent file: "));

  auto many_files = DecodeTorrent("d4:infod5:filesl" + files + "e4:name1:x" + pieces + "ee");
  ASSERT_TRUE(many_files) << many_files.error().Message();
  EXPECT_EQ(many_files->info.files.size(), 100'000u);

  // single goes first because info sorts before the x keys.
  auto many_members = DecodeTorrent("d" + single + wide + "e");
  ASSERT_TRUE(many_members) << many_members.error().Message();
  EXPECT_EQ(many_members->info.name, "x");
}

TEST(DecodeTorrent, SixteenMebibytesIsTheLimit) {
  std::string exact = testing::TorrentOfSize(kMaxTorrentFileSize);
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxTorrentFileSize));
  auto ok = DecodeTorrent(exact);
  ASSERT_TRUE(ok) << ok.error().Message();
  // Decoding is not enough: a file of the largest size must also pass the conversion to the
  // library's parameters, where a lower limit would show.
  EXPECT_TRUE(TorrentFromMetaInfo(*ok).has_value());
  std::string over = testing::TorrentOfSize(kMaxTorrentFileSize + 1);
  ASSERT_EQ(over.size(), static_cast<size_t>(kMaxTorrentFileSize + 1));
  EXPECT_EQ(core::AsTaskError(DecodeTorrent(over).error())->message,
            "torrent file larger than 16777216 bytes");
}

// Four trackers in three tiers go in. The wss one and the repeated http one are dropped; the two
// left keep their order but share tier 0.
TEST(TorrentFromMetaInfo, OneTierAndTheV1Hash) {
  std::string bytes = MakeTorrent({.files = {{"movie.mkv", 70000}},
                                   .trackers = {{"http://a.example/ann", 0},
                                                {"wss://w.example/ann", 0},
                                                {"udp://b.example:6969", 1},
                                                {"http://a.example/ann", 2}}});
  auto meta = DecodeTorrent(bytes);
  ASSERT_TRUE(meta);
  auto wanted = TorrentFromMetaInfo(*meta);
  ASSERT_TRUE(wanted) << wanted.error().Message();
  EXPECT_EQ(wanted->info_hash, meta->info_hash);
  EXPECT_EQ(wanted->name, "movie.mkv");
  EXPECT_EQ(wanted->trackers,
            (std::vector<std::string>{"http://a.example/ann", "udp://b.example:6969"}));
  ASSERT_TRUE(wanted->params);
  EXPECT_EQ(
      std::vector<std::string>(wanted->params->trackers.begin(), wanted->params->trackers.end()),
      wanted->trackers);
  EXPECT_EQ(
      std::vector<int>(wanted->params->tracker_tiers.begin(), wanted->params->tracker_tiers.end()),
      (std::vector<int>{0, 0}));
  // With ti set the library already has the metadata and need not fetch it from peers.
  ASSERT_TRUE(wanted->params->ti);
}

TEST(TorrentFromMagnet, Table) {
  struct Row {
    const char* name;
    std::string link;
    K kind;  // kNone: accepted
    std::string message;
    std::vector<std::string> trackers;
  };
  // The accepted row has spaces around the link, a scheme in capitals and percent-encoded
  // trackers, of which the wss one, the repeated one and the one without a host are dropped, and
  // the udp one loses its spaces. In the v2 row 12 stands for SHA-256 and 20 is the length 32 in
  // hex, so 64 digits follow: the 40 of kHex and 24 more.
  for (const Row& row : std::vector<Row>{
           {"capitals and spaces",
            "  MAGNET:?xt=urn:btih:" + kHex +
                "&dn=Film&tr=http%3A%2F%2Fa.example%2Fann&tr=wss%3A%2F%2Fw.example"
                "&tr=%20udp%3A%2F%2Fb.example%3A80%20&tr=http%3A%2F%2Fa.example%2Fann&tr=http%3A%"
                "2F%2F  ",
            K::kNone,
            "",
            {"http://a.example/ann", "udp://b.example:80"}},
           {"v2 only",
            "magnet:?xt=urn:btmh:1220" + kHex + "0123456789abcdef01234567",
            K::kUnsupported,
            "BitTorrent v2-only torrents are not supported",
            {}},
           {"no magnet", "http://example.com/x.torrent", K::kInvalidInput, "not a magnet URI", {}},
           {"bad hash", "magnet:?xt=urn:btih:zz", K::kInvalidInput, "invalid magnet URI: ", {}},
       }) {
    SCOPED_TRACE(row.name);
    auto wanted = TorrentFromMagnet(row.link);
    if (row.kind == K::kNone) {
      ASSERT_TRUE(wanted) << wanted.error().Message();
      EXPECT_EQ(wanted->trackers, row.trackers);
      // The name is fixed here and not taken from the row, so another accepted row needs dn=Film
      // or a new column.
      EXPECT_EQ(wanted->name, "Film");
      EXPECT_EQ(wanted->info_hash.size(), 20u);
      continue;
    }
    ASSERT_FALSE(wanted);
    auto te = core::As<core::TaskError>(wanted.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->op, "probe");
    EXPECT_TRUE(te->message.starts_with(row.message)) << te->message;
    if (row.kind == K::kUnsupported) {
      EXPECT_TRUE(core::Is(wanted.error(), ErrV2OnlyTorrent));
    }
  }
}

TEST(TrackersOf, AnnounceAndAnnounceList) {
  struct Row {
    const char* name;
    std::string announce;
    std::vector<std::vector<std::string>> list;
    std::vector<std::string> want;
  };
  // The announce URL counts only when the list yields nothing: the first row ignores it, the
  // second has just empty strings in the list and uses it. Tiers are flattened in order, repeats
  // dropped and spaces trimmed. HTTPS in capitals passes and keeps its spelling.
  for (const Row& row : std::vector<Row>{
           {"list wins",
            "http://a/x",
            {{"http://b/x"}, {"udp://c:1", "http://b/x"}},
            {"http://b/x", "udp://c:1"}},
           {"empty strings in the list", "http://a/x", {{""}, {""}}, {"http://a/x"}},
           {"empty announce uses any list", "", {{""}, {" http://d/x "}}, {"http://d/x"}},
           {"nothing", "", {}, {}},
           {"schemes and hosts",
            "",
            {{"ws://e/x", "http:///nohost", "HTTPS://f/x", "udp://g:2"}},
            {"HTTPS://f/x", "udp://g:2"}},
       }) {
    SCOPED_TRACE(row.name);
    MetaInfo m;
    m.announce = row.announce;
    m.announce_list = row.list;
    EXPECT_EQ(TrackersOf(m), row.want);
  }
}

TEST(EncodeMetaInfo, RoundTrips) {
  std::string bytes = MakeTorrent({.files = {{"d/a", 10}, {"d/b", 30000}},
                                   .trackers = {{"http://a.example/ann", 0}},
                                   .comment = "c"});
  auto meta = DecodeTorrent(bytes);
  ASSERT_TRUE(meta);
  auto encoded = EncodeMetaInfo(*meta);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  auto again = DecodeTorrent(*encoded);
  ASSERT_TRUE(again) << again.error().Message();
  // The v1 info hash is the SHA-1 of these bytes, so one changed byte would make it a different
  // torrent.
  EXPECT_EQ(again->info_bytes, meta->info_bytes);
  EXPECT_EQ(again->info_hash, meta->info_hash);
  EXPECT_EQ(TrackersOf(*again), TrackersOf(*meta));
  EXPECT_EQ(again->comment, "c");
  // A MetaInfo that was never filled must give an error, not an empty torrent.
  EXPECT_FALSE(EncodeMetaInfo(MetaInfo{}));
}

TEST(SourceTests, Table) {
  struct Row {
    const char* text;
    bool magnet, http, torrent;
  };
  // The three answers are independent. Outer spaces and capitals do not matter; IsHTTPURL needs a
  // host while IsTorrentURL does not, so the row without one is true for the latter alone.
  for (const Row& row : std::vector<Row>{
           {" MAGNET:?xt=urn:btih:x ", true, false, false},
           {"https://h.example/files/A.TORRENT", false, true, true},
           {" http://h.example/get?id=1 ", false, true, false},
           {"ftp://h.example/a.torrent", false, false, false},
           {"http:///a.torrent", false, false, true},
           {"not a url", false, false, false},
       }) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsMagnet(row.text), row.magnet);
    EXPECT_EQ(IsHTTPURL(row.text), row.http);
    EXPECT_EQ(IsTorrentURL(row.text), row.torrent);
  }
}

}  // namespace
}  // namespace dovrik::torrent
