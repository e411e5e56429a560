/*
 * Resolves host names by POSTing DNS queries over HTTPS with libcurl. LookupIP settles literals
 * and localhost itself and passes the rest to LookupType, which answers from the cache, joins a
 * running query for the same name and type, or starts a worker thread for one. The worker runs
 * Query, which borrows a curl handle from the pool, classifies failures and stores the outcome,
 * and then publishes the result to the waiting callers. The resolver's mutex covers cache, running
 * calls and workers; the handle pool and the individual calls have their own.
 */
#include "netx/doh.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>

#include "core/classify.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/text.h"
#include "core/url.h"
#include "netx/conn.h"
#include "netx/dnsmsg.h"

namespace dovrik::netx {
namespace {

using namespace std::chrono_literals;

// Lookups need Now() < expires, so without this floor an answer with TTL 0 would be stale as soon
// as it was stored.
constexpr auto kMinTTL = 5s;
constexpr auto kMaxTTL = 3600s;
constexpr auto kNegativeTTL = 30s;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxBody = 65536;
constexpr size_t kMaxIdle = 4;
constexpr size_t kRefusalDrain = 4096;

// The state of one transfer, shared by Query and the curl callbacks. It lives on Query's stack, so
// it is valid only while curl_easy_perform runs.
struct Exchange {
  const core::Context* ctx;
  CURL* handle;
  std::string body;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // At most kMaxBody + 1 bytes are kept; the one extra byte is what shows that the limit was
  // passed. With 65,000 bytes held and 16,384 arriving, 537 are appended, the size becomes 65,537
  // and the transfer is stopped.
  ex->body.append(data, std::min(len, kMaxBody + 1 - std::min(ex->body.size(), kMaxBody + 1)));
  long status = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  // Of a refusal only a little is read before the connection is given up.
  if (status != 200 && ex->body.size() >= kRefusalDrain) return 0;
  if (ex->body.size() > kMaxBody) {
    ex->too_large = true;
    // Returning less than was offered makes curl end the transfer with CURLE_WRITE_ERROR;
    // too_large lets Query tell this case from a real write failure.
    return 0;
  }
  return len;
}

// A non-zero return aborts the transfer. This is how the query limit reaches curl, as no limit for
// the whole transfer is set on the handle.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->IsDone() ? 1 : 0;
}

// Curl calls this once its own TLS setup is done, so the file's certificates are added to the
// roots already in the store and do not replace them. A file that can't be loaded fails the
// connection.
CURLcode AddRoots(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

// A pool of curl handles. A handle keeps its open connections between transfers, so reusing one
// can save a new TCP and TLS handshake. A handle that was taken belongs to the taker until Give,
// and the destructor frees just those in the pool.
struct DoHResolver::Impl {
  std::mutex mu;  // guards idle
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
  CURL* Take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return curl_easy_init();
    // The handle returned last is the one most likely to have a live connection.
    CURL* c = idle.back();
    idle.pop_back();
    return c;
  }
  void Give(CURL* c) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(c);
    } else {
      curl_easy_cleanup(c);
    }
  }
};

// One running query and those waiting for it. mu guards done and result, and result means nothing
// until done is true. The worker and the waiters share ownership, so it outlives whichever leaves
// first.
struct DoHResolver::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  core::Result<std::vector<IP>> result = std::vector<IP>{};
};

core::Result<std::shared_ptr<DoHResolver>> DoHResolver::New(DoHOptions opts) {
  auto url = core::ParseURL(core::TrimSpace(opts.endpoint));
  if (!url || core::AsciiLower(url->scheme) != "https" || url->Hostname().empty()) {
    return core::Fail(core::Error(core::NewError(core::ErrorKind::kInvalidInput, "dns",
                                                 "network.dns.dohUrl must be an https:// URL")));
  }
  static std::once_flag curl_init;
  // curl_global_init has to run before the first handle is made, and once is enough for all
  // resolvers of the process.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<DoHResolver> r(new DoHResolver());
  if (!opts.clock) opts.clock = &core::SystemClock();
  r->server_ = url->Hostname();
  r->opts_ = std::move(opts);
  r->impl_ = std::make_unique<Impl>();
  return r;
}

