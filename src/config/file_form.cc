#include "config/file_form.h"

#include "core/json.h"

namespace dovrik::config {

namespace {

// Copies the string literal starting at text[i] (a quote) to out with the file's escapes; returns the
// index after its closing quote.
size_t CopyString(std::string_view text, size_t i, std::string& out) {
  out += '"';
  ++i;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out += text.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '"') {
      out += '"';
      return i + 1;
    }
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    } else {
      out += c;
    }
    ++i;
  }
  return i;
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
