/*
 * Runs one HTTP exchange at a time on a curl easy handle within a multi handle of its own, driven
 * by the calling thread. Prepare clears the last exchange and Start attaches the handle;
 * AwaitHeaders and Read then pump Drive until a head or body bytes are there, and Finish detaches
 * and tells whether the session can be used again. curl's callbacks run inside those calls and
 * fill the status, the header lines and the queue that they read. Sessions with the same Shared
 * have DNS and TLS session caches in common, and a TrustStore lends one set of loaded roots to
 * many TLS contexts.
 */
#include "netx/curl_session.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/classify.h"
#include "core/text.h"
#include "netx/conn.h"
#include "netx/own_machine.h"

namespace dovrik::netx::curlx {
namespace {

// Each kind of shared data has its own mutex, so DNS and TLS session use do not block each other.
// The access mode is ignored: readers exclude one another too.
void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}
void Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Shared*>(user)->locks[data].unlock();
}

// Longest wait between checks of the header time limit; ends of the context wake the loop at once.
constexpr int kMaxWaitMs = 1000;

}  // namespace

Shared::Shared() {
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, Unlock);
  // The callbacks get this address back, so a Shared must stay where it was built.
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// curl does not free a share that a handle still uses. Sessions hold a shared_ptr and clean up
// their handle before releasing it.
Shared::~Shared() { curl_share_cleanup(share); }

namespace {
std::atomic<int> trust_loads{0};
}  // namespace

TrustStore::TrustStore(std::vector<std::shared_ptr<X509>> extra) : extra_(std::move(extra)) {}

TrustStore::~TrustStore() {
  if (store_) X509_STORE_free(store_);
}

int TrustStore::Loads() { return trust_loads.load(); }

// When no store can be made, store_ stays null and InstallInto reports false.
void TrustStore::Load() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return;
  // The places curl was built to read, so that the roots stay the ones it would trust itself.
  CURL* probe = curl_easy_init();
  char* ca_file = nullptr;
  char* ca_path = nullptr;
  if (probe) {
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file);
    curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path);
  }
  // The strings belong to curl, so the probe is cleaned up only after they were used.
  if (ca_file && *ca_file) X509_STORE_load_file(store, ca_file);
  if (ca_path && *ca_path) X509_STORE_load_path(store, ca_path);
  if (probe) curl_easy_cleanup(probe);
  for (const auto& cert : extra_) X509_STORE_add_cert(store, cert.get());
  // As curl sets up its own store: a trusted intermediate ends a chain, trusted roots first.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  // A failed load leaves entries in this thread's OpenSSL error queue, where a later TLS call
  // could take them for its own.
  ERR_clear_error();
  store_ = store;
  trust_loads.fetch_add(1);
}

bool TrustStore::InstallInto(SSL_CTX* ctx) {
  // Concurrent callers wait for a single load, and a failed load is not tried again.
  std::call_once(once_, [this] { Load(); });
  if (!store_) return false;
  // The set1 form takes a reference of its own, so the context may outlive this TrustStore.
  SSL_CTX_set1_cert_store(ctx, store_);
  return true;
}

// Empty input is a valid empty list, while text without a readable certificate is an error.
// Reading stops at the first failure and keeps the certificates before it.
core::Result<std::vector<std::shared_ptr<X509>>> ParseCertificates(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> out;
  if (pem.empty()) return out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.emplace_back(cert, X509_free);
  }
  BIO_free(bio);
  // The loop ends through a PEM error even after good input, so the queue is cleared here.
  ERR_clear_error();
  if (out.empty()) return core::Fail(core::Error::New("no PEM certificate in the extra roots"));
  return out;
}

// What the context's callback holds in place of the session. Once the destructor has set multi to
// null, a late callback finds nothing to wake.
struct Session::Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

Session::Session(std::shared_ptr<Shared> shared, std::string key)
    : shared_(std::move(shared)), key_(std::move(key)) {
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  // The session runs one exchange at a time, so one kept connection is enough.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
  waker_ = std::make_shared<Waker>();
  waker_->multi = multi_;
}

