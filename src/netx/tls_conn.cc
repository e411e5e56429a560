/*
 * Runs the TLS client handshake over a connected non-blocking socket and returns a connection that
 * encrypts what passes through it. TLSClient is a thin front for TLSClientInfo, which sets up the
 * session, hands it to a TLSConn and drives the handshake there. Reads, writes and the handshake
 * share one retry loop, and failures OpenSSL reports there are sorted into core errors by
 * TLSFailureError. System root certificates can be left unloaded on a context until its first
 * handshake.
 */
#include "netx/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <mutex>

#include "core/classify.h"

namespace dovrik::netx {

core::Error VerifyError(long verify) {
  core::TLSFailure why = core::TLSFailure::kVerifyFailed;
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      why = core::TLSFailure::kUnknownAuthority;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      why = core::TLSFailure::kHostnameMismatch;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_INVALID_PURPOSE:
      why = core::TLSFailure::kInvalidCertificate;
      break;
    default:
      break;
  }
  return core::Error(std::make_shared<core::TLSError>(
      why, std::string("tls: failed to verify certificate: x509: ") +
               X509_verify_cert_error_string(verify)));
}

// The verify result is looked at first, because a rejected certificate also leaves a generic error
// in the queue that would hide the cause. After that the oldest queued error decides, and the rest
// are cleared so that they cannot colour a later SSL_get_error on this thread.
core::Error TLSFailureError(SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return VerifyError(verify);
  unsigned long e = ERR_get_error();
  char buf[256] = "handshake failed";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  int reason = e ? ERR_GET_REASON(e) : 0;
  if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG) {
    return core::Error(std::make_shared<core::TLSError>(
        core::TLSFailure::kRecordHeader, "tls: first record does not look like a TLS handshake"));
  }
  // OpenSSL reports an alert from the peer as the offset plus the alert number: handshake_failure,
  // 40, arrives as 1040.
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
    return core::Error(std::make_shared<core::TLSError>(core::TLSFailure::kAlert,
                                                        std::string("remote error: tls: ") + buf));
  }
  if (e == 0) return core::ErrUnexpectedEOF;
  return core::Errorf("tls: {}", buf);
}

namespace {

class TLSConn final : public Conn {
 public:
  TLSConn(ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {}
  ~TLSConn() override {
    // The socket is closed here and not by SSL_free, as SSL_set_fd leaves the descriptor with its
    // owner.
    Close();
    SSL_free(ssl_);
  }

  // Drives one OpenSSL call to completion on the non-blocking socket.
  template <class Fn>
  core::Result<int> Drive(Fn fn, std::string_view op) {
    auto* sock = dynamic_cast<SocketConn*>(raw_.get());
    for (;;) {
      // Held for the call and for SSL_get_error, which reads the state the call left behind, and
      // released before the wait, so that a blocked reader does not keep a writer out.
      std::unique_lock lock(mu_);
      int rc = fn();
      if (rc > 0) return rc;
      int err = SSL_get_error(ssl_, rc);
      lock.unlock();
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // Waits for what OpenSSL asked for, not for what op suggests: a read may need the socket
        // writable, and the reverse. sock is non-null since TLSClientInfo refuses other
        // connections.
        auto ok = sock->WaitReady(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, op);
        if (!ok) return core::Fail(ok.error());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return core::Fail(core::ErrEOF);
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return core::Fail(op == "read" ? core::ErrEOF : core::ErrUnexpectedEOF);
      }
      return core::Fail(TLSFailureError(ssl_));
    }
  }

  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = Drive([&] { return SSL_read(ssl_, buf.data(), static_cast<int>(buf.size())); }, "read");
    if (!n) return core::Fail(n.error());
    return static_cast<size_t>(*n);
  }
  core::Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      // Each retry inside Drive repeats the same pointer and length, as OpenSSL requires after a
      // WANT result; done moves only after success. An error part way returns no byte count.
      auto n = Drive([&] {
        return SSL_write(ssl_, buf.data() + done, static_cast<int>(buf.size() - done));
      }, "write");
      if (!n) return core::Fail(n.error());
      done += static_cast<size_t>(*n);
    }
    return done;
  }
  void SetDeadline(std::optional<SteadyTime> d) override { raw_->SetDeadline(d); }
  void Close() override { raw_->Close(); }
  int Fd() const override { return raw_->Fd(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }

 private:
  ConnPtr raw_;
  SSL* ssl_;
  std::mutex mu_;  // OpenSSL's SSL object is not safe for a reader and a writer at once
};

}  // namespace

namespace {

int DeferredRootsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::mutex& DeferredRootsMutex() {
  static std::mutex mu;
  return mu;
}

// The mark is tested and cleared under one process-wide lock, so handshakes sharing a context load
// the roots once, and a second one waits until they are in the store. Contexts without the mark
// are left alone.
void LoadDeferredRoots(SSL_CTX* ctx) {
  std::lock_guard lock(DeferredRootsMutex());
  if (SSL_CTX_get_ex_data(ctx, DeferredRootsIndex()) == nullptr) return;
  // No system roots leaves an empty store, as the standard asks.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_ex_data(ctx, DeferredRootsIndex(), nullptr);
}

}  // namespace

