// Replacing the local API token while the server runs, and recognising a token that was replaced.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "api/local_token.h"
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

LocalToken::LocalToken(std::string_view token, const core::Clock& clock)
    : clock_(clock),
      sum_(TokenSum(token)),
      rotated_(core::WithCancel(core::Context::Background())) {}

bool LocalToken::Check(std::string_view token) const {
  std::array<unsigned char, 32> sum = TokenSum(token);
  std::array<unsigned char, 32> current;
  {
    std::shared_lock lock(mu_);
    current = sum_;
  }
  return CRYPTO_memcmp(sum.data(), current.data(), sum.size()) == 0;
}

void LocalToken::Set(std::string_view token) {
  core::Time now = clock_.Now();
  core::CancelFunc fire;
  {
    std::unique_lock lock(mu_);
    std::deque<RotatedToken> kept;
    for (const RotatedToken& old : rotated_tokens_) {
      if (old.until > now) kept.push_back(old);
    }
    kept.push_back({sum_, now + kRotatedTokenMemory});
    while (kept.size() > kMaxRotatedTokens) kept.pop_front();
    rotated_tokens_ = std::move(kept);
    sum_ = TokenSum(token);
    fire = std::move(rotated_.second);
    rotated_ = core::WithCancel(core::Context::Background());
  }
  // Outside the lock: whoever waits on the old signal may read the token state at once.
  fire();
}

bool LocalToken::RotatedRecently(std::string_view token) const {
  std::array<unsigned char, 32> sum = TokenSum(token);
  core::Time now = clock_.Now();
  std::shared_lock lock(mu_);
  bool found = false;
  for (const RotatedToken& old : rotated_tokens_) {
    // Every entry is compared in full, whether or not an earlier one matched.
    bool equal = CRYPTO_memcmp(old.sum.data(), sum.data(), sum.size()) == 0;
    found = found | (equal && old.until > now);
  }
  return found;
}

core::Context LocalToken::Rotations() const {
  std::shared_lock lock(mu_);
  return rotated_.first;
}

core::Result<std::string> LocalToken::Rotate(const config::Paths& paths) {
  std::lock_guard rotation(rotate_mu_);
  // The file first: a daemon stopped between the two steps starts again with the new token.
  auto token = config::RotateToken(paths);
  if (!token) return token;
  Set(*token);
  return token;
}

void TokenRoutes::Register(RouteList& routes) {
  routes.Handle("POST", "/token/rotate", Bind(this, &TokenRoutes::HandleRotateToken),
                /*local=*/true);
}

void TokenRoutes::HandleRotateToken(apiutil::ResponseWriter& w, apiutil::Request& r) {
  if (paths_.config.empty()) {
    return errors_.Fail(r, w,
                        core::Annotate(core::ErrFeatureNotAvailable,
                                       "token rotation (no configuration directory)"));
  }
  auto token = token_.Rotate(paths_);
  if (!token) return errors_.Fail(r, w, token.error());
  log_.Info("api: local API token rotated");
  // A page asked with its session: it goes on with that and is never handed the token.
  bool page = apiutil::AccessFrom(r).session != "local";
  apiutil::WriteJSON(w, 200, core::ToJson(RotateResponse{page ? std::string() : *token}));
}

}  // namespace dovrik::api
