// Content sniffing by the WHATWG MIME Sniffing rules as HTTP libraries implement them (the first
// 512 bytes, signatures in a fixed order, text as the last resort), and media-type parsing. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dovrik::security::internal {

// The sniffed type, such as "text/plain; charset=utf-8"; "application/octet-stream" when nothing
// fits.
std::string_view SniffContentType(std::string_view head);

struct MediaType {
  std::string type;                           // "type/subtype", lower case
  std::map<std::string, std::string> params;  // names lower case
};
// "type/subtype" with optional "; name=value" parameters (token or quoted values); nullopt when the
// text is no media type.
std::optional<MediaType> ParseMediaType(std::string_view text);

}  // namespace dovrik::security::internal
