// One of the two files of the package that include Boost.Beast and Asio (websocket_conn.cc is the
// other): they cost most of the package's compile time.
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include "api/decode.h"
#include "api/internal/http_listener.h"
#include "api/internal/lent_tls.h"
#include "core/text.h"

namespace dovrik::api {

const core::Error ErrServerClosed = core::Error::New("api: server closed");

struct TLSContext {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

// The end of one operation that a worker thread waits for.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t bytes = 0;
  void Set(error_code e, size_t n) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    ec = e;
    bytes = n;
    cv.notify_all();
  }
};

// The completion handler of a waited-for operation. One that is dropped without being called (an
// exception thrown on the I/O thread unwinds it) still wakes the waiter, with operation_aborted.
class Waker {
 public:
  explicit Waker(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;
  Waker(const Waker&) = delete;
  ~Waker() {
    if (outcome_) outcome_->Set(asio::error::operation_aborted, 0);
  }
  void operator()(error_code ec, size_t n = 0) { std::exchange(outcome_, nullptr)->Set(ec, n); }

 private:
  std::shared_ptr<Outcome> outcome_;
};

// Runs one asynchronous operation on the listener's I/O thread and waits for its end, so that the
// synchronous handlers on worker threads use the connection's time-outs. Never called on the I/O
// thread itself.
template <class Start>
std::pair<error_code, size_t> Block(asio::io_context& ioc, Start&& start) {
  auto outcome = std::make_shared<Outcome>();
  asio::post(ioc, [&start, outcome] { start(Waker(outcome)); });
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->done; });
  return {outcome->ec, outcome->bytes};
}

// Runs fn on the I/O thread and waits until it ran.
template <class Fn>
void OnIOThread(asio::io_context& ioc, Fn&& fn) {
  Block(ioc, [&](Waker done) {
    fn();
    done(error_code(), 0);
  });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a space, malformed escapes stay as written.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

template <class Stream>
class BeastRequest;

// Streams the body through the parser, counting it against the route's limit.
template <class Stream>
class BeastBody : public apiutil::BodyReader {
 public:
  explicit BeastBody(BeastRequest<Stream>& request) : request_(request) {}
  core::Result<size_t> Read(std::span<char> buffer) override;

 private:
  BeastRequest<Stream>& request_;
};

template <class Stream>
class BeastRequest : public ServerRequest {
 public:
  BeastRequest(asio::io_context& ioc, Stream& stream, beast::flat_buffer& buffer,
               http::request_parser<http::buffer_body>& parser, core::Context ctx, int local_port,
               std::string local, std::string peer, std::optional<core::Context> streams)
      : ioc_(ioc),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        ctx_(std::move(ctx)),
        local_port_(local_port),
        local_(std::move(local)),
        peer_(std::move(peer)),
        streams_(std::move(streams)),
        body_(*this) {
    const auto& h = parser_.get();
    method_ = std::string(h.method_string());
    target_ = std::string(h.target());
    size_t q = target_.find('?');
    path_ = target_.substr(0, q);
    if (q != std::string::npos) query_ = target_.substr(q + 1);
    has_body_ = !parser_.is_done();
  }

  std::string_view Method() const override { return method_; }
  std::string_view Path() const override { return path_; }
  std::vector<std::string> QueryValues(std::string_view name) const override {
    std::vector<std::string> out;
    std::string_view rest = query_;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      if (QueryUnescape(pair.substr(0, eq)) != name) continue;
      out.push_back(eq == std::string_view::npos ? std::string()
                                                 : QueryUnescape(pair.substr(eq + 1)));
    }
    return out;
  }
  std::string PathValue(std::string_view name) const override {
    auto it = path_values_.find(name);
    return it == path_values_.end() ? std::string() : it->second;
  }
  apiutil::BodyReader* Body() override { return has_body_ ? &body_ : nullptr; }
  core::Context Context() const override { return ctx_; }
  const apiutil::Access& Caller() const override { return access_; }

  std::string_view Header(std::string_view name) const override {
    const auto& fields = parser_.get();
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  }
  std::vector<std::string> HeaderValues(std::string_view name) const override {
    std::vector<std::string> out;
    auto range = parser_.get().equal_range(beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
    return out;
  }
  std::string_view Target() const override { return target_; }
  std::optional<uint64_t> ContentLength() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }
  int LocalPort() const override { return local_port_; }
  std::string PeerAddress() const override { return peer_; }
  std::string LocalAddress() const override { return local_; }
  uint64_t BodyLimit() const override { return limit_; }
  std::optional<core::Context> ListenerStreams() const override { return streams_; }
  void SetBodyLimit(uint64_t limit) override { limit_ = limit; }
  void SetAccess(apiutil::Access access) override { access_ = std::move(access); }
  void SetPathValues(std::map<std::string, std::string, std::less<>> values) override {
    path_values_ = std::move(values);
  }

  core::Result<TakenConnection> TakeConnection() override {
    if (taken_) return core::Fail(core::Error::New("api: the connection was already taken"));
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    TakenConnection out;
    error_code ec;
    OnIOThread(ioc_, [&] {
      tcp_layer.expires_never();
      if constexpr (!std::is_same_v<Stream, TLSStream>) out.fd = tcp_layer.socket().release(ec);
    });
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // The session cannot leave its stream: the stream is lent until the handler returns, and its
      // operations run on the listener's I/O thread.
      lent_.emplace(LentTLS{.ioc = ioc_, .stream = stream_, .shared = true});
      out.tls = &*lent_;
    } else if (ec) {
      return core::Fail(core::Errorf("api: take the connection: {}", ec.message()));
    }
    taken_ = true;
    out.buffered = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out;
  }

  core::Result<void> SetBodyDeadline(std::chrono::steady_clock::time_point at) override {
    if (taken_) return core::Fail(core::Error::New("the connection was taken over"));
    deadline_ = at;
    return {};
  }

  // Whether the body was read to its end (or there was none).
  bool BodyDone() const { return parser_.is_done(); }
  bool Taken() const { return taken_; }
  bool OverLimit() const { return over_limit_; }

 private:
  friend class BeastBody<Stream>;

  asio::io_context& ioc_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  core::Context ctx_;
  int local_port_;
  std::string local_, peer_;
  std::optional<core::Context> streams_;
  BeastBody<Stream> body_;
  std::string method_, target_, path_, query_;
  bool has_body_ = false;
  std::map<std::string, std::string, std::less<>> path_values_;
  apiutil::Access access_;
  uint64_t limit_ = UINT64_MAX;
  uint64_t read_ = 0;
  bool over_limit_ = false;
  bool continued_ = false;
  bool taken_ = false;
  std::optional<LentTLS> lent_;
  core::Error read_error_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

