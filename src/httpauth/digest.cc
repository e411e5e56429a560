/*
 * Turns a server's Digest challenges into Authorization values and decides whether a refused
 * request is worth sending again. SelectDigest parses the challenges and keeps the strongest;
 * DigestSession hashes it with the credentials in StartLocked, and Authorize adds the count and
 * response of one request. A request goes through Enter, Authorize, then Challenged or Accepted,
 * and calls its release when it is over. The session's changing state is guarded by mu_, and gen_
 * separates answers to the current state from late ones, which is why a caller hands back the
 * generation it was authorized under.
 */
#include "httpauth/digest.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/chars.h"
#include "core/id.h"
#include "core/text.h"

namespace dovrik::httpauth {
namespace {

std::optional<DigestAlg> LookupAlg(std::string_view name) {
  DigestAlg alg;
  if (name.size() > 4 && core::EqualFoldAscii(name.substr(name.size() - 5), "-sess")) {
    alg.sess = true;
    name.remove_suffix(5);
  }
  // A missing algorithm means MD5. A bare "-sess" also leaves an empty name here, but with sess
  // set, so it falls through to nullopt.
  if (name.empty() && !alg.sess) return alg;
  if (core::EqualFoldAscii(name, "MD5")) return alg;
  if (core::EqualFoldAscii(name, "SHA-256")) {
    alg.hash = DigestHash::kSHA256;
    alg.rank = 2;
    return alg;
  }
  return std::nullopt;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// The first 40 bytes (then "...") as a quoted literal for messages.
std::string QuoteShort(std::string_view s) {
  if (s.size() > 40) return core::Quote(std::string(s.substr(0, 40)) + "...");
  return core::Quote(s);
}

std::string Param(std::string_view name, std::string_view value) {
  return fmt::format("{}={}", name, value);
}

// Escapes backslash and quote so that a value cannot end its quoted string early: a"b becomes
// "a\"b".
std::string QuoteParam(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  // The unsigned type matters for bytes from 128 up: 0xC3 must print as %C3, not as a negative
  // number.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Normalisation form C; text that is not valid UTF-8 stays as it is.
std::string Nfc(const std::string& s) {
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (out == nullptr) return s;
  std::string result(reinterpret_cast<char*>(out));
  // utf8proc allocates its result with malloc, so it is released with free after the copy.
  std::free(out);
  return result;
}

bool HasHighByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 128) return true;
  }
  return false;
}

}  // namespace

