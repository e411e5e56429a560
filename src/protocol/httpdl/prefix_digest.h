// The digests of a part file computed while connections still write it. A thread of its own
// follows the written prefix (the bytes from 0 on that are written for good, as the planner tells)
// and hashes it as it grows, reading it back while it is still in the page cache; the bytes of an
// earlier run are read the same way while the transfer goes on. So the finished file needs only
// the bytes the prefix had not reached yet hashed, not a second pass over all of it. The writers
// poke the thread after each write, so that it follows them closely without looking on a clock:
// then a short download leaves its end little to hash, and many downloads at once cost no wakeups
// beyond their writes.
//
// Thread-safety: Start, Finish and the destructor belong to one thread; Poke may be called from
// any; the hashing thread calls the prefix function, which must be safe beside the writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::httpdl {

class PrefixDigest {
 public:
  // How many bytes from 0 on are written for good; never shrinks.
  using PrefixFunc = std::function<int64_t()>;

  // How long the thread waits for a poke before it looks at the prefix anyway.
  static constexpr std::chrono::milliseconds kUnpokedLook{20};

  // Starts following the part file at path for algos (canonical names). An unknown algorithm is
  // an error, so is a part file that cannot be opened for reading.
  static core::Result<std::unique_ptr<PrefixDigest>> Start(
      const std::string& path, const std::vector<std::string>& algos, PrefixFunc prefix,
      std::chrono::milliseconds unpoked_look = kUnpokedLook);
  // Stops the thread; the digests are dropped.
  ~PrefixDigest();
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // Stops following, hashes the rest of the file's first size bytes and gives canonical name to
  // lower-case hexadecimal digest. Errors: a read failure or a file shorter than size (io,
  // operation "verify"), ctx's end (canceled). Once only.
  core::Result<core::StringMap> Finish(const core::Context& ctx, int64_t size);

  // The prefix may have grown: wakes the thread when it waits.
  void Poke();

  // Bytes hashed so far.
  int64_t Hashed() const;

 private:
  struct State;
  explicit PrefixDigest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The digests a transfer computes while it runs: "sha256" when compute_sha256, and the task's
// checksum algorithm (canonical) when it is known and verified; empty when none is wanted.
std::vector<std::string> StreamedDigests(bool compute_sha256, bool verify,
                                         const std::string& checksum_algo);

}  // namespace dovrik::httpdl
