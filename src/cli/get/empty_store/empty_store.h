// The database file that store::Store::Open makes at a new path, made once at build time by the
// store itself (make_empty_store.cc) and compiled in as its runs of bytes that are not zero (a
// few percent of the file). `dovrik get` writes it as the private database of a new download, so
// that opening the store finds its schema made instead of running every statement of it, which
// took most of the start of a small download. Read-only; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dovrik::get {

struct EmptyStoreRun {
  size_t offset = 0;
  size_t size = 0;
};

struct EmptyStoreImage {
  size_t size = 0;                      // of the file
  std::span<const EmptyStoreRun> runs;  // in file order; zeros everywhere else
  std::string_view bytes;               // the runs' bytes one after another
};

// Defined by the build's generated source.
const EmptyStoreImage& EmptyStore();

// The whole file of EmptyStore().
std::string EmptyStoreFile();

}  // namespace dovrik::get
