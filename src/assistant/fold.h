// The one comparable form of any text that the assistant's sentence grammars read, and the small
// word tests they share. Pure functions over tables fixed at start, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrik::assistant {

// Lower case by the simple mapping, accents (category Mn after canonical decomposition) dropped,
// the apostrophes ` ´ ʼ ‘ ’ written ', ß æ œ spelled ss ae oe, then canonical composition:
// "Téléchargés" → "telecharges", "L’Œuvre" → "l'oeuvre". Characters with only a compatibility
// decomposition (the fi ligature) stay. Bytes that are not UTF-8 are kept as they are.
std::string Fold(std::string_view text);

// A folded word as a count: the English and French number words up to thirty, "a" and "an" (1),
// or a decimal integer of zero or more that fits in 64 bits ("007" is 7; "-3" and "trois2" fail).
std::optional<int64_t> ParseCount(std::string_view word);

// Whether word occurs in text with no word byte (a-z, 0-9, any byte of 0x80 or more) right before
// or after it. Both are expected folded.
bool ContainsWord(std::string_view text, std::string_view word);

}  // namespace dovrik::assistant
