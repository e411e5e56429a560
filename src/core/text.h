// Small text helpers that messages and records need: Go-style quoting ("%q"), duration texts such as
// "1m30s", and standard padded base64. All are pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace dovrik::core {

// The text in double quotes with \", \\, \a \b \f \n \r \t \v escaped, other control characters as
// \xNN (below 0x80) or \uNNNN, invalid UTF-8 bytes as \xNN; printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

// "1h2m3.5s", "1m30s", "250ms", "0s": the shortest exact form with units h, m, s, ms, µs and ns.
std::string FormatDuration(Duration d);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict: refuses characters outside the alphabet, missing or misplaced padding and non-zero spare bits.
Result<std::string> Base64Decode(std::string_view text);

// ASCII-only case folding (protocol tokens, header names, extensions).
std::string AsciiLower(std::string_view text);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view text);

// Decodes the UTF-8 sequence at s[i] into out: its length, or 0 when no valid sequence starts there
// (truncated, over-long, a surrogate or above U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t& out);

// Whether text is valid UTF-8 (no surrogates or over-long forms).
bool ValidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// The mark a cut text ends with where readers should see that it was cut: U+2026, 3 bytes.
inline constexpr std::string_view kCutMark = "\u2026";
// text when it is at most max bytes; otherwise its longest prefix of at most max bytes that does
// not end inside a UTF-8 sequence (a byte that starts no valid sequence counts as a character of
// its own), followed by mark. The result is at most max + mark.size() bytes.
std::string CutUtf8(std::string_view text, size_t max, std::string_view mark = {});

// Outside text made fit to show, then cut: each C0 control and DEL becomes a space, each invalid
// UTF-8 byte U+FFFD, and the result is cut as CutUtf8 cuts it (at most max bytes, then mark when
// it was cut).
std::string CleanCut(std::string_view text, size_t max, std::string_view mark = {});

// Unicode white space (the White_Space property).
bool IsUnicodeSpace(char32_t r);
// The characters of text for which keep is true; each invalid UTF-8 byte becomes U+FFFD.
std::string KeepRunes(std::string_view text, bool (*keep)(char32_t r));
// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool IsControlRune(char32_t r);
// The bidirectional formatting characters that can reorder how text is shown: U+061C, U+200E,
// U+200F, U+202A to U+202E and U+2066 to U+2069.
bool IsBidiControl(char32_t r);
// What a name never shows: the C0 and C1 controls, DEL, the bidirectional controls, zero-width
// characters, the line and paragraph separators, the word joiner and the byte-order mark. File
// names drop them; so do the names of queues, groups, tags and categories.
bool IsInvisibleRune(char32_t r);
// Text without leading and trailing Unicode white space; invalid UTF-8 ends the trimming there.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace dovrik::core