Session::~Session() {
  {
    // Waits for a callback that is just waking the multi handle, which must not be freed under it.
    std::lock_guard l(waker_->mu);
    waker_->multi = nullptr;
  }
  reg_ = core::Context::Registration();
  // The easy handle has to leave the multi handle before either is freed. curl does not copy
  // header lists, so they go last.
  Detach();
  curl_multi_cleanup(multi_);
  curl_easy_cleanup(easy_);
  for (curl_slist* l : lists_) curl_slist_free_all(l);
}

void Session::Detach() {
  if (attached_) curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

// Needs the previous exchange to be finished, because it frees lists that a running transfer would
// still read. The connection kept in the multi handle survives.
void Session::Prepare(size_t receive_buffer) {
  for (curl_slist* l : lists_) curl_slist_free_all(l);
  lists_.clear();
  body_.clear();
  lines_.clear();
  status_ = 0;
  proto_.clear();
  headers_done_ = done_ = paused_ = false;
  result_ = CURLE_OK;
  queue_.clear();
  queue_pos_ = 0;
  // At least one full delivery of curl, which is 16384 bytes: a receive buffer of 1000 still
  // pauses at 16384.
  pause_at_ = std::max<size_t>(receive_buffer, CURL_MAX_WRITE_SIZE);
  sent_at_.reset();
  errbuf_[0] = '\0';
  failure_ = Failure();
  ends_with_tls_stream_ = close_notify_ = own_machine_refused_ = false;

  // The reset drops every option, so those below and any set by the caller are needed again for
  // each exchange.
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Session::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Session::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer));
}

// Has effect only after Prepare, whose reset would remove both options.
void Session::RefuseOwnMachine() {
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Session::OnOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
}

// curl calls this for each address it is about to connect to, so the check sees the resolved
// address and not just the name. The flag lets FailedError tell a refusal from an ordinary connect
// failure.
curl_socket_t Session::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  IP ip;
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    ip = IP::V4(b[0], b[1], b[2], b[3]);
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  } else {
    // Only IP connections have a place to check; curl opens no other kind here.
    static_cast<Session*>(self)->own_machine_refused_ = true;
    return CURL_SOCKET_BAD;
  }
  if (OwnMachineAddress(ip)) {
    static_cast<Session*>(self)->own_machine_refused_ = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The session owns the list until the next Prepare, Finish or its own end; null is passed through.
curl_slist* Session::Keep(curl_slist* list) {
  if (list) lists_.push_back(list);
  return list;
}

// Records that the server ended its TLS stream properly, which Read needs to tell the end of a
// body from a cut.
void Session::Watch(CURL* easy, SSL_CTX* ctx) {
  void* self = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
  SSL_CTX_set_app_data(ctx, self);
  SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int value) {
    // The read-alert mask has several bits, one shared with sent alerts, so all of them are
    // compared. The low byte of value is the alert's description: 0x0100 is a warning-level
    // close-notify.
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    if (auto* s = static_cast<Session*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) s->close_notify_ = true;
  });
}

// Only attaches the handle; the exchange begins when AwaitHeaders drives it.
core::Result<void> Session::Start(const core::Context& ctx, core::Duration header_timeout) {
  ctx_ = ctx;
  header_timeout_ = header_timeout;
  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) return core::Fail(core::Errorf("curl: {}", curl_multi_strerror(mc)));
  attached_ = true;
  // Captures the waker and not the session, which may be gone when the context ends.
  // curl_multi_wakeup may be called from another thread.
  reg_ = ctx.OnDone([w = waker_] {
    std::lock_guard l(w->mu);
    if (w->multi) curl_multi_wakeup(w->multi);
  });
  return {};
}

// Gets one header line per call. It returns the full length in all cases, as curl takes any other
// count for a failure.
size_t Session::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* s = static_cast<Session*>(self);
  size_t len = size * n;
  if (s->headers_done_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // Interim answers (100 Continue, 103 Early Hints) are skipped; the next head follows.
    if (s->status_ >= 100 && s->status_ < 200 && s->status_ != 101) {
      s->lines_.clear();
      s->status_ = 0;
      return len;
    }
    s->headers_done_ = true;
    return len;
  }
  // A status line starts a new head, so earlier lines are dropped. "HTTP/1.1 200 OK" gives the
  // protocol "HTTP/1.1" and a status that grows 2, 20, 200.
  if (line.starts_with("HTTP/")) {
    s->lines_.clear();
    size_t sp = line.find(' ');
    s->proto_ = std::string(line.substr(0, sp));
    s->status_ = 0;
    if (sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        s->status_ = s->status_ * 10 + (c - '0');
      }
    }
    return len;
  }
  // A folded line continues the one before: "A: b" followed by "  c" becomes "A: b c".
  if ((line.front() == ' ' || line.front() == '\t') && !s->lines_.empty()) {
    s->lines_.back() += ' ';
    s->lines_.back() += core::TrimSpace(line);
    return len;
  }
  s->lines_.emplace_back(line);
  return len;
}

