// Byte-level forms every package needs once: ASCII white space and lower-case hexadecimal. Pure
// functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrik::core {

// ASCII white space: space, \t, \n, \v, \f and \r (what std::isspace gives in the C locale).
bool IsAsciiSpace(char c);

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::string_view bytes);
// The bytes of a hexadecimal text (either case); none for an odd length or another character.
std::optional<std::string> DecodeHex(std::string_view text);

}  // namespace dovrik::core
