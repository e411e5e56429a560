// Media-type parsing for the content inspection. Pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dovrik::security::internal {

struct MediaType {
  std::string type;                           // "type/subtype", lower case
  std::map<std::string, std::string> params;  // names lower case
};
// "type/subtype" with optional "; name=value" parameters (token or quoted values); nullopt when the
// text is no media type.
std::optional<MediaType> ParseMediaType(std::string_view text);

}  // namespace dovrik::security::internal
