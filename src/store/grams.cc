// The index of short substrings: every character of a task's searchable texts, and every pair of
// neighbours, as the trigrams of a spaced-out text (a mark between characters, so that "ab" is
// the trigram "a|b" and "a" is "|a|"). The characters are read as SQLite's LIKE reads them
// (its UTF-8 decoding, ASCII case folded, ending at a NUL), so that a word of one or two
// characters is in the index exactly where LIKE '%word%' finds it.
#include <sqlite3.h>

#include <string>
#include <string_view>

#include "core/text.h"
#include "store/internal/rows.h"

namespace dovrik::store::internal {

namespace {

// Between the characters; never part of a word the index is asked about.
constexpr char32_t kGramMark = 0x01;

// SQLite's sqlite3Utf8Read: a lead byte takes every continuation byte after it; overlong forms,
// surrogates and U+FFFE/U+FFFF read as U+FFFD; a stray continuation byte is a character itself.
char32_t ReadLikeChar(std::string_view s, size_t& i) {
  static constexpr unsigned char kTrans1[] = {
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
      0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
      0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x00, 0x01, 0x02, 0x03,
      0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
  };
  uint32_t c = static_cast<unsigned char>(s[i++]);
  if (c >= 0xc0) {
    c = kTrans1[c - 0xc0];
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) {
      c = (c << 6) + (0x3f & static_cast<unsigned char>(s[i++]));
    }
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  return c;
}

// short_grams(name, url, tags, domain): the texts joined by newlines (which no word holds),
// spaced out by the mark. A character UTF-8 cannot write (SQLite reads some byte runs as values
// past U+10FFFF) becomes the mark, which no word is looked up with either.
void ShortGramsFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out(1, static_cast<char>(kGramMark));
  for (int a = 0; a < argc; ++a) {
    if (a > 0) out += "\n\x01";
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[a]));
    // LIKE stops at a NUL.
    std::string_view s = text == nullptr ? std::string_view() : std::string_view(text);
    for (size_t i = 0; i < s.size();) {
      char32_t c = ReadLikeChar(s, i);
      core::AppendRune(out, c > 0x10FFFF ? kGramMark : c);
      out += static_cast<char>(kGramMark);
    }
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

int RegisterShortGrams(sqlite3* db) {
  return sqlite3_create_function_v2(db, "short_grams", 4,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    ShortGramsFunc, nullptr, nullptr, nullptr);
}

std::optional<std::string> ShortGramToken(std::string_view word) {
  char32_t chars[2];
  size_t n = 0;
  for (size_t i = 0; i < word.size();) {
    if (n == 2) return std::nullopt;
    char32_t c = ReadLikeChar(word, i);
    if (c == 0 || c == kGramMark || c == '\n' || c > 0x10FFFF) return std::nullopt;
    chars[n++] = c;
  }
  if (n == 0) return std::nullopt;
  std::string token;
  if (n == 1) {
    token += static_cast<char>(kGramMark);
    core::AppendRune(token, chars[0]);
    token += static_cast<char>(kGramMark);
  } else {
    core::AppendRune(token, chars[0]);
    token += static_cast<char>(kGramMark);
    core::AppendRune(token, chars[1]);
  }
  return token;
}

}  // namespace dovrik::store::internal
