// Pieces of the html format that tests and the benchmark reach directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/url.h"

namespace dovrik::importer {

struct HtmlLink {
  std::string ref;   // without tabs, CR and LF
  std::string name;  // the download attribute of a and area
  int64_t line = 0;
};

struct HtmlScan {
  std::string base;             // the trimmed href of the first base with one
  std::vector<HtmlLink> links;  // document order, at most 20,000
};

// The deepest nesting of elements a page may have; deeper ones are refused before they are parsed.
inline constexpr size_t kMaxNesting = 512;

// How deep the elements of bytes nest, as far as a linear look at its tags tells (elements whose
// end tag is usually left out, void ones and self-closed ones do not nest; an end tag closes up to
// its element); the scan stops once the depth passes limit.
size_t HtmlNesting(std::string_view bytes, size_t limit);

// The references of the page, with tick called once per element. A page nested deeper than
// kMaxNesting fails ("invalid HTML: elements are nested more than 512 levels deep").
core::Result<HtmlScan> ScanHTML(std::string_view bytes,
                                const std::function<core::Result<void>()>& tick);
// The candidate URLs of a srcset value, at most 64.
std::vector<std::string> ParseSrcset(std::string_view value);
// The base to resolve against: the document's own, resolved against base, when it is a valid one.
std::optional<core::URL> EffectiveBase(const core::URL* base, std::string_view document_base);
// Whether a reference is dropped without a message (blank, a fragment, a scheme not imported).
bool SkipRef(std::string_view ref);

}  // namespace dovrik::importer
