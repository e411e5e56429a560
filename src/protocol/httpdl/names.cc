/*
 * Derives a file name for a download from the disposition header, the final URL, the source URL
 * and the content type, in that order. GuessName takes the first source that yields a non-empty
 * name; an empty string therefore means "try the next one" throughout. Header values are split
 * into parameters, decoded by the rule for their form (extended, continued or legacy) and turned
 * into UTF-8. Names from the header and from URLs both pass through CleanName last, after
 * decoding, so that separators hidden in escapes are cut off too. The only shared state is a
 * constant type table built on first use.
 */
#include "protocol/httpdl/names.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "core/text.h"

namespace dovrik::httpdl {
namespace {

// Built once on first use, with thread-safe initialization, and never freed, so it stays usable
// while other statics are destroyed at exit. The views point to string literals. Keys must be
// lower case, because the lookup lowers its input first.
const std::unordered_map<std::string_view, std::string_view>& MimeTable() {
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      {"text/html", ".html"},
      {"text/plain", ".txt"},
      {"text/css", ".css"},
      {"text/csv", ".csv"},
      {"text/xml", ".xml"},
      {"application/json", ".json"},
      {"application/xml", ".xml"},
      {"application/pdf", ".pdf"},
      {"application/zip", ".zip"},
      {"application/gzip", ".gz"},
      {"application/x-gzip", ".gz"},
      {"application/x-tar", ".tar"},
      {"application/x-xz", ".xz"},
      {"application/x-bzip2", ".bz2"},
      {"application/zstd", ".zst"},
      {"application/x-7z-compressed", ".7z"},
      {"application/vnd.rar", ".rar"},
      {"application/x-rar-compressed", ".rar"},
      {"application/x-bittorrent", ".torrent"},
      {"application/x-msdownload", ".exe"},
      {"application/x-msi", ".msi"},
      {"application/vnd.debian.binary-package", ".deb"},
      {"application/x-rpm", ".rpm"},
      {"application/x-apple-diskimage", ".dmg"},
      {"application/vnd.android.package-archive", ".apk"},
      {"application/x-iso9660-image", ".iso"},
      {"application/epub+zip", ".epub"},
      {"application/javascript", ".js"},
      {"application/msword", ".doc"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"image/jpeg", ".jpg"},
      {"image/png", ".png"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"image/svg+xml", ".svg"},
      {"image/avif", ".avif"},
      {"image/bmp", ".bmp"},
      {"image/x-icon", ".ico"},
      {"image/tiff", ".tiff"},
      {"video/mp4", ".mp4"},
      {"video/webm", ".webm"},
      {"video/x-matroska", ".mkv"},
      {"video/quicktime", ".mov"},
      {"video/x-msvideo", ".avi"},
      {"video/mpeg", ".mpg"},
      {"video/mp2t", ".ts"},
      {"audio/mpeg", ".mp3"},
      {"audio/mp4", ".m4a"},
      {"audio/aac", ".aac"},
      {"audio/flac", ".flac"},
      {"audio/ogg", ".ogg"},
      {"audio/opus", ".opus"},
      {"audio/wav", ".wav"},
      {"audio/x-wav", ".wav"},
      {"audio/webm", ".weba"},
  };
  return *table;
}

// Each byte becomes the code point of the same number, so no input can fail: 0xE9 becomes U+00E9.
// The loop variable is unsigned because a negative char would give a wrong code point. Bytes from
// 0x80 take two bytes in UTF-8, hence the doubled reserve.
std::string Latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) core::AppendRune(out, c);
  return out;
}

// The result is a view into s and lives no longer than the text behind it. A string made up only
// of the given characters gives an empty view.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Returns -1 for anything that is not a hex digit, which callers test before combining two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A lone "%" stays as it is; "+" is not a space.
std::string DecodePercent(std::string_view text, std::string_view charset) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex. In "50%" or "%4" the sign is copied as it is and the scan
    // goes on.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // The charset is applied after all escapes are undone, because one character may span several of
  // them: "%C3%A9" is a single letter in UTF-8.
  return ToUTF8(bytes, charset);
}

// Reads the form charset'language'text. For "UTF-8'en'a%20b" the charset is "utf-8", the language
// is dropped and the result is "a b". Without any apostrophe the whole text is taken as UTF-8.
std::string DecodeExtValue(std::string_view text) {
  text = TrimChars(core::TrimUnicodeSpace(text), "\"");
  size_t q = text.find('\'');
  if (q == std::string_view::npos) return DecodePercent(text, "utf-8");
  std::string charset = core::AsciiLower(text.substr(0, q));
  std::string_view rest = text.substr(q + 1);
  size_t q2 = rest.find('\'');
  if (q2 != std::string_view::npos) rest = rest.substr(q2 + 1);
  return DecodePercent(rest, charset);
}

