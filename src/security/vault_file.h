// The sealed stores behind the vault: a map of byte values kept as one AES-GCM blob (the vault-file
// label) holding compact JSON {"version":1,"entries":{key: base64}}, rewritten whole through the
// atomic write with owner-only bits. The store follows its file on disk before each access, so a
// change made by another process is seen; the last writer wins. Also the setting aside of
// unreadable files under "<name>.corrupt-<UTC stamp>", shared with the credential store.
//
// Thread-safety: a FileVault has no lock of its own; the vault uses it under its own mutex.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "security/cipher.h"

namespace dovrik::security {

// "<path>.corrupt-YYYYMMDDTHHMMSSZ" for the UTC time now.
std::string CorruptName(const std::string& path, core::Time now);
// Moves path to its corrupt name; the new name, or the rename's error.
[[nodiscard]] core::Result<std::string> SetAside(const std::string& path, core::Time now);

class FileVault {
 public:
  // Opens the store at path sealed with key (32 bytes, else the key-length error), setting an
  // unreadable file aside (logged) and starting empty; "security: vault <path> is unreadable and
  // cannot be set aside: ..." when that move fails.
  [[nodiscard]] static core::Result<FileVault> Open(const std::string& path, std::string_view key,
                                                    core::Logger logger);

  // A copy of the value, or none. A failure to follow the file is logged and memory answers.
  std::optional<std::string> Get(const std::string& key);
  // Stores the value and saves ("security: write vault: ..."); memory keeps the change on failure.
  [[nodiscard]] core::Result<void> Set(const std::string& key, std::string_view value);
  // Removes the value and saves; an absent key is success without a write.
  [[nodiscard]] core::Result<void> Delete(const std::string& key);
  bool Has(const std::string& key);

 private:
  FileVault(std::string path, Aead aead, core::Logger logger)
      : path_(std::move(path)), aead_(std::move(aead)), logger_(std::move(logger)) {}
  core::Result<void> Load(bool set_aside);
  core::Result<void> ReloadIfChanged();
  core::Result<void> Save();
  void RecordStat();

  std::string path_;
  Aead aead_;
  core::Logger logger_;
  std::map<std::string, std::string> entries_;
  int64_t mod_time_ns_ = 0;  // zero together with size_ when there was no file
  int64_t size_ = 0;
};

}  // namespace dovrik::security
