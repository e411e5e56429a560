#include "security/vault.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/chars.h"
#include "core/errors.h"
#include "core/id.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::security {

const core::Error ErrKeychainUnavailable =
    core::Error::New("security: the OS keychain holding the Dovrik secrets is not available");
const core::Error ErrSecretNotFound = core::Error::New("secret not found");

namespace {

const core::Error ErrKeychainTimeout = core::Error::New("keychain timeout");

// Tests as both ErrSecretNotFound and core's not found. Built at first use: sentinels of other
// files are not ready during static initialization.
core::Error SecretNotFoundError() {
  static const core::Error err =
      core::WithMessage(core::Join({ErrSecretNotFound, core::ErrNotFound}), "secret not found");
  return err;
}

constexpr size_t kOverflowLimit = 2048;
constexpr std::string_view kKeychain = "keychain";
constexpr std::string_view kFile = "file";

core::Result<void> ValidateKey(std::string_view key) {
  if (key.empty() || key.size() > 256 ||
      key.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return core::Fail(core::InvalidError("key", "invalid vault key"));
  }
  return {};
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  core::RandomBytes(out.data(), n);
  return out;
}

std::string EncodeKeychainValue(std::string_view value) {
  return "b64:" + core::Base64Encode(value);
}

core::Result<std::string> AsText(core::Result<void> r) {
  if (!r) return core::Fail(r.error());
  return std::string();
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Vault::Vault(std::string service, std::string data_dir, VaultOptions options)
    : service_(std::move(service)),
      data_dir_(std::move(data_dir)),
      logger_(options.logger),
      options_([&] {
        if (!options.keychain) options.keychain = platform::NewOSKeychain();
        return std::move(options);
      }()),
      clock_(options_.clock ? *options_.clock : core::SystemClock()) {}

Vault::~Vault() {
  // A call the platform never answers must not hold the shutdown: its thread owns everything it
  // touches, ends whenever the platform returns, and its late result is dropped.
  for (auto& t : threads_) {
    if (!t.done->load() && t.thread.joinable()) t.thread.detach();
  }
  threads_.clear();
}

std::string Vault::PathOf(std::string_view name) const {
  return data_dir_ + "/" + std::string(name);
}

VaultOptions VaultOptionsFor(const std::string& data_dir) {
  VaultOptions options;
  const char* home = std::getenv("DOVRIK_HOME");
  if (home == nullptr || *home == '\0') return options;
  auto marker = platform::ReadFileLimited(data_dir + "/vault.backend", 4096);
  options.force_file = !(marker && core::TrimSpace(*marker) == "keychain");
  return options;
}

core::Result<std::unique_ptr<Vault>> Vault::New(std::string service, std::string data_dir,
                                                VaultOptions options) {
  if (service.empty() || data_dir.empty()) {
    return core::Fail(
        core::Error::New("security: vault needs a service name and a data directory"));
  }
  std::unique_ptr<Vault> vault(
      new Vault(std::move(service), std::move(data_dir), std::move(options)));
  std::lock_guard lock(vault->mu_);
  if (auto chosen = vault->Choose(); !chosen) return core::Fail(chosen.error());
  return vault;
}

core::Result<void> Vault::Choose() {
  if (auto made = platform::MakeDirs(data_dir_, 0700); !made) {
    return core::Fail(core::Wrapf(made.error(), "security: create {}", data_dir_));
  }
  const std::string marker_path = PathOf("vault.backend");
  std::string marker;
  if (auto text = platform::ReadFileLimited(marker_path, 4096); text) {
    marker = std::string(core::TrimSpace(*text));
    if (marker != kKeychain && marker != kFile) marker.clear();
  }
  if (options_.force_file || marker == kFile) {
    backend_ = kFile;
  } else if (marker.empty() && IsRegularFile(PathOf("vault.enc"))) {
    backend_ = kFile;
  } else {
    auto probed = Probe();
    last_probe_ = clock_.Steady();
    if (probed) {
      backend_ = kKeychain;
    } else if (marker == kKeychain) {
      backend_ = kKeychain;
      unavailable_ = true;
      logger_.Error(
          "vault: the OS keychain holding the Dovrik secrets is not reachable; stored credentials "
          "and task cookies are unavailable until it comes back",
          {{"error", probed.error()}});
    } else {
      backend_ = kFile;
      logger_.Warn(
          "vault: no usable OS keychain, secrets are stored in an encrypted file whose key is kept "
          "next to it (protects against casual disclosure only)",
          {{"file", PathOf("vault.enc")}, {"reason", probed.error()}});
    }
  }
  if (backend_ == kFile) {
    auto key = LoadOrCreateFileKey();
    if (!key) return core::Fail(key.error());
    auto file = FileVault::Open(PathOf("vault.enc"), *key, logger_);
    if (!file) return core::Fail(file.error());
    file_.emplace(std::move(*file));
  }
  if (marker != backend_ && !(options_.force_file && !marker.empty())) {
    if (auto written = platform::WriteFileAtomic(marker_path, backend_ + "\n", 0600); !written) {
      return core::Fail(core::Wrap(written.error(), "security: write vault marker"));
    }
  }
  return {};
}

core::Result<std::string> Vault::LoadOrCreateFileKey() {
  const std::string path = PathOf("vault.key");
  auto text = platform::ReadFileLimited(path, 4096);
  if (!text && !platform::IsNotExist(text.error())) {
    return core::Fail(core::Wrap(text.error(), "security: read vault key"));
  }
  if (text) {
    auto key = core::DecodeHex(core::TrimSpace(*text));
    if (key && key->size() == kKeySize) {
      ::chmod(path.c_str(), 0600);
      return *key;
    }
    logger_.Error("vault: vault key file is malformed, generating a new one", {{"path", path}});
  }
  std::string key = RandomBytes(kKeySize);
  if (auto written = platform::WriteFileAtomic(path, core::HexLower(key) + "\n", 0600); !written) {
    return core::Fail(core::Wrap(written.error(), "security: write vault key"));
  }
  return key;
}

core::Result<std::string> Vault::CallWithLimit(std::string_view op, core::Duration limit,
                                               Action action) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto timeout = [&] { return core::Fail(core::Wrap(ErrKeychainTimeout, op)); };
  {
    std::unique_lock lock(sem_->mu);
    if (!sem_->cv.wait_until(lock, deadline, [&] { return !sem_->busy; })) return timeout();
    sem_->busy = true;
  }
  std::erase_if(threads_, [](const CallThread& t) { return t.done->load(); });

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Result<std::string>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([outcome, done, sem = sem_, action = std::move(action)] {
                        auto result = action();
                        {
                          std::lock_guard lock(outcome->mu);
                          outcome->result = std::move(result);
                        }
                        outcome->cv.notify_all();
                        {
                          std::lock_guard lock(sem->mu);
                          sem->busy = false;
                        }
                        sem->cv.notify_all();
                        done->store(true);
                      })});
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_until(lock, deadline, [&] { return outcome->result.has_value(); })) {
    return timeout();
  }
  return std::move(*outcome->result);
}

