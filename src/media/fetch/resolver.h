// References of a playlist or manifest made absolute against one base URL, fast for the common
// form: a plain relative reference (unreserved characters and '/', no dot segments, an optional
// query) resolves to the base's directory followed by the reference, which is what the URL parser
// gives for it, so long segment lists skip the parser. Other references go through the parser.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace dovrik::media::fetch {

class Resolver {
 public:
  // Without a base, references are only parsed and written back.
  explicit Resolver(std::optional<core::URL> base);

  // The absolute form of ref (spaces around it trimmed); nothing when ref does not parse.
  std::optional<std::string> operator()(std::string_view ref) const;

 private:
  std::optional<core::URL> base_;
  std::string dir_;  // base_ resolved with its last path element dropped
  bool fast_ = false;
};

}  // namespace dovrik::media::fetch
