/*
 * Checks an add request before the task is stored with its details: a magnet link is only parsed,
 * while a torrent file is decoded, checked and laid out into file entries. Every step that can
 * refuse the file comes before the first write to the task, so a refused add leaves the task as it
 * was.
 */
#include "protocol/torrent/internal/add_preparer.h"

#include <string_view>

#include "core/chars.h"
#include "core/errors.h"
#include "core/meta_keys.h"
#include "feature/stage_orders.h"
#include "protocol/torrent/internal/layout.h"
#include "protocol/torrent/internal/metainfo.h"

namespace dovrik::torrent {

namespace {

// The decoder's own words, without the operation its task errors carry.
std::string Reason(const core::Error& err) {
  // The bare message is preferred; an error of another type, or one with an empty message, gives
  // its full text.
  if (auto te = core::As<core::TaskError>(err); te && !te->message.empty()) return te->message;
  return err.Message();
}

}  // namespace

int AddPreparer::Order() const { return feature::kTorrentPreparerOrder; }

core::Result<void> AddPreparer::Prepare(const core::Context& /*ctx*/, core::Task& task,
                                        const core::AddRequest* request) {
  if (task.kind != core::Kind::kTorrent) return {};
  if (request == nullptr || request->torrent_file.empty()) {
    if (!IsMagnet(task.url)) return {};
    // The parsed result is dropped; only its failure matters here.
    if (auto named = TorrentFromMagnet(task.url); !named) {
      return core::Fail(core::InvalidError("url", "{}", Reason(named.error())));
    }
    return {};
  }
  const core::Bytes& bytes = request->torrent_file;
  auto meta = DecodeTorrent(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!meta) return core::Fail(core::InvalidError("torrentFile", "{}", Reason(meta.error())));
  if (auto added = TorrentFromMetaInfo(*meta); !added) {
    return core::Fail(core::InvalidError("torrentFile", "{}", Reason(added.error())));
  }
  auto settings = settings_ ? settings_() : nullptr;
  // Without settings the layout gets 0 as its name limit.
  const int64_t max_name = settings ? settings->security.max_filename_length : 0;
  auto layout = BuildLayout(&meta->info, max_name, meta->info_hash);
  if (!layout) return core::Fail(core::InvalidError("torrentFile", "{}", Reason(layout.error())));

  auto status = std::make_shared<core::TorrentStatus>();
  status->info_hash = core::HexLower(meta->info_hash);
  status->name = layout->name;
  int64_t size = 0;
  for (const FileEntry& f : layout->files) {
    // Padding counts neither in the size nor in the list. The index comes from the entry, not from
    // the position in this list, so skipped padding can leave gaps.
    if (f.padding) continue;
    size += f.length;
    status->files.push_back(core::TaskFile{
        .index = f.index, .path = f.slash, .size = f.length, .priority = 1, .selected = true});
  }
  // Only the value "1" locks the name; otherwise the layout's name replaces it and its source is
  // recorded.
  if (auto locked = task.meta.find(core::meta::kNameLocked);
      locked == task.meta.end() || locked->second != "1") {
    task.name = layout->name;
    task.meta[core::meta::kNameSource] = "document";
  }
  task.size = size;
  task.torrent = std::move(status);
  return {};
}

}  // namespace dovrik::torrent
