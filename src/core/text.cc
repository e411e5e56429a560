/*
 * Most of these helpers read text through DecodeRune, one UTF-8 sequence at a time, and treat its
 * 0 as a single bad byte: Quote escapes it, MapRunes replaces it, ValidUtf8 and TrimUnicodeSpace
 * stop at it. KeepRunes and CleanCut are thin filters over MapRunes, and CleanCut hands its result
 * on to CutUtf8. The base64 pair works from one alphabet, which the decoder inverts into a table
 * on first use.
 */
#include "core/text.h"

#include <array>
#include <cstdint>

namespace dovrik::core {

namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Needs i < s.size(), because the first byte is read before any bound is checked. out is written
// only on success. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is U+00E9 with length 2.
size_t DecodeRune(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min catches over-long forms: C0 AF has the shape of a 2-byte sequence but decodes to 0x2F,
  // below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      // Only one byte is consumed, so a valid sequence right after a bad byte is still recognised.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF ||
                   (cp >= 0x2028 && cp <= 0x2029)) {
          // Four digits are enough, since the largest value that gets here is 0xFEFF.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Negated as unsigned: the smallest int64_t has no positive counterpart, and negating it as
  // signed would overflow.
  uint64_t u = negative ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // rest is padded with zeros to its full width before the trailing zeros go, which keeps the
  // leading ones: 1'050'000 ns gives whole 1 and rest 50'000, "050000", then "05", so "1.05ms".
  auto frac = [](uint64_t whole, uint64_t rest, int digits) {
    std::string s = std::to_string(whole);
    if (rest != 0) {
      std::string f = fmt::format("{:0{}}", rest, digits);
      f.erase(f.find_last_not_of('0') + 1);
      s += '.' + f;
    }
    return s;
  };
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = frac(u / 1'000, u % 1'000, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = frac(u / 1'000'000, u % 1'000'000, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000, rest = u % 1'000'000'000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are shown the minutes are too, even at zero: 3600 s is "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += frac(s, rest, 9) + "s";
  }
  return negative ? "-" + out : out;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char so that a byte from 0x80 up is not sign-extended over its
  // neighbours in v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // "abc" becomes 0x616263, whose four 6-bit groups 24, 22, 9 and 35 pick "YWJj".
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kBase64[(v >> shift) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // Absent bytes count as zero bits: "ab" is 0x616200, groups 24, 22 and 8, so "YWI=".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // Built once, by the first call; the language makes that initialisation thread-safe. -1 marks
  // bytes outside the alphabet, '=' among them.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kBase64.size(); ++i) t[static_cast<unsigned char>(kBase64[i])] = int8_t(i);
    return t;
  }();
  if (in.size() % 4 != 0) return Fail(Error::New("illegal base64 data: length is not a multiple of 4"));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' is padding only in the last two places of the last group. Anywhere else it falls
      // through to the table and is refused there.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int8_t x = kValue[static_cast<unsigned char>(c)];
      // pad > 0 refuses a letter after padding, as in "YW=I".
      if (x < 0 || pad > 0) return Fail(Errorf("illegal base64 data at input byte {}", i + k));
      v = v << 6 | static_cast<uint32_t>(x);
    }
    // The bits below the last whole byte must be zero, so that each byte string has one accepted
    // encoding. "YWJ=" gives v = 0x616240, whose low byte 0x40 is not zero; the position reported
    // is that of the last character before the padding.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) {
      return Fail(Errorf("illegal base64 data at input byte {}", i + 3 - pad));
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Compares plain ranges, so the locale plays no part and the bytes of multi-byte characters
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into text and is valid only as long as the bytes behind it.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeRune(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check r. U+20AC takes the 3-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82
// AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string CutUtf8(std::string_view text, size_t max_bytes, std::string_view mark) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // A sequence has at most 4 bytes, so the one the cut would split starts at most 3 bytes back.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    char32_t r;
    size_t n = DecodeRune(text, max_bytes - back, r);
    // The sequence starting here runs past the cut. With "aé" and max_bytes 2, back 1 finds a
    // sequence of length 2, so end becomes 1.
    if (n > back) {
      end = max_bytes - back;
      break;
    }
    // A valid sequence that ends by the cut settles it: its lead byte cannot lie inside an earlier
    // sequence. On 0 the search goes on, as this may be a continuation byte.
    if (n != 0) break;
  }
  std::string out(text.substr(0, end));
  out += mark;
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, begin, r);
    if (n == 0 || !IsUnicodeSpace(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t r;
    size_t n = DecodeRune(s, start, r);
    // The sequence must reach exactly to end. This also stops at stray continuation bytes, where n
    // is 0 or too short, and r is looked at only after a successful decode.
    if (n != end - start || !IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

// Each character of text as piece gives it (its own bytes, other text or nothing), each invalid
// UTF-8 byte as U+FFFD.
template <class Piece>
std::string MapRunes(std::string_view text, Piece piece) {
  std::string out;
  // Only a first estimate: a bad byte grows from one byte to the three of U+FFFD.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(text, i, r);
    if (n == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(piece(r, text.substr(i, n)));
    i += n;
  }
  return out;
}

}  // namespace

// keep is not asked about invalid bytes; MapRunes has replaced them before the callback is
// reached.
std::string KeepRunes(std::string_view text, bool (*keep)(char32_t r)) {
  return MapRunes(text, [keep](char32_t r, std::string_view bytes) {
    return keep(r) ? bytes : std::string_view();
  });
}

// Cleaning comes first because it can lengthen the text; cutting first could leave more than max
// bytes before the mark.
std::string CleanCut(std::string_view text, size_t max, std::string_view mark) {
  std::string clean = MapRunes(text, [](char32_t r, std::string_view bytes) {
    return r < 0x20 || r == 0x7F ? std::string_view(" ") : bytes;
  });
  return CutUtf8(clean, max, mark);
}

bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Covers everything IsControlRune and IsBidiControl accept, with the ranges written out again, so
// a character added to either of those has to be added here as well.
bool IsInvisibleRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x180E ||
         (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || r == 0x2060 ||
         (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace dovrik::core
