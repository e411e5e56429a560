// A search's matches kept between lists, by full-text table and expression, under the number of
// search_version they were read at: while that number stays, the same rows match, the same of them
// are archived and they were created when they were. Bounded in entries and bytes, least recently
// used out first. Any thread.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/internal/rows.h"

namespace dovrik::store::internal {

class MatchCache {
 public:
  struct Matches {
    int64_t version = 0;
    // The newest version the matches are known to hold at: the rows behind the raises up to it
    // neither matched nor match. Only grows.
    mutable std::atomic<int64_t> through{0};
    RowSet hits;  // indexed
    // The hits that are archived, counted the first time a list needs it; -1 until then.
    mutable std::atomic<int64_t> archived{-1};
    // The creation times of the newest and the oldest hit, found the first time a page by
    // creation time needs them, so that later pages start there; kUnknown until then.
    static constexpr int64_t kUnknown = INT64_MIN;
    mutable std::atomic<int64_t> newest{kUnknown}, oldest{kUnknown};
    // A few hits in creation order, newest first and ties by id, with their archived flags: read
    // the first time a page by creation time needs them, so that later pages read only their
    // own rows. Not changed once read.
    struct Created {
      int64_t created_at, seq;
      bool archived;
    };
    mutable std::mutex mu;
    mutable std::optional<std::vector<Created>> by_creation;  // guarded by mu
  };

  MatchCache(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The matches of key at version (read then, or known to hold through it), or null. Matches of
  // an older version are dropped.
  std::shared_ptr<const Matches> Find(std::string_view key, int64_t version);
  // The matches of key read before version, kept, or null: a caller that learns they still hold
  // at version says so (HoldThrough) before it finds them.
  std::shared_ptr<const Matches> Older(std::string_view key, int64_t version);
  static void HoldThrough(const Matches& m, int64_t version);
  // Keeps m unless an entry of a newer version holds the key or m alone exceeds the bytes.
  void Put(std::string key, std::shared_ptr<const Matches> m);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Matches> matches;
    size_t bytes;
  };

  const size_t max_entries_, max_bytes_;
  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  size_t bytes_ = 0;
};

}  // namespace dovrik::store::internal
