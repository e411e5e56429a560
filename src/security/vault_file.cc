#include "security/vault_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::security {

namespace {

constexpr int64_t kMaxVaultFile = 256ll << 20;

struct FileStat {
  bool exists = false;
  int64_t mod_time_ns = 0;
  int64_t size = 0;
};

core::Result<FileStat> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStat{};
    return core::Fail(platform::Errno("stat", path));
  }
  return FileStat{true, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  int64_t(st.st_size)};
}

core::Result<std::map<std::string, std::string>> Decode(std::string_view plain) {
  try {
    auto doc = nlohmann::json::parse(plain);
    std::map<std::string, std::string> out;
    if (!doc.is_object()) return core::Fail(core::Error::New("vault document is not an object"));
    auto it = doc.find("entries");
    if (it == doc.end() || it->is_null()) return out;
    for (auto& [key, value] : it->items()) {
      auto bytes = core::Base64Decode(value.get<std::string>());
      if (!bytes) return core::Fail(bytes.error());
      out.emplace(key, std::move(*bytes));
    }
    return out;
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("decode vault: {}", e.what()));
  }
}

}  // namespace

std::string CorruptName(const std::string& path, core::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return path + ".corrupt-" + stamp;
}

core::Result<std::string> SetAside(const std::string& path, core::Time now) {
  std::string target = CorruptName(path, now);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return core::Fail(platform::Errno("rename", path));
  }
  return target;
}

core::Result<FileVault> FileVault::Open(const std::string& path, std::string_view key,
                                        core::Logger logger) {
  auto aead = Aead::New(key);
  if (!aead) return core::Fail(aead.error());
  FileVault vault(path, std::move(*aead), std::move(logger));
  if (auto loaded = vault.Load(true); !loaded) return core::Fail(loaded.error());
  return vault;
}

core::Result<void> FileVault::Load(bool set_aside) {
  auto st = StatFile(path_);
  if (!st) return core::Fail(core::Wrap(st.error(), "security: stat vault"));
  if (!st->exists) {
    entries_.clear();
    mod_time_ns_ = size_ = 0;
    return {};
  }
  auto data = platform::ReadFileLimited(path_, kMaxVaultFile);
  if (!data) return core::Fail(core::Wrap(data.error(), "security: read vault"));
  core::Error failure;
  if (auto plain = aead_.Open(*data, kVaultFileLabel); !plain) {
    failure = plain.error();
  } else if (auto entries = Decode(*plain); !entries) {
    failure = entries.error();
  } else {
    entries_ = std::move(*entries);
    mod_time_ns_ = st->mod_time_ns;
    size_ = st->size;
    return {};
  }
  if (!set_aside) {
    return core::Fail(core::Wrap(failure, "security: vault file changed and cannot be read"));
  }
  auto copy = SetAside(path_, core::SystemClock().Now());
  if (!copy) {
    return core::Fail(core::Wrapf(
        copy.error(), "security: vault {} is unreadable and cannot be set aside", path_));
  }
  logger_.Error(
      "vault: encrypted vault file is unreadable (wrong key or corrupted); it was set aside and an "
      "empty vault is used",
      {{"copy", *copy}});
  entries_.clear();
  mod_time_ns_ = size_ = 0;
  return {};
}

core::Result<void> FileVault::ReloadIfChanged() {
  auto st = StatFile(path_);
  if (!st) return core::Fail(st.error());
  if (!st->exists) {
    if (mod_time_ns_ != 0) {
      entries_.clear();
      mod_time_ns_ = size_ = 0;
    }
    return {};
  }
  if (st->mod_time_ns == mod_time_ns_ && st->size == size_) return {};
  return Load(false);
}

void FileVault::RecordStat() {
  if (auto st = StatFile(path_); st && st->exists) {
    mod_time_ns_ = st->mod_time_ns;
    size_ = st->size;
  }
}

core::Result<void> FileVault::Save() {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [key, value] : entries_) entries[key] = core::Base64Encode(value);
  nlohmann::json doc = {{"version", 1}, {"entries", std::move(entries)}};
  auto blob = aead_.Seal(doc.dump(), kVaultFileLabel);
  if (!blob) return core::Fail(blob.error());
  if (auto written = platform::WriteFileAtomic(path_, *blob, 0600); !written) {
    return core::Fail(core::Wrap(written.error(), "security: write vault"));
  }
  RecordStat();
  return {};
}

std::optional<std::string> FileVault::Get(const std::string& key) {
  if (auto reloaded = ReloadIfChanged(); !reloaded) {
    logger_.Warn("vault: cannot reload vault file", {{"error", reloaded.error()}});
  }
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool FileVault::Has(const std::string& key) { return Get(key).has_value(); }

core::Result<void> FileVault::Set(const std::string& key, std::string_view value) {
  if (auto reloaded = ReloadIfChanged(); !reloaded) return reloaded;
  entries_[key] = std::string(value);
  return Save();
}

core::Result<void> FileVault::Delete(const std::string& key) {
  if (auto reloaded = ReloadIfChanged(); !reloaded) return reloaded;
  if (entries_.erase(key) == 0) return {};
  return Save();
}

}  // namespace dovrik::security
