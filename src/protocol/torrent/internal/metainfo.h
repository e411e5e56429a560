// Torrent metadata from its sources: the bounded decoding of torrent files, magnet links, the
// tracker list (always one tier of http, https and udp trackers), the summary a probe shows and the
// bencoding of metadata that came from peers. Decoding is the BitTorrent library's; this header
// needs only its forward declarations, so its users do not pay for the library's headers.
//
// Every function works on its arguments only and is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/fwd.hpp>

#include "core/error.h"
#include "core/media_info.h"
#include "protocol/torrent/internal/layout.h"

namespace dovrik::torrent {

// The largest torrent file read from disk, decoded or downloaded (16 MiB).
inline constexpr int64_t kMaxTorrentFileSize = 16'777'216;

// A decoded torrent file.
struct MetaInfo {
  std::string bytes;       // the whole file as received
  std::string info_bytes;  // the bencoded info dictionary, exactly as in the file
  std::string info_hash;   // SHA-1 of info_bytes (20 bytes)
  std::string announce;
  std::vector<std::vector<std::string>> announce_list;
  std::string comment;
  std::vector<std::string> url_list;  // web seeds
  InfoDict info;
};

// What is handed to the library to add a torrent.
struct TorrentToAdd {
  std::string info_hash;  // the v1 info hash (20 bytes)
  std::string name;
  std::vector<std::string> trackers;  // one tier
  // The library's own description (info bytes when known, web seeds, peers), its trackers
  // replaced by the one tier above.
  std::shared_ptr<const libtorrent::add_torrent_params> params;
};

// Decodes a torrent file. Refusals are invalid_input task errors of operation "probe": "empty
// torrent file", "torrent file larger than 16777216 bytes", "invalid torrent file: ...", "torrent
// file has no info dictionary", "invalid torrent info: ..."; a dictionary of the wrong shape is
// classified by ClassifyLayoutErr (unsupported for v2-only torrents).
[[nodiscard]] core::Result<MetaInfo> DecodeTorrent(std::string_view bytes);

// The torrent a magnet link (any case, white space around it) names. Refusals (operation "probe"):
// invalid_input "not a magnet URI", "invalid magnet URI: ..."; unsupported for a link without a v1
// hash (wrapping ErrV2OnlyTorrent).
[[nodiscard]] core::Result<TorrentToAdd> TorrentFromMagnet(std::string_view link);
// What a decoded torrent adds to the client: invalid_input "invalid torrent: ..." when the library
// refuses it; unsupported without a v1 hash.
[[nodiscard]] core::Result<TorrentToAdd> TorrentFromMetaInfo(const MetaInfo& meta);

// Every URL of every tier, trimmed, kept when it parses with a host and an http, https or udp
// scheme and was not kept before: one list in first order.
std::vector<std::string> FlattenTrackers(const std::vector<std::vector<std::string>>& tiers);
// The announce-list when it holds a non-empty URL (or anything while announce is empty), else
// announce; flattened.
std::vector<std::string> TrackersOf(const MetaInfo& meta);

// The summary shown by a probe: files without padding, all selected at priority 1.
core::TorrentInfo TorrentInfoFor(const InfoDict& info, const Layout& layout,
                                 std::vector<std::string> trackers, std::string_view comment,
                                 std::string_view info_hash);

// The metainfo bencoded: announce, announce-list, comment, url-list and the info dictionary's own
// bytes (used when metadata from peers is stored).
[[nodiscard]] core::Result<std::string> EncodeMetaInfo(const MetaInfo& meta);

// Source tests: a magnet link; an http(s) URL with a host; an http(s) URL whose path ends in
// ".torrent".
bool IsMagnet(std::string_view text);
bool IsHTTPURL(std::string_view text);
bool IsTorrentURL(std::string_view text);

}  // namespace dovrik::torrent