template <class Stream>
core::Result<size_t> BeastBody<Stream>::Read(std::span<char> buffer) {
  BeastRequest<Stream>& r = request_;
  if (r.over_limit_) return core::Fail(ErrBodyTooLarge);
  if (r.read_error_) return core::Fail(r.read_error_);
  if (r.parser_.is_done() || buffer.empty()) return 0;
  if (!r.continued_) {
    r.continued_ = true;
    // A client that asked to be invited sends the body only now.
    if (beast::iequals(r.parser_.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = Block(r.ioc_, [&](Waker handler) {
        asio::async_write(r.stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          std::move(handler));
      });
      (void)n;
      if (ec) {
        r.read_error_ = core::Errorf("read the request body: {}", ec.message());
        return core::Fail(r.read_error_);
      }
    }
  }
  // One byte past the limit is enough to know the body is too large.
  uint64_t allowed = r.limit_ - std::min(r.limit_, r.read_) + 1;
  size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), allowed));
  while (true) {
    auto& body = r.parser_.get().body();
    body.data = buffer.data();
    body.size = want;
    auto [ec, ignored] = Block(r.ioc_, [&](Waker handler) {
      auto& tcp_layer = beast::get_lowest_layer(r.stream_);
      if (r.deadline_) {
        tcp_layer.expires_at(*r.deadline_);
      } else {
        tcp_layer.expires_never();
      }
      http::async_read_some(r.stream_, r.buffer_, r.parser_, std::move(handler));
    });
    (void)ignored;
    if (ec == http::error::need_buffer) ec = {};
    size_t got = want - r.parser_.get().body().size;
    if (ec) {
      r.read_error_ = core::Errorf("read the request body: {}", ec.message());
      return core::Fail(r.read_error_);
    }
    r.read_ += got;
    if (r.read_ > r.limit_) {
      r.over_limit_ = true;
      return core::Fail(ErrBodyTooLarge);
    }
    if (got > 0 || r.parser_.is_done()) return got;
  }
}