core::Result<std::string> Vault::KrCall(std::string_view op, Action action) {
  auto result = CallWithLimit(op, options_.op_timeout, std::move(action));
  if (!result && core::Is(result.error(), ErrKeychainTimeout)) {
    if (!unavailable_) {
      logger_.Error(
          "vault: the OS keychain stopped answering; secrets are unavailable until it responds "
          "again",
          {{"operation", std::string(op)}, {"timeout", options_.op_timeout}});
    }
    unavailable_ = true;
    last_probe_ = clock_.Steady();
    return core::Fail(core::WithMessage(
        ErrKeychainUnavailable,
        fmt::format("security: keychain {} timed out: {}", op, ErrKeychainUnavailable.Message())));
  }
  return result;
}

core::Result<void> Vault::Probe() {
  const std::string h = core::HexLower(RandomBytes(8));
  const std::string key = "dovrik-probe-" + h;
  auto result = CallWithLimit(
      "probe", options_.probe_timeout,
      [kr = options_.keychain, service = service_, key, h]() -> core::Result<std::string> {
        if (auto set = kr->Set(service, key, h); !set) return core::Fail(set.error());
        auto got = kr->Get(service, key);
        (void)kr->Delete(service, key);
        if (!got) return core::Fail(got.error());
        if (*got != h) return core::Fail(core::Error::New("keychain returned a different value"));
        return std::string();
      });
  if (!result) {
    if (core::Is(result.error(), ErrKeychainTimeout)) {
      return core::Fail(core::Errorf("keychain did not answer within {}",
                                     core::FormatDuration(options_.probe_timeout)));
    }
    return core::Fail(result.error());
  }
  return {};
}

