/*
 * Turns torrent files and magnet links into checked metadata and into the parameters the library
 * needs to add a torrent, and writes metadata back as bencoded bytes. DecodeTorrent checks the
 * file and keeps its bytes, which TorrentFromMetaInfo later hands to the library's own loader.
 * Magnet links skip that decoding; both routes meet in Finish, which refuses torrents without a v1
 * hash and reduces the trackers to one tier. Info hashes travel as 20 raw bytes and become hex
 * only in the probe summary.
 */
#include "protocol/torrent/internal/metainfo.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/torrent/internal/errors.h"

namespace dovrik::torrent {

namespace lt = libtorrent;

namespace {

using K = core::ErrorKind;
constexpr const char* kOp = "probe";
// A 16 MiB file has at most that many tokens of two bytes or more; the library's default (2
// million) would refuse large but valid file lists.
constexpr int kTokenLimit = 10'000'000;

core::Error InvalidTorrentError(std::string message, core::Error cause = {}) {
  return core::Error(NewErr(K::kInvalidInput, kOp, false, std::move(cause), std::move(message)));
}

// Copies the text, since a node's string is a view into the buffer being decoded and that buffer
// belongs to the caller.
std::string Text(const lt::bdecode_node& n) { return std::string(n.string_value()); }

// The members of an info dictionary, refusing known members of the wrong type.
core::Result<InfoDict> ReadInfo(const lt::bdecode_node& d) {
  InfoDict out;
  auto wrong = [](std::string_view key) {
    return core::Fail(core::Errorf("{} has the wrong type", key));
  };
  // A missing member is no error and leaves the default in place; one that is present with another
  // type is refused. The two readers below keep the same rule.
  auto str = [&](const char* key, std::string& to) -> core::Result<void> {
    lt::bdecode_node n = d.dict_find(key);
    if (!n) return {};
    if (n.type() != lt::bdecode_node::string_t) return wrong(key);
    to = Text(n);
    return {};
  };
  // Takes the dictionary as an argument because it reads both the info dictionary and the single
  // file entries.
  auto num = [&](lt::bdecode_node parent, const char* key, int64_t& to) -> core::Result<void> {
    lt::bdecode_node n = parent.dict_find(key);
    if (!n) return {};
    if (n.type() != lt::bdecode_node::int_t) return wrong(key);
    to = n.int_value();
    return {};
  };
  auto strings = [&](lt::bdecode_node parent, const char* key,
                     std::vector<std::string>& to) -> core::Result<void> {
    lt::bdecode_node n = parent.dict_find(key);
    if (!n) return {};
    if (n.type() != lt::bdecode_node::list_t) return wrong(key);
    // Appends to the target, which therefore has to start empty. A single element that is not a
    // string refuses the whole list.
    for (int i = 0; i < n.list_size(); ++i) {
      lt::bdecode_node c = n.list_at(i);
      if (c.type() != lt::bdecode_node::string_t) return wrong(key);
      to.push_back(Text(c));
    }
    return {};
  };
  std::string pieces;
  int64_t priv = 0;
  // The braces run all the reads, in the order written, before the loop looks at the first result.
  // With several bad members the error names the first one listed.
  for (const core::Result<void>& r :
       {str("name", out.name), str("name.utf-8", out.name_utf8), str("pieces", pieces),
        num(d, "piece length", out.piece_length), num(d, "length", out.length),
        num(d, "meta version", out.meta_version), num(d, "private", priv)}) {
    if (!r) return core::Fail(r.error());
  }
  // Only the size of the hashes is kept, which is enough for checking the piece count.
  out.pieces_size = static_cast<int64_t>(pieces.size());
  // Exactly 1 makes a torrent private; a missing member or any other number does not.
  out.is_private = priv == 1;
  if (lt::bdecode_node files = d.dict_find("files")) {
    if (files.type() != lt::bdecode_node::list_t) return wrong("files");
    // Set even for an empty list, so that a multi-file dictionary without files stays distinct
    // from a single-file one.
    out.has_files = true;
    for (int i = 0; i < files.list_size(); ++i) {
      lt::bdecode_node f = files.list_at(i);
      if (f.type() != lt::bdecode_node::dict_t) return wrong("files");
      InfoFile file;
      for (const core::Result<void>& r :
           {num(f, "length", file.length), strings(f, "path", file.path),
            strings(f, "path.utf-8", file.path_utf8)}) {
        if (!r) return core::Fail(r.error());
      }
      if (lt::bdecode_node attr = f.dict_find("attr")) {
        if (attr.type() != lt::bdecode_node::string_t) return wrong("attr");
        file.attr = Text(attr);
      }
      out.files.push_back(std::move(file));
    }
  }
  return out;
}

// The trackers of a parsed description as tiers, in tier order.
std::vector<std::vector<std::string>> TiersOf(const lt::add_torrent_params& p) {
  std::vector<std::vector<std::string>> tiers;
  int tier = 0;
  for (size_t i = 0; i < p.trackers.size(); ++i) {
    // A tracker beyond the end of tracker_tiers joins the tier of the one before it, and negative
    // tiers count as 0. Trackers a, b, c with tiers 0, 2 give {a}, {}, {b, c}.
    if (i < p.tracker_tiers.size()) tier = std::max(0, p.tracker_tiers[i]);
    // Skipped tier numbers leave empty tiers behind, which add nothing when the list is flattened.
    if (static_cast<size_t>(tier) >= tiers.size()) tiers.resize(tier + 1);
    tiers[tier].push_back(p.trackers[i]);
  }
  return tiers;
}

// The common last step for magnet links and torrent files. The name comes separately because the
// two callers find it in different places.
core::Result<TorrentToAdd> Finish(lt::add_torrent_params p, std::string name) {
  if (!p.info_hashes.has_v1()) {
    return core::Fail(core::Error(
        NewErr(K::kUnsupported, kOp, false, ErrV2OnlyTorrent, ErrV2OnlyTorrent.Message())));
  }
  TorrentToAdd wanted;
  wanted.info_hash = p.info_hashes.v1.to_string();
  wanted.name = std::move(name);
  // Has to run before p.trackers is replaced, since TiersOf reads the original trackers and their
  // tiers.
  wanted.trackers = FlattenTrackers(TiersOf(p));
  p.trackers = wanted.trackers;
  // One zero for each tracker keeps the two lists the same length and puts every tracker into the
  // first tier.
  p.tracker_tiers.assign(wanted.trackers.size(), 0);
  // The parameters become shared and const here, so every change to them has to be made above this
  // line.
  wanted.params = std::make_shared<const lt::add_torrent_params>(std::move(p));
  return wanted;
}

std::string DropInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    // No valid character starts here, so one byte is dropped and decoding resumes at the next:
    // "a", 0xFF, "b" becomes "ab".
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

core::Result<MetaInfo> DecodeTorrent(std::string_view bytes) {
  if (bytes.empty()) return core::Fail(InvalidTorrentError("empty torrent file"));
  // Checked before parsing, so the size of the input bounds the work the decoder can be given.
  if (static_cast<int64_t>(bytes.size()) > kMaxTorrentFileSize) {
    return core::Fail(
        InvalidTorrentError(fmt::format("torrent file larger than {} bytes", kMaxTorrentFileSize)));
  }
  lt::error_code ec;
  // The nodes point into bytes and do not own their data, so whatever outlives this call is copied
  // into meta. The 100 is the deepest nesting accepted.
  lt::bdecode_node root = lt::bdecode({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())}, ec,
                                      nullptr, 100, kTokenLimit);
  if (ec) return core::Fail(InvalidTorrentError("invalid torrent file: " + ec.message()));
  if (root.type() != lt::bdecode_node::dict_t) {
    return core::Fail(InvalidTorrentError("invalid torrent file: not a dictionary"));
  }
  lt::bdecode_node info_node = root.dict_find_dict("info");
  if (!info_node) return core::Fail(InvalidTorrentError("torrent file has no info dictionary"));

