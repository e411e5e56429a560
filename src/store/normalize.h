// Duplicate keys of links: two links that name the same download get the same key. The store keeps
// the key of every task's URL (url_norm) and looks duplicates up by it. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::store {

// The duplicate key of link: scheme and host lower-cased, the host in its IDNA ASCII form, user
// information, fragment and default port dropped, tracking parameters removed from the query (the
// other pieces kept as written); a magnet link keys by its sorted xt values with btih hashes in
// lower-case hex. Never fails: a text that does not parse, or has no scheme, comes back trimmed.
std::string NormalizeURL(std::string_view link);

}  // namespace dovrik::store
