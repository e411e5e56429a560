// Internal to the curl transport: one session (a curl multi handle holding one easy handle, so its
// connection cache holds the one connection the session reuses), the state one transport's
// sessions share (DNS cache and TLS sessions through a curl share handle, the extra trusted
// certificates), and the mapping of curl's failures to the error records the classification reads.
//
// Thread-safety: a session is driven by one thread at a time; Shared is safe for concurrent use
// (curl locks the share handle through its callbacks).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netx/proxy.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;

namespace dovrik::netx::curlx {

// The roots a transport's TLS connections verify against, parsed once for all of them: the CA
// bundle and folder curl itself would read, and the extra certificates. Each connection otherwise
// has curl parse the whole bundle again (tens of milliseconds), since curl caches it per multi
// handle and every session has its own. Thread-safe; the store is loaded at the first handshake.
class TrustStore {
 public:
  explicit TrustStore(std::vector<std::shared_ptr<X509>> extra);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes ctx verify against the store (shared, not copied). False when it cannot be made.
  bool InstallInto(SSL_CTX* ctx);

  // How many stores this process has loaded so far.
  static int Loads();

 private:
  void Load();

  std::vector<std::shared_ptr<X509>> extra_;
  std::once_flag once_;
  X509_STORE* store_ = nullptr;  // set once under once_
};

struct Shared {
  Shared();
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::shared_ptr<TrustStore> trust;  // every TLS context's roots
};

// Parses every certificate of pem; fails when there is text but no certificate in it.
[[nodiscard]] core::Result<std::vector<std::shared_ptr<X509>>> ParseCertificates(
    std::string_view pem);

// The facts about a failed exchange that decide its error.
struct Failure {
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  long proxy_code = 0;    // CURLINFO_PROXY_ERROR
  long connect_code = 0;  // status of the proxy's CONNECT answer, 0 for none
  long verify = 0;        // X509 result of the server's certificate
  long proxy_verify = 0;  // X509 result of the proxy's certificate
  std::string text;       // curl's error buffer
  std::string host;       // the request's host name
  std::string host_port;  // host:port of the request
  std::optional<ProxySpec> proxy;
  bool tunnelled = false;  // the way through the proxy was set up (or there was no proxy)
  bool headers_done = false;
};

// The error of a failed exchange, under ctx (an ended context gives its own error).
[[nodiscard]] core::Error MappedFailureError(const core::Context& ctx, const Failure& f);

class Session {
 public:
  Session(std::shared_ptr<Shared> shared, std::string key);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURL* easy() const { return easy_; }
  const std::string& key() const { return key_; }
  std::chrono::steady_clock::time_point idle_since;

  // Resets the easy handle for a new exchange and installs the callbacks (the caller sets the
  // options of the request afterwards, then calls Start).
  void Prepare(size_t receive_buffer);
  // Keeps list alive and freed with the exchange.
  curl_slist* Keep(curl_slist* list);
  std::string& body() { return body_; }

  // Starts the exchange under ctx, waking the session when ctx ends.
  [[nodiscard]] core::Result<void> Start(const core::Context& ctx, core::Duration header_timeout);
  // Drives until the final response's head is complete (or the exchange failed).
  [[nodiscard]] core::Result<void> AwaitHeaders();
  // Pulls up to buf.size() body bytes; 0 at the body's clean end.
  [[nodiscard]] core::Result<size_t> Read(std::span<char> buf);
  // Ends the exchange; true when the connection can serve another one.
  bool Finish();
  // Finish for a reader that stopped before asking past the body's end (a ranged read stops at
  // its last byte): first one look, without waiting, for the end of the answer. False, as from
  // Finish, when the connection cannot serve another exchange (more could still come).
  bool FinishIfComplete();

  int status() const { return status_; }
  const std::string& proto() const { return proto_; }
  const std::vector<std::string>& head_lines() const { return lines_; }
  void set_failure_context(Failure f) { failure_ = std::move(f); }
  // The body ends with the TLS stream, so that stream must end with close-notify.
  void set_ends_with_tls_stream(bool v) { ends_with_tls_stream_ = v; }
  // Installed on each TLS context curl makes for the session's connection: notes close-notify.
  static void Watch(CURL* easy, SSL_CTX* ctx);
  // Refuses every connection of this exchange to this machine's own addresses (own_machine.h):
  // the exchange then fails with that refusal. Set after Prepare.
  void RefuseOwnMachine();

 private:
  struct Waker;
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  template <class Ready>
  [[nodiscard]] core::Result<void> Drive(Ready ready);
  void Collect();
  [[nodiscard]] core::Error FailedError();
  size_t Available() const { return queue_.size() - queue_pos_; }
  void Detach();

  std::shared_ptr<Shared> shared_;
  std::string key_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::shared_ptr<Waker> waker_;
  core::Context::Registration reg_;
  core::Context ctx_ = core::Context::Background();
  bool attached_ = false;

  // One exchange.
  std::vector<curl_slist*> lists_;
  std::string body_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<std::string> lines_;
  int status_ = 0;
  std::string proto_;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Body bytes curl delivered and Read had no room for: queue_ from queue_pos_ on.
  std::string queue_;
  size_t queue_pos_ = 0;
  // The buffer of a Read waiting in Drive, and how much of it deliveries filled.
  std::span<char> direct_;
  size_t direct_n_ = 0;
  size_t pause_at_ = 0;
  bool paused_ = false;
  core::Duration header_timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
  Failure failure_;
  bool ends_with_tls_stream_ = false;
  bool close_notify_ = false;
  bool own_machine_refused_ = false;  // a connection of this exchange was refused
};

}  // namespace dovrik::netx::curlx