// Writes bytes to the connection within the idle time-out; the connection's error, if any.
using RawWriter = std::function<error_code(const std::array<asio::const_buffer, 3>&)>;

class BeastResponse : public ServerResponse {
 public:
  // keep_alive: whether the connection may serve another request after a streamed answer.
  BeastResponse(bool head, unsigned version, RawWriter raw, std::function<bool()> keep_alive)
      : head_(head), version_(version), raw_(std::move(raw)), keep_alive_(std::move(keep_alive)) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (sent_) return;
    res_.set(beast::string_view(name.data(), name.size()),
             beast::string_view(value.data(), value.size()));
  }
  void WriteHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    status_ = status;
  }
  core::Result<void> Write(std::string_view data) override {
    if (!sent_) WriteHeader(200);
    written_ += data.size();
    if (!head_ && status_ != 204 && status_ != 304) res_.body().append(data);
    return {};
  }
  core::Result<void> Stream(int status, const apiutil::Producer& producer) override {
    if (sent_) return core::Fail(core::Error::New("api: the answer was already sent"));
    res_.erase(http::field::content_length);
    res_.set(http::field::transfer_encoding, "chunked");
    if (head_) {
      WriteHeader(status);
      return {};
    }
    class Chunks final : public apiutil::ChunkWriter {
     public:
      Chunks(BeastResponse& r, int status) : r_(r), status_(status) {}
      core::Result<void> Write(std::string_view data) override {
        if (data.empty()) return {};
        if (auto r = r_.SendHead(status_); !r) return core::Fail(r.error());
        std::string size = fmt::format("{:x}\r\n", data.size());
        static constexpr std::string_view kEnd = "\r\n";
        auto sent = r_.Send({asio::buffer(size), asio::buffer(data.data(), data.size()),
                             asio::buffer(kEnd.data(), kEnd.size())});
        if (sent) r_.written_ += data.size();
        return sent;
      }

     private:
      BeastResponse& r_;
      int status_;
    } chunks(*this, status);
    core::Result<void> done;
    try {
      done = producer(chunks);
    } catch (const std::exception& e) {
      done = core::Fail(core::Errorf("api: the answer's producer failed: {}", e.what()));
    }
    if (!done) {
      // Past the first chunk the answer can only be cut; before it, the handler answers instead.
      if (streamed_) {
        broken_ = true;
        close_ = true;
      } else {
        res_.erase(http::field::transfer_encoding);
      }
      return done;
    }
    if (auto r = SendHead(status); !r) return core::Fail(r.error());
    static constexpr std::string_view kLast = "0\r\n\r\n";
    return Send(
        {asio::buffer(kLast.data(), kLast.size()), asio::const_buffer(), asio::const_buffer()});
  }
  std::string HeaderValue(std::string_view name) const override {
    auto it = res_.find(beast::string_view(name.data(), name.size()));
    return it == res_.end() ? std::string() : std::string(it->value());
  }
  bool Sent() const override { return sent_; }
  int Status() const override {
    return sent_ && (status_ >= 200 || status_ == 101) ? status_ : 200;
  }
  uint64_t BytesWritten() const override { return written_; }
  void CloseAfter() override { close_ = true; }
  void AfterSent(std::function<void()> fn) override { after_sent_ = std::move(fn); }
  void OfferGzip(bool accepted) override {
    gzip_offered_ = true;
    gzip_accepted_ = accepted;
  }

  bool close() const { return close_; }
  // Whether Stream sent the answer (whole or broken) itself.
  bool streamed() const { return streamed_; }
  bool broken() const { return broken_; }
  bool streamed_keep_alive() const { return streamed_keep_alive_; }
  void RunAfterSent() {
    if (after_sent_) std::exchange(after_sent_, nullptr)();
  }
  // The message to send, status and lengths settled.
  http::response<http::string_body>& Finish(unsigned version, bool keep_alive) {
    if (!sent_) WriteHeader(200);
    res_.result(static_cast<unsigned>(status_));
    res_.version(version);
    bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (bodiless) {
      res_.erase(http::field::content_length);
      res_.body().clear();
    } else if (res_.find(http::field::transfer_encoding) != res_.end()) {
      // A HEAD answer to a streamed route: its GET would have no length either.
    } else if (!head_) {
      Compress();
      res_.set(http::field::content_length, std::to_string(res_.body().size()));
    } else if (res_.find(http::field::content_length) == res_.end()) {
      res_.set(http::field::content_length, std::to_string(written_));
    }
    res_.keep_alive(keep_alive && !close_);
    return res_;
  }

 private:
  // The status line and headers of a streamed answer, once.
  core::Result<void> SendHead(int status) {
    if (streamed_) return {};
    WriteHeader(status);
    streamed_ = true;
    res_.result(static_cast<unsigned>(status_));
    res_.version(version_);
    streamed_keep_alive_ = keep_alive_() && !close_;
    res_.keep_alive(streamed_keep_alive_);
    std::ostringstream head;
    head << res_.base();
    head_text_ = head.str();
    return Send({asio::buffer(head_text_), asio::const_buffer(), asio::const_buffer()});
  }
  core::Result<void> Send(const std::array<asio::const_buffer, 3>& pieces) {
    if (failed_) return core::Fail(failed_);
    error_code ec = raw_(pieces);
    if (ec) {
      failed_ = core::Errorf("api: send the answer: {}", ec.message());
      broken_ = true;
      close_ = true;
      return core::Fail(failed_);
    }
    return {};
  }

  // The held body gzip compressed, when offered, JSON, not already encoded and large enough.
  void Compress() {
    if (!gzip_offered_ || res_.body().size() < kMinGzipBody) return;
    if (res_.find(http::field::content_encoding) != res_.end()) return;
    auto type = res_.find(http::field::content_type);
    if (type == res_.end() || !std::string_view(type->value()).starts_with("application/json"))
      return;
    auto vary = res_.find(http::field::vary);
    std::string varies = vary == res_.end() ? std::string() : std::string(vary->value());
    res_.set(http::field::vary, varies.empty() ? "Accept-Encoding" : varies + ", Accept-Encoding");
    if (!gzip_accepted_) return;
    auto packed = GzipText(res_.body());
    if (!packed || packed->size() >= res_.body().size()) return;
    res_.body() = std::move(*packed);
    res_.set(http::field::content_encoding, "gzip");
  }

  bool head_;
  unsigned version_;
  RawWriter raw_;
  std::function<bool()> keep_alive_;
  bool streamed_ = false;
  bool broken_ = false;
  bool streamed_keep_alive_ = false;
  core::Error failed_;
  std::string head_text_;
  http::response<http::string_body> res_;
  bool sent_ = false;
  int status_ = 200;
  uint64_t written_ = 0;
  bool close_ = false;
  bool gzip_offered_ = false;
  bool gzip_accepted_ = false;
  std::function<void()> after_sent_;
};

