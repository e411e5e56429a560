#include <fmt/format.h>

#include "core/text.h"
#include "urlpattern/pattern.h"

namespace dovrik::urlpattern {
namespace {

constexpr size_t kMaxGroupInMessage = 80;

// The group as the message shows it: at most 80 bytes, never cutting a UTF-8 sequence.
std::string Shown(std::string_view group) {
  return core::CutUtf8(group, kMaxGroupInMessage, core::kCutMark);
}

}  // namespace

std::string Error::Message() const {
  switch (code) {
    case Code::kEmpty:
      return "the pattern is empty";
    case Code::kSpace:
      return "the pattern contains a space; write %20 for a space that belongs to the address";
    case Code::kNotURL:
      return "the pattern must be a full URL, for example https://example.com/file[1-10].zip";
    case Code::kBadStep:
      return Shown(group) + ": the step after \":\" must be a whole number from 1 ([1-100:5])";
    case Code::kTooLong:
      return fmt::format("the pattern is longer than {} bytes", max);
    case Code::kTooMany:
      return fmt::format("the pattern expands to more than {} URLs", max);
    case Code::kBadRange:
      return Shown(group) +
             ": a range goes from a number to a number ([1-100]) or from a letter to a letter of "
             "the same case ([a-z]); write \\[ and \\] for literal brackets";
    case Code::kTooLarge:
      return fmt::format("the URLs of the pattern take more than {} MiB in total", max / 1048576);
    case Code::kControlChar:
      return "the pattern contains control characters";
    case Code::kNestedGroup:
      return Shown(group) +
             ": a list cannot contain another group; write \\[ or \\{ for a literal character";
    case Code::kGroupInHost:
      return Shown(group) +
             ": a group cannot stand in the host name; groups are read in the path and the query";
    case Code::kNumberTooLong:
      return fmt::format("{}: the numbers of a range have at most {} digits", Shown(group), max);
  }
  return "invalid pattern";
}

}  // namespace dovrik::urlpattern
