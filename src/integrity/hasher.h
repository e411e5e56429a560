// Running hashes of every supported algorithm, and the multi-hasher that feeds several of them from
// one pass over the data. MD5, SHA-1 and SHA-2 come from OpenSSL, BLAKE2b from libsodium
// (OpenSSL 3.0 has only a fixed 512-bit BLAKE2b), CRC-32 from zlib, CRC-32C from our own code. A
// Hash and a MultiHasher belong to one caller at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::integrity {

class Hash {
 public:
  virtual ~Hash() = default;
  // Feeds data.
  virtual void Write(std::string_view data) = 0;
  // The raw digest of what was written since the last Reset; the hash keeps running.
  virtual std::string Sum() const = 0;
  // Starts again from no data.
  virtual void Reset() = 0;
  // The digest length in bytes.
  virtual size_t Size() const = 0;
};

// A fresh hash for any accepted spelling of an algorithm; "integrity: unsupported hash algorithm
// %q" otherwise.
core::Result<std::unique_ptr<Hash>> NewHasher(std::string_view name);

class MultiHasher {
 public:
  // One hash per distinct canonical algorithm, in request order. Errors: the unsupported-algorithm
  // error naming the first unknown name, or "integrity: no hash algorithm requested".
  static core::Result<MultiHasher> New(const std::vector<std::string>& algos);

  // Feeds data to every hash; never fails (the result mirrors a writer's contract).
  core::Result<size_t> Write(std::string_view data);
  void Reset();
  std::vector<std::string> Algos() const { return algos_; }
  // Canonical name to lower-case hexadecimal digest of what was written so far.
  std::map<std::string, std::string> Sums() const;

 private:
  MultiHasher() = default;
  std::vector<std::string> algos_;
  std::vector<std::unique_ptr<Hash>> hashes_;
};

inline core::Result<MultiHasher> NewMultiHasher(const std::vector<std::string>& algos) {
  return MultiHasher::New(algos);
}

}  // namespace dovrik::integrity
