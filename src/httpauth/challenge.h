// Reading of HTTP authentication challenges (WWW-Authenticate, Proxy-Authenticate) and of the
// parameter lists of Authentication-Info. Malformed text is skipped element by element, never
// refused as a whole. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dovrik::httpauth {

struct Challenge {
  std::string scheme;                         // lower case
  std::map<std::string, std::string> params;  // lower-case names, unquoted values
};

// Every challenge of every header value, in order. A parameter belongs to the last challenge begun
// in the same value (parameters before a value's first scheme are dropped); a repeated parameter
// keeps its first value; a token68 after a scheme is skipped.
std::vector<Challenge> ParseChallenges(const std::vector<std::string>& values);

// Whether one of the challenges has exactly this (lower-case) scheme.
bool Offers(const std::vector<Challenge>& challenges, std::string_view scheme);

// The parameters of one header value (scheme names ignored, first value wins), as in
// Authentication-Info.
std::map<std::string, std::string> ParseParams(std::string_view text);

}  // namespace dovrik::httpauth
