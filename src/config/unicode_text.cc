/*
 * Lower-cases UTF-8 text one code point at a time, handling ASCII directly and the rest through
 * utf8proc.
 */
#include "config/unicode_text.h"

#include <utf8proc.h>

namespace dovrik::config {

namespace {

// Decodes the code point at s[i]; returns its length, or -1 for bytes that are not UTF-8.
utf8proc_ssize_t Next(std::string_view s, size_t i, utf8proc_int32_t& cp) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
}

}  // namespace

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
    // Only one byte is copied before decoding resumes, so a bad byte does not swallow valid text
    // after it.
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    // The lower-case form can differ in length, so output grows by len while input advances by n.
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace dovrik::config
