// Replacing the local API token while the server runs, and recognising a token that was replaced.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "api/server.h"
#include "apiutil/answer.h"
#include "config/token.h"
#include "core/errors.h"
#include "core/json.h"

namespace dovrik::api {

namespace {

// A replaced token is recognised this long, so that its users learn why they are refused.
constexpr auto kRotatedTokenMemory = std::chrono::minutes(15);
constexpr size_t kMaxRotatedTokens = 4;

std::array<unsigned char, 32> TokenSum(std::string_view token) {
  std::array<unsigned char, 32> sum;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), sum.data());
  return sum;
}

struct RotateResponse {
  std::string token;
  template <class V>
  void Fields(V& v) {
    v("token", token);
  }
};

}  // namespace

void Server::SetToken(std::string_view token) {
  core::Time now = clock_->Now();
  core::CancelFunc fire;
  {
    std::unique_lock lock(token_mu_);
    std::deque<RotatedToken> kept;
    for (const RotatedToken& old : rotated_tokens_) {
      if (old.until > now) kept.push_back(old);
    }
    kept.push_back({token_sum_, now + kRotatedTokenMemory});
    while (kept.size() > kMaxRotatedTokens) kept.pop_front();
    rotated_tokens_ = std::move(kept);
    token_sum_ = TokenSum(token);
    fire = std::move(token_rotated_.second);
    token_rotated_ = core::WithCancel(core::Context::Background());
  }
  // Outside the lock: whoever waits on the old signal may read the token state at once.
  fire();
}

bool Server::RotatedRecently(std::string_view token) const {
  std::array<unsigned char, 32> sum = TokenSum(token);
  core::Time now = clock_->Now();
  std::shared_lock lock(token_mu_);
  bool found = false;
  for (const RotatedToken& old : rotated_tokens_) {
    // Every entry is compared in full, whether or not an earlier one matched.
    bool equal = CRYPTO_memcmp(old.sum.data(), sum.data(), sum.size()) == 0;
    found = found | (equal && old.until > now);
  }
  return found;
}

core::Context Server::TokenRotations() const {
  std::shared_lock lock(token_mu_);
  return token_rotated_.first;
}

void Server::HandleRotateToken(apiutil::ResponseWriter& w, apiutil::Request& r) {
  if (opts_.paths.config.empty()) {
    return Fail(r, w,
                core::Annotate(core::ErrFeatureNotAvailable,
                               "token rotation (no configuration directory)"));
  }
  std::lock_guard rotation(rotate_mu_);
  // The file first: a daemon stopped between the two steps starts again with the new token.
  auto token = config::RotateToken(opts_.paths);
  if (!token) return Fail(r, w, token.error());
  SetToken(*token);
  log_.Info("api: local API token rotated");
  // A page asked with its session: it goes on with that and is never handed the token.
  bool page = apiutil::AccessFrom(r).session != "local";
  apiutil::WriteJSON(w, 200, core::ToJson(RotateResponse{page ? std::string() : *token}));
}

}  // namespace dovrik::api