// Threads that run the synchronous handlers, started as requests need them, at most max_threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_(std::max<size_t>(1, max_threads)) {}
  ~WorkerPool() { Stop(); }

  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // An idle worker woken for an earlier job counts as idle until it runs: a job with no idle
    // worker left for it gets a new thread, else jobs posted together all wait for that one.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }
  // Runs the queued jobs to their end and joins every thread.
  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    threads.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Unfinished TLS handshakes at once; a further one pushes out the oldest.
constexpr size_t kMaxHandshakes = 64;
// A declared body up to this size is read on the I/O thread before a worker takes the request.
constexpr uint64_t kPreReadBytes = 64 * 1024;

class BeastListener;

// Where a connection stands. Only the I/O thread reads or changes it.
enum class Phase {
  kHandshake,  // TLS handshake
  kWaiting,    // between requests, or reading a request's head or small body
  kBusy,       // a worker serves a request
  kClosed,     // the socket is closed
};

// What a worker leaves of a connection once a request was served.
enum class After { kKeepAlive, kClose, kLinger, kTaken };

// One connection: its waiting phases run asynchronously on the listener's I/O thread, each
// request on a worker thread. Owned by the operations and the job in progress: it ends, and gives
// its socket back, when the last of them is done.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(BeastListener& owner, tcp::socket socket, uint64_t serial);
  ~Conn();

  uint64_t serial() const { return serial_; }
  Phase phase() const { return phase_; }
  // I/O thread: the next request, or the handshake first.
  void Start();
  // I/O thread: closes the socket at once; pending operations end with operation_aborted.
  void CloseSocket();
  // I/O thread: no further request; the socket closes now unless a request is being served.
  void Retire() {
    closing_ = true;
    if (phase_ != Phase::kBusy) CloseSocket();
  }

 private:
  const ListenerOptions& options() const;
  template <class Stream>
  Stream& Layer();
  void ReadHead();
  void ParseHead();
  void PreReadBody();
  void Dispatch();
  // On a worker: serves the request whose head the parser holds.
  template <class Stream>
  After Serve(Stream& stream);
  // I/O thread: after a request.
  void Continue(After after);
  // I/O thread: answers a request that the parser refused, then lingers.
  void Refuse(http::status status, const char* text);
  // I/O thread: stops sending and discards what the client still sends, for a bounded time and
  // amount, so that closing does not reset the connection before the client read the answer.
  void Linger();
  void Drain(size_t drained);

  BeastListener& owner_;
  const uint64_t serial_;
  beast::tcp_stream stream_;
  std::optional<TLSStream> tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> refusal_;
  std::array<char, 16 * 1024> sink_{};
  Phase phase_ = Phase::kWaiting;
  bool first_ = true;
  bool closing_ = false;
  bool pre_reading_ = false;  // the small body's bound is set
  int local_port_ = 0;
  std::string local_text_, peer_text_;
};

