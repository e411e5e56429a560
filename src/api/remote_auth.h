// The remote listener's sign-in state: sessions (held by the SHA-256 digest of their token only,
// in memory only), one-time pairing tokens, and the limit on failed login and pairing attempts per
// client key (an IPv4 address, or an IPv6 /64 network), which counts attempts still in progress so
// that parallel guesses earn no more tries than sequential ones.
//
// Thread-safety: every method may be called from any thread; one mutex guards the tables and is
// held only for table work (never while a password is checked or an answer written). A function
// handed to Attempt::End runs under it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace dovrik::api {

inline constexpr auto kFailureWindow = std::chrono::minutes(15);
inline constexpr size_t kLockoutFailures = 5;
inline constexpr size_t kMaxFailureKeys = 4096;
inline constexpr size_t kFailureKeysEvicted = 1025;
inline constexpr auto kInProgressRetry = std::chrono::seconds(1);
inline constexpr size_t kMaxSessions = 256;
inline constexpr size_t kMaxPairings = 16;
inline constexpr auto kPairingLifetime = std::chrono::minutes(10);
inline constexpr auto kDefaultSessionLifetime = std::chrono::hours(24);

// The SHA-256 digest of a token text.
using TokenKey = std::array<unsigned char, 32>;
TokenKey DigestToken(std::string_view token);

struct TokenKeyHash {
  size_t operator()(const TokenKey& key) const;
};

struct RemoteSession {
  std::string id;  // 16 lower-case hex characters
  core::Time created;
  core::Time expires;
};

// The origin of an attempt from a peer address ("host:port", or a bare host): the dotted text of
// an IPv4 address (also when written IPv4-mapped), "<first 64 bits>/64" for other IPv6 addresses,
// any other text unchanged.
std::string ClientKey(std::string_view peer);

class AuthState;

// One login or pairing attempt counted against its client key's limit until it ends.
class Attempt {
 public:
  Attempt() = default;
  Attempt(AuthState* state, std::string key) : state_(state), key_(std::move(key)) {}
  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&& other) = delete;
  Attempt(const Attempt&) = delete;
  // Releases.
  ~Attempt() { Release(); }

  // Ends it, calling fn (if any) under the state's mutex; later calls do nothing.
  void End(const std::function<void(core::Time)>& fn);
  // Neither a success nor a failure.
  void Release() { End(nullptr); }
  // Forgets the key's failures.
  void Succeed();
  // Counts a failure.
  void Fail();

 private:
  AuthState* state_ = nullptr;
  std::string key_;
  bool done_ = false;
};

class AuthState {
 public:
  explicit AuthState(const core::Clock& clock);
  ~AuthState();

  struct NewSessionResult {
    std::string token;
    RemoteSession session;
  };
  [[nodiscard]] core::Result<NewSessionResult> NewSession(core::Duration lifetime);
  // The live session of token.
  std::optional<RemoteSession> Lookup(std::string_view token);
  bool Alive(const std::string& id);
  void Revoke(const std::string& id);
  // Every session and every pairing token.
  void RevokeAll();
  size_t SessionCount();
  // Ends at the next revocation; take it again after each one.
  core::Context Revocations();

  struct Pairing {
    std::string token;
    core::Time expires;
  };
  [[nodiscard]] core::Result<Pairing> NewPairing();
  // Removes the token whatever its state; true when it was still valid.
  bool ConsumePairing(std::string_view token);

  // Starts an attempt for key, or gives how long to wait.
  struct Begun {
    std::optional<Attempt> attempt;
    core::Duration retry_after{};
  };
  Begun Begin(const std::string& key);

 private:
  friend class Attempt;
  friend struct AuthStateTesting;

  void PruneSessionsLocked(core::Time now);
  void RevokeLocked();
  // The key's failures of the window (a key left without any is deleted).
  const std::deque<core::Time>* RecentLocked(const std::string& key, core::Time now);
  void RecordFailureLocked(const std::string& key, core::Time now);
  bool RoomLocked(core::Time now);
  core::Duration NextExpiryLocked(core::Time now);
  void EndAttempt(const std::string& key, const std::function<void(core::Time)>& fn);

  const core::Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::unordered_map<TokenKey, RemoteSession, TokenKeyHash> sessions_;
  std::unordered_map<std::string, TokenKey> by_id_;
  std::unordered_map<TokenKey, core::Time, TokenKeyHash> pairings_;
  std::unordered_map<std::string, std::deque<core::Time>> failures_;  // oldest first
  std::unordered_map<std::string, int> pending_;
  std::pair<core::Context, core::CancelFunc> revoked_;
};

}  // namespace dovrik::api
