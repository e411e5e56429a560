// The metalink format: one entry per file the document describes, through the Metalink package's
// own reading and choice of URLs; its refusals and warnings become line-0 error entries.
#include "importer/internal/formats.h"
#include "protocol/metalink/metalink.h"
#include "protocol/metalink/plan.h"

namespace dovrik::importer {

core::Result<void> ParseMetalink(Builder& b, std::string_view bytes) {
  auto doc = metalink::Parse(bytes);
  if (!doc) {
    b.fail(0, "", doc.error().Message());
    return {};
  }
  for (const auto& warning : doc->warnings) b.fail(0, "", warning);
  for (const auto& file : doc->files) {
    if (auto r = b.tick(); !r) return core::Fail(r.error());
    metalink::Metalink one{.version = doc->version, .files = {file}};
    auto requests = metalink::ToAddRequests(&one, core::AddRequest{});
    if (requests.empty()) {
      b.fail(0, file.name, "file has no usable download URL");
      continue;
    }
    const core::AddRequest& req = requests.front();
    size_t slash = file.name.rfind('/');
    RawItem item{.line = 0,
                 .text = file.name,
                 .url = req.url,
                 .mirrors = req.mirrors,
                 .name = req.name,
                 .subdir = slash == std::string::npos ? "" : file.name.substr(0, slash),
                 .sum = req.options.checksum};
    if (!b.add(item)) break;
  }
  return {};
}

}  // namespace dovrik::importer
