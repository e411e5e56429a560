// The base of every part of a Store (TaskStore, LogStore, ...): the store it is a view on, whose
// connections, caches and locks the part's calls use. Not copied; lives inside its store.
#pragma once

namespace dovrik::store {

class Store;

namespace internal {

class Part {
 public:
  explicit Part(Store& store) : store_(store) {}
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

 protected:
  ~Part() = default;

  Store& store_;
};

}  // namespace internal
}  // namespace dovrik::store
