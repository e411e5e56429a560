#include "automation/internal/extract_sets.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/file_path.h"

namespace dovrik::automation {

std::optional<FileSig> SigOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSig{.size = st.st_size,
                 .mod_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::function<void()> ExtractSets::Lock(const std::string& first_volume) {
  std::shared_ptr<SetLock> lock;
  {
    std::lock_guard guard(mu_);
    auto& slot = locks_[first_volume];
    if (!slot) slot = std::make_shared<SetLock>();
    lock = slot;
    ++lock->refs;
  }
  lock->mu.lock();
  return [this, lock, first_volume] {
    lock->mu.unlock();
    std::lock_guard guard(mu_);
    if (--lock->refs == 0) locks_.erase(first_volume);
  };
}

void ExtractSets::Record(const std::vector<std::string>& volumes, const std::string& dest,
                         bool owned) {
  std::map<std::string, FileSig> sigs;
  for (const std::string& v : volumes) {
    if (auto sig = SigOf(v)) sigs[core::CleanFilePath(v)] = *sig;
  }
  std::lock_guard guard(mu_);
  for (const auto& [path, sig] : sigs) {
    if (!done_.contains(path)) order_.push_back(path);
    done_[path] = Volume{.sig = sig, .dest = dest, .owned = owned};
  }
  while (order_.size() > kMaxRecorded) {
    done_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<ExtractSets::Found> ExtractSets::ExtractedTo(const std::string& path) {
  const std::string key = core::CleanFilePath(path);
  Volume v;
  {
    std::lock_guard guard(mu_);
    auto it = done_.find(key);
    if (it == done_.end()) return std::nullopt;
    v = it->second;
  }
  struct stat st;
  if (::lstat(key.c_str(), &st) != 0) {
    // A volume deleted after its extraction still counts as extracted.
    if (errno == ENOENT) return Found{v.dest, v.owned};
    return std::nullopt;
  }
  if (SigOf(key) != v.sig) return std::nullopt;
  return Found{v.dest, v.owned};
}

}  // namespace dovrik::automation
