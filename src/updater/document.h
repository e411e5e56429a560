// The update feed as a document: reading it within its limits, the canonical form of a document
// tree and the bytes that its signature covers. The canonical form lets the feed be stored and
// served with any formatting and member order while one signature still verifies. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/json_tree.h"
#include "core/error.h"

namespace dovrik::updater {

inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr int kMaxDocumentDepth = 32;

// The document as a tree whose root is an object. Errors: "document larger than 1048576 bytes",
// then "document is not valid UTF-8"; while reading, the first of "document nested too deeply" (a
// value deeper than 32, the root at 0), "duplicate member <name>" (within one object), "invalid
// JSON: unexpected EOF" and "invalid JSON: <the parser's description>"; then "invalid JSON:
// trailing data after the document" and "invalid JSON: the document must be an object".
[[nodiscard]] core::Result<config::JsonValue> ReadDocument(std::string_view bytes);

// A member name for messages: cut to at most 64 bytes on a character boundary with "…" appended
// when longer, then quoted with core::Quote.
std::string QuoteName(std::string_view name);

// The canonical bytes of a tree: no white space; numbers as their literal text; strings byte by
// byte with \b \t \n \f \r \" \\ escaped and other bytes below 0x20 as \u00xx (lower-case), every
// other byte as it is; members in ascending order of their unsigned bytes. Errors: "ambiguous
// members <a> and <b> (differ only by case)" when two names of one object fold alike under simple
// case folding (the earlier in sorted order first), "document nested too deeply".
[[nodiscard]] core::Result<std::string> Canonical(const config::JsonValue& tree);

struct SignedBytes {
  std::string payload;    // the canonical form of the root without its "signature" member
  std::string signature;  // that member's text; empty when absent or empty
};

// The bytes the signature covers, and the signature text. Only the root's "signature" member is
// taken out (it must be a string: "signature: must be a string"); errors of ReadDocument and
// Canonical are returned as they are.
[[nodiscard]] core::Result<SignedBytes> SignedPayload(std::string_view bytes);

}  // namespace dovrik::updater