std::string DigestChallenge::Hex(std::string_view text) const {
  const EVP_MD* md = alg.hash == DigestHash::kSHA256 ? EVP_sha256() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only out of memory makes this fail; a wrong response would be refused by the server.
  if (EVP_Digest(text.data(), text.size(), out, &len, md, nullptr) != 1) std::abort();
  return core::HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

core::Result<DigestChallenge> ParseDigest(std::string_view scheme,
                                          const std::map<std::string, std::string>& params) {
  auto get = [&](const char* name) -> std::string {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  // The comparison is exact, so the scheme has to arrive in lower case.
  if (scheme != "digest") return core::Fail(core::Error::New("not a Digest challenge"));
  DigestChallenge d;
  d.stale = core::EqualFoldAscii(get("stale"), "true");
  d.userhash = core::EqualFoldAscii(get("userhash"), "true");
  d.utf8 = core::EqualFoldAscii(get("charset"), "UTF-8");
  d.realm = get("realm");
  d.nonce = get("nonce");
  d.opaque = get("opaque");
  d.algorithm = get("algorithm");
  if (d.nonce.empty()) return core::Fail(core::Error::New("the Digest challenge has no nonce"));
  // Authorize writes these four values back into a request header, where a line break would end
  // the header early.
  if (HasControl(d.realm) || HasControl(d.nonce) || HasControl(d.opaque) ||
      HasControl(d.algorithm)) {
    return core::Fail(core::Error::New("the Digest challenge holds control characters"));
  }
  auto alg = LookupAlg(d.algorithm);
  if (!alg) {
    return core::Fail(core::Error::New(fmt::format(
        "the Digest algorithm {} is not supported (MD5, MD5-sess, SHA-256 and SHA-256-sess are)",
        QuoteShort(d.algorithm))));
  }
  d.alg = *alg;
  // A missing qop is accepted and selects the older response without cnonce and nc; a qop that is
  // present must list auth. "auth, auth-int" splits into "auth", an empty piece and "auth-int";
  // empty pieces match nothing, so an empty qop is refused.
  if (auto it = params.find("qop"); it != params.end()) {
    std::string_view q = it->second;
    size_t i = 0;
    while (i <= q.size()) {
      size_t end = q.find_first_of(", \t", i);
      if (end == std::string_view::npos) end = q.size();
      if (core::EqualFoldAscii(q.substr(i, end - i), "auth")) d.qop = true;
      i = end + 1;
    }
    if (!d.qop) {
      return core::Fail(core::Error::New(fmt::format(
          "the Digest quality of protection {} is not supported (auth is)", QuoteShort(q))));
    }
  }
  // The session HA1 mixes in the client nonce, which Authorize sends only with qop; without it the
  // server could not compute the same hash.
  if (d.alg.sess && !d.qop) {
    return core::Fail(core::Error::New(
        "a Digest session algorithm needs qop=auth, which the server does not offer"));
  }
  return d;
}

Selected SelectDigest(const std::vector<Challenge>& challenges) {
  Selected out;
  core::Error first;
  for (const Challenge& c : challenges) {
    if (c.scheme != "digest") continue;
    auto d = ParseDigest(c.scheme, c.params);
    if (!d) {
      if (!first) first = d.error();
      continue;
    }
    // The strict comparison keeps the first of equals. The rank outweighs qop: SHA-256 without qop
    // has 4, MD5 with qop has 3.
    if (!out.challenge || d->Strength() > out.challenge->Strength()) out.challenge = std::move(*d);
  }
  if (!out.challenge) out.error = first;
  return out;
}

std::string NewCnonce() {
  static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  core::RandomBytes(bytes, sizeof bytes);
  std::string out(26, 'A');
  // 256 is a multiple of 32, so the mask favours no letter; 26 letters carry 130 random bits.
  for (size_t i = 0; i < 26; ++i) out[i] = kBase32[bytes[i] & 31];
  return out;
}

// The channel's one slot is the turn of ordered mode: Enter fills it and the release empties it.
// Starting the first challenge raises gen_ from 0 to 1.
DigestSession::DigestSession(std::string username, std::string password,
                             const DigestChallenge& challenge, std::function<std::string()> cnonce)
    : username_(std::move(username)),
      password_(std::move(password)),
      new_cnonce_(std::move(cnonce)),
      turn_(std::make_shared<core::Channel<int>>(1)) {
  std::lock_guard lock(mu_);
  StartLocked(challenge);
}

// The caller holds mu_. new_cnonce_ runs under that lock too, so it must not call back into the
// session.
void DigestSession::StartLocked(const DigestChallenge& challenge) {
  std::string user = username_, password = password_;
  if (challenge.utf8) {
    user = Nfc(user);
    password = Nfc(password);
  }
  cnonce_ = new_cnonce_();
  ch_ = challenge;
  nc_ = 0;
  shared_ = false;
  ++gen_;
  ha1_ = ch_.Hex(user + ":" + ch_.realm + ":" + password);
  // This HA1 is tied to both nonces, so neither may change without hashing again; Accepted
  // therefore ignores nextnonce for session algorithms.
  if (ch_.alg.sess) ha1_ = ch_.Hex(ha1_ + ":" + ch_.nonce + ":" + cnonce_);
  if (ch_.userhash) {
    user_param_ = Param("username", QuoteParam(ch_.Hex(user + ":" + ch_.realm)));
  } else if (ch_.utf8 && HasHighByte(user)) {
    user_param_ = Param("username*", "UTF-8''" + PercentEncode(user));
  } else {
    user_param_ = Param("username", QuoteParam(user));
  }
}

// The mode is read under the lock, but the wait for the turn happens outside it; otherwise the
// holder of the turn could not get through Authorize or Accepted to finish.
core::Result<DigestSession::Release> DigestSession::Enter(const core::Context& ctx) {
  bool ordered;
  {
    std::lock_guard lock(mu_);
    ordered = ordered_;
    if (!ordered) ++inflight_;
  }
  if (ordered) {
    if (!turn_->Send(ctx, 0)) {
      core::Error err = ctx.Err();
      return core::Fail(err ? err : core::ErrCanceled);
    }
    // Counted only once the turn is held, so requests still waiting do not look parallel to
    // Authorize.
    std::lock_guard lock(mu_);
    ++inflight_;
  }
  auto done = std::make_shared<std::once_flag>();
  // Remembers the mode the request entered in: one admitted before the switch to ordered holds no
  // turn and must not empty the slot. Copies of the function share one flag, so repeated calls do
  // nothing. It uses the session through this, so the session must still exist when it runs.
  return Release([this, done, ordered, turn = turn_] {
    std::call_once(*done, [&] {
      {
        // Lowered before the turn is passed on, or the next request could count this one as still
        // in flight.
        std::lock_guard lock(mu_);
        --inflight_;
      }
      if (ordered) turn->Receive(core::Context::Background());
    });
  });
}

DigestSession::Authorization DigestSession::Authorize(std::string_view method,
                                                      std::string_view uri) {
  std::lock_guard lock(mu_);
  ++nc_;
  // Stays set until the nonce is replaced or a refusal is handled, so Challenged can tell that
  // parallel use may have caused the refusal.
  if (inflight_ > 1) shared_ = true;
  std::string ha2 = ch_.Hex(fmt::format("{}:{}", method, uri));
  std::vector<std::string> parts = {user_param_, Param("realm", QuoteParam(ch_.realm)),
                                    Param("nonce", QuoteParam(ch_.nonce)),
                                    Param("uri", QuoteParam(uri))};
  if (ch_.qop) {
    // The same text goes into the nc parameter and into the hash; the two must agree.
    std::string nc = fmt::format("{:08x}", nc_);
    parts.push_back(Param("cnonce", QuoteParam(cnonce_)));
    parts.push_back(Param("nc", nc));
    parts.push_back("qop=auth");
    parts.push_back(
        Param("response", QuoteParam(ch_.Hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1_, ch_.nonce, nc,
                                                         cnonce_, ha2)))));
  } else {
    parts.push_back(
        Param("response", QuoteParam(ch_.Hex(fmt::format("{}:{}:{}", ha1_, ch_.nonce, ha2)))));
  }
  if (!ch_.opaque.empty()) parts.push_back(Param("opaque", QuoteParam(ch_.opaque)));
  if (!ch_.algorithm.empty()) parts.push_back(Param("algorithm", ch_.algorithm));
  if (ch_.userhash) parts.push_back("userhash=true");
  return {"Digest " + fmt::format("{}", fmt::join(parts, ", ")), gen_};
}

