// The matches kept between lists, least recently used first out.
#include "store/internal/match_cache.h"

#include <utility>

namespace dovrik::store::internal {

std::shared_ptr<const MatchCache::Matches> MatchCache::Find(std::string_view key,
                                                            int64_t version) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    if (it->matches->version == version) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().matches;
    }
    // A reader of an older snapshot leaves the newer matches for the others.
    if (it->matches->version < version) {
      bytes_ -= it->bytes;
      entries_.erase(it);
    }
    return nullptr;
  }
  return nullptr;
}

void MatchCache::Put(std::string key, std::shared_ptr<const Matches> m) {
  const size_t bytes = key.size() + m->hits.Bytes();
  if (bytes > max_bytes_ || max_entries_ == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    if (it->matches->version >= m->version) return;
    bytes_ -= it->bytes;
    entries_.erase(it);
    break;
  }
  entries_.push_front({std::move(key), std::move(m), bytes});
  bytes_ += bytes;
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

}  // namespace dovrik::store::internal
