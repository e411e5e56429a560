// The client side of HTTP Digest authentication (RFC 7616) with one server: MD5 and SHA-256 with
// their session variants, qop=auth, nonce counts, userhash, charset=UTF-8 and the nextnonce of
// Authentication-Info. The source authentication of HTTP transfers and the WebDAV downloader parse
// the challenges of a 401, pick one with SelectDigest, open a DigestSession and ask it for the
// Authorization value of every request. A session is shared by all requests to one source and is
// thread-safe; when parallel requests with one nonce are refused it admits them one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "httpauth/challenge.h"

namespace dovrik::httpauth {

enum class DigestHash { kMD5, kSHA256 };

struct DigestAlg {
  DigestHash hash = DigestHash::kMD5;
  bool sess = false;
  int rank = 1;  // 1 MD5, 2 SHA-256
};

struct DigestChallenge {
  std::string realm, nonce, opaque, algorithm;  // as the server sent them
  bool stale = false;
  DigestAlg alg;
  bool qop = false;  // the server offers "auth"
  bool userhash = false;
  bool utf8 = false;  // charset=UTF-8

  // 2 × rank, plus 1 with qop.
  int Strength() const { return 2 * alg.rank + (qop ? 1 : 0); }
  // Lower-case hexadecimal of the challenge's hash of text.
  std::string Hex(std::string_view text) const;
};

// The Digest challenge of a scheme and its parameters, or the reason it cannot be used.
core::Result<DigestChallenge> ParseDigest(std::string_view scheme,
                                          const std::map<std::string, std::string>& params);

// The strongest usable "digest" challenge (the first of equals). Without one: the first parse
// error, or no error when no challenge had the scheme "digest".
struct Selected {
  std::optional<DigestChallenge> challenge;
  core::Error error;
};
Selected SelectDigest(const std::vector<Challenge>& challenges);

// 26 characters of RFC 4648 base32, each from 5 bits of the system's cryptographic random source.
std::string NewCnonce();

class DigestSession {
 public:
  using Release = std::function<void()>;
  struct Authorization {
    std::string value;
    uint64_t gen = 0;
  };

  // A session started from challenge; cnonce makes client nonces (NewCnonce unless a test gives
  // one).
  DigestSession(std::string username, std::string password, const DigestChallenge& challenge,
                std::function<std::string()> cnonce = NewCnonce);
  DigestSession(const DigestSession&) = delete;
  DigestSession& operator=(const DigestSession&) = delete;

  // Admits a request (in ordered mode, waiting for the one turn). The release function must be
  // called once when the request is over. Fails only with the context's error.
  core::Result<Release> Enter(const core::Context& ctx);

  // The Authorization value of a request (method, and path and query as sent) and its generation.
  Authorization Authorize(std::string_view method, std::string_view uri);

  // A 401 to a request authorized under gen, with the response's challenges: whether to send again.
  bool Challenged(const std::vector<Challenge>& challenges, uint64_t gen);

  // A response below 400 to a request authorized under gen, with the values of its
  // Authentication-Info header (the first one is read for a nextnonce).
  void Accepted(const std::vector<std::string>& authentication_info, uint64_t gen);

  bool Ordered() const;
  uint64_t Gen() const;

 private:
  void StartLocked(const DigestChallenge& challenge);

  mutable std::mutex mu_;
  std::string username_, password_;
  std::function<std::string()> new_cnonce_;
  std::shared_ptr<core::Channel<int>> turn_;
  DigestChallenge ch_;
  uint64_t gen_ = 0;
  uint64_t next_gen_ = 0;
  uint32_t nc_ = 0;
  std::string cnonce_;
  std::string ha1_;
  std::string user_param_;
  bool accepted_ = false;
  int renewals_ = 0;
  bool unasked_ = false;
  int inflight_ = 0;
  bool shared_ = false;
  bool ordered_ = false;
};

// At most this many restarts and re-sends follow one another without an accepted response.
inline constexpr int kMaxRenewals = 5;

}  // namespace dovrik::httpauth
