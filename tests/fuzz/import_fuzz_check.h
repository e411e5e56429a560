// What every import parser promises whatever the bytes: a result within the item, mirror, header
// and error bounds, error texts cut to 200 bytes (plus the cut mark), or a whole-input error.
#pragma once

#include <cstdlib>
#include <string_view>

#include "core/context.h"
#include "importer/parse.h"

namespace dovrik::importer {

inline void FuzzParse(std::string_view bytes, std::string_view format) {
  BytesReader reader(bytes);
  auto r = Parse(core::Context::Background(), &reader, format, {.max_items = 50});
  if (!r) {
    if (!r.error()) std::abort();
    return;
  }
  if (r->items.size() > 50 || r->errors.size() > 1000 || r->duplicates < 0) std::abort();
  for (const auto& item : r->items) {
    if (item.url.empty() || item.mirrors.size() > 64 || item.headers.size() > 64) std::abort();
  }
  for (const auto& e : r->errors) {
    if (e.text.size() > 203 || e.error.empty()) std::abort();
  }
}

}  // namespace dovrik::importer
