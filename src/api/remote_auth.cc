/*
 * Keeps the login state for remote callers in memory: sessions, one-time pairing tokens and recent
 * failures by client address. Tokens are stored only as SHA-256 digests, so a lookup hashes what
 * the caller presents. A login attempt starts with Begin, which either gives a wait or hands out
 * an Attempt; ending that Attempt clears or records failures for its key. One mutex guards all the
 * tables, and methods ending in Locked expect it to be held.
 */
#include "api/remote_auth.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "security/password.h"

namespace dovrik::api {

// SHA256 writes 32 bytes, so TokenKey must have room for at least that many.
TokenKey DigestToken(std::string_view token) {
  TokenKey key;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), key.data());
  return key;
}

size_t TokenKeyHash::operator()(const TokenKey& key) const {
  // A digest is uniformly spread already.
  size_t out;
  // Takes the first bytes of the digest as the hash; memcpy avoids reading the array through a
  // pointer of another type.
  std::memcpy(&out, key.data(), sizeof(out));
  return out;
}

// Reduces a peer address to the key under which failures are counted, so a new port does not give
// a client a fresh count. Text that is no IP address becomes its own key.
std::string ClientKey(std::string_view peer) {
  std::string host(peer);
  // "host:port" or "[v6]:port"; a text that does not split is taken whole.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') {
      host = host.substr(1, close - 1);
    }
  } else if (size_t colon = host.rfind(':');
             colon != std::string::npos && host.find(':') == colon) {
    // Reached only when there is a single colon: "host:80" becomes "host". A bare IPv6 address has
    // several and stays whole.
    host = host.substr(0, colon);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return host;
  char text[INET6_ADDRSTRLEN] = {};
  // An IPv4 address wrapped in IPv6 carries its four bytes at the end. Unwrapping it gives the
  // client the same key on both kinds of socket.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, text, sizeof(text));
    return text;
  }
  // Clears the lower 64 bits, because one client can often choose freely among the addresses of
  // its /64 and would otherwise get a new count with each.
  std::memset(v6.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &v6, text, sizeof(text));
  return std::string(text) + "/64";
}

Attempt::Attempt(Attempt&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), key_(std::move(other.key_)),
      done_(std::exchange(other.done_, true)) {}

// Acts once: done_ is set first, so a second call does nothing. The AuthState must outlive its
// attempts, as they hold a plain pointer to it.
void Attempt::End(const std::function<void(core::Time)>& fn) {
  if (state_ == nullptr || done_) return;
  done_ = true;
  state_->EndAttempt(key_, fn);
}

void Attempt::Succeed() {
  // The lambda runs inside EndAttempt with the mutex held, so it may touch failures_ but must not
  // lock again.
  AuthState* state = state_;
  std::string key = key_;
  End([state, key](core::Time) { state->failures_.erase(key); });
}

void Attempt::Fail() {
  AuthState* state = state_;
  std::string key = key_;
  End([state, key](core::Time now) { state->RecordFailureLocked(key, now); });
}

AuthState::AuthState(const core::Clock& clock)
    : clock_(clock), revoked_(core::WithCancel(core::Context::Background())) {}

AuthState::~AuthState() { revoked_.second(); }

core::Result<AuthState::NewSessionResult> AuthState::NewSession(core::Duration lifetime) {
  auto token = security::RandomToken(32);
  if (!token) return core::Fail(token.error());
  auto id = security::RandomToken(8);
  if (!id) return core::Fail(id.error());
  core::Time now = clock_.Now();
  RemoteSession session{.id = *id, .created = now, .expires = now + lifetime};
  std::lock_guard lock(mu_);
  // Expired sessions go first, so that a live one is dropped only when the table is full of live
  // ones.
  PruneSessionsLocked(now);
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.created < b.second.created;
    });
    // The id is read from the entry about to be erased, so by_id_ has to be cleaned first.
    by_id_.erase(oldest->second.id);
    sessions_.erase(oldest);
    RevokeLocked();
  }
  TokenKey key = DigestToken(*token);
  sessions_[key] = session;
  by_id_[session.id] = key;
  return NewSessionResult{std::move(*token), std::move(session)};
}

