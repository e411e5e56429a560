// Signing a feed document, for the makers' signing program and for tests; the updater itself only
// verifies. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::updater {

// The document signed with an Ed25519 private key in PEM form (as `openssl genpkey -algorithm
// ed25519` writes it): its canonical payload (SignedPayload) with a "signature" member first
// that holds the signature in padded standard base64. A signature the document held is replaced.
// Errors: the reading or canonical-form message, "private key: ..." for a key that is not an
// Ed25519 PEM key, "sign: ..." when signing fails.
[[nodiscard]] core::Result<std::string> SignFeed(std::string_view document,
                                                 std::string_view private_key_pem);

}  // namespace dovrik::updater
