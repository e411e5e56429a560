#include "config/file_form.h"

#include <algorithm>

#include "core/json.h"
#include "core/json_string.h"

namespace dovrik::config {

namespace {

// Copies the string literal starting at text[i] (a quote) to out with the file's escapes; returns the
// index after its closing quote.
size_t CopyString(std::string_view text, size_t i, std::string& out) {
  size_t end = i + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  end = std::min(end + 1, text.size());  // past the closing quote, when there is one
  out += core::HTMLSafeJson(text.substr(i, end - i));
  return end;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string IndentJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      i = CopyString(text, i, out);
      continue;
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      size_t j = i + 1;
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (j < text.size() && text[j] == close) {
        out += c;
        out += close;
        i = j + 1;
        continue;
      }
      out += c;
      ++depth;
      newline();
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      newline();
      out += c;
      ++i;
      continue;
    }
    if (c == ',') {
      out += ',';
      newline();
      ++i;
      continue;
    }
    if (c == ':') {
      out += ": ";
      ++i;
      continue;
    }
    out += c;  // numbers, true, false, null: copied as they are
    ++i;
  }
  return out;
}

core::Result<std::string> EncodeSettingsFile(const core::Settings& s) {
  // ui is the last member and holds raw values; everything else goes through the record encoder,
  // whose texts and numbers carry no literal to keep.
  core::Settings rest = s;
  rest.ui.clear();
  std::string compact = core::DumpJson(core::ToJson(rest));
  if (!s.ui.empty()) {
    std::string ui = "{";
    bool first = true;
    for (const auto& [key, raw] : s.ui) {
      if (auto parsed = core::ParseJson(raw.text); !parsed) {
        return core::Fail(core::Wrapf(parsed.error(), "ui[{}]", core::Quote(key)));
      }
      if (!first) ui += ',';
      first = false;
      ui += core::DumpJson(core::Json(key));
      ui += ':';
      ui += raw.text;
    }
    ui += '}';
    compact.pop_back();  // the closing brace of the document
    compact += ",\"ui\":" + ui + "}";
  }
  return IndentJSON(compact);
}

}  // namespace dovrik::config
