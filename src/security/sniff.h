// Content sniffing by the WHATWG MIME Sniffing rules as HTTP libraries implement them: the first
// 512 bytes, signatures in a fixed order, text as the last resort. Used by the content inspection
// here and by file organization's type detection. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace dovrik::security {

// The sniffed type of a file's first bytes, such as "text/plain; charset=utf-8" or
// "text/html; charset=utf-8"; "application/octet-stream" when nothing fits. Only the first 512
// bytes of head are looked at. A byte-order mark (FE FF, FF FE, EF BB BF) with at least four bytes
// present answers "text/plain" with its charset.
std::string_view SniffContentType(std::string_view head);

// Whether bytes hold a byte that text never has: 0x00-0x08, 0x0B, 0x0E-0x1A or 0x1C-0x1F (tab, line
// feed, form feed, carriage return and escape are text).
bool HasBinaryControlByte(std::string_view bytes);

}  // namespace dovrik::security
