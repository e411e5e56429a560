// The digests a server announces in its response headers (Repr-Digest, Digest, X-Goog-Hash, the
// X-Amz-Checksum- family, Content-Digest, Content-MD5), as canonical checksums. Pure; safe from any
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/task.h"

namespace dovrik::integrity {

// Response header lines in arrival order; a name may repeat. Names are matched without regard to
// case.
using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The announced checksums, at most one per canonical algorithm (the first usable one wins). partial
// is true for a 206 response, whose Content-Digest and Content-MD5 describe only the range and are
// ignored. Never fails: unknown names and bad values are skipped.
std::vector<core::Checksum> ParseDigestHeaders(const HeaderLines& header, bool partial);

}  // namespace dovrik::integrity