// Returns true when the request should be authorized again and sent again, false when the refusal
// is final.
bool DigestSession::Challenged(const std::vector<Challenge>& challenges, uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_) {
    // The session has already moved on, so the request just needs a new value; no renewal is
    // counted. If it predates a nextnonce switch, requests overlapped with that switch, and one at
    // a time avoids a repeat.
    if (gen < next_gen_) ordered_ = true;
    return true;
  }
  Selected sel = SelectDigest(challenges);
  if (!sel.challenge || renewals_ >= kMaxRenewals) return false;
  const DigestChallenge& d = *sel.challenge;
  if (!d.stale) {
    if (shared_) {
      ordered_ = true;
      // Same nonce, so only the overlap is suspected: nonce, cnonce and count go on. The new
      // generation lets the other requests refused with this one resend through the check above,
      // and clearing shared_ makes a later refusal without overlap final.
      if (d.nonce == ch_.nonce) {
        ++renewals_;
        shared_ = false;
        ++gen_;
        return true;
      }
    } else if (!accepted_ || unasked_ || d.nonce == ch_.nonce) {
      // Without overlap the credentials are to blame if nothing was ever accepted, if the previous
      // restart also lacked stale and nothing was accepted since, or if the nonce is unchanged.
      return false;
    }
  }
  ++renewals_;
  unasked_ = !d.stale;
  StartLocked(d);
  return true;
}

void DigestSession::Accepted(const std::vector<std::string>& authentication_info, uint64_t gen) {
  std::lock_guard lock(mu_);
  accepted_ = true;
  renewals_ = 0;
  unasked_ = false;
  // The success counts whatever its generation, but a nextnonce from an older one must not replace
  // a newer nonce.
  if (gen != gen_ || ch_.alg.sess || authentication_info.empty()) return;
  auto params = ParseParams(authentication_info.front());
  auto it = params.find("nextnonce");
  if (it == params.end()) return;
  const std::string& n = it->second;
  if (n.empty() || n == ch_.nonce || HasControl(n)) return;
  // HA1 and the username parameter do not depend on the nonce here, so they are kept; the count
  // restarts and the next request sends nc=00000001.
  cnonce_ = new_cnonce_();
  ch_.nonce = n;
  nc_ = 0;
  shared_ = false;
  ++gen_;
  next_gen_ = gen_;
}

bool DigestSession::Ordered() const {
  std::lock_guard lock(mu_);
  return ordered_;
}

uint64_t DigestSession::Gen() const {
  std::lock_guard lock(mu_);
  return gen_;
}

}  // namespace dovrik::httpauth
