// The html format: saved pages, bookmark exports and fragments. gumbo parses the bytes; the
// elements that came from the input are taken in the order of their source offset, so nodes the
// parser inserted or moved never add or reorder references.
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "importer/internal/formats.h"
#include "importer/internal/html.h"
#include "importer/internal/normalize.h"
#include "security/validate_url.h"

namespace dovrik::importer {
namespace {

constexpr size_t kMaxRefs = 20'000;
constexpr size_t kMaxAttrs = 32;
constexpr size_t kMaxSrcset = 64;

constexpr unsigned kInsertedFlags = GUMBO_INSERTION_BY_PARSER |
                                    GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                    GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;

struct OutputDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

// The elements below node that came from the input, in document order; a loop over an explicit
// stack, so no depth of the tree reaches the call stack.
void collect(const GumboNode* root, std::vector<const GumboElement*>& out) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& el = node->v.element;
    if ((node->parse_flags & kInsertedFlags) == 0 && el.original_tag.data != nullptr) {
      out.push_back(&el);
    }
    for (unsigned i = el.children.length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(el.children.data[i - 1]));
    }
  }
}

bool IsTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

// Elements that never hold others (void) or whose end tag is usually left out, so their start
// tags do not nest: a bookmark export's thousands of <DT> stay one level.
bool FlatTag(std::string_view tag) {
  static constexpr std::string_view kFlat[] = {
      "a",     "area",  "base",     "basefont", "bgsound", "br",    "caption", "col",
      "colgroup", "dd", "dt",       "embed",    "frame",   "head",  "hr",      "html",
      "body",  "img",   "input",    "keygen",   "li",      "link",  "meta",    "optgroup",
      "option", "p",    "param",    "rb",       "rp",      "rt",    "rtc",     "source",
      "tbody", "td",    "tfoot",    "th",       "thead",   "tr",    "track",   "wbr",
      "image", "isindex", "menuitem"};
  return std::find(std::begin(kFlat), std::end(kFlat), tag) != std::end(kFlat);
}

bool RawTextTag(std::string_view tag) {
  return tag == "script" || tag == "style" || tag == "textarea" || tag == "title" ||
         tag == "xmp" || tag == "iframe" || tag == "noembed" || tag == "noframes" ||
         tag == "noscript";
}

