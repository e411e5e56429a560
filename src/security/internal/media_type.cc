#include "security/internal/media_type.h"

#include "core/text.h"

namespace dovrik::security::internal {

namespace {

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

size_t TokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  size_t end = TokenEnd(text, i);
  if (end == i || end >= text.size() || text[end] != '/') return std::nullopt;
  size_t sub_end = TokenEnd(text, end + 1);
  if (sub_end == end + 1) return std::nullopt;
  MediaType out;
  out.type = core::AsciiLower(text.substr(i, sub_end - i));
  i = SkipSpace(text, sub_end);
  while (i < text.size()) {
    if (text[i] != ';') return std::nullopt;
    i = SkipSpace(text, i + 1);
    if (i == text.size()) break;  // a trailing ";" is tolerated
    size_t name_end = TokenEnd(text, i);
    if (name_end == i || name_end >= text.size() || text[name_end] != '=') return std::nullopt;
    std::string name = core::AsciiLower(text.substr(i, name_end - i));
    std::string value;
    i = name_end + 1;
    if (i < text.size() && text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      ++i;
    } else {
      size_t value_end = TokenEnd(text, i);
      if (value_end == i) return std::nullopt;
      value = text.substr(i, value_end - i);
      i = value_end;
    }
    if (!out.params.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    i = SkipSpace(text, i);
  }
  return out;
}

}  // namespace dovrik::security::internal
