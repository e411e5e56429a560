// The parts of a URL that settings validation looks at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrik::config::internal {

struct URLParts {
  std::string scheme;  // empty for a reference without scheme
  bool has_userinfo = false;
  std::string hostname;  // without brackets and port
  std::string port;      // the text after the host's colon; empty when none
};

// Parses raw as a URL reference; nullopt when it is not one.
std::optional<URLParts> ParseURLParts(std::string_view raw);

}  // namespace dovrik::config::internal
