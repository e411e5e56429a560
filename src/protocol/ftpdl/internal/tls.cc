/*
 * Prepares the TLS settings of a session and runs OpenSSL over a core::Conn. TLSConn::New ties an
 * SSL object to a custom BIO whose callbacks read and write the raw connection; nothing is sent
 * yet. Read, Write and Handshake all pass through EnsureHandshake. When a transport call fails,
 * the BIO parks the error in Impl::io_err and TLSCallError returns it in place of OpenSSL's. New
 * does not touch the config's session cache: the caller links it through resume and on_session.
 */
#include "protocol/ftpdl/internal/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "core/classify.h"
#include "core/errors.h"
#include "core/text.h"
#include "netx/ipaddr.h"
#include "netx/tls_conn.h"

namespace dovrik::ftpdl {

// A hit also makes the entry the most recent. splice relinks the list node without moving it, so
// the iterators in index_ stay valid. The caller shares ownership, so a later eviction does not
// free the session under it.
TLSSessionPtr TLSSessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void TLSSessionCache::Put(const std::string& key, TLSSessionPtr session) {
  if (!session) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(session);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(session));
  index_[key] = order_.begin();
  // capacity_ is at least 1, so the entry just put in front survives. With capacity 2, Put a, Put
  // b, Get a, Put c drops b. The index entry goes first because its key is read from the list
  // node.
  while (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

size_t TLSSessionCache::Size() {
  std::lock_guard lock(mu_);
  return order_.size();
}

namespace {

core::Error CAError(std::string message) {
  return core::Error(core::NewError(core::ErrorKind::kTLS, "connect", std::move(message)));
}

// The system roots and every certificate of the PEM file at path.
core::Result<std::shared_ptr<SSL_CTX>> ContextWithCA(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty buffer sets failbit, so an empty file ends here as unreadable and not below
  // as one without certificates.
  if (!in || !(text << in.rdbuf())) return core::Fail(CAError("cannot read the custom CA file"));
  std::string pem = text.str();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return core::Fail(CAError("cannot read the custom CA file"));
  // Without loadable system roots the pool starts empty and holds the file's certificates alone.
  SSL_CTX_set_default_verify_paths(ctx.get());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The BIO reads pem in place without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // Keys and CRLs in the file are passed over. The store takes its own reference, which lets the
    // whole list be freed after the loop.
    if (info->x509) {
      X509_STORE_add_cert(store, info->x509);
      ++added;
    }
  }
  if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // Loading the roots or parsing the file can leave entries in this thread's error queue, which a
  // later SSL_get_error could mistake for a failure of its own call.
  ERR_clear_error();
  if (added == 0) return core::Fail(CAError("the custom CA file contains no certificate"));
  return ctx;
}

}  // namespace

core::Result<TLSConfig> MakeTLSConfig(const core::Settings& settings, std::shared_ptr<SSL_CTX> base,
                                      std::shared_ptr<TLSSessionCache> cache,
                                      std::string server_name, std::string cache_key) {
  TLSConfig cfg;
  // A given base wins outright: the custom CA setting is then not read. A setting of blanks alone
  // counts as unset.
  if (base) {
    cfg.ctx = std::move(base);
  } else if (std::string ca(core::TrimSpace(settings.network.custom_ca_file)); !ca.empty()) {
    auto ctx = ContextWithCA(ca);
    if (!ctx) return core::Fail(ctx.error());
    cfg.ctx = std::move(*ctx);
  } else {
    cfg.ctx = netx::DefaultTLSContext();
  }
  cfg.sessions = cache ? std::move(cache) : std::make_shared<TLSSessionCache>();
  cfg.server_name = std::move(server_name);
  cfg.cache_key = std::move(cache_key);
  return cfg;
}

// What the BIO callbacks reach through BIO_get_data. raw is borrowed from TLSConn::raw_, which is
// declared before impl_ and so outlives it; SSL_free also releases the attached BIO.
struct TLSConn::Impl {
  SSL* ssl = nullptr;
  core::Conn* raw = nullptr;
  core::Error io_err;  // the last failure of raw beneath the TLS layer
  ~Impl() {
    if (ssl) SSL_free(ssl);
  }
};

namespace {

// A BIO over a core::Conn: blocking reads and writes that keep raw's own errors (timeouts, a
// closed connection) for the caller to report instead of OpenSSL's.
int ConnBioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = impl->raw->Write(std::span<const char>(data, len));
  if (!n) {
    impl->io_err = n.error();
    return 0;
  }
  *written = *n;
  return 1;
}

int ConnBioRead(BIO* bio, char* data, size_t len, size_t* got) {
  auto* impl = static_cast<TLSConn::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = impl->raw->Read(std::span<char>(data, len));
  if (!n) {
    // A plain end of stream is not recorded, so TLSCallError judges it by what OpenSSL reports.
    if (!core::Is(n.error(), core::ErrEOF)) impl->io_err = n.error();
    *got = 0;
    return 0;
  }
  *got = *n;
  return 1;
}

// OpenSSL flushes during the handshake and takes 0 as a failure, so flush has to succeed although
// nothing is buffered here.
long ConnBioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int ConnBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dovrik conn");
    BIO_meth_set_write_ex(m, ConnBioWrite);
    BIO_meth_set_read_ex(m, ConnBioRead);
    BIO_meth_set_ctrl(m, ConnBioCtrl);
    BIO_meth_set_create(m, ConnBioCreate);
    return m;
  }();
  return method;
}

}  // namespace

