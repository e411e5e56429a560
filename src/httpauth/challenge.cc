#include "httpauth/challenge.h"

#include <functional>

#include "core/http.h"
#include "core/text.h"

namespace dovrik::httpauth {
namespace {

bool IsToken68Char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Advances to the next comma outside double quotes.
size_t SkipElement(std::string_view s, size_t i) {
  bool quoted = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      break;
    }
  }
  return i < s.size() ? i : s.size();
}

// Reads a parameter value at s[i]; returns the position after it.
size_t ScanValue(std::string_view s, size_t i, std::string& out) {
  out.clear();
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') return i + 1;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[i + 1];
        i += 2;
        continue;
      }
      out += c;
      ++i;
    }
    return i;  // unterminated: the rest of the text
  }
  size_t end = s.find(',', i);
  if (end == std::string_view::npos) end = s.size();
  size_t last = end;
  while (last > i && IsBlank(s[last - 1])) --last;
  out.assign(s.substr(i, last - i));
  return end;
}

// After a scheme and its blanks: skips a token68 that stands alone, else nothing.
size_t SkipToken68(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsToken68Char(s[j])) ++j;
  if (j == i) return i;
  while (j < s.size() && s[j] == '=') ++j;
  j = SkipBlanks(s, j);
  if (j == s.size() || s[j] == ',') return j;
  return i;
}

using OnScheme = std::function<void(std::string_view)>;
using OnParam = std::function<void(std::string, std::string)>;

void ScanField(std::string_view s, const OnScheme& on_scheme, const OnParam& on_param) {
  size_t i = 0;
  std::string value;
  while (true) {
    while (i < s.size() && (IsBlank(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) return;
    size_t start = i;
    while (i < s.size() && core::IsTokenChar(s[i])) ++i;
    if (i == start) {
      i = SkipElement(s, i);
      continue;
    }
    std::string_view token = s.substr(start, i - start);
    i = SkipBlanks(s, i);
    if (i < s.size() && s[i] == '=') {
      i = SkipBlanks(s, i + 1);
      i = ScanValue(s, i, value);
      on_param(core::AsciiLower(token), value);
      continue;
    }
    on_scheme(token);
    i = SkipToken68(s, i);
  }
}

}  // namespace

std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values) {
  std::vector<Challenge> out;
  for (const std::string& v : values) {
    size_t first = out.size();
    ScanField(
        v,
        [&](std::string_view scheme) {
          out.push_back({core::AsciiLower(scheme), {}});
        },
        [&](std::string name, std::string value) {
          if (out.size() == first) return;  // before this value's first scheme
          out.back().params.try_emplace(std::move(name), std::move(value));
        });
  }
  return out;
}

bool Offers(const std::vector<Challenge>& challenges, std::string_view scheme) {
  for (const Challenge& c : challenges) {
    if (c.scheme == scheme) return true;
  }
  return false;
}

std::map<std::string, std::string> ParseParams(std::string_view text) {
  std::map<std::string, std::string> out;
  ScanField(
      text, [](std::string_view) {},
      [&](std::string name, std::string value) {
        out.try_emplace(std::move(name), std::move(value));
      });
  return out;
}

}  // namespace dovrik::httpauth
