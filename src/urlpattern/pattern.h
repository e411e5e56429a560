// Batch URL patterns: one URL with numeric or letter ranges ("[1-10]", "[001-100:5]", "[a-e]") and
// lists ("{en,fr}") in its path and query, expanded into the series of URLs it stands for.
//
// The API's expansion route and the command line call Expand; the web interface translates the
// error's Code, so codes, groups and limits are stable. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/enum_names.h"
#include "core/error.h"

namespace dovrik::urlpattern {

// Limits of one expansion.
inline constexpr size_t kMaxPatternBytes = 4096;            // after trimming
inline constexpr int64_t kMaxURLs = 10000;                  // URLs of one pattern
inline constexpr int64_t kMaxTotalBytes = 4 * 1024 * 1024;  // all URLs together
inline constexpr int64_t kMaxDigits = 18;                   // each number of a range

enum class Code {
  kEmpty,
  kTooLong,
  kControlChar,
  kNotURL,
  kSpace,
  kGroupInHost,
  kBadRange,
  kBadStep,
  kNumberTooLong,
  kNestedGroup,
  kTooMany,
  kTooLarge,
};

}  // namespace dovrik::urlpattern

template <>
struct dovrik::core::EnumNames<dovrik::urlpattern::Code> {
  static constexpr std::array<std::string_view, 12> kNames = {
      "empty",     "too_long", "control_char",    "not_url",      "space",    "group_in_host",
      "bad_range", "bad_step", "number_too_long", "nested_group", "too_many", "too_large"};
};

namespace dovrik::urlpattern {

// Why a pattern was refused. Also an error detail, so a caller can carry it in a core::Error chain.
struct Error final : core::ErrorDetail {
  Error() = default;
  Error(Code c, std::string g, int64_t m) : code(c), group(std::move(g)), max(m) {}

  Code code = Code::kEmpty;
  std::string group;  // the group at fault as written ("[1-10:0]"); empty when none is
  int64_t max = 0;    // the limit exceeded; 0 when none

  // The English explanation; a group longer than 80 bytes is cut and ends with "…".
  std::string Message() const override;
};

// The URLs the pattern stands for, the rightmost group changing fastest. A pattern without groups
// gives itself, trimmed and with its escapes resolved. Only the path and query are expanded;
// scheme, authority and fragment are copied into every URL unchanged.
std::expected<std::vector<std::string>, Error> Expand(std::string_view pattern);

}  // namespace dovrik::urlpattern
