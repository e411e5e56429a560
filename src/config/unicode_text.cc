#include "config/unicode_text.h"

#include <utf8proc.h>

namespace dovrik::config {

namespace {

bool IsSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x100) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Decodes the code point at s[i]; returns its length, or -1 for bytes that are not UTF-8.
utf8proc_ssize_t Next(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
}

}  // namespace

std::string_view TrimSpaceUnicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t cp;
    auto n = Next(s, start, cp);
    if (n <= 0 || !IsSpace(cp)) break;
    start += static_cast<size_t>(n);
  }
  // Scan forward, remembering where the last non-space code point ended.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = Next(s, i, cp);
    if (n <= 0) {
      ++i;
      end = i;
      continue;
    }
    i += static_cast<size_t>(n);
    if (!IsSpace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = Next(s, i, cp);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace dovrik::config
