// DaemonUI() over the table that cmake/web_ui_embed.cmake writes into ui_files.S: the files of
// web/dist pulled in by .incbin. This file never changes with the interface, so only the assembly
// file is built again when the interface is.
#include <chrono>
#include <cstdint>
#include <vector>

#include "daemon/ui_tree.h"

namespace {

// One row of the table, as the assembly file lays it out.
struct EmbeddedRow {
  const char* name;
  uint64_t name_size;
  const char* content;
  uint64_t content_size;
};

}  // namespace

extern "C" {
#pragma GCC visibility push(hidden)
extern const EmbeddedRow dovrik_ui_files[];
extern const uint64_t dovrik_ui_file_count;
extern const int64_t dovrik_ui_modified;  // Unix seconds
#pragma GCC visibility pop
}

namespace dovrik::daemon {

std::shared_ptr<const api::FileTree> DaemonUI() {
  static const auto tree = [] {
    std::vector<api::EmbeddedFile> files;
    files.reserve(dovrik_ui_file_count);
    for (uint64_t i = 0; i < dovrik_ui_file_count; ++i) {
      const EmbeddedRow& row = dovrik_ui_files[i];
      files.push_back({{row.name, row.name_size}, {row.content, row.content_size}});
    }
    return api::EmbeddedTree(files, core::Time{} + std::chrono::seconds(dovrik_ui_modified));
  }();
  return tree;
}

}  // namespace dovrik::daemon
