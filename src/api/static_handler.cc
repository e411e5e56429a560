/*
 * Answers GET and HEAD requests with interface files from a FileTree. Serve cleans the path into a
 * name, ServeFile loads it, chooses between the gzip copy and the plain file and sets the cache
 * and tag headers, and ServeContent settles the status: 412, 304, 416, 206 or 200. A name without
 * a file gets index.html unless it looks like an asset, and without a tree the built-in page
 * stands in. After construction the handler changes only its tag cache, which mu_ guards.
 */
#include "api/static_handler.h"

#include <openssl/sha.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/chars.h"
#include "core/classify.h"
#include "core/http_date.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/media_types.h"

namespace dovrik::api {
namespace {

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};
constexpr TypeRow kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
};

// 31536000 seconds are 365 days. A browser may not ask again in that time, so changed content
// under assets/ needs a new name.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The lower-cased extension with its dot, "" when the last segment has none.
std::string Extension(std::string_view name) {
  // Cutting at the slash first keeps dots in directory names out: "v1.2/readme" gives "",
  // "a/x.tar.gz" gives ".gz".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return core::AsciiLower(base.substr(dot));
}

// Expects ext as Extension returns it, lower-cased and with its dot. The result points into the
// constant table, so it stays valid.
const TypeRow* FixedType(const std::string& ext) {
  for (const TypeRow& row : kContentTypes) {
    if (row.ext == ext) return &row;
  }
  return nullptr;
}

// HTTP dates carry whole seconds, so the fraction is cut off: a file changed at 10.7 s compares
// equal to the date of second 10 that a client sends back.
int64_t UnixSeconds(core::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The entity tags of an If-Match or If-None-Match list; "*" is kept as itself.
std::vector<std::string_view> TagList(std::string_view header) {
  // The views point into the header text, which must outlive them. A malformed element ends the
  // scan, and the tags found before it still count.
  std::vector<std::string_view> out;
  while (true) {
    header = core::TrimSpace(header);
    if (header.empty()) break;
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header.front() == '*') {
      out.push_back("*");
      header.remove_prefix(1);
      continue;
    }
    // For W/"ab" the opening quote is at index 2 and the closing one at 5, so the tag kept is all
    // six characters, prefix included; the strong comparison needs that prefix to turn weak tags
    // down.
    size_t start = header.starts_with("W/") ? 2 : 0;
    if (header.size() <= start || header[start] != '"') break;
    size_t end = header.find('"', start + 1);
    if (end == std::string_view::npos) break;
    out.push_back(header.substr(0, end + 1));
    header.remove_prefix(end + 1);
  }
  return out;
}

std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// A weak comparison ignores W/ on both sides; a strong one refuses any listed tag that has it. "*"
// matches whatever the etag is.
bool AnyTagMatches(std::string_view header, std::string_view etag, bool weak) {
  for (std::string_view tag : TagList(header)) {
    if (tag == "*") return true;
    if (weak ? Opaque(tag) == Opaque(etag) : (!tag.starts_with("W/") && tag == etag)) return true;
  }
  return false;
}

