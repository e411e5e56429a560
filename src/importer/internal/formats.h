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

core::Error parseTXT(builder& b, std::string_view text);
core::Error parseCSV(builder& b, std::string_view text);
core::Error parseJSON(builder& b, std::string_view bytes);
core::Error parseHTML(builder& b, std::string_view bytes);
core::Error parseMetalink(builder& b, std::string_view bytes);

// JSON text as the link lists read it: each byte that is not UTF-8 becomes U+FFFD.
std::string jsonText(std::string_view bytes);

// The first JSON value of text (what follows it is not read), or the decoder's message.
std::expected<core::Json, std::string> firstJSONValue(std::string_view text);

// CR LF and lone CR as LF, then split at every LF.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage);
// Whether text looks like a CSV link list (the sniffer's test).
bool csvLike(std::string_view text);

}  // namespace dovrik::importer
