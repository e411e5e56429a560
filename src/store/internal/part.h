// The base of every part of a Store (TaskStore, LogStore, ...): the store's connections, whose
// writer, readers, caches and locks the part's calls use. Not copied; lives inside its store.
#pragma once

namespace dovrik::store::internal {

class Connections;

class Part {
 public:
  explicit Part(Connections& db) : db_(db) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

 protected:
  ~Part() = default;

  Connections& db_;
};

}  // namespace dovrik::store::internal
