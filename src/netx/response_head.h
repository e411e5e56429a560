// The head of an HTTP/1.x answer read off a raw connection: a proxy's reply to CONNECT.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "core/error.h"

namespace dovrik::netx {

struct ResponseHead {
  int status = 0;
  int64_t content_length = -1;  // -1: none declared
};

// Reads through the blank line that ends a response head (at most 64 KiB); the bytes that arrived
// after it go to tail. A stream that ends first is ErrUnexpectedEOF.
[[nodiscard]] core::Result<std::string> ReadResponseHead(core::Conn& c, std::string* tail);
// The status and declared length of a head as ReadResponseHead returns it.
[[nodiscard]] core::Result<ResponseHead> ParseResponseHead(std::string_view head);

}  // namespace dovrik::netx
