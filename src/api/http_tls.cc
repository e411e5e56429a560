// The listener's TLS context: the certificate, the key and the protocol rules of a remote listener.
#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include "api/internal/beast_io.h"
#include "api/internal/http_listener.h"

namespace dovrik::api {

namespace {

// Only HTTP/1.1 is spoken: a client offering nothing else gets no protocol at all.
int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                 unsigned int in_len, void*) {
  static constexpr unsigned char kWanted[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kWanted, sizeof(kWanted), in, in_len) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

core::Result<std::shared_ptr<TLSContext>> LoadTLSContext(const std::string& cert_file,
                                                          const std::string& key_file) {
  auto tls = std::make_shared<TLSContext>();
  boost::system::error_code ec;
  tls->context.set_options(boost::asio::ssl::context::default_workarounds |
                               boost::asio::ssl::context::no_sslv2 |
                               boost::asio::ssl::context::no_sslv3 |
                               boost::asio::ssl::context::single_dh_use,
                           ec);
  SSL_CTX* native = tls->context.native_handle();
  if (!ec && SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return core::Fail(core::Error::New("set the lowest TLS version"));
  }
  if (!ec) tls->context.use_certificate_chain_file(cert_file, ec);
  if (ec) return core::Fail(core::Errorf("load {}: {}", cert_file, ec.message()));
  tls->context.use_private_key_file(key_file, boost::asio::ssl::context::pem, ec);
  if (ec) return core::Fail(core::Errorf("load {}: {}", key_file, ec.message()));
  if (SSL_CTX_check_private_key(native) != 1) {
    return core::Fail(core::Errorf("{} does not match {}", key_file, cert_file));
  }
  SSL_CTX_set_alpn_select_cb(native, SelectHTTP11, nullptr);
  return tls;
}

}  // namespace dovrik::api
