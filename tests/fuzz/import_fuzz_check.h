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
  auto r = Parse(core::Context::Background(), &reader, format, {.MaxItems = 50});
  if (!r) {
    if (!r.error()) std::abort();
    return;
  }
  if (r->Items.size() > 50 || r->Errors.size() > 1000 || r->Duplicates < 0) std::abort();
  for (const auto& item : r->Items) {
    if (item.URL.empty() || item.Mirrors.size() > 64 || item.Headers.size() > 64) std::abort();
  }
  for (const auto& e : r->Errors) {
    if (e.Text.size() > 203 || e.Error.empty()) std::abort();
  }
}

}  // namespace dovrik::importer
