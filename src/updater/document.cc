/*
 * Turns feed bytes into a tree and a tree back into the single text that a signature covers.
 * SignedPayload runs the whole path: ReadDocument applies the limits and parses, the root's
 * signature is taken out, and Canonical writes the rest through the recursive WriteValue. The
 * first error ends the path and reaches the caller unchanged. No state is kept between calls.
 */
#include "updater/document.h"

#include <map>

#include "core/case_fold.h"
#include "core/json_string.h"
#include "core/text.h"

namespace dovrik::updater {

namespace {

using config::JsonTreeFault;
using config::JsonValue;

// Names come from the feed and may be nearly as long as the document, so messages quote only their
// beginning.
constexpr size_t kMaxQuotedNameBytes = 64;

// Handed to the parser as its wording callback. The detail is the member name for a duplicate and
// the description for a syntax fault; the other faults ignore it.
core::Error WordFaultError(JsonTreeFault fault, std::string_view detail) {
  switch (fault) {
    case JsonTreeFault::kTooDeep:
      return core::Error::New("document nested too deeply");
    case JsonTreeFault::kDuplicate:
      return core::Error::New("duplicate member " + QuoteName(detail));
    case JsonTreeFault::kEndOfInput:
      return core::Error::New("invalid JSON: unexpected EOF");
    case JsonTreeFault::kTrailingData:
      return core::Error::New("invalid JSON: trailing data after the document");
    case JsonTreeFault::kSyntax:
    default:
      return core::Error::New("invalid JSON: " + std::string(detail));
  }
}

// Appends to out as it goes, so a failure leaves partial text there; Canonical drops it. The root
// is at depth 0, so a value at 32 is written and one at 33 refused, which also bounds the
// recursion.
core::Result<void> WriteValue(std::string& out, const JsonValue& v, int depth) {
  if (depth > kMaxDocumentDepth) return core::Fail(core::Error::New("document nested too deeply"));
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      return {};
    case JsonValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return {};
    case JsonValue::Kind::kNumber:
      // The literal is copied, not converted: 1.0 must not become 1, and large integers would lose
      // digits as a double.
      out += v.text;
      return {};
    case JsonValue::Kind::kString:
      core::AppendJsonString(out, v.text, core::JsonEscape::kCanonical);
      return {};
    case JsonValue::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out += ',';
        if (auto r = WriteValue(out, v.array[i], depth + 1); !r) return core::Fail(r.error());
      }
      out += ']';
      return {};
    case JsonValue::Kind::kObject: {
      // The map already holds the names in unsigned byte order, so the first of two names that
      // fold alike is the earlier one.
      std::map<std::string, const std::string*> folded;
      for (const auto& [name, item] : v.object) {
        // On a clash emplace keeps the first entry, so it->second still points to the earlier
        // name. The pointers stay valid because v.object is not changed here.
        auto [it, fresh] = folded.emplace(core::FoldCase(name), &name);
        if (!fresh) {
          return core::Fail(core::Errorf("ambiguous members {} and {} (differ only by case)",
                                         QuoteName(*it->second), QuoteName(name)));
        }
      }
      out += '{';
      bool first = true;
      for (const auto& [name, item] : v.object) {
        if (!first) out += ',';
        first = false;
        core::AppendJsonString(out, name, core::JsonEscape::kCanonical);
        out += ':';
        if (auto r = WriteValue(out, item, depth + 1); !r) return core::Fail(r.error());
      }
      out += '}';
      return {};
    }
  }
  return core::Fail(core::Error::New("unknown JSON value kind"));
}

}  // namespace

std::string QuoteName(std::string_view name) {
  return core::Quote(core::CutUtf8(name, kMaxQuotedNameBytes, "…"));
}

core::Result<JsonValue> ReadDocument(std::string_view bytes) {
  // Checked first, so oversized input is neither scanned for UTF-8 nor parsed.
  if (bytes.size() > kMaxDocumentBytes) {
    return core::Fail(core::Errorf("document larger than {} bytes", kMaxDocumentBytes));
  }
  if (!core::ValidUtf8(bytes)) return core::Fail(core::Error::New("document is not valid UTF-8"));
  auto tree = config::ParseJsonTree(bytes, config::JsonTreeOptions{.max_depth = kMaxDocumentDepth,
                                                                   .refuse_duplicates = true,
                                                                   .word = WordFaultError});
  if (!tree) return core::Fail(tree.error());
  if (!tree->is_object()) {
    return core::Fail(core::Error::New("invalid JSON: the document must be an object"));
  }
  return tree;
}

core::Result<std::string> Canonical(const JsonValue& tree) {
  std::string out;
  if (auto r = WriteValue(out, tree, 0); !r) return core::Fail(r.error());
  return out;
}

core::Result<SignedBytes> SignedPayload(std::string_view bytes) {
  auto tree = ReadDocument(bytes);
  if (!tree) return core::Fail(tree.error());
  SignedBytes out;
  // The name must match exactly: a member "Signature" stays in the payload.
  if (auto it = tree->object.find("signature"); it != tree->object.end()) {
    if (it->second.kind != JsonValue::Kind::kString) {
      return core::Fail(core::Error::New("signature: must be a string"));
    }
    // Moved out before erase, which destroys the member and its text.
    out.signature = std::move(it->second.text);
    tree->object.erase(it);
  }
  auto payload = Canonical(*tree);
  if (!payload) return core::Fail(payload.error());
  out.payload = std::move(*payload);
  return out;
}

}  // namespace dovrik::updater