DoHResolver::~DoHResolver() {
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> workers;
  {
    // The threads are moved out under the lock but joined after it is released: a worker still
    // needs mu_ to store its answer and remove its call, so joining under the lock would deadlock.
    // Joining here also keeps the members alive for the workers, which hold a bare this.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();
}

void DoHResolver::CloseIdleConnections() {
  std::vector<CURL*> idle;
  {
    // Handles in use by a query are not in the pool and keep their connections. The cleanup runs
    // outside the lock so that it does not hold up Take and Give.
    std::lock_guard lock(impl_->mu);
    idle.swap(impl_->idle);
  }
  for (CURL* c : idle) curl_easy_cleanup(c);
}

size_t DoHResolver::CacheSize() {
  std::lock_guard lock(mu_);
  return cache_.size();
}

core::Result<std::vector<IP>> DoHResolver::LookupIP(const core::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view host) {
  std::string name = core::NormalizeHost(host);
  if (name.empty()) return core::Fail(DNSErr("empty host name", std::string(host), "", false, true));
  if (auto ip = ParseIPLiteral(name)) return std::vector<IP>{*ip};
  if (name == "localhost" || name.ends_with(".localhost")) {
    IP v6 = *ParseIP("::1");
    if (network == "ip4") return std::vector<IP>{IP::V4(127, 0, 0, 1)};
    if (network == "ip6") return std::vector<IP>{v6};
    return std::vector<IP>{IP::V4(127, 0, 0, 1), v6};
  }
  if (network == "ip4") return LookupType(ctx, name, kTypeA);
  if (network == "ip6") return LookupType(ctx, name, kTypeAAAA);
  // AAAA is asked on a second thread while A is asked on this one. The captured references stay
  // valid because get() waits for that thread, as would the future's destructor.
  auto aaaa = std::async(std::launch::async, [&] { return LookupType(ctx, name, kTypeAAAA); });
  auto a = LookupType(ctx, name, kTypeA);
  return MergeAddressAnswers(a, aaaa.get(), host, server_);
}

core::Result<std::vector<IP>> DoHResolver::LookupType(const core::Context& ctx,
                                                      const std::string& name, uint16_t qtype) {
  Key key{name, qtype};
  std::shared_ptr<Call> call;
  {
    // Looking in the cache and joining or creating the call happen under one lock, so two callers
    // can't both find nothing and start a query each.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && opts_.clock->Now() < it->second.expires) {
      if (it->second.not_found) return core::Fail(DNSErr("no such host", name, server_, false, true));
      return it->second.ips;
    }
    auto& slot = calls_[key];
    if (!slot) {
      slot = std::make_shared<Call>();
      call = slot;
      // Finished workers are reaped when a new one starts. Destroying a jthread joins it, but the
      // flag is the worker's last action, after it has released mu_, so this join is short even
      // with the lock held.
      std::erase_if(workers_, [](auto& w) { return w.second->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.emplace_back(std::jthread([this, key, call, done] {
        // The limit starts from a background context and not from ctx, because other callers may
        // be waiting for the same result.
        auto [qctx, cancel] = core::WithTimeout(core::Context::Background(), opts_.query_limit);
        auto r = Query(qctx, key.name, key.qtype);
        cancel();
        {
          std::lock_guard l(mu_);
          // Query has already stored a cacheable answer by now. Removing the call before that
          // would leave a gap in which a new caller finds neither and sends a second query.
          calls_.erase(key);
        }
        {
          std::lock_guard l(call->mu);
          call->result = std::move(r);
          call->done = true;
        }
        call->cv.notify_all();
        done->store(true);
      }), done);
    } else {
      call = slot;
    }
  }
  // The callback takes call->mu before notifying, so it can't fall between a waiter's check of the
  // condition and its going to sleep. It is registered before this thread locks that mutex, and it
  // holds its own reference to the call.
  auto reg = ctx.OnDone([call] {
    std::lock_guard l(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock l(call->mu);
  call->cv.wait(l, [&] { return call->done || ctx.IsDone(); });
  // A finished result wins even if ctx has ended too. It is copied, since other waiters read the
  // same one.
  if (call->done) return call->result;
  core::Error err = ctx.Err();
  return core::Fail(DNSErr(err.Message(), name, server_, core::Is(err, core::ErrDeadlineExceeded), false));
}

core::Result<std::vector<IP>> DoHResolver::Query(const core::Context& ctx, const std::string& name,
                                                 uint16_t qtype) {
  std::string qname = name + ".";
  if (qname.size() > 255) return core::Fail(DNSErr("invalid host name", name, "", false, true));
  auto wire = BuildQuery(0, qname, qtype);
  if (!wire) return core::Fail(DNSErr(wire.error().Message(), name, server_, false, false));

  CURL* c = impl_->Take();
  if (!c) return core::Fail(DNSErr("invalid DoH URL", name, server_, false, false));
  Exchange ex{&ctx, c};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/dns-message");
  headers = curl_slist_append(headers, "Accept: application/dns-message");
  std::string ua = "User-Agent: " + opts_.user_agent;
  headers = curl_slist_append(headers, opts_.user_agent.empty() ? "User-Agent:" : ua.c_str());
  // Reset drops the options of the last transfer, including its pointers into a stack frame that
  // is gone, but keeps the open connections.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, opts_.endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl does not copy the body, so wire has to live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, wire->data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(wire->size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 is used if the TLS handshake negotiates it, HTTP/1.1 otherwise.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Queries run on several threads, where curl must not use signals for its time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.timeout).count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!opts_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &opts_.ca_file);
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* ct_raw = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct_raw);
  std::string content_type = ct_raw ? core::AsciiLower(ct_raw) : "";
  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  // The header list and errbuf end with this call, so the handle must let go of them before it is
  // pooled. What is needed from the handle, such as the content type it owns, is copied before
  // Give, after which another thread may use it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  impl_->Give(c);

  // The status is checked before rc: a long 503 page is cut off by OnBody and ends in a write
  // error, yet should be reported as HTTP 503. Status 0 means that no response came.
  if (status != 0 && status != 200) {
    return core::Fail(DNSErr(fmt::format("DoH server answered HTTP {}", status), name, server_, false, false));
  }
  // An oversized body goes on to the content type check, so a huge HTML page is reported as
  // text/html and not as too large.
  if (rc != CURLE_OK && !(ex.too_large && rc == CURLE_WRITE_ERROR)) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    core::Error cause;
    // An abort by OnProgress has its own curl code, which does not say why; the context does, so
    // it is asked first.
    if (ctx.IsDone()) {
      cause = ctx.Err();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      cause = NetErr("Post", opts_.endpoint, core::ErrIODeadline, true);
    } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      cause = core::Error(std::make_shared<core::TLSError>(core::TLSFailure::kVerifyFailed, text));
    } else if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
      cause = NetErr("dial tcp", "", core::SysErr("connect", static_cast<int>(os_errno)));
    } else {
      cause = core::Error::New(text);
    }
    auto te = core::ClassifyNetError(cause, "dns", server_);
    // A TLS failure is returned as classified, not wrapped as a DNS error, so that callers can
    // still see its kind.
    if (te->kind == core::ErrorKind::kTLS) return core::Fail(core::Error(te));
    return core::Fail(DNSErr("DoH request failed: " + te->message, name, server_,
                             te->kind == core::ErrorKind::kTimeout, false));
  }
  // A missing content type is accepted, and the prefix match lets parameters such as ";
  // charset=binary" through.
  if (!content_type.empty() && !content_type.starts_with("application/dns-message")) {
    return core::Fail(DNSErr("DoH server answered " + content_type, name, server_, false, false));
  }
  if (ex.too_large) return core::Fail(DNSErr("DoH response too large", name, server_, false, false));
  auto ans = ParseDNSAnswer(ex.body, qtype, qname, 0);
  if (!ans) return core::Fail(DNSErr(ans.error().Message(), name, server_, false, false));
  core::Time now = opts_.clock->Now();
  if (!ans->ips.empty() && !ans->not_found) {
    // A TTL of 2 is kept for 5 s, one of 86,400 for 3,600 s.
    core::Duration ttl = std::clamp<core::Duration>(std::chrono::seconds(ans->ttl), kMinTTL, kMaxTTL);
    Store({name, qtype}, {ans->ips, false, now + ttl});
    return ans->ips;
  }
  // This covers NXDOMAIN and also a valid answer without addresses, for example a name that has
  // only the other address type.
  Store({name, qtype}, {{}, true, now + kNegativeTTL});
  return core::Fail(DNSErr("no such host", name, server_, false, true));
}

void DoHResolver::Store(const Key& key, Entry entry) {
  std::lock_guard lock(mu_);
  if (cache_.size() >= kMaxEntries) {
    core::Time now = opts_.clock->Now();
    // Expired entries go first. If that is not enough, entries are dropped from the front of the
    // map, that is in key order and not by age, until there is room for one more.
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
    while (cache_.size() >= kMaxEntries) cache_.erase(cache_.begin());
  }
  cache_[key] = std::move(entry);
}

}  // namespace dovrik::netx
