#include "core/json_string.h"

namespace dovrik::core {

namespace {

// The length of the UTF-8 sequence that starts s, or 0 when it is broken; then skip is how many
// bytes the library's replacement drops for one U+FFFD: a bad lead byte, or the valid beginning
// of a sequence up to the byte that breaks it (which is read again), or all that is left.
size_t Utf8Sequence(const unsigned char* s, size_t n, size_t& skip) {
  unsigned char c = s[0];
  size_t more;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    skip = 1;
    return 0;
  }
  for (size_t k = 1; k <= more; ++k) {
    if (k >= n) {
      skip = n;
      return 0;
    }
    unsigned char b = s[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      skip = k;
      return 0;
    }
  }
  return more + 1;
}

}  // namespace

std::string HTMLSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text, JsonEscape escape) {
  const bool html = escape == JsonEscape::kHTMLSafe;
  const bool canonical = escape == JsonEscape::kCanonical;
  const bool dumped = escape == JsonEscape::kDumped;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  size_t plain = 0;  // start of the bytes not yet appended
  size_t i = 0;
  auto flush = [&] { out.append(text.data() + plain, i - plain); };
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (canonical) {
        ++i;
        continue;
      }
      size_t skip = 0;
      if (size_t len = Utf8Sequence(s + i, n - i, skip)) {
        // Line and paragraph separators end a line in JavaScript.
        if (html && len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
            (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
          flush();
          out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
          plain = i += len;
          continue;
        }
        i += len;
        continue;
      }
      flush();
      out += html ? "\\ufffd" : "\xEF\xBF\xBD";
      plain = i += dumped ? skip : 1;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += canonical || dumped ? "\\b" : "\\u0008";
        break;
      case '\f':
        out += canonical || dumped ? "\\f" : "\\u000c";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    plain = ++i;
  }
  flush();
  out += '"';
}

}  // namespace dovrik::core
