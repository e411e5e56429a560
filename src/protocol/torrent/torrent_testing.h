// Test-only (included by *_test.cc only): torrent files made at test time with the library's own
// creator, v1 only, with placeholder piece hashes (the tests decode and lay out metadata; no
// payload is ever verified against them).
#pragma once

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace dovrik::torrent::testing {

struct TorrentFixture {
  std::vector<std::pair<std::string, int64_t>> files = {{"t/a.bin", 40}};
  int piece_size = 16384;
  std::vector<std::pair<std::string, int>> trackers;  // url, tier
  std::vector<std::string> web_seeds;
  std::string comment;
  bool is_private = false;
  bool pad_files = false;  // the canonical layout, with padding files between files
};

inline std::string MakeTorrent(const TorrentFixture& f) {
  namespace lt = libtorrent;
  lt::file_storage fs;
  for (const auto& [path, size] : f.files) fs.add_file(path, size);
  lt::create_flags_t flags = lt::create_torrent::v1_only;
  if (f.pad_files) flags |= lt::create_torrent::canonical_files;
  lt::create_torrent ct(fs, f.piece_size, flags);
  for (int i = 0; i < ct.num_pieces(); ++i) {
    ct.set_hash(lt::piece_index_t(i), lt::sha1_hash("0123456789abcdefghij"));
  }
  for (const auto& [url, tier] : f.trackers) ct.add_tracker(url, tier);
  for (const std::string& url : f.web_seeds) ct.add_url_seed(url);
  if (!f.comment.empty()) ct.set_comment(f.comment.c_str());
  ct.set_priv(f.is_private);
  ct.set_creator("");
  std::string out;
  lt::bencode(std::back_inserter(out), ct.generate());
  return out;
}

// A valid torrent file of exactly size bytes, filled up by its comment.
inline std::string TorrentOfSize(int64_t size) {
  TorrentFixture f;
  f.comment = "x";
  std::string base = MakeTorrent(f);
  int64_t len = size - static_cast<int64_t>(base.size()) + 1;
  // The comment's length prefix grows with its digits.
  for (int i = 0; i < 3; ++i) {
    f.comment.assign(static_cast<size_t>(len), 'x');
    std::string made = MakeTorrent(f);
    len += size - static_cast<int64_t>(made.size());
  }
  f.comment.assign(static_cast<size_t>(len), 'x');
  return MakeTorrent(f);
}

}  // namespace dovrik::torrent::testing