// Joins the numbered parts of a split name, such as filename*0 and filename*1, and stops at the
// first missing number: with parts 0 and 2 only part 0 is used. Without part 0 the result is
// empty. A part whose key ends in another star is percent-encoded, and plain and encoded parts may
// be mixed.
std::string Continuation(const std::map<std::string, std::string>& params) {
  std::string out;
  for (int i = 0; i < 64; ++i) {
    std::string name = "filename*" + std::to_string(i);
    if (auto it = params.find(name + "*"); it != params.end()) {
      // Only the first part carries the charset and language prefix, so later ones are decoded
      // without looking for it.
      out += i == 0 ? DecodeExtValue(it->second) : DecodePercent(it->second, "utf-8");
    } else if (auto raw = params.find(name); raw != params.end()) {
      out += raw->second;
    } else {
      break;
    }
  }
  return out;
}

// The bytes of an encoded word's text in its encoding ('B' or 'Q', either case).
std::optional<std::string> DecodeWordText(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') {
    auto bytes = core::Base64Decode(text);
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  if (encoding != 'Q' && encoding != 'q') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // An "=" needs two hex digits after it; if they are missing or wrong the whole word counts
      // as malformed, not just this character.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      // Raw bytes outside printable ASCII, apart from tab and line breaks, are not allowed in Q
      // text.
      return std::nullopt;
    }
  }
  return out;
}

// The decoded bytes of a word as text by its charset. Charsets without a standard rule here are
// read through ToUTF8, at most 64 KiB of them.
std::string WordCharset(std::string_view charset, std::string_view content) {
  if (core::EqualFoldAscii(charset, "utf-8")) return std::string(content);
  if (core::EqualFoldAscii(charset, "iso-8859-1")) return Latin1(content);
  if (core::EqualFoldAscii(charset, "us-ascii")) {
    std::string out;
    for (unsigned char c : content) {
      if (c >= 0x80) {
        // These three bytes are U+FFFD in UTF-8, the replacement for a byte that ASCII does not
        // define.
        out += "\xEF\xBF\xBD";
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  constexpr size_t kMaxWordBytes = 65536;
  // ToUTF8 compares charset names exactly, so the name is lowered here.
  return ToUTF8(content.substr(0, kMaxWordBytes), core::AsciiLower(charset));
}

bool HasNonWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// RFC 2047 encoded words decoded; a malformed word stays as written. White space between two
// adjacent words is dropped.
std::string DecodeWords(std::string_view header) {
  size_t first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string out(header.substr(0, first));
  header = header.substr(first);
  bool between_words = false;
  while (true) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    // An unfinished word ends the loop, and the rest of the header is appended unchanged after it.
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    // At least four more characters are needed: the encoding letter, a "?" and the closing "?=".
    // The check also keeps the two index reads below within bounds.
    if (header.size() < cur + 4) break;
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    // The search starts after the second inner "?", so Q text that begins with an escape, as in
    // "?=41", is not mistaken for the end of the word.
    size_t end_mark = header.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    std::string_view text = header.substr(cur, end_mark - cur);
    size_t end = end_mark + 2;
    auto content = DecodeWordText(encoding, text);
    if (!content) {
      between_words = false;
      // Copies everything through the "=?" and resumes right behind it. The loop thus always moves
      // forward, and a good word later in the header is still decoded.
      out.append(header.substr(0, start + 2));
      header = header.substr(start + 2);
      continue;
    }
    // Text before a word is kept unless it is only white space following another decoded word.
    // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", while an "x" between the two words would keep the
    // gap with its spaces.
    if (start > 0 && (!between_words || HasNonWhitespace(header.substr(0, start)))) {
      out.append(header.substr(0, start));
    }
    out += WordCharset(charset, *content);
    header = header.substr(end);
    between_words = true;
  }
  out.append(header);
  return out;
}

// Handles plain parameters, where senders use encoded words, percent escapes or raw bytes without
// saying which. Encoded words are undone first, then escapes.
std::string DecodeLegacy(std::string_view value) {
  std::string text(value);
  if (text.find("=?") != std::string::npos && text.find("?=") != std::string::npos) {
    text = DecodeWords(text);
  }
  if (text.find('%') != std::string::npos) {
    auto decoded = core::PathUnescape(text);
    // The unescaped text is used only if it is valid UTF-8. "%E9" alone would decode to an invalid
    // byte, so it stays as written.
    if (decoded && core::ValidUtf8(*decoded) && *decoded != text) text = std::move(*decoded);
  }
  return ToUTF8(text, "utf-8");
}

}  // namespace

// Charset names must arrive in lower case. For names outside this list the charset is not
// consulted: bytes that are valid UTF-8 pass unchanged and anything else is read as Latin-1, so
// there is no failure to report.
std::string ToUTF8(std::string_view bytes, std::string_view charset) {
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
      charset == "windows-1252" || charset == "cp1252") {
    return Latin1(bytes);
  }
  if (core::ValidUtf8(bytes)) return std::string(bytes);
  return Latin1(bytes);
}

