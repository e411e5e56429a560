// The SSH wire format's 32-bit integers (most significant byte first), shared by the key readers,
// the host-key verifier and the SFTP read path. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace dovrik::sftpdl::internal {

// The integer in the four bytes at p; the caller checked that they exist.
inline uint32_t ReadUint32(const void* p) {
  const auto* u = static_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

inline void AppendUint32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

}  // namespace dovrik::sftpdl::internal
