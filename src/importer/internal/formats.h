// The format parsers behind Parse. Each finds the entries of one format and hands them to the
// builder; only whole-input problems (and cancellation) are errors.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "importer/internal/builder.h"

namespace dovrik::importer {

core::Result<void> ParseTXT(Builder& b, std::string_view text);
core::Result<void> ParseCSV(Builder& b, std::string_view text);
core::Result<void> ParseJSON(Builder& b, std::string_view bytes);
core::Result<void> ParseHTML(Builder& b, std::string_view bytes);
core::Result<void> ParseMetalink(Builder& b, std::string_view bytes);

// JSON text as the link lists read it: each byte that is not UTF-8 becomes U+FFFD.
std::string JsonText(std::string_view bytes);

// The first JSON value of text (what follows it is not read), or the decoder's message.
std::expected<core::Json, std::string> FirstJSONValue(std::string_view text);

// CR LF and lone CR as LF, then split at every LF.
std::vector<std::string_view> SplitLines(std::string_view text, std::string& storage);
// Whether text looks like a CSV link list (the sniffer's test).
bool CsvLike(std::string_view text);

}  // namespace dovrik::importer