core::Result<void> Vault::EnsureAvailable() {
  if (!unavailable_) return {};
  if (clock_.Steady() - last_probe_ >= options_.reprobe) {
    last_probe_ = clock_.Steady();
    if (Probe()) {
      unavailable_ = false;
      logger_.Info("vault: the OS keychain is reachable again");
      return {};
    }
  }
  return core::Fail(ErrKeychainUnavailable);
}

core::Result<std::optional<std::string>> Vault::KrGet(const std::string& key) {
  auto got = KrCall(
      "read", [kr = options_.keychain, service = service_, key] { return kr->Get(service, key); });
  if (!got) {
    if (core::Is(got.error(), platform::ErrKeychainNotFound)) return std::nullopt;
    if (core::Is(got.error(), ErrKeychainUnavailable)) return core::Fail(got.error());
    return core::Fail(core::Wrap(got.error(), "security: keychain read"));
  }
  if (!got->starts_with("b64:")) return std::move(*got);
  auto decoded = core::Base64Decode(std::string_view(*got).substr(4));
  if (!decoded) {
    return core::Fail(
        core::Errorf("security: keychain value for {} is malformed", core::Quote(key)));
  }
  return std::move(*decoded);
}

core::Result<void> Vault::KrDelete(const std::string& key) {
  auto deleted = KrCall("delete", [kr = options_.keychain, service = service_, key] {
    return AsText(kr->Delete(service, key));
  });
  if (!deleted) {
    if (core::Is(deleted.error(), platform::ErrKeychainNotFound)) return {};
    if (core::Is(deleted.error(), ErrKeychainUnavailable)) return core::Fail(deleted.error());
    return core::Fail(core::Wrap(deleted.error(), "security: keychain delete"));
  }
  return {};
}

core::Result<std::string> Vault::KrSet(const std::string& key, std::string encoded) {
  auto written = KrCall("write", [kr = options_.keychain, service = service_, key, encoded] {
    return AsText(kr->Set(service, key, encoded));
  });
  if (!written && !core::Is(written.error(), ErrKeychainUnavailable)) {
    return core::Fail(core::Wrap(written.error(), "security: keychain write"));
  }
  return written;
}