core::Result<std::unique_ptr<TLSConn>> TLSConn::New(core::ConnPtr raw, const TLSConfig& cfg,
                                                    TLSSessionPtr resume, SessionFunc on_session) {
  std::unique_ptr<TLSConn> c(new TLSConn());
  c->raw_ = std::move(raw);
  c->impl_ = std::make_unique<Impl>();
  c->impl_->raw = c->raw_.get();
  c->on_session_ = std::move(on_session);
  SSL* ssl = SSL_new(cfg.ctx ? cfg.ctx.get() : netx::DefaultTLSContext().get());
  if (!ssl) {
    c->raw_->Close();
    return core::Fail(core::Error::New("tls: cannot create a session"));
  }
  c->impl_->ssl = ssl;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // This only raises the floor: a context that already demands TLS 1.3 keeps it.
  if (SSL_get_min_proto_version(ssl) < TLS1_2_VERSION) SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
  // The final FTP reply tells whether a transfer was whole; a peer that closes without
  // close_notify ends the stream like plain FTP.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Server name indication carries host names only, so an address is not sent; it is matched
  // against the certificate's IP entries instead.
  if (auto ip = netx::ParseIPLiteral(cfg.server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip->String().c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
    SSL_set1_host(ssl, cfg.server_name.c_str());
  }
  if (resume) SSL_set_session(ssl, resume.get());
  BIO* bio = BIO_new(ConnBioMethod());
  if (!bio) {
    c->raw_->Close();
    return core::Fail(core::Error::New("tls: cannot create a session"));
  }
  BIO_set_data(bio, c->impl_.get());
  // Passing one BIO for both directions hands over its single reference, so it is not freed here.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  return c;
}

TLSConn::~TLSConn() { raw_->Close(); }

bool TLSConn::Resumed() const { return handshaken_ && SSL_session_reused(impl_->ssl) == 1; }

core::Error TLSConn::TLSCallError(int rc, std::string_view op) {
  int err = SSL_get_error(impl_->ssl, rc);
  // The transport's error goes out once and is then reset, so that it cannot be blamed for a later
  // call.
  if (impl_->io_err) {
    ERR_clear_error();
    core::Error io = impl_->io_err;
    impl_->io_err = core::Error();
    return io;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return core::ErrEOF;
  // The transport ended without an OpenSSL error: a normal end for a read, a cut-off for a
  // handshake or a write.
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return op == "read" ? core::ErrEOF : core::ErrUnexpectedEOF;
  }
  return netx::TLSFailureError(impl_->ssl);
}

void TLSConn::NoteSession() {
  if (!on_session_) return;
  SSL_SESSION* now = SSL_get0_session(impl_->ssl);
  // TLS 1.3 servers send their tickets after the handshake: a new one replaces the session.
  if (!now || now == last_session_ || !SSL_SESSION_is_resumable(now)) return;
  last_session_ = now;
  // SSL_get0_session only lends its pointer; the extra reference is the one the shared_ptr's
  // deleter gives back.
  SSL_SESSION_up_ref(now);
  on_session_(TLSSessionPtr(now, SSL_SESSION_free));
}

core::Result<void> TLSConn::Handshake(const core::Context& ctx) {
  if (handshaken_) return {};
  if (handshake_err_) return core::Fail(handshake_err_);
  auto deadline = ctx.Deadline();
  if (deadline) raw_->SetDeadline(*deadline);
  // Cancellation sets a deadline in the past, so that a blocked transport call returns.
  auto reg = ctx.OnDone([this] { raw_->SetDeadline(core::SteadyTime(std::chrono::seconds(1))); });
  auto ok = EnsureHandshake();
  // The registration is dropped before the deadline is cleared, so that a later cancellation does
  // not cut off reads and writes after the handshake.
  reg = core::Context::Registration();
  if (deadline) raw_->SetDeadline(std::nullopt);
  if (!ok) {
    // The context's error replaces the timeout it caused, but handshake_err_ keeps the underlying
    // one for later calls.
    if (auto err = ctx.Err()) return core::Fail(err);
    return ok;
  }
  return {};
}

// A failed handshake is remembered and closes raw_, so later calls return the same error without
// using the SSL object again.
core::Result<void> TLSConn::EnsureHandshake() {
  if (handshaken_) return {};
  if (handshake_err_) return core::Fail(handshake_err_);
  int rc = SSL_do_handshake(impl_->ssl);
  if (rc != 1) {
    handshake_err_ = TLSCallError(rc, "tls handshake");
    raw_->Close();
    return core::Fail(handshake_err_);
  }
  handshaken_ = true;
  NoteSession();
  return {};
}

core::Result<size_t> TLSConn::Read(std::span<char> buf) {
  if (auto ok = EnsureHandshake(); !ok) return core::Fail(ok.error());
  if (buf.empty()) return size_t{0};
  size_t got = 0;
  int rc = SSL_read_ex(impl_->ssl, buf.data(), buf.size(), &got);
  if (rc != 1) return core::Fail(TLSCallError(rc, "read"));
  NoteSession();
  return got;
}

core::Result<size_t> TLSConn::Write(std::span<const char> buf) {
  if (auto ok = EnsureHandshake(); !ok) return core::Fail(ok.error());
  size_t done = 0;
  // A context with partial writes enabled may accept less than asked, hence the loop. On an error
  // the count so far is not reported.
  while (done < buf.size()) {
    size_t wrote = 0;
    int rc = SSL_write_ex(impl_->ssl, buf.data() + done, buf.size() - done, &wrote);
    if (rc != 1) return core::Fail(TLSCallError(rc, "write"));
    done += wrote;
  }
  return done;
}

}  // namespace dovrik::ftpdl