class BeastListener final : public HTTPListener {
 public:
  explicit BeastListener(ListenerOptions options)
      : options_(std::move(options)),
        acceptor_(ioc_),
        retry_(ioc_),
        workers_(options_.max_workers),
        work_(asio::make_work_guard(ioc_)) {
    io_thread_ = std::jthread([this] { RunIO(); });
  }
  ~BeastListener() override {
    Close();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return conns_.empty(); });
    }
    workers_.Stop();
    work_.reset();
    ioc_.stop();
    io_thread_ = {};
  }

  core::Result<void> Bind(const std::string& host, int port) {
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return core::Fail(core::Errorf("listen tcp {}:{}: {}", host, port, ec.message()));
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Fail(core::Errorf("listen tcp {}:{}: {}", host, port, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  int Port() const override { return port_; }

  core::Result<void> Serve() override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || acceptor_closed_) return core::Fail(ErrServerClosed);
    }
    asio::post(ioc_, [this] { AcceptNext(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return acceptor_closed_; });
    return core::Fail(failure_ ? failure_ : ErrServerClosed);
  }

  core::Result<void> Shutdown(const core::Context& ctx) override {
    StopAccepting();
    asio::post(ioc_, [this] {
      for (auto& c : Snapshot()) c->Retire();
    });
    // Registered before mu_ is taken: an ended ctx runs the callback at once, on this thread.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The port is free once Shutdown returns.
    auto done = [&] { return conns_.empty() && acceptor_closed_; };
    cv_.wait(lock, [&] { return done() || ctx.IsDone(); });
    if (!done()) return core::Fail(ctx.Err());
    return {};
  }

  void Close() override {
    StopAccepting();
    asio::post(ioc_, [this] {
      for (auto& c : Snapshot()) {
        c->Retire();
        c->CloseSocket();
      }
    });
  }

  const ListenerOptions& options() const { return options_; }
  asio::io_context& ioc() { return ioc_; }
  WorkerPool& workers() { return workers_; }

  // Called by each connection.
  void Register(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.push_back(c);
  }
  void Unregister(Conn* c) {
    std::lock_guard lock(mu_);
    conns_.remove(c);
    cv_.notify_all();
  }
  // I/O thread: a socket was closed; a connection that waited for room starts.
  void SocketClosed() {
    --open_;
    if (!parked_) return;
    std::shared_ptr<Conn> next = std::move(parked_);
    if (Closing()) return;
    next->Start();
    AcceptNext();
  }
  // I/O thread: a TLS handshake begins; the oldest unfinished one goes when too many are.
  void HandshakeStarted(Conn* self) {
    size_t handshakes = 0;
    std::shared_ptr<Conn> oldest;
    for (auto& c : Snapshot()) {
      if (c.get() == self || c->phase() != Phase::kHandshake) continue;
      ++handshakes;
      if (!oldest || c->serial() < oldest->serial()) oldest = c;
    }
    if (handshakes >= kMaxHandshakes && oldest) oldest->CloseSocket();
  }

 private:
  void RunIO() {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        // The operation that threw is dropped, which ends its connection; the others go on.
        options_.log.Warn("api: connection failed", {{"error", std::string(e.what())}});
      }
    }
  }
  bool Closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The connections alive now; I/O thread or any.
  std::vector<std::shared_ptr<Conn>> Snapshot() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu_);
    for (Conn* c : conns_) {
      if (auto held = c->weak_from_this().lock()) out.push_back(std::move(held));
    }
    return out;
  }
  void StopAccepting() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      std::lock_guard lock(mu_);
      acceptor_closed_ = true;
      cv_.notify_all();
    });
  }
  // Failures of accept that say nothing about the listening socket: running out of descriptors
  // or memory, and a connection that failed before it was taken.
  static bool PassingAcceptFailure(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPERM:
      case EPROTO: case EAGAIN: case EINTR: case ETIMEDOUT: case ENETDOWN: case ENETUNREACH:
      case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
        return true;
      default:
        return false;
    }
  }
  // I/O thread. Past the connection limit a connection that is not being served makes room, the
  // one waiting longest first; when every one is being served, the new one waits (and accepting
  // with it) until one closes.
  void AcceptNext() {
    if (Closing()) return;
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) {
        if (Closing() || ec == asio::error::operation_aborted) return;
        if (!PassingAcceptFailure(ec)) return EndServing(ec);
        // Out of descriptors and the like: a record and another try, never the end of serving.
        auto now = std::chrono::steady_clock::now();
        if (now - last_accept_warning_ >= std::chrono::seconds(10)) {
          last_accept_warning_ = now;
          options_.log.Warn("api: cannot accept a connection", {{"error", ec.message()}});
        }
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](error_code e) {
          if (!e) AcceptNext();
        });
        return;
      }
      ++open_;
      auto conn = std::make_shared<Conn>(*this, std::move(socket), ++serial_);
      if (options_.max_conns > 0 && open_ > options_.max_conns) {
        std::shared_ptr<Conn> oldest;
        for (auto& c : Snapshot()) {
          if (c == conn || (c->phase() != Phase::kWaiting && c->phase() != Phase::kHandshake)) {
            continue;
          }
          if (!oldest || c->serial() < oldest->serial()) oldest = c;
        }
        if (!oldest) {
          parked_ = std::move(conn);
          return;
        }
        oldest->CloseSocket();
      }
      conn->Start();
      AcceptNext();
    });
  }
  // I/O thread: the listening socket is broken; Serve gives the failure.
  void EndServing(const error_code& ec) {
    error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard lock(mu_);
    failure_ = core::Errorf("accept: {}", ec.message());
    acceptor_closed_ = true;
    cv_.notify_all();
  }

  ListenerOptions options_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  int port_ = 0;

  std::mutex mu_;  // guards conns_, closed_, acceptor_closed_ and failure_
  std::condition_variable cv_;
  std::list<Conn*> conns_;
  bool closed_ = false;
  bool acceptor_closed_ = false;
  core::Error failure_;  // why accepting ended, when not closed
  // I/O thread only.
  size_t open_ = 0;  // sockets open
  std::shared_ptr<Conn> parked_;  // accepted past the limit, waits for room
  uint64_t serial_ = 0;
  std::chrono::steady_clock::time_point last_accept_warning_{};

  WorkerPool workers_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread io_thread_;  // last: stopped first
};