size_t Session::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* s = static_cast<Session*>(self);
  const size_t whole = size * n;
  size_t len = whole;
  // A waiting Read's buffer takes what fits first: no copy through the queue, and the queue
  // holds only the rest.
  if (size_t room = s->direct_.size() - s->direct_n_) {
    // With 60 bytes of room and 100 delivered, 60 go to the reader and 40 to the queue. Outside a
    // waiting Read direct_ is empty, so everything is queued.
    size_t take = std::min(len, room);
    std::memcpy(s->direct_.data() + s->direct_n_, data, take);
    s->direct_n_ += take;
    data += take;
    len -= take;
    if (len == 0) return whole;
  }
  // Every delivery is taken, and receiving pauses once enough waits: a refused delivery would
  // be copied into a buffer of curl's own and handed over again on resuming. The rest of curl's
  // current read still comes while paused, so at most one receive buffer more waits.
  if (s->queue_pos_ > 0 && s->queue_pos_ >= s->queue_.size() / 2) {
    // What was taken goes before the queue grows: it stays within about two deliveries.
    s->queue_.erase(0, s->queue_pos_);
    s->queue_pos_ = 0;
  }
  s->queue_.append(data, len);
  if (!s->paused_ && s->Available() >= s->pause_at_) {
    s->paused_ = true;
    curl_easy_pause(s->easy_, CURLPAUSE_RECV);
  }
  return whole;
}

void Session::Collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      // The message is valid only until curl's next calls, so its result is copied now.
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

// Pumps curl until ready() holds or the transfer ends. Success can mean either, so callers check
// their own condition and then result_.
template <class Ready>
core::Result<void> Session::Drive(Ready ready) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return core::Fail(core::Errorf("curl: {}", curl_multi_strerror(mc)));
    Collect();
    // Tested before the context, so data that has arrived wins over a cancellation.
    if (ready() || done_) return {};
    if (auto err = ctx_.Err()) return core::Fail(err);
    int wait = kMaxWaitMs;
    if (header_timeout_.count() > 0 && !headers_done_) {
      auto now = std::chrono::steady_clock::now();
      if (!sent_at_) {
        curl_off_t pre = 0;
        curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre);
        // The header limit counts from the first pass that sees the connection set up, so time
        // spent on connecting and the TLS handshake is not charged to it.
        if (pre > 0) sent_at_ = now;
      }
      if (sent_at_) {
        auto left = *sent_at_ + header_timeout_ - now;
        if (left <= core::Duration{0}) {
          return core::Fail(NetErr("read", failure_.host_port,
                                   core::Error::New("timeout awaiting response headers"), true));
        }
        // The cast cuts 0.4 ms to 0, and the added 1 keeps the loop from spinning; 300 ms left
        // gives a wait of 301.
        wait = static_cast<int>(std::min<int64_t>(
            wait, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      } else {
        wait = std::min(wait, 50);  // until the request is on its way
      }
    }
    // Returns early on socket activity or a wakeup. curl remembers a wakeup sent before the poll,
    // so a context ending in between is noticed at once.
    curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
  }
}