  MetaInfo meta;
  meta.bytes.assign(bytes);
  // The dictionary's exact bytes from the file. The info hash is defined over them, so they are
  // kept as they are rather than encoded anew from parsed values.
  auto section = info_node.data_section();
  meta.info_bytes.assign(section.data(), static_cast<size_t>(section.size()));
  lt::bdecode_node info = lt::bdecode(section, ec, nullptr, 100, kTokenLimit);
  if (ec) return core::Fail(InvalidTorrentError("invalid torrent info: " + ec.message()));
  auto dict = ReadInfo(info);
  if (!dict)
    return core::Fail(
        InvalidTorrentError("invalid torrent info: " + dict.error().Message(), dict.error()));
  // The member types are right by now; this checks that the values fit together. ClassifyLayoutErr
  // picks the error kind, so a v2-only torrent is reported as unsupported and not as invalid
  // input.
  if (auto shape = ValidateInfoShape(*dict); !shape) {
    return core::Fail(core::Error(ClassifyLayoutErr(shape.error(), kOp)));
  }
  meta.info = std::move(*dict);
  meta.info_hash = lt::hasher(section).final().to_string();

  // The outer members only add sources and text; a wrong type there drops the member instead of
  // refusing a torrent whose payload is well described.
  if (auto n = root.dict_find_string("announce")) meta.announce = Text(n);
  if (auto n = root.dict_find_string("comment")) meta.comment = Text(n);
  if (auto list = root.dict_find_list("announce-list")) {
    for (int i = 0; i < list.list_size(); ++i) {
      lt::bdecode_node tier = list.list_at(i);
      // An element that is not a list is skipped, while a list without any string still adds an
      // empty tier.
      if (tier.type() != lt::bdecode_node::list_t) continue;
      std::vector<std::string> urls;
      for (int j = 0; j < tier.list_size(); ++j) {
        if (tier.list_at(j).type() == lt::bdecode_node::string_t)
          urls.push_back(Text(tier.list_at(j)));
      }
      meta.announce_list.push_back(std::move(urls));
    }
  }
  // Looked up without a type because two forms are accepted, a single string or a list of strings.
  // Other types are ignored, as are list elements that are not strings.
  if (auto seeds = root.dict_find("url-list")) {
    if (seeds.type() == lt::bdecode_node::string_t) {
      meta.url_list.push_back(Text(seeds));
    } else if (seeds.type() == lt::bdecode_node::list_t) {
      for (int i = 0; i < seeds.list_size(); ++i) {
        if (seeds.list_at(i).type() == lt::bdecode_node::string_t) {
          meta.url_list.push_back(Text(seeds.list_at(i)));
        }
      }
    }
  }
  return meta;
}

core::Result<TorrentToAdd> TorrentFromMagnet(std::string_view link) {
  // Trimmed here although IsMagnet trims for itself, because the scheme is cut off by position
  // below. The check guarantees the seven characters that substr(7) skips, so "  MAGNET:?xt=a"
  // becomes "magnet:?xt=a".
  std::string_view trimmed = core::TrimSpace(link);
  if (!IsMagnet(trimmed)) return core::Fail(InvalidTorrentError("not a magnet URI"));
  // The scheme is case-insensitive; the library only knows its lower-case form.
  std::string link_text = "magnet:" + std::string(trimmed.substr(7));
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(link_text, ec);
  if (ec) return core::Fail(InvalidTorrentError("invalid magnet URI: " + ec.message()));
  // Copied first, because p is moved into Finish in the next statement.
  std::string name = p.name;
  return Finish(std::move(p), std::move(name));
}

core::Result<TorrentToAdd> TorrentFromMetaInfo(const MetaInfo& meta) {
  lt::load_torrent_limits limits;
  // The same limits as in DecodeTorrent, so a file accepted there is not refused here for its size
  // or token count.
  limits.max_buffer_size = static_cast<int>(kMaxTorrentFileSize);
  limits.max_decode_tokens = kTokenLimit;
  // This form of the loader reports failure by throwing; the catch turns that into an ordinary
  // error result.
  try {
    lt::add_torrent_params p = lt::load_torrent_buffer(
        {meta.bytes.data(), static_cast<std::ptrdiff_t>(meta.bytes.size())}, limits);
    std::string name = p.ti ? p.ti->name() : p.name;
    return Finish(std::move(p), std::move(name));
  } catch (const std::exception& e) {
    return core::Fail(InvalidTorrentError(fmt::format("invalid torrent: {}", e.what())));
  }
}

std::vector<std::string> FlattenTrackers(const std::vector<std::vector<std::string>>& tiers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tier : tiers) {
    for (const std::string& raw : tier) {
      std::string url(core::TrimSpace(raw));
      auto u = core::ParseURL(url);
      // Entries that do not parse or name no host are dropped quietly, so one bad tracker never
      // costs the torrent its others.
      if (!u || u->host.empty()) continue;
      std::string scheme = core::AsciiLower(u->scheme);
      if (scheme != "http" && scheme != "https" && scheme != "udp") continue;
      // The set keeps its own copy, which leaves url free to be moved. Duplicates are found by
      // their exact trimmed text, so spellings that differ in case are both kept.
      if (seen.insert(url).second) out.push_back(std::move(url));
    }
  }
  return out;
}