Conn::Conn(BeastListener& owner, tcp::socket socket, uint64_t serial)
    : owner_(owner), serial_(serial), stream_(std::move(socket)) {
  owner_.Register(this);
  error_code ec;
  tcp::endpoint own = stream_.socket().local_endpoint(ec);
  local_port_ = own.port();
  if (!ec) local_text_ = EndpointText(own);
  tcp::endpoint far = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_text_ = EndpointText(far);
}

Conn::~Conn() {
  // The last operation ended on the I/O thread, or the taken-over connection's worker let go.
  error_code ignored;
  if (stream_.socket().is_open()) stream_.socket().close(ignored);
  owner_.Unregister(this);
}

const ListenerOptions& Conn::options() const { return owner_.options(); }

template <class Stream>
Stream& Conn::Layer() {
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    return *tls_;
  } else {
    return stream_;
  }
}

void Conn::CloseSocket() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  owner_.SocketClosed();
}

void Conn::Start() {
  if (!options().tls) return ReadHead();
  phase_ = Phase::kHandshake;
  owner_.HandshakeStarted(this);
  tls_.emplace(stream_, options().tls->context);
  stream_.expires_after(options().header_timeout);
  tls_->async_handshake(asio::ssl::stream_base::server,
                        [self = shared_from_this()](error_code ec) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (ec) {
                            self->options().log.Debug("api: TLS handshake failed",
                                                      {{"error", ec.message()}});
                            return self->CloseSocket();
                          }
                          self->phase_ = Phase::kWaiting;
                          self->ReadHead();
                        });
}