size_t FindFold(std::string_view text, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    if (text[i] == '<' && core::EqualFoldAscii(text.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

size_t HtmlNesting(std::string_view bytes, size_t limit) {
  // The open elements as the tree builder would keep them: an end tag closes up to the nearest
  // open element of its name and is ignored without one. Searching is bounded by the limit, so
  // the scan is linear in the input.
  std::vector<std::string> open;
  std::unordered_map<std::string, size_t> open_count;  // so an unmatched end tag costs nothing
  size_t deepest = 0;
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    size_t lt = bytes.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    i = lt + 1;
    if (bytes.substr(lt, 4) == "<!--") {
      size_t end = bytes.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = bytes[i] == '/';
    if (closing) ++i;
    size_t name_start = i;
    while (i < n && IsTagChar(bytes[i])) ++i;
    if (i == name_start) continue;
    std::string tag = core::AsciiLower(bytes.substr(name_start, i - name_start));
    // The rest of the tag, minding quoted attribute values that may hold '>'.
    char quote = 0;
    bool self_closing = false;
    while (i < n) {
      char c = bytes[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        self_closing = i > 0 && bytes[i - 1] == '/';
        break;
      }
      ++i;
    }
    if (i < n) ++i;
    if (closing) {
      auto it = open_count.find(tag);
      if (it == open_count.end() || it->second == 0) continue;
      // Each element is popped once, so the walk down to the match is paid for by its push.
      while (!open.empty()) {
        std::string top = std::move(open.back());
        open.pop_back();
        --open_count[top];
        if (top == tag) break;
      }
      continue;
    }
    if (RawTextTag(tag)) {
      size_t end = FindFold(bytes, "</" + tag, i);
      i = end == std::string_view::npos ? n : end;
      continue;
    }
    if (self_closing || FlatTag(tag)) continue;
    ++open_count[tag];
    open.push_back(std::move(tag));
    deepest = std::max(deepest, open.size());
    if (deepest > limit) return deepest;
  }
  return deepest;
}

namespace {

bool IsSrcsetSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::vector<std::string> ParseSrcset(std::string_view value) {
  std::vector<std::string> urls;
  size_t i = 0;
  while (urls.size() < kMaxSrcset) {
    while (i < value.size() && (IsSrcsetSpace(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    size_t start = i;
    while (i < value.size() && !IsSrcsetSpace(value[i])) ++i;
    std::string_view url = value.substr(start, i - start);
    if (url.ends_with(',')) {
      while (url.ends_with(',')) url.remove_suffix(1);
    } else {
      int depth = 0;
      for (; i < value.size(); ++i) {
        char c = value[i];
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == ',' && depth == 0) {
          ++i;
          break;
        }
      }
    }
    if (!url.empty()) urls.emplace_back(url);
  }
  return urls;
}

core::Result<HtmlScan> ScanHTML(std::string_view bytes,
                                const std::function<core::Result<void>()>& tick) {
  // The parser's own work grows with the depth of the open elements at every tag, and freeing
  // its tree recurses through it: a document nested deeper than any page is refused first.
  if (HtmlNesting(bytes, kMaxNesting) > kMaxNesting) {
    return core::Fail(core::InvalidError(
        "file", "invalid HTML: elements are nested more than {} levels deep", kMaxNesting));
  }
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the parse errors are never shown; keeping them costs memory
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&options, bytes.data(), bytes.size()));
  if (!output)
    return core::Fail(core::InvalidError("file", "invalid HTML: the parser gave no document"));
  std::vector<const GumboElement*> elements;
  collect(output->document, elements);
  for (unsigned i = 0; i < output->document->v.document.children.length; ++i) {
    collect(static_cast<const GumboNode*>(output->document->v.document.children.data[i]), elements);
  }
  std::stable_sort(elements.begin(), elements.end(),
                   [](const GumboElement* a, const GumboElement* b) {
                     return a->start_pos.offset < b->start_pos.offset;
                   });
  HtmlScan scan;
  size_t counted = 0;
  int64_t line = 1;
  auto record = [&](std::string_view ref, std::string_view name, int64_t at) {
    std::string clean;
    for (char c : ref) {
      if (c != '\t' && c != '\r' && c != '\n') clean += c;
    }
    if (scan.links.size() >= kMaxRefs || core::TrimSpace(clean).empty()) return;
    scan.links.push_back({.ref = std::move(clean), .name = std::string(name), .line = at});
  };
  for (const GumboElement* el : elements) {
    if (auto r = tick(); !r) return core::Fail(r.error());
    size_t offset = std::min<size_t>(el->start_pos.offset, bytes.size());
    if (offset > counted) {
      line += std::count(bytes.begin() + static_cast<ptrdiff_t>(counted),
                         bytes.begin() + static_cast<ptrdiff_t>(offset), '\n');
      counted = offset;
    }
    std::string_view tag = gumbo_normalized_tagname(el->tag);
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    for (unsigned i = 0; i < el->attributes.length && attrs.size() < kMaxAttrs; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el->attributes.data[i]);
      std::string_view attr_name = attr->name;
      if (std::none_of(attrs.begin(), attrs.end(), [&](auto& a) { return a.first == attr_name; })) {
        attrs.emplace_back(attr_name, attr->value);
      }
    }
    auto get = [&](std::string_view name) -> std::optional<std::string_view> {
      for (const auto& [n, v] : attrs) {
        if (n == name) return v;
      }
      return std::nullopt;
    };
    auto ref_of = [&](std::string_view attr, std::string_view name = {}) {
      if (auto v = get(attr)) record(*v, name, line);
    };
    auto srcset_of = [&] {
      if (auto v = get("srcset")) {
        for (const auto& url : ParseSrcset(*v)) record(url, {}, line);
      }
    };
    if (tag == "a" || tag == "area") {
      ref_of("href", get("download").value_or(""));
    } else if (tag == "base") {
      if (auto href = get("href"); href && scan.base.empty()) {
        scan.base = std::string(core::TrimSpace(*href));
      }
    } else if (tag == "embed" || tag == "audio") {
      ref_of("src");
    } else if (tag == "video") {
      ref_of("src");
      ref_of("poster");
    } else if (tag == "link") {
      ref_of("href");
    } else if (tag == "img") {
      ref_of("src");
      ref_of("data-src");
      srcset_of();
    } else if (tag == "source") {
      ref_of("src");
      srcset_of();
    }
  }
  return scan;
}

std::optional<core::URL> EffectiveBase(const core::URL* base, std::string_view document_base) {
  std::optional<core::URL> keep = base ? std::optional<core::URL>(*base) : std::nullopt;
  if (document_base.empty()) return keep;
  auto ref = core::ParseURL(document_base);
  if (!ref) return keep;
  core::URL resolved = base ? base->ResolveReference(*ref) : *ref;
  if (auto valid = ParseBase(resolved.String())) return valid;
  return keep;
}

bool SkipRef(std::string_view ref) {
  ref = core::TrimSpace(ref);
  if (ref.empty() || ref.front() == '#') return true;
  std::string scheme = SchemeOf(ref);
  return !scheme.empty() && !IsImportScheme(scheme);
}

core::Result<void> ParseHTML(Builder& b, std::string_view bytes) {
  auto scan = ScanHTML(bytes, [&b] { return b.tick(); });
  if (!scan) return core::Fail(scan.error());
  b.SetBase(EffectiveBase(b.base(), scan->base));
  b.reserve(scan->links.size());
  int64_t relative = 0, first_line = 0;
  for (const auto& link : scan->links) {
    if (SkipRef(link.ref)) continue;
    std::string_view ref = core::TrimSpace(link.ref);
    if (b.base() == nullptr && !HasScheme(ref) && !StartsWithFold(ref, "www.")) {
      if (relative++ == 0) first_line = link.line;
      continue;
    }
    if (!b.add({.line = link.line, .url = link.ref, .name = link.name})) break;
  }
  if (relative > 0) {
    b.fail(first_line, "", fmt::format("{} relative link(s) skipped: no base URL", relative));
  }
  return {};
}

}  // namespace dovrik::importer
