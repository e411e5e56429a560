// The Metalink reader on any bytes: never crashes, and what it accepts keeps its limits (files,
// URLs, warnings) and its promises (non-empty safe names, sorted URLs and hashes).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/metalink/metalink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ml = dovrik::metalink;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = ml::Parse(text);
  if (!doc) return 0;
  if (doc->files.size() > ml::kMaxFiles || doc->warnings.size() > ml::kMaxWarnings + 1)
    std::abort();
  for (const auto& f : doc->files) {
    if (f.name.empty() || f.name.front() == '/' || f.name.find('\\') != std::string::npos ||
        f.name.find("..") == 0 || f.urls.size() > ml::kMaxURLsPerFile) {
      std::abort();
    }
    for (size_t i = 1; i < f.urls.size(); ++i) {
      if (f.urls[i - 1].priority > f.urls[i].priority) std::abort();
    }
    for (size_t i = 1; i < f.hashes.size(); ++i) {
      if (ml::HashRank(f.hashes[i - 1].algo) >= ml::HashRank(f.hashes[i].algo)) std::abort();
    }
  }
  return 0;
}