// Reads its facts from the easy handle, so it has to run before Prepare resets that handle.
core::Error Session::FailedError() {
  if (own_machine_refused_) {
    // Refused, unless another address of the name was connected and failed later on its own.
    curl_off_t connected = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) return OwnMachineRefusalError(failure_.host);
  }
  Failure f = failure_;
  f.code = result_;
  // The error buffer has the more exact text but may be empty; then curl's general text for the
  // code is used.
  f.text = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_easy_getinfo(easy_, CURLINFO_PROXY_ERROR, &f.proxy_code);
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &f.connect_code);
  curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &f.verify);
  curl_easy_getinfo(easy_, CURLINFO_PROXY_SSL_VERIFYRESULT, &f.proxy_verify);
  curl_off_t pre = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre);
  // True without a proxy, or once the way through it was open. MappedFailureError uses this to
  // tell the proxy's failures from the server's.
  f.tunnelled = !f.proxy || pre > 0 || f.connect_code == 200;
  f.headers_done = headers_done_;
  return MappedFailureError(ctx_, f);
}

core::Result<void> Session::AwaitHeaders() {
  if (auto r = Drive([this] { return headers_done_; }); !r) return core::Fail(r.error());
  if (headers_done_) return {};
  // curl is content but no complete head came, so this is reported as a malformed answer.
  if (result_ == CURLE_OK) {
    return core::Fail(NetErr("read", failure_.host_port,
                             core::WithMessage(core::ErrUnexpectedEOF, "malformed HTTP response")));
  }
  return core::Fail(FailedError());
}

// Returns 0 only for an empty buf or at the proper end of the body.
core::Result<size_t> Session::Read(std::span<char> buf) {
  if (auto err = ctx_.Err()) return core::Fail(err);
  if (buf.empty()) return 0;
  // Resumes at half the mark, for example at 8192 for 16384, so that receiving does not stop and
  // start with every small read.
  if (paused_ && Available() <= pause_at_ / 2) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver what curl held back at once
  }
  size_t n = 0;
  if (Available() == 0 && !done_) {
    // curl may write into the caller's buffer only during this Drive. Both fields are cleared
    // before any return, so no later delivery reaches it.
    direct_ = buf;
    auto r = Drive([this] { return direct_n_ > 0 || Available() > 0; });
    n = direct_n_;
    direct_ = {};
    direct_n_ = 0;
    if (!r) return core::Fail(r.error());
  }
  if (size_t have = Available()) {
    // A delivery overflows into the queue only after filling buf, so take is 0 in that case and
    // the rest waits for the next Read.
    size_t take = std::min(have, buf.size() - n);
    std::memcpy(buf.data() + n, queue_.data() + queue_pos_, take);
    n += take;
    queue_pos_ += take;
    if (queue_pos_ == queue_.size()) {
      // Drained: its room goes back, since most deliveries skip it and a download can last long.
      queue_ = std::string();
      queue_pos_ = 0;
    }
    return n;
  }
  if (n > 0) return n;
  if (result_ == CURLE_OK && ends_with_tls_stream_ && !close_notify_) {
    // A cut stream would otherwise pass for the end of the body.
    return core::Fail(NetErr("read", failure_.host_port,
                             core::WithMessage(core::ErrUnexpectedEOF,
                                               "unexpected EOF: TLS stream ended without close-notify")));
  }
  if (result_ == CURLE_OK) return 0;
  return core::Fail(FailedError());
}

// Reuse needs a transfer that ended well with its body fully read, and a body that was not ended
// by the close of the TLS stream. This is worked out before the state behind it is cleared.
bool Session::Finish() {
  reg_ = core::Context::Registration();
  bool reusable = done_ && result_ == CURLE_OK && Available() == 0 && !ends_with_tls_stream_;
  // Comes before the lists are freed, as an attached handle still points at them.
  Detach();
  ctx_ = core::Context::Background();
  for (curl_slist* l : lists_) curl_slist_free_all(l);
  lists_.clear();
  body_.clear();
  body_.shrink_to_fit();
  queue_ = std::string();
  queue_pos_ = 0;
  return reusable;
}

// The early false returns leave the session attached and its state in place, so the caller still
// has to end it.
bool Session::FinishIfComplete() {
  if (!attached_ || ctx_.Err()) return false;
  if (!done_ && result_ == CURLE_OK && Available() == 0) {
    // The last bytes usually come in the same read as the end of the answer; one look without
    // waiting tells whether curl has seen it. Anything more that comes makes it not reusable.
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return false;
    // Body bytes that came with this look are now in the queue, which makes Finish answer false.
    Collect();
  }
  return Finish();
}

}  // namespace dovrik::netx::curlx