std::vector<std::string> TrackersOf(const MetaInfo& meta) {
  bool any_url = false, any_entry = false;
  for (const auto& tier : meta.announce_list) {
    for (const std::string& url : tier) {
      any_entry = true;
      any_url |= !url.empty();
    }
  }
  // The list wins as soon as it holds one non-empty string. With {{""}} and a filled announce,
  // any_url is false and announce is used instead.
  if (any_url || (any_entry && meta.announce.empty())) return FlattenTrackers(meta.announce_list);
  if (meta.announce.empty()) return {};
  return FlattenTrackers({{meta.announce}});
}

core::TorrentInfo TorrentInfoFor(const InfoDict& info, const Layout& layout,
                                 std::vector<std::string> trackers, std::string_view comment,
                                 std::string_view info_hash) {
  core::TorrentInfo out;
  out.info_hash = core::HexLower(info_hash);
  out.name = layout.name;
  out.piece_size = layout.piece_len;
  out.trackers = std::move(trackers);
  // Comments come from the torrent as raw bytes, so sequences that are not valid UTF-8 are removed
  // before display.
  out.comment = DropInvalidUtf8(comment);
  out.is_private = info.is_private;
  for (const FileEntry& f : layout.files) {
    // Padding is left out, but the remaining files keep their torrent index, so indexes may have
    // gaps. Files of 10, 6 (padding), 20 and 5 bytes give indexes 0, 2, 3 and a total of 35, not
    // the 41 of the layout.
    if (f.padding) continue;
    out.files.push_back(core::TaskFile{
        .index = f.index, .path = f.slash, .size = f.length, .priority = 1, .selected = true});
    out.total_size += f.length;
  }
  return out;
}

