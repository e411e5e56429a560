// The database file that store::Store::Open makes at a new path, made once at build time by the
// store itself (make_empty_store.cc) and compiled in, deflated. `dovrik get` writes it as the
// private database of a new download, so that opening the store finds its schema made instead of
// running every statement of it, which took most of the start of a small download. Read-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovrik::get {

struct EmptyStoreImage {
  std::string_view deflated;  // zlib stream
  size_t size = 0;            // of the file once inflated
};

const EmptyStoreImage& EmptyStore();

}  // namespace dovrik::get
