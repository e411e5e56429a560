// The release signing key the updater trusts, as padded standard base64 of its 32 bytes. It is a
// link-time choice: the definition lives in a library of its own, generated at configure time
// from DOVRIK_UPDATE_PUBLIC_KEY, so a test build links a key of its own making and nothing at run
// time (no variable, no setting) can change which key a build trusts. Safe from any thread.
#pragma once

#include <string_view>

namespace dovrik::updater {

std::string_view TrustedPublicKey();

}  // namespace dovrik::updater
