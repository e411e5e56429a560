#include "platform/idna.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

#include "core/text.h"

namespace dovrik::platform {
namespace {

using Owned = std::unique_ptr<char, decltype(&idn2_free)>;

}  // namespace

std::string HostToASCII(std::string_view host) {
  std::string lower = core::AsciiLower(host);
  // libidn2 would silently drop some characters (such as "_") of an ASCII name instead of refusing
  // it, and an ASCII name needs no conversion.
  if (std::all_of(lower.begin(), lower.end(), [](unsigned char c) { return c < 0x80; })) {
    return lower;
  }
  char* out = nullptr;
  const int rc =
      idn2_to_ascii_8z(lower.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  Owned owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return {};
  return core::AsciiLower(out);
}

std::string HostToUnicode(std::string_view host) {
  const std::string ascii(host);
  char* out = nullptr;
  const int rc = idn2_to_unicode_8z8z(ascii.c_str(), &out, 0);
  Owned owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return {};
  return out;
}

}  // namespace dovrik::platform