void Conn::ReadHead() {
  if (closing_) return CloseSocket();
  phase_ = Phase::kWaiting;
  parser_.emplace();
  parser_->header_limit(options().max_header_bytes);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // limits are the routes'
  if (!first_ && buffer_.size() == 0) {
    // Waiting for the next request on a kept-alive connection.
    stream_.expires_after(options().idle_timeout);
    auto next = [self = shared_from_this()](error_code ec, size_t n) {
      if (self->phase_ == Phase::kClosed) return;
      if (ec) return self->CloseSocket();
      self->buffer_.commit(n);
      self->stream_.expires_after(self->options().header_timeout);
      self->ParseHead();
    };
    if (tls_) return tls_->async_read_some(buffer_.prepare(4096), std::move(next));
    return stream_.async_read_some(buffer_.prepare(4096), std::move(next));
  }
  first_ = false;
  stream_.expires_after(options().header_timeout);
  ParseHead();
}

void Conn::ParseHead() {
  error_code ec;
  try {
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
  } catch (const std::length_error&) {
    // The parser's header set refuses a single field above its own size cap by throwing.
    ec = http::error::header_limit;
  } catch (const std::exception&) {
    ec = http::error::bad_value;
  }
  if (ec == http::error::header_limit) {
    return Refuse(http::status::request_header_fields_too_large,
                  "431 Request Header Fields Too Large");
  }
  if (ec) {
    options().log.Debug("api: http server error", {{"error", ec.message()}});
    return Refuse(http::status::bad_request, "400 Bad Request");
  }
  if (parser_->is_header_done()) return PreReadBody();
  auto more = [self = shared_from_this()](error_code e, size_t n) {
    if (self->phase_ == Phase::kClosed) return;
    self->buffer_.commit(n);
    if (e) {
      // A client that went away or the head's time-out: nothing to answer.
      return self->CloseSocket();
    }
    self->ParseHead();
  };
  if (tls_) return tls_->async_read_some(buffer_.prepare(8192), std::move(more));
  stream_.async_read_some(buffer_.prepare(8192), std::move(more));
}

void Conn::PreReadBody() {
  auto length = parser_->content_length();
  bool small = !parser_->is_done() && length && *length <= kPreReadBytes &&
               parser_->get()[http::field::expect].empty();
  if (!small || buffer_.size() >= *length) return Dispatch();
  if (!pre_reading_) {
    pre_reading_ = true;
    std::optional<std::chrono::milliseconds> bound;
    if (options().body_deadline) {
      auto t = parser_->get().target();
      auto m = parser_->get().method_string();
      std::string_view target(t.data(), t.size());
      bound = options().body_deadline(std::string_view(m.data(), m.size()),
                                      target.substr(0, target.find('?')));
    }
    if (bound) {
      stream_.expires_after(*bound);
    } else {
      stream_.expires_never();
    }
  }
  auto more = [self = shared_from_this()](error_code e, size_t n) {
    if (self->phase_ == Phase::kClosed) return;
    self->buffer_.commit(n);
    if (e) return self->CloseSocket();
    self->PreReadBody();
  };
  auto space = buffer_.prepare(static_cast<size_t>(*length) - buffer_.size());
  if (tls_) return tls_->async_read_some(space, std::move(more));
  stream_.async_read_some(space, std::move(more));
}

void Conn::Dispatch() {
  pre_reading_ = false;
  phase_ = Phase::kBusy;
  stream_.expires_never();
  owner_.workers().Post([self = shared_from_this()] {
    After after = self->tls_ ? self->Serve(*self->tls_) : self->Serve(self->stream_);
    asio::post(self->owner_.ioc(), [self, after] { self->Continue(after); });
  });
}