// As ParseRanges fills it, length is at least 1 and start + length never exceeds the file size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// "bytes=a-b, c-, -n": nullopt for a malformed header; the satisfiable ranges otherwise.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<ByteRange> out;
  bool any = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = core::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (item.empty()) continue;
    // Set before the range is held against the size, so "bytes=100-" on 26 bytes gives an empty
    // list, while "bytes=," names no range at all and gives nullopt.
    any = true;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = core::TrimSpace(item.substr(0, dash));
    std::string_view last = core::TrimSpace(item.substr(dash + 1));
    auto number = [](std::string_view text) -> std::optional<uint64_t> {
      if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      uint64_t v = 0;
      for (char c : text) {
        // Tested before multiplying: while v is at most (UINT64_MAX - 9) / 10, v * 10 plus any
        // digit still fits.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return v;
    };
    // A suffix range counts from the end: "-3" of 26 bytes is start 23, length 3, and "-100" is
    // cut to the whole 26. "-0" asks for nothing and is skipped as unsatisfiable.
    if (first.empty()) {
      auto n = number(last);
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      uint64_t len = std::min(*n, size);
      if (len > 0) out.push_back({size - len, len});
      continue;
    }
    auto a = number(first);
    if (!a) return std::nullopt;
    // Also covers an empty file: with size 0 every start is skipped here, so size - 1 below cannot
    // wrap around.
    if (*a >= size) continue;
    uint64_t end = size - 1;
    // Both ends are inclusive, hence the + 1 below: "13-16" has length 4. With no last byte the
    // range runs to the end, and "20-99" of 26 bytes stops at 25, length 6. A last byte before the
    // first makes the whole header malformed.
    if (!last.empty()) {
      auto b = number(last);
      if (!b || *b < *a) return std::nullopt;
      end = std::min(*b, size - 1);
    }
    out.push_back({*a, end - *a + 1});
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

// The entries for gzip and "*" are kept apart and compared only at the end, so a named gzip wins
// wherever it stands: "*, gzip;q=0" is false. An empty header, or one with neither entry, is false
// as well.
bool AcceptsGzip(std::string_view header) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = core::AsciiLower(core::TrimSpace(item.substr(0, semi)));
    bool wanted = true;
    if (semi != std::string_view::npos) {
      // "q=0", "q=0.0", "q=0.000": refused; any other weight takes it.
      std::string_view param = core::TrimSpace(item.substr(semi + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        std::string_view weight = core::TrimSpace(param.substr(2));
        // No number is parsed: any character besides "0" and "." makes the weight count, so "0.5"
        // accepts through its 5 and "0.000" refuses.
        wanted = weight.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = wanted;
    if (coding == "*") any = wanted;
  }
  return gzip.value_or(any.value_or(false));
}

namespace {

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Conditional and ranged serving of one file's content.
void ServeContent(ServerRequest& request, ServerResponse& response, const TreeFile& file,
                  const std::string& etag, const std::string& content_type) {
  int64_t modified = UnixSeconds(file.modified);
  // A time at or before the epoch counts as unknown: no Last-Modified is sent and the date
  // conditions are passed over.
  bool has_time = modified > 0;
  // An absent date and one that does not parse both give nullopt, so a bad date acts as if the
  // header had not been sent.
  auto header_time = [&](std::string_view name) -> std::optional<int64_t> {
    std::string_view text = request.Header(name);
    if (text.empty()) return std::nullopt;
    auto t = core::ParseHTTPDate(text);
    if (!t) return std::nullopt;
    return UnixSeconds(*t);
  };
  if (has_time) response.SetHeader("Last-Modified", core::FormatHTTPDate(file.modified));

  // Preconditions, in their standard order.
  std::string_view if_match = request.Header("If-Match");
  bool failed = false;
  // If-Match decides alone when present; the date is looked at only without it.
  if (!if_match.empty()) {
    failed = etag.empty() || !AnyTagMatches(if_match, etag, /*weak=*/false);
  } else if (auto t = header_time("If-Unmodified-Since"); t && has_time) {
    failed = modified > *t;
  }
  if (failed) {
    response.WriteHeader(412);
    return;
  }
  std::string_view if_none_match = request.Header("If-None-Match");
  bool not_modified = false;
  // A tag list that matches nothing still keeps If-Modified-Since from being used. Tags see
  // changes within one second that dates miss.
  if (!if_none_match.empty()) {
    if (AnyTagMatches(if_none_match, etag, /*weak=*/true)) {
      if (!IsGetOrHead(request.Method())) {
        response.WriteHeader(412);
        return;
      }
      not_modified = true;
    }
  } else if (auto t = header_time("If-Modified-Since");
             t && has_time && IsGetOrHead(request.Method())) {
    not_modified = modified <= *t;
  }
  if (not_modified) {
    // ETag and Cache-Control were set by ServeFile and go out with the 304; the type and length of
    // a body are not set yet.
    response.WriteHeader(304);
    return;
  }

  response.SetHeader("Accept-Ranges", "bytes");
  response.SetHeader("Content-Type", content_type);
  std::string_view range = request.Header("Range");
  std::string_view if_range = core::TrimSpace(request.Header("If-Range"));
  if (!range.empty() && !if_range.empty()) {
    // If-Range holds either a tag or a date, told apart by the first characters. Unless it names
    // exactly the current content, the range is dropped and the whole file sent; otherwise a
    // client could join pieces of two versions.
    bool fresh = if_range.starts_with('"') || if_range.starts_with("W/")
                     ? (!etag.empty() && if_range == etag)
                     : (has_time && header_time("If-Range") == modified);
    if (!fresh) range = {};
  }
  uint64_t size = file.content.size();
  if (!range.empty()) {
    auto ranges = ParseRanges(range, size);
    if (!ranges || ranges->empty()) {
      response.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.WriteHeader(416);
      (void)response.Write("invalid range\n");
      return;
    }
    // Several ranges get the whole file, which a client must accept in place of a multipart
    // answer.
    if (ranges->size() == 1) {
      const ByteRange& r = ranges->front();
      // The header names the last byte, not the one after it: start 13 and length 4 in 26 bytes
      // give "bytes 13-16/26".
      response.SetHeader("Content-Range",
                         fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      response.SetHeader("Content-Length", std::to_string(r.length));
      response.WriteHeader(206);
      (void)response.Write(std::string_view(file.content).substr(r.start, r.length));
      return;
    }
  }
  response.SetHeader("Content-Length", std::to_string(size));
  response.WriteHeader(200);
  (void)response.Write(file.content);
}

// Styles are inline because without a tree a request for a stylesheet or script gets 404.
constexpr std::string_view kFallbackPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Dovrik</title>
<style>
body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 4rem auto; padding: 0 1rem;
       color: #1f2328; background: #fafafa; line-height: 1.5; }
h1 { font-size: 1.6rem; margin-bottom: 0.5rem; }
code { background: #eef0f2; padding: 0.1rem 0.3rem; border-radius: 4px; }
a { color: #0b5cad; }
</style>
</head>
<body>
<h1>Dovrik is running</h1>
<p>The download engine and its API are up, but this build does not include the web interface.</p>
<p>To get the interface here, build the web interface and then rebuild the program with it; the
command line and the browser extension work without it.</p>
<p>Health check: <a href="/api/v1/health">/api/v1/health</a></p>
</body>
</html>
)";

}  // namespace

std::string ContentType(std::string_view name) {
  std::string ext = Extension(name);
  if (const TypeRow* row = FixedType(ext)) return std::string(row->type);
  if (!ext.empty()) {
    // ext keeps its dot; the system table has none.
    const auto& system = platform::SystemMediaTypes();
    if (auto it = system.find(ext.substr(1)); it != system.end()) return it->second;
  }
  return "application/octet-stream";
}

// Decides what a missing name gets: an asset 404, anything else index.html. Without this a script
// element would be handed an HTML page. Only the fixed table is asked, so an extension known to
// the system table alone still counts as a page.
bool LooksLikeAsset(std::string_view name) {
  if (name.starts_with("assets/")) return true;
  std::string ext = Extension(name);
  return FixedType(ext) != nullptr && !name.ends_with(".html");
}

std::string CleanAssetName(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the name cannot climb out of the tree:
      // "/../../secret" gives "secret".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "index.html";
  return fmt::format("{}", fmt::join(parts, "/"));
}

StaticHandler::StaticHandler(std::shared_ptr<const FileTree> tree) {
  if (!tree) return;
  // A limit of 0 asks for the entry without needing its content. If the check fails, tree_ stays
  // null, which makes Serve use the built-in page and HasInterface return false.
  auto index = tree->Load("index.html", 0);
  if (index && index->regular) tree_ = std::move(tree);
}

void StaticHandler::Serve(ServerRequest& request, ServerResponse& response) {
  if (!IsGetOrHead(request.Method())) {
    response.SetHeader("Allow", "GET, HEAD");
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.WriteHeader(405);
    (void)response.Write("method not allowed\n");
    return;
  }
  std::string name = CleanAssetName(request.Path());
  if (!tree_) {
    if (LooksLikeAsset(name)) return NotFound(response);
    return ServeFallback(request, response);
  }
  // True means that an answer has been written, be it 200, 304 or 416, so nothing may touch the
  // response afterwards.
  if (ServeFile(request, response, name)) return;
  if (LooksLikeAsset(name)) return NotFound(response);
  if (ServeFile(request, response, "index.html")) return;
  NotFound(response);
}

bool StaticHandler::ServeFile(ServerRequest& request, ServerResponse& response,
                              const std::string& name) {
  auto file = tree_->Load(name, kMaxAssetBytes);
  // The only false return, and it comes before any header is set; Serve goes on to another answer
  // with the same response.
  if (!file || !file->regular || file->size > kMaxAssetBytes) return false;
  response.SetHeader("Cache-Control",
                     name.starts_with("assets/") ? kImmutable : std::string_view("no-cache"));
  // A file with a gzip copy beside it: the copy for a client that takes gzip, the file itself for
  // a range (its offsets count the file's own bytes) and for everyone else.
  const std::string gz_name = name + std::string(kGzipSuffix);
  auto gz = tree_->Load(gz_name, 0);  // whether there is one, without its content
  if (gz && gz->regular && gz->size <= kMaxAssetBytes) {
    // Set even when the plain file goes out, so that a shared cache does not hand one variant to a
    // client that asked for the other.
    response.SetHeader("Vary", "Accept-Encoding");
    if (request.Header("Range").empty() && AcceptsGzip(request.Header("Accept-Encoding"))) {
      gz = tree_->Load(gz_name, kMaxAssetBytes);
      // The copy is loaded a second time, now with content. If it has gone or came back
      // incomplete, the plain file below is served instead.
      if (gz && gz->regular && gz->content.size() == gz->size) {
        response.SetHeader("Content-Encoding", "gzip");
        std::string tag = ETag(gz_name, *gz);
        response.SetHeader("ETag", tag);
        // The type comes from the name without .gz, since the encoding is announced separately;
        // the tag comes from the packed bytes.
        ServeContent(request, response, *gz, tag, ContentType(name));
        return true;
      }
    }
  }
  std::string tag = ETag(name, *file);
  response.SetHeader("ETag", tag);
  ServeContent(request, response, *file, tag, ContentType(name));
  return true;
}

// Tags are cached by name, size and modification time, so a file with a new size or time is hashed
// again. Hashing runs outside the lock to keep other requests from waiting; two threads may then
// hash the same content, and both store the same tag.
std::string StaticHandler::ETag(const std::string& name, const TreeFile& file) {
  TagKey key{name, file.size, core::UnixNanos(file.modified)};
  {
    std::lock_guard lock(mu_);
    if (auto it = etags_.find(key); it != etags_.end()) return it->second;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(file.content.data()), file.content.size(), digest);
  // The first 16 bytes of the digest give 32 hex digits, 34 characters with the quotes that an
  // entity tag needs.
  std::string tag =
      "\"" + core::HexLower(std::string_view(reinterpret_cast<const char*>(digest), 16)) + "\"";
  std::lock_guard lock(mu_);
  etags_[key] = tag;
  return tag;
}

void StaticHandler::ServeFallback(ServerRequest& request, ServerResponse& response) {
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Content-Length", std::to_string(kFallbackPage.size()));
  response.WriteHeader(200);
  // HEAD gets the same headers, length included, without the page.
  if (request.Method() != "HEAD") (void)response.Write(kFallbackPage);
}

void StaticHandler::NotFound(ServerResponse& response) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Makes a browser ask again, so a name missing now is found once it exists.
  response.SetHeader("Cache-Control", "no-cache");
  response.WriteHeader(404);
  (void)response.Write("404 page not found\n");
}

}  // namespace dovrik::api
