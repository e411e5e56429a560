// TLS client connections over a socket connection (OpenSSL), for the tunnel to an https proxy and
// for protocols that put TLS on a connection they dialled. Certificates are always verified
// against the system roots (and whatever the given settings add); failures are core::TLSError
// records so that they classify as tls. A TLS Conn follows the Conn threading rules.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netx/conn.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct ssl_st SSL;

namespace dovrik::netx {

// A client TLS context made by the first caller of get() from any thread: OpenSSL's set-up and
// the context cost a plain-http program several million instructions it never needs. Copies share
// the one context; a default-constructed one is null.
class LazyTLSContext {
 public:
  LazyTLSContext() = default;
  explicit LazyTLSContext(std::function<std::shared_ptr<SSL_CTX>()> make);
  static LazyTLSContext Of(std::shared_ptr<SSL_CTX> ctx);

  // Null when the context could not be made, or for a null LazyTLSContext.
  [[nodiscard]] SSL_CTX* get() const;
  [[nodiscard]] std::shared_ptr<SSL_CTX> shared() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    std::once_flag once;
    std::function<std::shared_ptr<SSL_CTX>()> make;
    std::shared_ptr<SSL_CTX> ctx;
  };
  std::shared_ptr<State> state_;
};

// A client TLS context with TLS 1.2 as the minimum, the system roots and peer verification.
std::shared_ptr<SSL_CTX> DefaultTLSContext();

// Marks ctx so that the system roots are loaded into it just before its first handshake: parsing
// them takes tens of milliseconds that a process making no TLS connection of its own never needs.
// Safe from any thread.
void DeferSystemRoots(SSL_CTX* ctx);

// The TLS error of a failed certificate check (an OpenSSL X509_V_ERR_* code).
[[nodiscard]] core::Error VerifyError(long verify);

// The error of a failed OpenSSL call on ssl (a certificate check, an alert, a peer that speaks no
// TLS); takes the thread's OpenSSL error queue.
[[nodiscard]] core::Error TLSFailureError(SSL* ssl);

// Runs the client handshake over raw (a SocketConn) under ctx. cfg null means DefaultTLSContext.
// alpn: the one protocol offered ("" for none). On failure raw is closed.
[[nodiscard]] core::Result<ConnPtr> TLSClient(const core::Context& ctx, ConnPtr raw, SSL_CTX* cfg,
                                              std::string_view server_name, std::string_view alpn);

// What a client handshake settled, for reports.
struct TLSHandshakeInfo {
  std::string version;  // "TLS 1.2", "TLS 1.3"
  std::string cipher;   // the IANA name, "TLS_AES_128_GCM_SHA256"
  std::string alpn;     // "" when none was agreed
  bool resumed = false;
  // The server's own certificate as presented, also when its verification failed; null when the
  // server sent none.
  std::shared_ptr<X509> leaf;
};

// TLSClient offering the protocols of alpn in order. info (may be null) is filled after the
// handshake, whether it succeeded or not. No session is ever resumed: every call makes a full
// handshake.
[[nodiscard]] core::Result<ConnPtr> TLSClientInfo(const core::Context& ctx, ConnPtr raw,
                                                  SSL_CTX* cfg, std::string_view server_name,
                                                  const std::vector<std::string>& alpn,
                                                  TLSHandshakeInfo* info);

}  // namespace dovrik::netx
