/*
 * Turns an untrusted feed document and a raw public key into a checked Feed, or an error that
 * tells which stage refused it. VerifyFeed splits the document into payload and signature, hands
 * both to VerifyEd25519, and decodes and validates the payload after the signature matched.
 * Neither function keeps state between calls.
 */
#include "updater/verify.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "core/text.h"
#include "updater/document.h"

namespace dovrik::updater {

const core::Error ErrFeedSignature =
    core::Error::New("update feed signature is missing or invalid");

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Typed as a failed Result<Feed> so VerifyFeed can return it directly; the annotated sentinel can
// still be found with core::Is.
core::Result<Feed> SignatureFailure(std::string_view detail) {
  return core::Fail(core::Annotate(ErrFeedSignature, detail));
}

}  // namespace

bool VerifyEd25519(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(key), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so no digest is named. OpenSSL reports failure as zero or a
  // negative number, hence the comparison with 1.
  bool ok = pkey && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                             message.size()) == 1;
  // The error queue belongs to the thread; entries left by a failed verification could be taken
  // for a later OpenSSL call's own.
  ERR_clear_error();
  return ok;
}

core::Result<Feed> VerifyFeed(std::string_view document, std::string_view key) {
  if (key.size() != kKeyBytes) return SignatureFailure("no valid public key configured");
  auto signed_bytes = SignedPayload(document);
  if (!signed_bytes) return SignatureFailure(signed_bytes.error().Message());
  // An absent signature and an empty one both end here.
  if (signed_bytes->signature.empty()) return SignatureFailure("the document is not signed");
  auto signature = core::Base64Decode(signed_bytes->signature);
  if (!signature || signature->size() != kSignatureBytes) {
    return SignatureFailure("malformed signature");
  }
  if (!VerifyEd25519(key, signed_bytes->payload, *signature)) {
    return SignatureFailure("the signature does not match the document");
  }
  // The content is read from the very bytes that were verified.
  auto tree = ReadDocument(signed_bytes->payload);
  if (!tree) return core::Fail(core::Wrap(tree.error(), "invalid feed"));
  auto feed = DecodeFeed(*tree);
  if (!feed) return core::Fail(core::Wrap(feed.error(), "invalid feed"));
  if (auto r = feed->Validate(); !r) return core::Fail(core::Wrap(r.error(), "invalid feed"));
  feed->signature = std::move(signed_bytes->signature);
  return feed;
}

}  // namespace dovrik::updater
