// Host names between their Unicode and their ASCII (IDNA, UTS #46 non-transitional) forms, for
// lookups and for names shown to the user. Pure functions over libidn2, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrik::platform {

// The lower-case ASCII form of host ("xn--bcher-kva.example" of "bücher.example"); an ASCII host
// lower-cased as it is. Empty when host cannot be converted.
std::string HostToASCII(std::string_view host);

// The Unicode form of an ASCII host for display ("bücher.example" of "xn--bcher-kva.example").
// Empty when a label is not valid punycode.
std::string HostToUnicode(std::string_view host);

}  // namespace dovrik::platform
