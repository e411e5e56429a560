// Launch codes: one-time codes, valid two minutes, that stand for the local API token so that a
// program opening the web interface never puts the token on a command line or in the browser's
// history. Held in memory only, by digest; at most 16, the oldest issued giving way.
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
