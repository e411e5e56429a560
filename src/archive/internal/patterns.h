// The three volume-name patterns (case-insensitive, matched against the base name), compiled once.
#pragma once

namespace re2 {
class RE2;
}

namespace dovrik::archive::internal {

// name.part1.rar, name.part01.rar, ...: 1 the set's name, 2 the volume number.
const re2::RE2& PartPattern();
// name.r00, name.r01, ... (after name.rar): 1 the set's name, 2 two digits.
const re2::RE2& OldRarPattern();
// name.7z.001, ...: 1 the set's name, 2 the volume number.
const re2::RE2& SevenZipPattern();

}  // namespace dovrik::archive::internal
