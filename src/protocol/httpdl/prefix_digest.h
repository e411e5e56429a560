// The digests of a part file computed while connections still write it. The bytes are hashed in
// file order: the writer offers each buffer it has written, which is hashed from that buffer
// when it continues what is hashed so far (one connection's bytes are all hashed so, as the
// single stream does), and what other connections wrote further on is hashed once the written
// prefix (the bytes from 0 on that are written for good, as the planner tells) reaches it,
// through a mapping of the file rather than a copy read back. A follower thread does the latter
// while the transfer runs, once there are several connections or the bytes of an earlier run,
// and then hashes the offered bytes too, beside the writer; Finish hashes whatever is left.
//
// Thread-safety: Start, Follow, Finish and the destructor belong to one thread; Offer and Poke may be
// called from any; the follower calls the prefix function, which must be safe beside the writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"

namespace dovrik::httpdl {

class PrefixDigest {
 public:
  // How many bytes from 0 on are written for good; never shrinks.
  using PrefixFunc = std::function<int64_t()>;

  // How long the follower waits for a poke before it looks at the prefix anyway.
  static constexpr std::chrono::milliseconds kUnpokedLook{20};

  // Starts hashing the part file at path for algos (canonical names); follow starts the
  // follower thread. An unknown algorithm is an error, so is a part file that cannot be opened
  // for reading.
  static core::Result<std::unique_ptr<PrefixDigest>> Start(
      const std::string& path, const std::vector<std::string>& algos, PrefixFunc prefix,
      bool follow = true, std::chrono::milliseconds unpoked_look = kUnpokedLook);
  // Stops the follower; the digests are dropped.
  ~PrefixDigest();
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // Stops following, hashes the rest of the file's first size bytes and gives canonical name to
  // lower-case hexadecimal digest. Errors: a file shorter than size or one that cannot be mapped
  // (io, operation "verify"), ctx's end (canceled). Once only.
  core::Result<core::StringMap> Finish(const core::Context& ctx, int64_t size);

  // data, the bytes just written at offset: hashed now when they continue what is hashed, no
  // follower runs and nobody else is hashing.
  void Offer(int64_t offset, std::string_view data);

  // Starts the follower thread unless it runs already; on the thread of Start and Finish.
  void Follow();

  // The prefix may have grown: wakes the follower when it waits.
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
