// The matches kept between lists, least recently used first out.
#include "store/internal/match_cache.h"

#include <utility>

namespace dovrik::store::internal {

// Put keeps one entry per key, so the first match decides. Matches read at version 5 and held
// through 8 serve versions 5 to 8.
std::shared_ptr<const MatchCache::Matches> MatchCache::Find(std::string_view key,
                                                            int64_t version) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    const auto& m = *it->matches;
    if (m.version == version || (m.version < version && m.through.load() >= version)) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().matches;
    }
    // A reader of an older snapshot leaves the newer matches for the others.
    if (m.version < version) {
      bytes_ -= it->bytes;
      entries_.erase(it);
    }
    return nullptr;
  }
  return nullptr;
}

// Neither drops the entry nor changes its place. Ask before Find, which erases matches too old for
// the version.
std::shared_ptr<const MatchCache::Matches> MatchCache::Older(std::string_view key,
                                                             int64_t version) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.key == key) return e.matches->version < version ? e.matches : nullptr;
  }
  return nullptr;
}

// Only ever raises through: a failed exchange reloads now, and the loop ends once it has reached
// version.
void MatchCache::HoldThrough(const Matches& m, int64_t version) {
  int64_t now = m.through.load();
  while (now < version && !m.through.compare_exchange_weak(now, version)) {
  }
}

// A set too large by itself is refused up front, so it pushes nothing else out.
void MatchCache::Put(std::string key, std::shared_ptr<const Matches> m) {
  const size_t bytes = key.size() + m->hits.Bytes();
  if (bytes > max_bytes_ || max_entries_ == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    // On a tie the entry already held stays.
    if (it->matches->version >= m->version) return;
    bytes_ -= it->bytes;
    entries_.erase(it);
    break;
  }
  entries_.push_front({std::move(key), std::move(m), bytes});
  bytes_ += bytes;
  // Stops before the new front entry, which fits both bounds alone.
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

}  // namespace dovrik::store::internal