void DeferSystemRoots(SSL_CTX* ctx) {
  std::lock_guard lock(DeferredRootsMutex());
  static char marker;
  SSL_CTX_set_ex_data(ctx, DeferredRootsIndex(), &marker);
}

LazyTLSContext::LazyTLSContext(std::function<std::shared_ptr<SSL_CTX>()> make)
    : state_(std::make_shared<State>()) {
  state_->make = std::move(make);
}

LazyTLSContext LazyTLSContext::Of(std::shared_ptr<SSL_CTX> ctx) {
  return LazyTLSContext([ctx = std::move(ctx)] { return ctx; });
}

// The once flag lives in the shared State, so make runs once for all holders of that State, and
// callers arriving meanwhile wait for its result. Dropping make afterwards frees what it captured.
std::shared_ptr<SSL_CTX> LazyTLSContext::shared() const {
  if (!state_) return nullptr;
  std::call_once(state_->once, [s = state_.get()] {
    s->ctx = s->make();
    s->make = nullptr;
  });
  return state_->ctx;
}

SSL_CTX* LazyTLSContext::get() const { return shared().get(); }

std::shared_ptr<SSL_CTX> DefaultTLSContext() {
  static std::shared_ptr<SSL_CTX> ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
  }();
  return ctx;
}

core::Result<ConnPtr> TLSClient(const core::Context& ctx, ConnPtr raw, SSL_CTX* cfg,
                                std::string_view server_name, std::string_view alpn) {
  std::vector<std::string> protos;
  if (!alpn.empty()) protos.emplace_back(alpn);
  return TLSClientInfo(ctx, std::move(raw), cfg, server_name, protos, nullptr);
}

namespace {

void FillInfo(SSL* ssl, TLSHandshakeInfo* info) {
  if (!info) return;
  std::string v = SSL_get_version(ssl);
  // OpenSSL writes "TLSv1.3"; reports use "TLS 1.3".
  if (v.starts_with("TLSv")) v = "TLS " + v.substr(4);
  info->version = v;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* name = SSL_CIPHER_standard_name(c);
    info->cipher = name ? name : SSL_CIPHER_get_name(c);
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  info->alpn.assign(reinterpret_cast<const char*>(proto), proto ? len : 0);
  info->resumed = SSL_session_reused(ssl) == 1;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  // A failed verification stops before the session records its peer; the chain is kept.
  if (!leaf) {
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl); chain && sk_X509_num(chain) > 0) {
      leaf = sk_X509_value(chain, 0);
    }
  }
  if (leaf) {
    // The session only lends the certificate; the extra reference lets info->leaf outlive it.
    X509_up_ref(leaf);
    info->leaf = std::shared_ptr<X509>(leaf, X509_free);
  }
}

}  // namespace

core::Result<ConnPtr> TLSClientInfo(const core::Context& ctx, ConnPtr raw, SSL_CTX* cfg,
                                    std::string_view server_name,
                                    const std::vector<std::string>& alpn, TLSHandshakeInfo* info) {
  if (!cfg) cfg = DefaultTLSContext().get();
  LoadDeferredRoots(cfg);
  if (!dynamic_cast<SocketConn*>(raw.get())) {
    return core::Fail(core::Error::New("tls: needs a socket connection"));
  }
  SSL* ssl = SSL_new(cfg);
  if (!ssl) return core::Fail(core::Error::New("tls: cannot create a session"));
  // Set on the session, so the peer is verified whatever mode cfg carries.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  std::string name(server_name);
  // SNI carries host names only, so an address is matched against the certificate's IP entries and
  // not sent.
  if (ParseIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), std::string(ParseIPLiteral(name)->String()).c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      // ALPN wire form is a length byte before each name: "h2" becomes 02 68 32.
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl, raw->Fd());
  auto conn = std::make_unique<TLSConn>(std::move(raw), ssl);
  if (auto d = ctx.Deadline()) conn->SetDeadline(*d);
  // Cancelling sets a deadline one second after the steady clock's epoch, normally long past, to
  // make the wait in Drive give up.
  auto reg = ctx.OnDone([c = conn.get()] { c->SetDeadline(SteadyTime(std::chrono::seconds(1))); });
  auto ok = conn->Drive([ssl] { return SSL_connect(ssl); }, "tls handshake");
  // The hook is dropped before the deadline is cleared below; otherwise a later cancellation of
  // ctx could still put a past deadline on a connection the caller already uses.
  reg = core::Context::Registration();
  // Filled in before the result is checked, so the caller can see the certificate of a refused
  // peer.
  FillInfo(ssl, info);
  if (!ok) {
    conn->Close();
    return core::Fail(ok.error());
  }
  conn->SetDeadline(std::nullopt);
  return ConnPtr(std::move(conn));
}

}  // namespace dovrik::netx
