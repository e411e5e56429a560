// The update feed's reader and canonical form on any bytes: never crashes, and the canonical form
// of what it accepts reads back as the same bytes (the signature covers exactly those). The
// verifier runs to its end under a fixed key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/document.h"
#include "updater/verify.h"
#include "updater/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace up = dovrik::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // RFC 8032's first test key: a valid point, so verification runs through every step.
  static constexpr char kKey[] =
      "\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23"
      "\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a";
  (void)up::VerifyFeed(text, std::string_view(kKey, 32));
  (void)up::ParseVersion(text.substr(0, 200));
  auto tree = up::ReadDocument(text);
  if (!tree) return 0;
  auto canonical = up::Canonical(*tree);
  if (!canonical) return 0;
  auto back = up::ReadDocument(*canonical);
  if (!back) std::abort();
  auto again = up::Canonical(*back);
  if (!again || *again != *canonical) std::abort();
  return 0;
}
