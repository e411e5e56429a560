// What the embedded API description says of each operation that the route table must enforce: the
// local-only mark, the module, and the members of the request body that name a folder of this
// machine (x-dovrik-body-folders). Read from the document's own layout (two-space indentation,
// one operation per method key under its path).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::api {

struct DocumentedOp {
  bool local = false;
  std::string module;
  // Dotted member paths ("dir", "items[].dir"); a route with any must declare how a remote caller
  // is kept to the download folders.
  std::vector<std::string> body_folders;
};

// Keyed "METHOD /api/v1/path".
std::map<std::string, DocumentedOp> DocumentedOps(std::string_view doc);

}  // namespace dovrik::api
