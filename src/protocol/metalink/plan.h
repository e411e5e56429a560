// Add plans of Metalink files: which of a file's URLs a task downloads from, which become its
// mirrors, the task kind and the split of the file's path into a sub-directory and a name; the
// request form of a whole document for the link-list importer; and the rule that tells secret
// request headers from plain ones wherever requests leave the document's host. Pure functions,
// safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/requests.h"
#include "core/task.h"
#include "protocol/metalink/metalink.h"

namespace dovrik::metalink {

inline constexpr size_t kMaxMirrors = 64;

// The plan of one file. file points into the document the plan was made from, which must outlive
// the plan.
struct FilePlan {
  const File* file = nullptr;
  std::string primary;               // the URL the task downloads from
  std::vector<std::string> mirrors;  // same scheme family, best first, at most kMaxMirrors
  core::Kind kind = core::Kind::kNone;
  std::string dir;   // the name's part before its last "/", "" without one
  std::string base;  // the name's part after its last "/"
};

// From a URL text to the text to use, or nullopt to refuse it.
using AcceptFunc = std::function<std::optional<std::string>(std::string_view)>;

// Fills plan from file and returns true when the file has a usable URL (http(s) before ftp(s)
// before s3, dav(s), webdav(s) and sftp; then priority; then https/ftps; then document order);
// leaves plan empty and returns false otherwise.
bool Plan(const File& file, const AcceptFunc& accept, FilePlan& plan);

// The acceptance rule that lets every URL through unchanged.
std::optional<std::string> AnyURL(std::string_view url);

// One request per file with a usable URL, in document order, each a deep copy of request_template
// without its cookies, request headers, documents and secret option headers, set to the file's
// URL, mirrors, kind, name, size and strongest hash, and placed in the file's sub-directory when
// the template's directory is absolute. No document gives no requests.
std::vector<core::AddRequest> ToAddRequests(const Metalink* document,
                                            const core::AddRequest& request_template);

// A deep copy: AddRequest holds only values, so the copy shares no list or map with request.
core::AddRequest CloneRequest(const core::AddRequest& request);

// Whether a header name (any case, surrounding blanks ignored) carries a secret: a name the
// security tables call sensitive, every secret header among them.
bool IsSecretHeader(std::string_view name);

// The headers whose names are not secret; empty when none is left.
core::StringMap PlainHeaders(const core::StringMap& headers);

// "/" as the platform's separator in a relative path.
std::string PlatformPath(std::string_view relative);

}  // namespace dovrik::metalink
