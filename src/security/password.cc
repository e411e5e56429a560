#include "security/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/text.h"
#include "security/cipher.h"

namespace dovrik::security {

const core::Error ErrInvalidPasswordHash = core::Error::New("security: invalid password hash");

namespace {

constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kPasses = 3;
constexpr uint32_t kLanes = 4;
constexpr size_t kSaltSize = 16;
constexpr size_t kKeyLength = 32;

std::string RawBase64(std::string_view bytes) {
  std::string text = core::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Standard base64 written without its fill characters; a text that carries them is refused.
core::Result<std::string> DecodeRawBase64(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
    return core::Fail(ErrInvalidPasswordHash);
  }
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return core::Base64Decode(padded);
}

class SlotHold {
 public:
  explicit SlotHold(DerivationSlots& slots) : slots_(slots) { slots_.Acquire(); }
  ~SlotHold() { slots_.Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  DerivationSlots& slots_;
};

core::Result<std::string> ArgonKey(std::string_view password, std::string_view salt,
                                   uint32_t passes, uint32_t memory, uint32_t lanes,
                                   size_t length) {
  std::string key(length, '\0');
  int rc;
  {
    SlotHold hold(ProcessDerivationSlots());
    rc = argon2id_hash_raw(passes, memory, lanes, password.data(), password.size(), salt.data(),
                           salt.size(), key.data(), key.size());
  }
  if (rc != ARGON2_OK) {
    return core::Fail(core::Errorf("security: argon2id: {}", argon2_error_message(rc)));
  }
  return key;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool ParseU32(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void DerivationSlots::Acquire() {
  std::unique_lock lock(mu_);
  ++waiting_;
  freed_.wait(lock, [&] { return in_use_ < capacity_; });
  --waiting_;
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
}

void DerivationSlots::Release() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  freed_.notify_one();
}

int DerivationSlots::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

int DerivationSlots::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

DerivationSlots& ProcessDerivationSlots() {
  static DerivationSlots slots(
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4));
  return slots;
}

core::Result<std::string> HashPassword(std::string_view password) {
  unsigned char salt[kSaltSize];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    return core::Fail(core::Error::New("security: random salt: the random source failed"));
  }
  std::string_view salt_view(reinterpret_cast<const char*>(salt), sizeof salt);
  auto key = ArgonKey(password, salt_view, kPasses, kMemoryKiB, kLanes, kKeyLength);
  if (!key) return core::Fail(key.error());
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kMemoryKiB, kPasses, kLanes,
                     RawBase64(salt_view), RawBase64(*key));
}

core::Result<bool> VerifyPassword(std::string_view password, std::string_view encoded) {
  auto invalid = [] { return core::Fail(ErrInvalidPasswordHash); };
  auto fields = Split(encoded, '$');
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" || fields[2] != "v=19") {
    return invalid();
  }
  uint32_t memory = 0, passes = 0, lanes = 0;
  for (std::string_view piece : Split(fields[3], ',')) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return invalid();
    std::string_view name = piece.substr(0, eq);
    uint32_t value;
    if (!ParseU32(piece.substr(eq + 1), value)) return invalid();
    if (name == "m") {
      memory = value;
    } else if (name == "t") {
      passes = value;
    } else if (name == "p") {
      lanes = value;
    } else {
      return invalid();
    }
  }
  if (lanes < 1 || lanes > 64 || passes < 1 || passes > 16 || memory < 8 || memory > 262144 ||
      memory < 8ull * lanes) {
    return invalid();
  }
  auto salt = DecodeRawBase64(fields[4]);
  auto stored = DecodeRawBase64(fields[5]);
  if (!salt || !stored || salt->size() < 8 || salt->size() > 64 || stored->size() < 16 ||
      stored->size() > 128) {
    return invalid();
  }
  auto derived = ArgonKey(password, *salt, passes, memory, lanes, stored->size());
  if (!derived) return core::Fail(derived.error());
  return CRYPTO_memcmp(derived->data(), stored->data(), stored->size()) == 0;
}

core::Result<std::string> RandomToken(int n) {
  if (n < 1) n = 32;
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  if (RAND_bytes(bytes.data(), n) != 1) {
    return core::Fail(core::Error::New("security: random token: the random source failed"));
  }
  return core::HexLower(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace dovrik::security
