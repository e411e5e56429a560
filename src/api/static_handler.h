// Serving the web interface under every path outside /api: the files of the interface tree with
// their content types, cache policies and strong entity tags (SHA-256 of the content), conditional
// and ranged answers, gzip copies where the tree has them, and the application page (index.html)
// for addresses that are pages of the application rather than files. Without an interface tree, a short built-in page says that the
// daemon runs. Built once by the server; Serve runs on many threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/file_tree.h"
#include "api/internal/exchange.h"

namespace dovrik::api {

// A file's gzip copy, served in its place to clients that take gzip: its name with this suffix.
inline constexpr std::string_view kGzipSuffix = ".gz";

// The largest file served; a larger one counts as absent.
inline constexpr uint64_t kMaxAssetBytes = 64ull << 20;

// The content type of a file name by its lower-cased extension: the fixed table of the interface's
// kinds, then the system's MIME table, then "application/octet-stream".
std::string ContentType(std::string_view name);
// Whether a name stands for a file rather than a page: under assets/, or with an extension of the
// fixed table other than ".html".
bool LooksLikeAsset(std::string_view name);
// The request path as a name inside the tree: made absolute, cleaned of ".", ".." and doubled
// slashes, leading "/" removed; "" becomes "index.html".
std::string CleanAssetName(std::string_view path);
// Whether an Accept-Encoding list takes gzip: named, or covered by "*", with a weight above zero.
bool AcceptsGzip(std::string_view header);

class StaticHandler {
 public:
  // tree counts only when it holds index.html as a regular file.
  explicit StaticHandler(std::shared_ptr<const FileTree> tree);

  void Serve(ServerRequest& request, ServerResponse& response);
  // Whether an interface is served, rather than the built-in page.
  bool HasInterface() const { return tree_ != nullptr; }

 private:
  struct TagKey {
    std::string name;
    uint64_t size;
    int64_t modified;
    auto operator<=>(const TagKey&) const = default;
  };

  bool ServeFile(ServerRequest& request, ServerResponse& response, const std::string& name);
  std::string ETag(const std::string& name, const TreeFile& file);
  static void ServeFallback(ServerRequest& request, ServerResponse& response);
  static void NotFound(ServerResponse& response);

  std::shared_ptr<const FileTree> tree_;  // null without an interface

  std::mutex mu_;  // guards etags_
  std::map<TagKey, std::string> etags_;
};

}  // namespace dovrik::api