void Conn::Continue(After after) {
  if (phase_ == Phase::kClosed) return;
  if (after == After::kTaken) {
    // The descriptor left with the handler that took it.
    phase_ = Phase::kClosed;
    return owner_.SocketClosed();
  }
  phase_ = Phase::kWaiting;
  if (after == After::kKeepAlive && !closing_) return ReadHead();
  if (after == After::kLinger) return Linger();
  CloseSocket();
}

void Conn::Refuse(http::status status, const char* text) {
  refusal_ = std::make_shared<http::response<http::string_body>>(status, 11);
  refusal_->set(http::field::content_type, "text/plain; charset=utf-8");
  refusal_->set(http::field::connection, "close");
  refusal_->body() = text;
  refusal_->prepare_payload();
  stream_.expires_after(std::chrono::seconds(5));
  auto sent = [self = shared_from_this()](error_code ec, size_t) {
    if (self->phase_ == Phase::kClosed) return;
    if (ec) return self->CloseSocket();
    self->Linger();
  };
  if (tls_) return http::async_write(*tls_, *refusal_, std::move(sent));
  http::async_write(stream_, *refusal_, std::move(sent));
}

void Conn::Linger() {
  error_code ignored;
  // No TLS close_notify: answers carry their length, and waiting for the client's alert would hold
  // the connection.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(2));
  Drain(0);
}

void Conn::Drain(size_t drained) {
  if (drained >= (64u << 20)) return CloseSocket();
  stream_.async_read_some(asio::buffer(sink_),
                          [self = shared_from_this(), drained](error_code ec, size_t n) {
                            if (self->phase_ == Phase::kClosed) return;
                            if (ec) return self->CloseSocket();
                            self->Drain(drained + n);
                          });
}

template <class Stream>
After Conn::Serve(Stream& stream) {
  const ListenerOptions& options = this->options();
  asio::io_context& ioc = owner_.ioc();
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
  http::request_parser<http::buffer_body>& parser = *parser_;
  auto [ctx, cancel] = core::WithCancel(options.base);
  BeastRequest<Stream> request(ioc, stream, buffer_, parser, ctx, local_port_, local_text_,
                               peer_text_, options.streams);
  RawWriter raw = [&](const std::array<asio::const_buffer, 3>& pieces) {
    auto [ec, n] = Block(ioc, [&](Waker handler) {
      tcp_layer.expires_after(options.idle_timeout);
      asio::async_write(stream, pieces, std::move(handler));
    });
    (void)n;
    return ec;
  };
  auto keep_alive = [&] { return parser.get().keep_alive() && request.BodyDone(); };
  BeastResponse response(parser.get().method() == http::verb::head, parser.get().version(),
                         std::move(raw), keep_alive);
  options.handler(request, response);
  cancel();
  if (request.Taken()) {
    // A plain socket belongs to whoever took it; a lent TLS one is done with and closed here.
    if constexpr (std::is_same_v<Stream, TLSStream>) return After::kClose;
    return After::kTaken;
  }
  if (response.streamed()) {
    response.RunAfterSent();
    bool linger = !request.BodyDone() && !response.broken();
    if (response.broken() || !response.streamed_keep_alive() || request.OverLimit()) {
      return linger ? After::kLinger : After::kClose;
    }
    return After::kKeepAlive;
  }
  bool reusable = request.BodyDone() && !request.OverLimit() && !response.close();
  auto& res = response.Finish(parser.get().version(), parser.get().keep_alive() && reusable);
  bool keep = res.keep_alive();
  auto [write_ec, written] = Block(ioc, [&](Waker handler) {
    tcp_layer.expires_after(options.idle_timeout);
    http::async_write(stream, res, std::move(handler));
  });
  (void)written;
  response.RunAfterSent();
  if (write_ec) return After::kClose;
  if (!request.BodyDone()) return After::kLinger;
  return keep ? After::kKeepAlive : After::kClose;
}

}  // namespace

core::Result<std::unique_ptr<HTTPListener>> HTTPListener::Listen(const std::string& host, int port,
                                                                 ListenerOptions options) {
  auto listener = std::make_unique<BeastListener>(std::move(options));
  if (auto bound = listener->Bind(host, port); !bound) return core::Fail(bound.error());
  return std::unique_ptr<HTTPListener>(std::move(listener));
}

}  // namespace dovrik::api
