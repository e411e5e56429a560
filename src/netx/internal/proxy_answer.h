// The answer of an HTTP proxy to CONNECT: its head read from the connection and the two fields the
// tunnel needs of it. Pure except for the reads; safe from any thread on distinct connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "core/error.h"

namespace dovrik::netx::internal {

// Reads through the blank line that ends the head (at most 64 KiB) and returns the head with it;
// what arrived after it goes to tail. Errors: core::ErrUnexpectedEOF when the connection ends
// first, "proxy response head too large", or the read's error.
core::Result<std::string> ReadHead(core::Conn& c, std::string* tail);

struct Head {
  int status = 0;
  int64_t content_length = -1;  // -1: none or not a number
};

// The status of the first line ("malformed HTTP response ..." unless it is HTTP/1.x with three
// digits) and the Content-Length.
core::Result<Head> ParseHead(std::string_view head);

}  // namespace dovrik::netx::internal
