// The local API token: only its digest is kept, and a token replaced by a rotation is recognised
// for 15 minutes (at most four of them), so that its users learn why they are refused. Streams of
// the local token end when it is rotated.
//
// Thread-safety: any thread. mu_ guards the token state; rotate_mu_ (one rotation at a time) is
// taken before it.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_answers.h"
#include "api/route_list.h"
#include "apiutil/http.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace dovrik::api {

class LocalToken {
 public:
  LocalToken(std::string_view token, const core::Clock& clock);

  // Compared in constant time.
  bool Check(std::string_view token) const;
  // Whether token was replaced within the last 15 minutes.
  bool RotatedRecently(std::string_view token) const;
  // Ended at each rotation and then replaced.
  core::Context Rotations() const;
  // Writes a new token to the token file of paths first (a daemon stopped between the two steps
  // starts again with the new token), then takes it; the new token.
  core::Result<std::string> Rotate(const config::Paths& paths);

 private:
  struct RotatedToken {
    std::array<unsigned char, 32> sum;
    core::Time until;
  };
  void Set(std::string_view token);

  const core::Clock& clock_;
  std::mutex rotate_mu_;              // one rotation at a time; before mu_
  mutable std::shared_mutex mu_;      // guards the three members below
  std::array<unsigned char, 32> sum_{};
  std::pair<core::Context, core::CancelFunc> rotated_;
  std::deque<RotatedToken> rotated_tokens_;  // oldest first, at most kMaxRotatedTokens
};

// POST /api/v1/token/rotate (local listener only).
class TokenRoutes {
 public:
  TokenRoutes(LocalToken& token, const config::Paths& paths, core::Logger log,
              const ErrorAnswers& errors)
      : token_(token), paths_(paths), log_(std::move(log)), errors_(errors) {}

  void Register(RouteList& routes);

 private:
  void HandleRotateToken(apiutil::ResponseWriter& w, apiutil::Request& r);

  LocalToken& token_;
  const config::Paths& paths_;
  core::Logger log_;
  const ErrorAnswers& errors_;
};

}  // namespace dovrik::api
