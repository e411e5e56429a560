/*
 * Keeps each token in one locked map under its code's digest: Add drops expired entries and then
 * makes room, Take removes the entry before it looks at the expiry.
 */
#include "api/launch_codes.h"

#include <algorithm>

namespace dovrik::api {

void LaunchCodes::Add(std::string_view code, std::string token, core::Time expires,
                      core::Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(codes_, [now](const auto& c) { return c.second.expires <= now; });
  while (codes_.size() >= kMaxLaunchCodes) {
    codes_.erase(std::min_element(codes_.begin(), codes_.end(), [](auto& a, auto& b) {
      return a.second.seq < b.second.seq;
    }));
  }
  codes_[DigestToken(code)] = Entry{std::move(token), expires, ++seq_};
}

std::optional<std::string> LaunchCodes::Take(std::string_view code, core::Time now) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(DigestToken(code));
  if (it == codes_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  codes_.erase(it);
  // At exactly expires the code is already over, as in Add's sweep, and its entry is gone.
  if (now >= entry.expires) return std::nullopt;
  return std::move(entry.token);
}

}  // namespace dovrik::api