void AuthState::PruneSessionsLocked(core::Time now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.expires <= now) {
      by_id_.erase(it->second.id);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void AuthState::RevokeLocked() {
  // Cancel before replacing: the old cancel function is lost with the assignment. Everyone holding
  // the old context is woken, whichever session ended, and can ask Alive about their own.
  revoked_.second();
  revoked_ = core::WithCancel(core::Context::Background());
}

std::optional<RemoteSession> AuthState::Lookup(std::string_view token) {
  TokenKey key = DigestToken(token);
  core::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  // A session is dead at the very instant it expires, the same boundary as in PruneSessionsLocked.
  if (it->second.expires > now) return it->second;
  by_id_.erase(it->second.id);
  sessions_.erase(it);
  return std::nullopt;
}

bool AuthState::Alive(const std::string& id) {
  core::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto key = by_id_.find(id);
  if (key == by_id_.end()) return false;
  auto it = sessions_.find(key->second);
  return it != sessions_.end() && it->second.expires > now;
}

// An unknown id changes nothing and does not cancel the shared context.
void AuthState::Revoke(const std::string& id) {
  std::lock_guard lock(mu_);
  auto key = by_id_.find(id);
  if (key == by_id_.end()) return;
  sessions_.erase(key->second);
  by_id_.erase(key);
  RevokeLocked();
}

void AuthState::RevokeAll() {
  std::lock_guard lock(mu_);
  sessions_.clear();
  by_id_.clear();
  pairings_.clear();
  RevokeLocked();
}

size_t AuthState::SessionCount() {
  core::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  PruneSessionsLocked(now);
  return sessions_.size();
}

core::Context AuthState::Revocations() {
  std::lock_guard lock(mu_);
  return revoked_.first;
}

core::Result<AuthState::Pairing> AuthState::NewPairing() {
  auto token = security::RandomToken(32);
  if (!token) return core::Fail(token.error());
  core::Time now = clock_.Now();
  core::Time expires = now + kPairingLifetime;
  std::lock_guard lock(mu_);
  std::erase_if(pairings_, [now](const auto& p) { return p.second <= now; });
  // All pairings last equally long, so the one that expires first is the oldest.
  while (pairings_.size() >= kMaxPairings) {
    pairings_.erase(std::min_element(pairings_.begin(), pairings_.end(),
                                     [](auto& a, auto& b) { return a.second < b.second; }));
  }
  pairings_[DigestToken(*token)] = expires;
  return Pairing{std::move(*token), expires};
}

bool AuthState::ConsumePairing(std::string_view token) {
  TokenKey key = DigestToken(token);
  core::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = pairings_.find(key);
  if (it == pairings_.end()) return false;
  bool valid = now < it->second;
  // Erased whether or not it was still valid, so a token works at most once.
  pairings_.erase(it);
  return valid;
}

// Drops failures that have left the window, and the key with the last of them. The pointer is good
// only while the lock is held and the entry remains.
const std::deque<core::Time>* AuthState::RecentLocked(const std::string& key, core::Time now) {
  auto it = failures_.find(key);
  if (it == failures_.end()) return nullptr;
  auto& times = it->second;
  while (!times.empty() && now >= times.front() + kFailureWindow) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return nullptr;
  }
  return &times;
}

AuthState::Begun AuthState::Begin(const std::string& key) {
  core::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  const std::deque<core::Time>* recent = RecentLocked(key, now);
  size_t failed = recent ? recent->size() : 0;
  if (failed >= kLockoutFailures) {
    // The wait lasts until the oldest failure leaves the window.
    return {std::nullopt, recent->front() + kFailureWindow - now};
  }
  auto pending = pending_.find(key);
  size_t running = pending == pending_.end() ? 0 : static_cast<size_t>(pending->second);
  // Running attempts count as possible failures. Were the limit 5, 3 failures and 2 running
  // attempts would block a sixth, so parallel guesses cannot exceed it.
  if (failed + running >= kLockoutFailures) return {std::nullopt, kInProgressRetry};
  if (failed == 0 && !RoomLocked(now)) return {std::nullopt, NextExpiryLocked(now)};
  ++pending_[key];
  return {Attempt(this, key), {}};
}

void AuthState::EndAttempt(const std::string& key, const std::function<void(core::Time)>& fn) {
  core::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  // The entry goes with its last running attempt, so pending_ holds only keys in use.
  if (auto it = pending_.find(key); it != pending_.end() && --it->second <= 0) pending_.erase(it);
  if (fn) fn(now);
}

void AuthState::RecordFailureLocked(const std::string& key, core::Time now) {
  // A key that already has recent failures needs no new slot; a new one is left out if no room can
  // be made.
  if (RecentLocked(key, now) == nullptr && !RoomLocked(now)) return;
  auto& times = failures_[key];
  times.push_back(now);
  while (times.size() > kLockoutFailures) times.pop_front();
}

bool AuthState::RoomLocked(core::Time now) {
  if (failures_.size() < kMaxFailureKeys) return true;
  std::vector<std::string> keys;
  keys.reserve(failures_.size());
  // The keys are copied first because RecentLocked may erase entries, which would break a loop
  // over the map itself.
  for (const auto& [key, times] : failures_) keys.push_back(key);
  for (const std::string& key : keys) RecentLocked(key, now);
  // Keys that are not locked out go first, those whose last failure is oldest before the others.
  // Only when the table holds nothing else do locked-out keys go, the same way: a table filled
  // with locked keys from many addresses must not lock out an address that never failed.
  for (bool locked : {false, true}) {
    if (failures_.size() < kMaxFailureKeys) break;
    std::vector<std::pair<core::Time, std::string>> candidates;
    for (const auto& [key, times] : failures_) {
      if ((times.size() >= kLockoutFailures) == locked) candidates.emplace_back(times.back(), key);
    }
    std::sort(candidates.begin(), candidates.end());
    size_t n = std::min(candidates.size(), kFailureKeysEvicted);
    for (size_t i = 0; i < n; ++i) failures_.erase(candidates[i].second);
  }
  return failures_.size() < kMaxFailureKeys;
}

// The shortest wait until some key loses its oldest failure, never more than a full window.
core::Duration AuthState::NextExpiryLocked(core::Time now) {
  core::Duration next = kFailureWindow;
  for (const auto& [key, times] : failures_) {
    if (!times.empty()) next = std::min<core::Duration>(next, times.front() + kFailureWindow - now);
  }
  return next;
}

}  // namespace dovrik::api
