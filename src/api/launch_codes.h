// Launch codes: one-time codes, valid two minutes, that a program holding the local API token
// gets for a browser, which trades one for a session of this run (never the token itself), so
// that the token is never on a command line, in the browser's history or in a page. Held in
// memory only, by digest; at most 16, the oldest issued giving way.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/remote_auth.h"
#include "core/clock.h"

namespace dovrik::api {

inline constexpr size_t kMaxLaunchCodes = 16;
inline constexpr auto kLaunchCodeLifetime = std::chrono::minutes(2);
inline constexpr size_t kMaxPresentedCodeBytes = 512;
// A browser's session lasts at most this long, and never past the daemon's run.
inline constexpr auto kBrowserSessionLifetime = std::chrono::hours(24 * 30);

class LaunchCodes {
 public:
  void Add(std::string_view code, std::string token, core::Time expires, core::Time now);
  // Removes the code whatever its state; its token when it was still valid at now.
  std::optional<std::string> Take(std::string_view code, core::Time now);

 private:
  struct Entry {
    std::string token;
    core::Time expires;
    uint64_t seq = 0;
  };
  std::mutex mu_;  // guards codes_ and seq_
  std::unordered_map<TokenKey, Entry, TokenKeyHash> codes_;
  uint64_t seq_ = 0;
};

}  // namespace dovrik::api
