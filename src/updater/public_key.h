// The trusted Ed25519 public key of the release signing key: its text form and the test that
// refuses keys of small order. Such a key would let signatures that say nothing about the feed
// verify. The key text is given by whoever builds the updater, never read from the settings. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::updater {

// The key a build trusts unless its makers set their own (CMake reads the default from here): its
// private half is held by nobody, so a build that trusts it takes no updates and checks no feed.
inline constexpr std::string_view kPlaceholderPublicKey =
    "CeDJ9Tzwitux7AL+zYDNltyDiodTszxFXL3rqe6DdNM=";

// The 32 key bytes of a padded standard base64 text (surrounding white space trimmed). Errors:
// "public key: invalid base64: <why>", "public key: want 32 bytes, got <n>", "public key: <why the
// point test refused it>".
[[nodiscard]] core::Result<std::string> ParsePublicKey(std::string_view text);

// Whether the 32 bytes encode a point of edwards25519 of more than small order. Errors: "not a
// 32-byte key", "not a point of the curve", "invalid point encoding" (x = 0 with the sign bit set),
// "weak key: point of small order". An encoding of y at or above the field prime is reduced and
// accepted, as verifiers do.
[[nodiscard]] core::Result<void> CheckPublicPoint(std::string_view key);

}  // namespace dovrik::updater