core::Result<FileVault*> Vault::OverflowVault(bool create) {
  if (overflow_) return &*overflow_;
  const std::string path = PathOf("vault-overflow.enc");
  struct stat st;
  if (!create && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  auto key = MasterKeyLocked();
  if (!key) return core::Fail(key.error());
  auto vault = FileVault::Open(path, *key, logger_);
  if (!vault) return core::Fail(vault.error());
  overflow_.emplace(std::move(*vault));
  return &*overflow_;
}

core::Result<void> Vault::Available() {
  std::lock_guard lock(mu_);
  if (backend_ == kFile) return {};
  return EnsureAvailable();
}

core::Result<std::string> Vault::Get(std::string_view key) {
  if (auto valid = ValidateKey(key); !valid) return core::Fail(valid.error());
  std::lock_guard lock(mu_);
  return GetLocked(std::string(key));
}

core::Result<std::string> Vault::GetLocked(const std::string& key) {
  if (backend_ == kFile) {
    if (auto value = file_->Get(key)) return std::move(*value);
    return core::Fail(SecretNotFoundError());
  }
  if (auto available = EnsureAvailable(); !available) return core::Fail(available.error());
  auto value = KrGet(key);
  if (!value) return core::Fail(value.error());
  if (*value) return std::move(**value);
  if (key != kMasterKeyName) {
    auto overflow = OverflowVault(false);
    if (!overflow) return core::Fail(overflow.error());
    if (*overflow) {
      if (auto stored = (*overflow)->Get(key)) return std::move(*stored);
    }
  }
  return core::Fail(SecretNotFoundError());
}

core::Result<void> Vault::Set(std::string_view key_view, std::string_view value) {
  if (auto valid = ValidateKey(key_view); !valid) return valid;
  if (value.size() > kMaxSecretSize) {
    return core::Fail(core::InvalidError("value", "secret larger than {} bytes", kMaxSecretSize));
  }
  const std::string key(key_view);
  std::lock_guard lock(mu_);
  if (key == kMasterKeyName) master_key_.reset();
  if (backend_ == kFile) return file_->Set(key, value);
  if (auto available = EnsureAvailable(); !available) return available;

  std::string encoded = EncodeKeychainValue(value);
  const bool may_overflow = key != kMasterKeyName;
  if (may_overflow && service_.size() + encoded.size() + key.size() > kOverflowLimit) {
    auto overflow = OverflowVault(true);
    if (!overflow) return core::Fail(overflow.error());
    if (auto set = (*overflow)->Set(key, value); !set) return set;
    return KrDelete(key);
  }
  auto written = KrSet(key, encoded);
  if (!written) {
    if (may_overflow && core::Is(written.error(), platform::ErrKeychainTooBig)) {
      auto overflow = OverflowVault(true);
      if (!overflow) return core::Fail(overflow.error());
      return (*overflow)->Set(key, value);
    }
    return core::Fail(written.error());
  }
  if (may_overflow) {
    if (auto overflow = OverflowVault(false); overflow && *overflow && (*overflow)->Has(key)) {
      return (*overflow)->Delete(key);
    }
  }
  return {};
}

core::Result<void> Vault::Delete(std::string_view key_view) {
  if (auto valid = ValidateKey(key_view); !valid) return valid;
  const std::string key(key_view);
  std::lock_guard lock(mu_);
  if (key == kMasterKeyName) master_key_.reset();
  if (backend_ == kFile) return file_->Delete(key);
  if (auto available = EnsureAvailable(); !available) return available;
  if (auto deleted = KrDelete(key); !deleted) return deleted;
  if (key == kMasterKeyName) return {};
  auto overflow = OverflowVault(false);
  if (!overflow) return core::Fail(overflow.error());
  if (!*overflow) return {};
  return (*overflow)->Delete(key);
}

core::Result<std::string> Vault::MasterKey() {
  std::lock_guard lock(mu_);
  return MasterKeyLocked();
}

core::Result<std::string> Vault::MasterKeyLocked() {
  if (master_key_) return *master_key_;
  auto stored = GetLocked(std::string(kMasterKeyName));
  if (stored) {
    auto key = core::DecodeHex(core::TrimSpace(*stored));
    if (!key || key->size() != kKeySize) {
      return core::Fail(core::Error::New("security: the stored master key is invalid"));
    }
    master_key_ = std::move(*key);
    return *master_key_;
  }
  if (!core::Is(stored.error(), ErrSecretNotFound)) return core::Fail(stored.error());
  std::string key = RandomBytes(kKeySize);
  std::string hex = core::HexLower(key);
  core::Result<void> saved;
  if (backend_ == kFile) {
    saved = file_->Set(std::string(kMasterKeyName), hex);
  } else {
    auto written = KrSet(std::string(kMasterKeyName), EncodeKeychainValue(hex));
    if (!written) saved = core::Fail(written.error());
  }
  if (!saved) return core::Fail(core::Wrap(saved.error(), "security: store master key"));
  master_key_ = std::move(key);
  return *master_key_;
}

}  // namespace dovrik::security
