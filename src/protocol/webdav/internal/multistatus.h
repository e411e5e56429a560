// Reading a PROPFIND multistatus answer: a streamed XML read within a byte cap that refuses DTDs
// and encodings other than UTF-8 and ASCII, the decoding of each response into a resource record,
// and the matching of a response's href with the URL that was asked for. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "core/url.h"

namespace dovrik::webdav {

// What an answer says about one URL.
struct Resource {
  std::string href;
  bool is_dir = false;
  int64_t size = -1;  // -1 when unknown, always for a collection
  std::string etag;
  std::string last_modified;  // as received
  std::string content_type;
};

struct DavProp {
  bool has_resource_type = false;
  bool collection = false;
  std::string content_length, last_modified, etag, content_type;
  bool has_content_length = false;
};

struct DavPropstat {
  DavProp prop;
  std::string status;
  bool has_status = false;
};

struct DavResponse {
  std::vector<std::string> hrefs;
  std::string status;
  bool has_status = false;
  std::vector<DavPropstat> propstats;
};

inline constexpr int64_t kStatLimit = 1 << 20;
inline constexpr int kMaxResources = 64;

// "multistatus answer exceeds the size limit"
extern const core::Error ErrTooLarge;

// Reads body (at most cap bytes) and hands each response to fn; fn answering false ends the read
// successfully. Errors: ErrTooLarge, "DTD declarations are not allowed in multistatus answers",
// "not a multistatus document", "unsupported XML encoding \"<label>\"", the XML reader's own.
core::Result<void> ParseMultistatus(core::HTTPBody& body, int64_t cap,
                                    const std::function<bool(const DavResponse&)>& fn);

// The resource of a response, or false when it describes none.
bool ToResource(const DavResponse& response, Resource& out);
// Empty, or a second word from 200 to 299.
bool StatusOK(std::string_view status);
// href resolved against base; only when scheme and host (with port) equal the base's.
bool ResolveHref(const core::URL& base, std::string_view href, core::URL& out);
// The decoded segments of an escaped path; false for bad escapes or unsafe segments.
bool Segments(std::string_view escaped, std::vector<std::string>& out);
// Pairwise equal byte for byte or under simple case folding.
bool SegEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool SamePath(const core::URL& a, const core::URL& b);

}  // namespace dovrik::webdav
