// Helpers of the importer's tests: parsing a text in one call.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/timefmt.h"
#include "importer/parse.h"
#include "support/sized_input.h"

namespace dovrik::importer {

inline core::Result<ParseResult> ParseText(std::string_view text, std::string_view format = "",
                                           const ParseOptions& options = {}) {
  BytesReader reader(text);
  return Parse(core::Context::Background(), &reader, format, options);
}

using testsupport::Repeated;

// The time of an RFC 3339 text that must be valid.
inline core::Time TimeOf(std::string_view text) { return core::ParseRFC3339(text).value(); }

// The result of a parse that must succeed.
inline ParseResult MustParse(std::string_view text, std::string_view format = "",
                             const ParseOptions& options = {}) {
  auto r = ParseText(text, format, options);
  if (!r) return ParseResult{.format = "failed: " + r.error().Message()};
  return *std::move(r);
}

}  // namespace dovrik::importer
