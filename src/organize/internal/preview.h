// The organize preview: where a link would land, under which name and category and with which
// warnings, without adding anything. It builds the task the engine would build and runs on it the
// preparers that decide folder, name and category (the automation rules when automation gives
// them, organize in preview mode, the security name check), in the engine's order. Counters are
// only read; nothing is stored or published.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_fwd.h"
#include "core/url.h"

namespace dovrik::organize {

struct PreviewRequest {
  std::string url;  // required
  std::string name;
  std::string mime_type;
  int64_t size = 0;  // 0: none

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("name", name, core::kOmitEmpty);
    v("mimeType", mime_type, core::kOmitEmpty);
    v("size", size, core::kOmitEmpty);
  }
};

struct PreviewResult {
  std::string dir;
  std::string name;
  std::string category;
  std::string rule;  // the automation rule that chose the folder or the name
  std::vector<std::string> warnings;

  template <class V>
  void Fields(V& v) {
    v("dir", dir);
    v("name", name);
    v("category", category);
    v("rule", rule, core::kOmitEmpty);
    v("warnings", warnings, core::kOmitEmpty);
  }
};

// The name a link gives: its path's file name; for a magnet link without one, its "dn" value;
// else "download".
std::string NameFromURL(const core::URL& url);

}  // namespace dovrik::organize

DOVRIK_JSON_CODEC(dovrik::organize::PreviewRequest);
DOVRIK_JSON_CODEC(dovrik::organize::PreviewResult);
