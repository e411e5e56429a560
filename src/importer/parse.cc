/*
 * Takes an import from raw bytes to a finished ParseResult. Parse settles the format name first,
 * obtains the bytes, decodes them, guesses the format if none was given, and lets one format
 * parser fill a Builder, to which the URLs from the options are then added. Text travels as string
 * views that point either into the reader's memory or into one local buffer, so each step that
 * replaces that buffer must finish reading the old content first.
 */
#include "importer/parse.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/text.h"
#include "importer/internal/builder.h"
#include "importer/internal/formats.h"

namespace dovrik::importer {
namespace {

// Limits the search for leading blanks and the markup, CSV and link guesses to the first 64 KiB.
// The JSON check in sniff still looks at the whole input.
constexpr size_t kSniffBytes = 65'536;
constexpr size_t kMetalinkTagBytes = 4'096;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects a trimmed, lower-case name, as Parse passes it. An empty answer means "guess from the
// content" and "?" means the name is unknown.
std::string FormatFor(std::string_view given) {
  if (given.empty() || given == "auto") return "";
  if (given == "txt" || given == "text") return "txt";
  if (given == "csv" || given == "json" || given == "session" || given == "metalink") {
    return std::string(given);
  }
  if (given == "html" || given == "htm") return "html";
  if (given == "meta4") return "metalink";
  return "?";
}

// UTF-16 with its byte-order mark to UTF-8; unpaired surrogates and an odd last byte as U+FFFD.
std::string DecodeUTF16(std::string_view bytes) {
  // Needs at least two bytes, which the mark check in DecodeInto ensures. For FF FE 61 00 the
  // order is little-endian, and the unit at index 2 is 0x0061, "a".
  bool little = static_cast<unsigned char>(bytes[0]) == 0xFF;
  auto unit = [&](size_t i) -> char16_t {
    auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  std::string out;
  out.reserve(bytes.size());
  size_t i = 2;
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t u = unit(i);
    // A pair needs four bytes from i, hence i + 3. For example D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char16_t next = unit(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        core::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (next - 0xDC00));
        // Together with the loop's own step this passes over both halves of the pair.
        i += 2;
        continue;
      }
    }
    // Reached by a low surrogate on its own or a high one without its partner. The following unit
    // is not consumed, so it is still decoded in the next round.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      core::AppendRune(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacement;
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

// Copies from the front and then shortens the view, so once it is empty n becomes 0, the end
// marker. SizeHint and Whole afterwards describe just the bytes that remain.
core::Result<size_t> BytesReader::Read(char* buf, size_t n) {
  n = std::min(n, bytes_.size());
  std::memcpy(buf, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

core::Result<std::string> ReadBounded(Reader* input, int64_t limit) {
  if (input == nullptr) return core::Fail(core::InvalidError("file", "no input"));
  std::string out;
  // One byte beyond the limit is requested so that "exactly full" and "too large" can be told
  // apart. With limit 4, reading "12345" stops at 5 bytes and is refused, however long the input
  // goes on.
  auto want = static_cast<size_t>(limit) + 1;
  // One allocation when the size is known: growing a 16 MiB buffer would hold two at once.
  if (int64_t hint = input->SizeHint(); hint >= 0) out.reserve(std::min<size_t>(want, hint + 1));
  size_t chunk = std::min<size_t>(want, 1 << 20);
  while (out.size() < want) {
    size_t at = out.size();
    size_t n = std::min(chunk, want - at);
    // The string grows first so the reader can write straight into it, and is then cut back to
    // what arrived; a short read is therefore fine and does not end the loop.
    out.resize(at + n);
    auto got = input->Read(out.data() + at, n);
    if (!got) {
      return core::Fail(core::Error(core::NewError(core::ErrorKind::kIO, "read",
                                                   "cannot read the import input", got.error())));
    }
    out.resize(at + *got);
    if (*got == 0) break;
    // Requests double from 1 MiB up to 16 MiB.
    chunk = std::min<size_t>(chunk * 2, 16 << 20);
  }
  if (out.size() > static_cast<size_t>(limit)) {
    return core::Fail(core::InvalidError("file", "input is larger than {} bytes", limit));
  }
  return out;
}

// The decoded text: a view into bytes, or into owned when it had to be converted.
std::string_view DecodeInto(std::string_view bytes, std::string& owned) {
  if (StartsWith(bytes, "\xEF\xBB\xBF")) return bytes.substr(3);
  if (StartsWith(bytes, "\xFF\xFE") || StartsWith(bytes, "\xFE\xFF")) {
    // Decoded into a separate string because bytes may itself be a view into owned, as it is when
    // Parse had to read the input. Assigning owned earlier would destroy the source.
    std::string decoded = DecodeUTF16(bytes);
    owned = std::move(decoded);
    return owned;
  }
  return bytes;
}

core::Result<std::string> DecodeText(std::string bytes) {
  std::string owned;
  std::string_view text = DecodeInto(bytes, owned);
  // Equal pointers mean the view lies in owned, which can be returned without another copy.
  if (text.data() == owned.data()) return owned;
  return std::string(text);
}

std::string ToValidUTF8(std::string text) {
  if (core::ValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size());
  // Remembers that the previous byte was bad, so "a\xE9\xE9b" yields one replacement character
  // between a and b, not two.
  bool in_bad = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    if (n == 0) {
      if (!in_bad) out += kReplacement;
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

bool IsSessionDoc(std::string_view bytes) {
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // answers false below.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return false;
  for (const auto& [name, value] : doc.items()) {
    // The first name that matches decides alone; a further spelling in another case is not
    // consulted.
    if (core::EqualFoldAscii(name, "tasks")) return value.is_array();
  }
  return false;
}

// The tests run from the most specific to the loosest, and plain text is what remains. Text that
// opens with a bracket but is not valid JSON falls through to the CSV and link tests.
std::string sniff(std::string_view bytes) {
  std::string_view head = bytes.substr(0, kSniffBytes);
  size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "txt";
  std::string_view rest = head.substr(start);
  if (rest[0] == '<') {
    // The 9 extra bytes are the length of "<metalink", so a tag that begins just below the bound
    // is still found whole.
    std::string lower = core::AsciiLower(rest.substr(0, kMetalinkTagBytes + 9));
    size_t at = lower.find("<metalink");
    return at != std::string::npos && at < kMetalinkTagBytes ? "metalink" : "html";
  }
  if (rest[0] == '[' || rest[0] == '{') {
    // A stray byte that is not UTF-8 spoils one value of the list, not the list.
    std::string valid;
    std::string_view json_text = bytes;
    if (!core::ValidUtf8(bytes)) {
      valid = JsonText(bytes);
      json_text = valid;
    }
    // Checks the full text, since a long list cut at the sniff bound would no longer be valid
    // JSON.
    if (nlohmann::json::accept(json_text)) {
      return rest[0] == '{' && IsSessionDoc(json_text) ? "session" : "json";
    }
  }
  // The cut at the sniff bound can split a character, so the head is repaired before it is
  // examined.
  std::string text = ToValidUTF8(std::string(head));
  if (CsvLike(text)) return "csv";
  std::string lower = core::AsciiLower(text);
  if (lower.find("<a ") != std::string::npos && lower.find("href=") != std::string::npos) {
    return "html";
  }
  return "txt";
}

core::Result<ParseResult> Parse(const core::Context& ctx, Reader* input, std::string_view format,
                                const ParseOptions& options) {
  std::string given = core::AsciiLower(core::TrimSpace(format));
  std::string chosen = FormatFor(given);
  // Comes before any use of input, so an unknown format is reported even when input is null.
  if (chosen == "?") {
    return core::Fail(core::InvalidError("format",
                                         "unknown import format {} (expected auto, txt, csv, json, "
                                         "html, metalink or session)",
                                         core::Quote(TruncateText(given, 32))));
  }
  // Input already in memory is parsed where it lies; a copy is made only to read or convert it.
  std::string owned;
  std::string_view bytes;
  // A null input gives no view and falls into ReadBounded, which turns it into the "no input"
  // error.
  std::optional<std::string_view> whole = input ? input->Whole() : std::nullopt;
  if (whole) {
    if (static_cast<int64_t>(whole->size()) > options.MaxBytes()) {
      return core::Fail(
          core::InvalidError("file", "input is larger than {} bytes", options.MaxBytes()));
    }
    bytes = *whole;
  } else {
    auto raw = ReadBounded(input, options.MaxBytes());
    if (!raw) return core::Fail(raw.error());
    owned = *std::move(raw);
    bytes = owned;
  }
  if (auto err = ctx.Err()) return core::Fail(err);
  std::string_view text = DecodeInto(bytes, owned);
  if (chosen.empty()) chosen = sniff(text);
  // JSON input is passed on unrepaired, so that a bad byte can be reported against its own
  // element.
  if ((chosen == "txt" || chosen == "csv") && !core::ValidUtf8(text)) {
    // Built aside because text may point into owned. After the move bytes may dangle, so from here
    // on just text is used.
    std::string valid = ToValidUTF8(std::string(text));
    owned = std::move(valid);
    text = owned;
  }
  Builder b(ctx, options, chosen);
  core::Result<void> parsed;
  if (chosen == "txt") {
    parsed = ParseTXT(b, text);
  } else if (chosen == "csv") {
    parsed = ParseCSV(b, text);
  } else if (chosen == "json" || chosen == "session") {
    parsed = ParseJSON(b, text);
  } else if (chosen == "html") {
    parsed = ParseHTML(b, text);
  } else {
    parsed = ParseMetalink(b, text);
  }
  if (!parsed) return core::Fail(parsed.error());
  for (const auto& url : options.ur_ls) {
    if (auto r = b.tick(); !r) return core::Fail(r.error());
    if (!b.add({.line = 0, .text = url, .url = std::string(core::TrimSpace(url))})) break;
  }
  return std::move(b.result());
}

}  // namespace dovrik::importer
