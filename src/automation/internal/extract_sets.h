// The record of archive volumes already extracted by post actions, and a lock per set, so that the
// downloads of a set's other volumes neither extract it again nor at the same time. In memory only:
// empty after a restart. Thread-safe; mu_ is held for map updates only, never for file-system work.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovrik::automation {

// What identifies a volume's content cheaply: size and modification time.
struct FileSig {
  int64_t size = 0;
  int64_t mod_ns = 0;
  friend bool operator==(const FileSig&, const FileSig&) = default;
};

// The signature of path (links not followed); none when it cannot be examined.
std::optional<FileSig> SigOf(const std::string& path);

class ExtractSets {
 public:
  static constexpr size_t kMaxRecorded = 4096;

  struct Found {
    std::string dest;
    bool owned = false;
  };

  // Holds the set's lock until the returned function is called.
  std::function<void()> Lock(const std::string& first_volume);
  // The volumes (those that can be examined) were extracted into dest.
  void Record(const std::vector<std::string>& volumes, const std::string& dest, bool owned);
  // Whether path was recorded as extracted and is unchanged since, or gone.
  std::optional<Found> ExtractedTo(const std::string& path);

 private:
  struct SetLock {
    std::mutex mu;
    int refs = 0;
  };
  struct Volume {
    FileSig sig;
    std::string dest;
    bool owned = false;
  };

  std::mutex mu_;  // guards locks_, done_, order_
  std::map<std::string, std::shared_ptr<SetLock>> locks_;
  std::map<std::string, Volume> done_;
  std::deque<std::string> order_;  // keys of done_ in the order first recorded
};

}  // namespace dovrik::automation
