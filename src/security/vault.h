// The secret vault: byte values under short text keys (the master key of the secret cipher, the
// secrets of stored credentials). One back end serves a vault for its whole life:
//   keychain: the OS credential store (the Secret Service on Linux), with values too large for it
//   in
//             the sealed overflow file vault-overflow.enc, sealed with the master key;
//   file:     the sealed file vault.enc, whose random key lies in vault.key beside it (this guards
//             against casual disclosure only).
// The choice is remembered in vault.backend, so a later start never moves from the keychain to the
// file by itself. Every keychain call has a time limit and runs on a short thread of its own, one
// at a time; a keychain that stops answering makes the vault unavailable until a re-probe succeeds.
//
// Thread-safety: one Vault per process, shared by every thread; each public operation holds the
// vault's mutex from start to end, keychain calls included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/keychain.h"
#include "security/vault_file.h"

namespace dovrik::security {

// "security: the OS keychain holding the Dovrik secrets is not available".
extern const core::Error ErrKeychainUnavailable;
// "secret not found"; wraps core::ErrNotFound.
extern const core::Error ErrSecretNotFound;

inline constexpr size_t kMaxSecretSize = 1 << 20;
inline constexpr std::string_view kMasterKeyName = "master-key";

struct VaultOptions {
  bool force_file = false;                       // WithFileBackend
  std::shared_ptr<platform::Keychain> keychain;  // null: the OS keychain
  core::Duration probe_timeout = std::chrono::seconds(3);
  core::Duration op_timeout = std::chrono::seconds(10);
  core::Duration reprobe = std::chrono::seconds(30);
  const core::Clock* clock = nullptr;  // measures the re-probe interval; null: the system clock
  core::Logger logger;                 // default: drops everything
};

// The options for the vault in data_dir: the file back end when DOVRIK_HOME is set, unless
// data_dir's vault.backend says "keychain".
VaultOptions VaultOptionsFor(const std::string& data_dir);

class Vault {
 public:
  // Opens the vault in data_dir (created 0700) and chooses its back end: the file when forced or
  // marked, or when an unmarked vault.enc exists; else the keychain when it passes a probe (or is
  // marked, then unavailable), else the file. Errors: "security: vault needs a service name and a
  // data directory", "security: create <dir>: ...", "security: write vault marker: ...", and those
  // of the file vault.
  [[nodiscard]] static core::Result<std::unique_ptr<Vault>> New(std::string service,
                                                                std::string data_dir,
                                                                VaultOptions options = {});
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // "keychain" or "file".
  std::string Backend() const { return backend_; }
  // Nothing when the secrets can be reached now (re-probing an unavailable keychain when due), else
  // ErrKeychainUnavailable.
  [[nodiscard]] core::Result<void> Available();
  // A copy of the value; ErrSecretNotFound when there is none.
  [[nodiscard]] core::Result<std::string> Get(std::string_view key);
  // Stores value (at most 1 MiB) under key, replacing any earlier one.
  [[nodiscard]] core::Result<void> Set(std::string_view key, std::string_view value);
  // Removes the value; a key without one is no error.
  [[nodiscard]] core::Result<void> Delete(std::string_view key);
  // The 32-byte master key, made and stored at the first call when none exists.
  [[nodiscard]] core::Result<std::string> MasterKey();

 private:
  using Action = std::function<core::Result<std::string>()>;
  struct Semaphore {
    std::mutex mu;
    std::condition_variable cv;
    bool busy = false;
  };
  struct CallThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  Vault(std::string service, std::string data_dir, VaultOptions options);
  core::Result<void> Choose();
  core::Result<std::string> CallWithLimit(std::string_view op, core::Duration limit, Action action);
  core::Result<std::string> KrCall(std::string_view op, Action action);
  core::Result<void> Probe();
  core::Result<void> EnsureAvailable();
  core::Result<std::optional<std::string>> KrGet(const std::string& key);
  core::Result<void> KrDelete(const std::string& key);
  core::Result<std::string> KrSet(const std::string& key, std::string encoded);
  core::Result<std::string> GetLocked(const std::string& key);
  core::Result<std::string> MasterKeyLocked();
  core::Result<FileVault*> OverflowVault(bool create);
  core::Result<std::string> LoadOrCreateFileKey();
  std::string PathOf(std::string_view name) const;

  // Set at construction.
  const std::string service_;
  const std::string data_dir_;
  const core::Logger logger_;
  const VaultOptions options_;
  const core::Clock& clock_;
  const std::shared_ptr<Semaphore> sem_ = std::make_shared<Semaphore>();

  std::mutex mu_;  // guards every member below for the whole of each public operation
  std::string backend_;
  bool unavailable_ = false;
  std::chrono::steady_clock::time_point last_probe_{};
  std::optional<FileVault> file_;
  std::optional<FileVault> overflow_;
  std::optional<std::string> master_key_;
  std::vector<CallThread> threads_;  // keychain calls: joined when done, let go at destruction
};

}  // namespace dovrik::security
