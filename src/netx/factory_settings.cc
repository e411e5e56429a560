// The factory's view of the settings: the normalized snapshot, its fingerprint, the proxy
// credential's part in it, and the TLS roots built from the custom CA file.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/kind.h"
#include "core/text.h"
#include "netx/factory.h"
#include "netx/tls_conn.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCAFile = 4 * 1024 * 1024;
constexpr long kSessionCache = 512;

std::string Mode(std::string_view raw, std::initializer_list<std::string_view> known,
                 std::string_view fallback) {
  std::string m = core::AsciiLower(core::TrimSpace(raw));
  for (std::string_view k : known) {
    if (m == k) return m;
  }
  return std::string(fallback);
}

core::Duration Seconds(int64_t s, core::Duration below_one) {
  return s < 1 ? below_one : core::Duration(std::chrono::seconds(s));
}

struct FNV {
  uint64_t h = 0xcbf29ce484222325ULL;
  void Add(std::string_view text) {
    for (unsigned char c : text) Byte(c);
    Byte(0);
  }
  void Byte(unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
};

std::shared_ptr<core::TaskError> TLSErr(std::string message, core::Error cause = {}) {
  auto te = core::NewError(core::ErrorKind::kTLS, "connect", std::move(message), std::move(cause));
  te->retryable = false;
  return te;
}

core::Error ReadErr(std::string_view what, int errnum) {
  return core::Errorf("{}: {}", what, std::strerror(errnum));
}

// The whole file, or more than kMaxCAFile bytes of it (the caller refuses that).
core::Result<std::string> ReadCapped(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    auto cause = ReadErr("open " + path, errno);
    return core::Fail(
        core::Error(TLSErr("cannot read network.customCaFile: " + cause.Message(), cause)));
  }
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxCAFile) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto cause = ReadErr("read " + path, errno);
      close(fd);
      return core::Fail(
          core::Error(TLSErr("cannot read network.customCaFile: " + cause.Message(), cause)));
    }
    if (n == 0) break;
    data.append(buf, std::min(static_cast<size_t>(n), kMaxCAFile + 1 - data.size()));
  }
  close(fd);
  return data;
}

std::shared_ptr<SSL_CTX> NewClientContext() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return nullptr;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_cache_size(c, kSessionCache);
  // Only the dialer's own TLS (https proxies, diagnosis) reads them; the HTTP transport has its
  // own.
  DeferSystemRoots(c);
  return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
}

}  // namespace

NetSettings SnapshotSettings(const core::Settings& s) {
  const auto& n = s.network;
  NetSettings ns;
  ns.proxy_mode = Mode(n.proxy.mode, {"none", "manual", "system"}, "system");
  ns.proxy_url = std::string(core::TrimSpace(n.proxy.url));
  ns.proxy_cred_id = std::string(core::TrimSpace(n.proxy.credential_id));
  ns.proxy_bypass.assign(n.proxy.bypass.begin(), n.proxy.bypass.end());
  ns.connect = Seconds(n.connect_timeout_sec, 15s);
  ns.read = Seconds(n.read_timeout_sec, 0s);
  ns.tls_handshake = Seconds(n.tls_handshake_timeout_sec, 15s);
  ns.ip_mode = Mode(n.ip_mode, {"ipv4", "ipv6"}, "auto");
  ns.dns_mode = Mode(n.dns.mode, {"doh", "custom"}, "system");
  ns.dns_servers.assign(n.dns.servers.begin(), n.dns.servers.end());
  ns.doh_url = std::string(core::TrimSpace(n.dns.doh_url));
  ns.ca_file = std::string(core::TrimSpace(n.custom_ca_file));
  ns.http2 = n.enable_http2;
  ns.host_cap = std::max<int64_t>(s.downloads.max_connections_per_host, 0);
  ns.host_rps = std::max(n.per_host_requests_per_sec, 0.0);
  return ns;
}

uint64_t Fingerprint(const NetSettings& ns, std::string_view cred_key) {
  FNV f;
  for (std::string_view t : {std::string_view(ns.proxy_mode), std::string_view(ns.proxy_url),
                             std::string_view(ns.proxy_cred_id), cred_key}) {
    f.Add(t);
  }
  for (const auto& b : ns.proxy_bypass) f.Add(b);
  f.Add("|");
  f.Add(core::FormatDuration(ns.connect));
  f.Add(core::FormatDuration(ns.read));
  f.Add(core::FormatDuration(ns.tls_handshake));
  f.Add(ns.ip_mode);
  f.Add(ns.dns_mode);
  f.Add(ns.doh_url);
  for (const auto& d : ns.dns_servers) f.Add(d);
  f.Add("|");
  f.Add(ns.ca_file);
  f.Add(ns.http2 ? "true" : "false");
  if (!ns.ca_file.empty()) {
    struct stat st {};
    if (stat(ns.ca_file.c_str(), &st) != 0) {
      f.Add("missing");
    } else {
      f.Add(std::to_string(st.st_size));
      f.Add(std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                           st.st_mtim.tv_nsec));
    }
  }
  return f.h;
}

std::string CredEntry::Key() const {
  if (err) return "err";
  return ShortDigest({user, pass, typ, pattern});
}

bool CredEntry::ForProxy(std::string_view proxy_host) const {
  std::string_view p = core::TrimSpace(pattern);
  if (!p.empty()) return core::MatchHost(p, proxy_host);
  return typ == "proxy";
}

core::Result<TLSConfig> BuildTLSConfig(const std::string& ca_file) {
  TLSConfig cfg;
  if (ca_file.empty()) {
    cfg.ctx = LazyTLSContext(NewClientContext);
    cfg.trust = NewTrustStore("");
    return cfg;
  }
  auto ctx = NewClientContext();
  if (!ctx) return core::Fail(core::Error(TLSErr("cannot create the TLS settings")));
  cfg.ctx = LazyTLSContext::Of(ctx);
  auto data = ReadCapped(ca_file);
  if (!data) return core::Fail(data.error());
  if (data->size() > kMaxCAFile) {
    return core::Fail(core::Error(TLSErr("network.customCaFile is too large")));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(data->data(), static_cast<int>(data->size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  int added = 0;
  // Blocks that are not certificates, or do not parse, are skipped like a lenient PEM pool does.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = der;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        X509_STORE_add_cert(store, cert);  // an already present root is no failure
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
        ++added;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  if (added == 0) {
    return core::Fail(core::Error(TLSErr("network.customCaFile contains no PEM certificate")));
  }
  char* pem = nullptr;
  long n = BIO_get_mem_data(out.get(), &pem);
  cfg.extra_ca_pem.assign(pem, static_cast<size_t>(n));
  cfg.trust = NewTrustStore(cfg.extra_ca_pem);
  return cfg;
}

}  // namespace dovrik::netx
