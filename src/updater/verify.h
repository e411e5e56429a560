// Verification of the signed update feed: the signature over the canonical payload under the
// trusted key, then the decoding and the rules of its content. Every failure before the content
// is read wraps ErrFeedSignature, so callers can tell a rejected signature from a corrupted feed.
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"
#include "updater/internal/feed.h"

namespace dovrik::updater {

// "update feed signature is missing or invalid"; failures add their detail behind a colon.
extern const core::Error ErrFeedSignature;

// The verified and valid Feed, with signature set. Errors, the first that applies:
// ErrFeedSignature annotated with "no valid public key configured" (key is not 32 bytes), the
// reading or canonical-form message of SignedPayload, "the document is not signed", "malformed
// signature" (not padded base64 of 64 bytes), "the signature does not match the document"; then,
// without the sentinel, "invalid feed: <why>" for content that does not decode or breaks a rule.
[[nodiscard]] core::Result<Feed> VerifyFeed(std::string_view document, std::string_view key);

// Plain Ed25519 (RFC 8032: no context, no pre-hashing): whether signature is a valid signature of
// message under the 32-byte public key.
bool VerifyEd25519(std::string_view key, std::string_view message, std::string_view signature);

}  // namespace dovrik::updater
