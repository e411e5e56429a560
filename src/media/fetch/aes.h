// AES-128 in CBC mode for encrypted HLS segments: AES128 makes the wrap argument of ToFile, a
// writer that decrypts whole blocks as they arrive (holding back 16 to 31 bytes so the last block
// can be checked) and removes the PKCS#7 padding on Close.
//
// Thread-safety: the wrap function may be called from many threads; each writer it makes belongs
// to one download.
#pragma once

#include <string_view>

#include "core/error.h"
#include "media/fetch/writer.h"

namespace dovrik::media::fetch {

// Fails with corrupted "AES-128 key and IV must be 16 bytes" (operation read) unless both are 16
// bytes, and "invalid AES-128 key" when the cipher refuses the key. Close of a writer fails with
// corrupted "encrypted segment is not a multiple of the AES block size (wrong key or truncated)"
// or "invalid AES-128 padding (wrong key or IV)".
[[nodiscard]] core::Result<WrapFunc> AES128(std::string_view key, std::string_view iv);

}  // namespace dovrik::media::fetch
