// JSON string literals written by hand where a JSON library would cost too much or could not keep
// the exact form (log lines, the settings file's own text, records written straight to text): the
// one quoter of the tree. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::core {

// How AppendJsonString writes what plain JSON may carry as it is.
enum class JsonEscape {
  kPlain,     // invalid UTF-8 bytes become the raw U+FFFD character
  kHTMLSafe,  // also "<", ">", "&", U+2028 and U+2029 as \u escapes; invalid bytes as \ufffd
  // Byte by byte, as signed documents need one form: \b and \f escaped too, every byte from 0x20
  // up but the quote and the backslash kept as it is, invalid UTF-8 included.
  kCanonical,
  // The bytes DumpJson writes: \b and \f escaped too, and each broken sequence (a bad lead byte,
  // or the valid start of a sequence up to the byte that breaks it) one raw U+FFFD.
  kDumped,
};

// Appends s as a JSON string literal: quotes, backslash, \n, \r and \t escaped, other control
// characters as \u00xx, valid UTF-8 kept, each invalid byte one U+FFFD; but for kCanonical and
// kDumped as they say. Only kCanonical can write invalid UTF-8, and only when s holds it.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape = JsonEscape::kPlain);

// JSON text (or a piece of it) with "<", ">", "&", U+2028 and U+2029 written as \u escapes, so it
// can stand inside an HTML page or a script; the JSON means the same, as these occur only within
// strings.
std::string HTMLSafeJson(std::string_view json);

}  // namespace dovrik::core
