// SanitizeFilename: repeated passes of the file-name rules until the name stops changing.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "security/internal/chars.h"
#include "security/safe_path.h"

namespace dovrik::security {

namespace {

constexpr int kDefaultMax = 200;
constexpr int kMaxPasses = 8;
constexpr size_t kMaxExtension = 17;

// Drops control and invisible characters of valid UTF-8 text.
std::string DropInvisible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = internal::DecodeRune(s, i, c);
    if (n == 0) n = 1, c = 0xFFFD;
    if (!internal::IsInvisible(c)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string ToNFC(const std::string& s) {
  // ASCII text is already in NFC; most names are ASCII.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return s;
  }
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str())), &std::free);
  if (!nfc) return s;  // only on allocation failure; the text is valid UTF-8 here
  return reinterpret_cast<const char*>(nfc.get());
}

// The longest prefix of s of at most max bytes that does not split a UTF-8 sequence.
std::string_view CutAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = internal::DecodeRune(s, i, c);
    if (n == 0) n = 1;
    if (i + n > max) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

void TrimDotsAndSpacesRight(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

std::string TruncateName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  std::string_view ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.size() - dot <= kMaxExtension &&
      name.size() - dot < max / 2) {
    ext = std::string_view(name).substr(dot);
  }
  std::string rest(
      CutAtBoundary(std::string_view(name).substr(0, name.size() - ext.size()), max - ext.size()));
  TrimDotsAndSpacesRight(rest);
  if (!rest.empty()) return rest + std::string(ext);
  std::string_view bare = ext;
  while (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
  return std::string(CutAtBoundary(bare, max));
}

std::string SanitizeOnce(std::string_view name, size_t max) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string walked;
  walked.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    size_t n = internal::DecodeRune(name, i, c);
    if (n == 0) {
      walked += '_';
      ++i;
      continue;
    }
    if (internal::IsInvisible(c)) {
      // dropped
    } else if (c < 0x80 &&
               internal::kWindowsReserved.find(static_cast<char>(c)) != std::string_view::npos) {
      walked += '_';
    } else {
      walked.append(name.substr(i, n));
    }
    i += n;
  }
  std::string text = DropInvisible(ToNFC(walked));
  size_t start = text.find_first_not_of(' ');
  text.erase(0, start == std::string::npos ? text.size() : start);
  if (text.starts_with("..")) text.erase(0, text.find_first_not_of('.'));
  TrimDotsAndSpacesRight(text);
  if (text.empty()) return std::string(std::string_view("download").substr(0, max));
  // A name starting with "-" reads as an option to any program it is handed to.
  if (IsWindowsReserved(text) || text.front() == '-') text = "_" + text;
  return TruncateName(text, max);
}

}  // namespace

std::string SanitizeFilename(std::string_view name, int max) {
  size_t limit = static_cast<size_t>(max <= 0 ? kDefaultMax : max);
  std::string current(name);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::string next = SanitizeOnce(current, limit);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

}  // namespace dovrik::security
