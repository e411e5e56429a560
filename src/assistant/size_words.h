// Sizes written in words, in English or French: "larger than 1 GB", "entre 100 et 200 mo", "> 500",
// "1 go+", "big files", "about 700 MB". The unit table and the patterns are built once, on first
// use, and read-only afterwards; each call works on its caller's matcher and consumes what it read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/matcher.h"

namespace dovrik::assistant {

inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kGiB = int64_t{1} << 30;

// Folded unit word to bytes; every multiplier is a power of 1024, "kb" and "mb" too.
const std::map<std::string, int64_t, std::less<>>& SizeUnits();

// Bounds in bytes, 0 for none.
struct SizeBounds {
  int64_t min = 0;
  int64_t max = 0;
  friend bool operator==(const SizeBounds&, const SizeBounds&) = default;
};

// Bytes of a number ("1,5", "700", "un"/"une"/"one") in a unit word (empty: mebibytes), rounded
// half away from zero; nullopt for an unreadable number, an unknown unit or a product outside 0 to
// 2^62.
std::optional<int64_t> ParseSize(std::string_view number, std::string_view unit);

// Explicit bounds: a range ("between 1 and 2 GB", "1-2 go"), then "more than"/">" and "less
// than"/"<" forms, then "1 GB or more"/"1 go+" and "or less"; a reversed range is swapped.
SizeBounds ExtractSize(Matcher& m);

// "big files" (at least 1 GiB) or "petits fichiers" (at most 10 MiB).
SizeBounds ExtractSizeWords(Matcher& m);

// "about 700 MB", or a bare size, as 0.9 to 1.1 times the size; nullopt when none is found.
std::optional<SizeBounds> ExtractApproxSize(Matcher& m);

}  // namespace dovrik::assistant