std::map<std::string, std::string> DispositionParams(std::string_view value) {
  std::map<std::string, std::string> params;
  size_t pos = 0;
  size_t semi = value.find(';');
  if (semi != std::string_view::npos) {
    // The part before the first ";" is skipped as the disposition type, as in "attachment;
    // filename=a". If it contains "=", the type was left out and it is read as a parameter.
    if (value.substr(0, semi).find('=') == std::string_view::npos) pos = semi + 1;
  } else if (value.find('=') == std::string_view::npos) {
    return params;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (pos < value.size()) {
    while (pos < value.size() && (blank(value[pos]) || value[pos] == ';')) ++pos;
    if (pos >= value.size()) break;
    size_t name_end = value.find_first_of("=;", pos);
    if (name_end == std::string_view::npos) name_end = value.size();
    std::string name = core::AsciiLower(core::TrimSpace(value.substr(pos, name_end - pos)));
    pos = name_end;
    // A name without "=" has no value and is skipped. The position is then at a ";" or at the end,
    // so the loop continues with the next parameter.
    if (pos >= value.size() || value[pos] != '=') continue;
    ++pos;
    while (pos < value.size() && blank(value[pos])) ++pos;
    std::string val;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value. A ";" within quotes is likewise part of the value, and a missing closing quote
        // lets it run to the end.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        val += value[pos++];
      }
      size_t next = value.find(';', pos);
      pos = next == std::string_view::npos ? value.size() : next;
    } else {
      size_t next = value.find(';', pos);
      if (next == std::string_view::npos) next = value.size();
      val = std::string(core::TrimSpace(value.substr(pos, next - pos)));
      pos = next;
    }
    // emplace does not overwrite, so the first of several parameters with the same name wins.
    if (!name.empty()) params.emplace(std::move(name), std::move(val));
  }
  return params;
}

std::string CleanName(std::string_view text) {
  // Trimmed a second time because removing the quotes can expose white space inside them.
  std::string_view s = core::TrimUnicodeSpace(TrimChars(core::TrimUnicodeSpace(text), "\"'"));
  // Keeps only what follows the last slash or backslash, whichever platform wrote it:
  // "..\..\a.txt" becomes "a.txt". Text ending in a separator comes out empty.
  if (size_t sep = s.find_last_of("/\\"); sep != std::string_view::npos) s = s.substr(sep + 1);
  s = core::TrimUnicodeSpace(s);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The cast matters where char is signed: without it the bytes of non-ASCII UTF-8 characters
    // would be negative and be dropped as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    out += c;
  }
  // These two name directories, so they count as no name and the caller moves on.
  if (out == "." || out == "..") return {};
  return out;
}

// The extended parameter is preferred, then the numbered parts, then the plain "filename" and last
// "name". A parameter that cleans down to nothing does not stop the search.
std::string FilenameFromDisposition(std::string_view value) {
  auto params = DispositionParams(value);
  if (auto it = params.find("filename*"); it != params.end()) {
    if (auto name = CleanName(DecodeExtValue(it->second)); !name.empty()) return name;
  }
  if (auto name = CleanName(Continuation(params)); !name.empty()) return name;
  for (const char* key : {"filename", "name"}) {
    if (auto it = params.find(key); it != params.end()) {
      if (auto name = CleanName(DecodeLegacy(it->second)); !name.empty()) return name;
    }
  }
  return {};
}

std::string FilenameFromURL(const core::URL* url) {
  if (url == nullptr) return {};
  // The path is split while still escaped, so an encoded slash does not act as a separator here.
  // For "/d/a%2Fb.txt" the segment is "a%2Fb.txt"; it decodes to "a/b.txt", and CleanName then
  // leaves "b.txt".
  std::string path = url->EscapedPath();
  if (path.empty() || path.back() == '/') return {};
  std::string segment = path.substr(path.rfind('/') + 1);
  // A segment with bad escapes is used as it stands.
  if (auto decoded = core::PathUnescape(segment)) segment = std::move(*decoded);
  return CleanName(ToUTF8(segment, "utf-8"));
}

// Parameters after ";" are ignored and case does not matter: "Text/HTML; charset=utf-8" gives
// ".html". An unknown or empty type gives an empty extension.
std::string ExtensionForType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  auto it = MimeTable().find(core::AsciiLower(core::TrimSpace(type)));
  return it == MimeTable().end() ? std::string() : std::string(it->second);
}

GuessedName GuessName(std::string_view disposition, const core::URL* final_url,
                      const core::URL* source_url, std::string_view content_type) {
  // The flag is true only for a name taken from the header; names from a URL and the fallback
  // carry false.
  if (auto name = FilenameFromDisposition(disposition); !name.empty()) return {name, true};
  if (auto name = FilenameFromURL(final_url); !name.empty()) return {name, false};
  if (auto name = FilenameFromURL(source_url); !name.empty()) return {name, false};
  // The last resort is never empty: "application/pdf" gives "download.pdf", and an unknown type
  // gives plain "download".
  return {"download" + ExtensionForType(content_type), false};
}

}  // namespace dovrik::httpdl
