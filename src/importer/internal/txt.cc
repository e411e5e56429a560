// The txt format: clean lists of one link per line, links in prose, Internet shortcuts and
// aria2-style input files, where indented option lines change the link above them.
#include <re2/re2.h>

#include "core/text.h"
#include "importer/internal/formats.h"
#include "importer/internal/normalize.h"
#include "importer/internal/txt.h"

namespace dovrik::importer {
namespace {

const RE2& UrlFinder() {
  static const RE2 re(
      "(?i)(\\b(?:(?:https?|ftps?|sftp|webdavs?|davs?|s3)://|www\\.)"
      "[^\\s<>\"'`{}|\\\\^\\x00-\\x1f\\x7f]+"
      "|\\bmagnet:\\?[^\\s<>\"'`]+)");
  return re;
}

bool IsOptionName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Hands the pending entry, if any, to the builder; false once the item limit is reached.
bool flush(Builder& b, std::optional<RawItem>& pending) {
  if (!pending) return true;
  bool more = b.add(*pending);
  // Cleared even when the builder wants no more, so that an entry is never added twice.
  pending.reset();
  return more;
}

}  // namespace

// The returned views point into text, or into storage when text holds a carriage return, so both
// must outlive them and storage must not change meanwhile.
std::vector<std::string_view> SplitLines(std::string_view text, std::string& storage) {
  if (text.find('\r') != std::string_view::npos) {
    storage.clear();
    storage.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        storage += '\n';
        // CR LF counts as one line break, which keeps line numbers right: "a\r\nb\rc" becomes
        // "a\nb\nc", three lines.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        storage += text[i];
      }
    }
    text = storage;
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // The rest is kept even when empty, so "a\n" gives "a" and "", and empty text gives one
      // empty line.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string TrimURLTail(std::string_view text) {
  while (!text.empty()) {
    char c = text.back();
    if (std::string_view("!\"'*,.:;?").find(c) != std::string_view::npos) {
      text.remove_suffix(1);
      continue;
    }
    if (c == ')' || c == ']') {
      char open = c == ')' ? '(' : '[';
      auto opens = std::count(text.begin(), text.end(), open);
      auto closes = std::count(text.begin(), text.end(), c);
      // Both counts are taken again on each round, as removals change them. "y.zip)." loses its
      // dot, then the bracket (one closing, none opening); "Foo_(bar)" has one of each and stays.
      if (closes > opens) {
        text.remove_suffix(1);
        continue;
      }
    }
    break;
  }
  return std::string(text);
}

bool IsRelativeRef(std::string_view text) {
  return (text.starts_with("/") && !text.starts_with("//")) || text.starts_with("./") ||
         text.starts_with("../");
}

// "/x\y//a.iso" becomes "/x/y//a.iso"; the last slash splits off "a.iso", and "/x/y/" loses its
// outer slashes to give "x/y". A value ending in a slash gives an empty name.
std::pair<std::string, std::string> SplitNamePath(std::string_view value) {
  std::string v(value);
  std::replace(v.begin(), v.end(), '\\', '/');
  size_t slash = v.rfind('/');
  if (slash == std::string::npos) return {"", v};
  std::string_view dir = std::string_view(v).substr(0, slash);
  while (dir.starts_with('/')) dir.remove_prefix(1);
  while (dir.ends_with('/')) dir.remove_suffix(1);
  return {std::string(dir), v.substr(slash + 1)};
}

// A repeated dir, out or checksum replaces the earlier value, while header, referer and user-agent
// lines add to the list.
void ApplyAria2Option(Builder& b, RawItem& pending, int64_t line, std::string_view name,
                      std::string_view value) {
  if (name == "dir") {
    pending.dir = std::string(value);
  } else if (name == "out") {
    auto [subdir, file] = SplitNamePath(value);
    pending.subdir = std::move(subdir);
    pending.name = std::move(file);
  } else if (name == "header") {
    auto header = ParseHeaderLine(value);
    if (!header) {
      // Only the header is dropped; the entry stays pending and later options still reach it.
      b.fail(line, "header", "header ignored: " + header.error().Message());
    } else {
      pending.headers.emplace_back(header->name, header->value);
    }
  } else if (name == "referer") {
    if (!value.empty() && value != "*") pending.headers.emplace_back("Referer", value);
  } else if (name == "checksum") {
    pending.checksum = std::string(value);
    pending.algo.clear();
  } else if (name == "user-agent") {
    if (!value.empty()) pending.headers.emplace_back("User-Agent", value);
  }
}