core::Result<std::string> EncodeMetaInfo(const MetaInfo& meta) {
  if (meta.info_bytes.empty())
    return core::Fail(core::Error::New("metainfo has no info dictionary"));
  lt::entry e(lt::entry::dictionary_t);
  // Empty members are omitted rather than written as empty values. The order of these assignments
  // does not matter, since the library keeps dictionary keys sorted as bencoding requires.
  if (!meta.announce.empty()) e["announce"] = meta.announce;
  if (!meta.announce_list.empty()) {
    lt::entry::list_type tiers;
    for (const auto& tier : meta.announce_list) {
      lt::entry::list_type urls(tier.begin(), tier.end());
      tiers.emplace_back(std::move(urls));
    }
    e["announce-list"] = std::move(tiers);
  }
  if (!meta.comment.empty()) e["comment"] = meta.comment;
  if (!meta.url_list.empty()) {
    e["url-list"] = lt::entry::list_type(meta.url_list.begin(), meta.url_list.end());
  }
  // Inserted byte for byte, so hashing the info dictionary of the result gives the same info hash
  // as before.
  e["info"] = lt::entry::preformatted_type(meta.info_bytes.begin(), meta.info_bytes.end());
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

bool IsMagnet(std::string_view text) {
  // Only the prefix is tested; whether the rest is a usable link is decided by the library in
  // TorrentFromMagnet.
  return core::AsciiLower(core::TrimSpace(text)).starts_with("magnet:");
}

bool IsHTTPURL(std::string_view text) {
  auto u = core::ParseURL(core::TrimSpace(text));
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

bool IsTorrentURL(std::string_view text) {
  // The ending is looked for in the parsed path and in any case, so "/a.TORRENT" qualifies too.
  auto u = core::ParseURL(core::TrimSpace(text));
  return u && (u->scheme == "http" || u->scheme == "https") &&
         core::AsciiLower(u->path).ends_with(".torrent");
}

}  // namespace dovrik::torrent
