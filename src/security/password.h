// Password hashing for the remote listener's login (Argon2id in its PHC text form) and the random
// tokens of the API (login and pairing tokens, launch codes).
//
// Every Argon2id computation holds one of a small number of process-wide derivation slots (half the
// logical processors, at least 2, at most 4), so a burst of logins never holds more than that many
// 64 MiB work areas at once; callers beyond the capacity wait without a time limit.
// Thread-safety: every function is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::security {

// "security: invalid password hash": a stored text that cannot be used.
extern const core::Error ErrInvalidPasswordHash;

// "$argon2id$v=19$m=65536,t=3,p=4$<22 salt chars>$<43 key chars>" (97 characters) for password,
// with a fresh 16-byte salt.
[[nodiscard]] core::Result<std::string> HashPassword(std::string_view password);

// Whether password derives the key stored in encoded, compared in constant time. A well-formed text
// that does not match gives false; a malformed text, another algorithm or version, or parameters
// outside the accepted bounds give ErrInvalidPasswordHash without computing anything.
[[nodiscard]] core::Result<bool> VerifyPassword(std::string_view password,
                                                std::string_view encoded);

// n random bytes (32 when n < 1) as lower-case hexadecimal.
[[nodiscard]] core::Result<std::string> RandomToken(int n);

// A counting semaphore that also records the most holders seen at once.
class DerivationSlots {
 public:
  explicit DerivationSlots(int capacity) : capacity_(capacity) {}
  void Acquire();
  void Release();
  int capacity() const { return capacity_; }
  // The most slots held at the same time since construction.
  int Peak() const;
  // Callers blocked in Acquire now.
  int Waiting() const;

 private:
  const int capacity_;
  mutable std::mutex mu_;  // guards in_use_, peak_, waiting_
  std::condition_variable freed_;
  int in_use_ = 0;
  int peak_ = 0;
  int waiting_ = 0;
};

// The process's slots, sized at first use from the processors available to the process.
DerivationSlots& ProcessDerivationSlots();

}  // namespace dovrik::security