// The newest link waits in pending because option lines below it may still change it. A blank
// line, a line that is not an option, or the end of input hands it to the builder.
core::Result<void> ParseTXT(Builder& b, std::string_view text) {
  std::string storage;
  auto lines = SplitLines(text, storage);
  b.reserve(lines.size());
  std::optional<RawItem> pending;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto n = static_cast<int64_t>(i + 1);
    if (auto r = b.tick(); !r) return core::Fail(r.error());
    std::string_view raw = lines[i];
    std::string_view line = core::TrimSpace(raw);
    if (line.empty()) {
      // Reaching the item limit ends the parse early but counts as success.
      if (!flush(b, pending)) return {};
      continue;
    }
    // Skipped without a flush, so options below a comment still apply to the link above it.
    if (line.front() == '#') continue;
    // Indentation is looked up in raw, since line has already been trimmed.
    if (pending && (raw.front() == ' ' || raw.front() == '\t')) {
      size_t eq = line.find('=');
      // Splitting at the first "=" leaves later ones in the value, as in "header=X-Token: a=b".
      if (eq != std::string_view::npos && IsOptionName(line.substr(0, eq))) {
        ApplyAria2Option(b, *pending, n, line.substr(0, eq), core::TrimSpace(line.substr(eq + 1)));
        continue;
      }
    }
    if (!flush(b, pending)) return {};
    if (line.find('\t') != std::string_view::npos) {
      std::vector<std::string_view> fields;
      size_t start = 0;
      while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      std::string_view first = core::TrimSpace(fields[0]);
      // When the first field is no link, the line falls through and is searched for links like
      // prose.
      if (LooksLikeURL(first)) {
        RawItem item{.line = n, .text = std::string(line), .url = std::string(first)};
        for (size_t f = 1; f < fields.size(); ++f) {
          std::string_view field = core::TrimSpace(fields[f]);
          if (field.empty()) continue;
          if (LooksLikeURL(field)) {
            item.mirrors.emplace_back(field);
          } else if (item.name.empty()) {
            item.name = std::string(field);
          }
        }
        pending = std::move(item);
        continue;
      }
    }
    bool blank_free = line.find_first_of(" \t") == std::string_view::npos;
    if (blank_free && (LooksLikeURL(line) || (b.base() != nullptr && IsRelativeRef(line)))) {
      pending = RawItem{.line = n, .text = std::string(line), .url = std::string(line)};
      continue;
    }
    re2::StringPiece input(line.data(), line.size());
    re2::StringPiece match;
    std::vector<std::string> found;
    while (RE2::FindAndConsume(&input, UrlFinder(), &match)) {
      std::string url = TrimURLTail(std::string_view(match.data(), match.size()));
      if (!url.empty()) found.push_back(std::move(url));
    }
    if (!found.empty()) {
      // With three links on a line, two are added at once and the third waits, so indented options
      // below apply to the last one only.
      for (size_t f = 0; f + 1 < found.size(); ++f) {
        if (!b.add({.line = n, .text = found[f], .url = found[f]})) return {};
      }
      pending = RawItem{.line = n, .text = found.back(), .url = found.back()};
      continue;
    }
    // Reports only lines that seem to attempt a link; other text, such as "hello world", is passed
    // over silently.
    if (line.find("://") != std::string_view::npos || StartsWithFold(line, "magnet:")) {
      b.fail(n, line, "no valid URL found on this line");
    }
  }
  flush(b, pending);
  return {};
}

}  // namespace dovrik::importer
