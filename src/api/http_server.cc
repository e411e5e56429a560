// One of the two files of the package that include Boost.Beast and Asio (websocket_conn.cc is the
// other): they cost most of the package's compile time.
#include <array>
#include <atomic>
#include <condition_variable>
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

// Runs one asynchronous operation of the connection's own io_context to its end on this thread, so
// that the time-outs of tcp_stream serve blocking code. Closes posted from other threads run here.
template <class Start>
std::pair<error_code, size_t> RunOne(asio::io_context& ioc, Start&& start) {
  error_code result = asio::error::operation_aborted;
  size_t bytes = 0;
  start([&](error_code ec, size_t n) {
    result = ec;
    bytes = n;
  });
  ioc.restart();
  try {
    ioc.run();
  } catch (const std::length_error&) {
    // The parser's header set refuses a single field above its own size cap by throwing.
    return {http::error::header_limit, 0};
  } catch (const std::exception&) {
    return {http::error::bad_value, 0};
  }
  return {result, bytes};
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

class Conn;

// What a connection thread shares with the listener.
struct ConnState {
  std::mutex mu;  // guards idle and closing
  bool idle = true;
  bool closing = false;
  std::atomic<bool> done{false};
};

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
    tcp_layer.expires_never();
    TakenConnection out;
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // The session cannot leave its stream: the stream is lent until the handler returns.
      lent_.emplace(LentTLS{.ioc = ioc_, .stream = stream_});
      out.tls = &*lent_;
    } else {
      error_code ec;
      out.fd = tcp_layer.socket().release(ec);
      if (ec) return core::Fail(core::Errorf("api: take the connection: {}", ec.message()));
    }
    taken_ = true;
    out.buffered = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out;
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
      auto [ec, n] = RunOne(r.ioc_, [&](auto handler) {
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
    auto [ec, ignored] = RunOne(r.ioc_, [&](auto handler) {
      beast::get_lowest_layer(r.stream_).expires_never();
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
        if (auto e = r_.SendHead(status_)) return core::Fail(e);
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
    if (auto e = SendHead(status)) return core::Fail(e);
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
    } else if (!head_ || res_.find(http::field::content_length) == res_.end()) {
      res_.set(http::field::content_length, std::to_string(head_ ? written_ : res_.body().size()));
    }
    res_.keep_alive(keep_alive && !close_);
    return res_;
  }

 private:
  // The status line and headers of a streamed answer, once.
  core::Error SendHead(int status) {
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
    auto sent = Send({asio::buffer(head_text_), asio::const_buffer(), asio::const_buffer()});
    return sent ? core::Error() : sent.error();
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
  std::function<void()> after_sent_;
};

class BeastListener;

class Conn {
 public:
  explicit Conn(BeastListener& owner) : owner_(owner), stream_(ioc_) {}

  tcp::socket& socket() { return stream_.socket(); }
  ConnState& state() { return state_; }
  void Start() {
    thread_ = std::jthread([this] {
      Run();
      state_.done = true;
      Notify();
    });
  }
  // Closes the socket from any thread; the connection's thread sees its next operation fail.
  void CloseSoon() {
    asio::post(ioc_, [this] {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run();
  // The request loop over the connection's plain or TLS stream.
  template <class Stream>
  void ServeOn(Stream& stream);
  void Notify();
  // Answers a request the parser refused, then the connection closes.
  template <class Stream>
  void Refuse(Stream& stream, http::status status, const std::string& text);

  BeastListener& owner_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  ConnState state_;
  std::jthread thread_;
};

class BeastListener final : public HTTPListener {
 public:
  explicit BeastListener(ListenerOptions options) : options_(std::move(options)), acceptor_(accept_ioc_) {}
  ~BeastListener() override {
    Close();
    std::list<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c->Join();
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

  core::Error Serve() override {
    core::Error failure;
    asio::steady_timer retry(accept_ioc_);
    std::function<void()> accept_next = [&] {
      if (PauseAtLimit()) return;
      auto conn = std::make_shared<Conn>(*this);
      acceptor_.async_accept(conn->socket(), [&, conn](error_code ec) {
        if (ec) {
          if (Closing() || ec == asio::error::operation_aborted) return;
          if (ec == asio::error::connection_aborted) return accept_next();
          // Out of descriptors and the like: wait a moment instead of spinning.
          if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
              ec == asio::error::no_memory) {
            retry.expires_after(std::chrono::milliseconds(100));
            retry.async_wait([&](error_code) {
              if (!Closing()) accept_next();
            });
            return;
          }
          failure = core::Errorf("accept: {}", ec.message());
          work_.reset();
          return;
        }
        Adopt(conn);
        accept_next();
      });
    };
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrServerClosed;
      serving_ = true;
      resume_ = [&] { accept_next(); };
      // While accepting waits at the connection limit nothing is pending, and run would return.
      work_.emplace(accept_ioc_.get_executor());
    }
    accept_next();
    accept_ioc_.run();
    std::lock_guard lock(mu_);
    resume_ = nullptr;
    serving_ = false;
    cv_.notify_all();
    return failure ? failure : ErrServerClosed;
  }

  core::Result<void> Shutdown(const core::Context& ctx) override {
    StopAccepting();
    // Registered before mu_ is taken: an ended ctx runs the callback at once, on this thread.
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (auto& c : conns_) {
      std::lock_guard conn_lock(c->state().mu);
      c->state().closing = true;
      if (c->state().idle) c->CloseSoon();
    }
    // The port is free once Shutdown returns: until the accept thread has closed the listening
    // socket, the kernel would still take connections that nobody accepts.
    auto done = [&] { return AllDoneLocked() && (acceptor_closed_ || !serving_); };
    cv_.wait(lock, [&] { return done() || ctx.IsDone(); });
    if (!done()) return core::Fail(ctx.Err());
    return {};
  }

  void Close() override {
    StopAccepting();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      std::lock_guard conn_lock(c->state().mu);
      c->state().closing = true;
      c->CloseSoon();
    }
  }

  const ListenerOptions& options() const { return options_; }
  void ConnEnded() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
    if (paused_ && !closed_ && resume_ && OpenLocked() < options_.max_conns) {
      paused_ = false;
      asio::post(accept_ioc_, resume_);
    }
  }

 private:
  bool Closing() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void StopAccepting() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Not serving (yet or any more): no accept loop will run, and nothing else uses the socket.
      if (!serving_) {
        error_code ignored;
        acceptor_.close(ignored);
        acceptor_closed_ = true;
        return;
      }
    }
    asio::post(accept_ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      work_.reset();
      std::lock_guard lock(mu_);
      acceptor_closed_ = true;
      cv_.notify_all();
    });
  }
  void Adopt(const std::shared_ptr<Conn>& conn) {
    std::list<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->state().done) {
          finished.push_back(*it);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      if (closed_) {
        error_code ignored;
        conn->socket().close(ignored);
        return;
      }
      conns_.push_back(conn);
      conn->Start();
    }
    for (auto& c : finished) c->Join();
  }
  size_t OpenLocked() const {
    size_t open = 0;
    for (const auto& c : conns_) open += !c->state().done;
    return open;
  }
  // Runs on the accept thread: with the limit reached, accepting waits for ConnEnded.
  bool PauseAtLimit() {
    if (options_.max_conns == 0) return false;
    std::lock_guard lock(mu_);
    if (OpenLocked() < options_.max_conns) return false;
    paused_ = true;
    return true;
  }
  bool AllDoneLocked() const {
    for (const auto& c : conns_) {
      if (!c->state().done) return false;
    }
    return true;
  }

  ListenerOptions options_;
  asio::io_context accept_ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;

  std::mutex mu_;  // guards conns_ and closed_; taken before a ConnState's mu
  std::condition_variable cv_;
  std::list<std::shared_ptr<Conn>> conns_;
  bool closed_ = false;
  bool paused_ = false;            // accepting waits for a connection to end
  bool serving_ = false;           // Serve runs the accept loop
  bool acceptor_closed_ = false;   // the accept thread closed the listening socket
  std::function<void()> resume_;  // posted to the accept thread to accept again; set while serving
  // Keeps the accept loop alive while serving; touched on the accept thread once serving began.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

void Conn::Notify() { owner_.ConnEnded(); }

template <class Stream>
void Conn::Refuse(Stream& stream, http::status status, const std::string& text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  RunOne(ioc_, [&](auto handler) { http::async_write(stream, res, std::move(handler)); });
}

void Conn::Run() {
  const ListenerOptions& options = owner_.options();
  if (!options.tls) return ServeOn(stream_);
  TLSStream tls(stream_, options.tls->context);
  stream_.expires_after(options.header_timeout);
  auto [ec, ignored] = RunOne(ioc_, [&](auto handler) {
    tls.async_handshake(asio::ssl::stream_base::server,
                        [handler = std::move(handler)](error_code e) mutable { handler(e, 0); });
  });
  (void)ignored;
  if (ec) {
    options.log.Debug("api: TLS handshake failed", {{"error", ec.message()}});
    stream_.close();
    return;
  }
  ServeOn(tls);
}

template <class Stream>
void Conn::ServeOn(Stream& stream) {
  const ListenerOptions& options = owner_.options();
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
  error_code ec;
  tcp::endpoint own = tcp_layer.socket().local_endpoint(ec);
  int local_port = own.port();
  std::string local_text = ec ? std::string() : EndpointText(own);
  tcp::endpoint far = tcp_layer.socket().remote_endpoint(ec);
  std::string peer_text = ec ? std::string() : EndpointText(far);
  beast::flat_buffer buffer;
  bool first = true;
  // Set when the client may still be sending: closing at once would reset the connection and could
  // destroy the answer before the client read it.
  bool linger = false;
  while (true) {
    {
      std::lock_guard lock(state_.mu);
      if (state_.closing) break;
      state_.idle = true;
    }
    if (!first && buffer.size() == 0) {
      // Waiting for the next request on a kept-alive connection.
      tcp_layer.expires_after(options.idle_timeout);
      auto [wait_ec, n] = RunOne(ioc_, [&](auto handler) {
        stream.async_read_some(buffer.prepare(4096), std::move(handler));
      });
      if (wait_ec) break;
      buffer.commit(n);
    }
    first = false;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(options.max_header_bytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // limits are the routes'
    tcp_layer.expires_after(options.header_timeout);
    auto [read_ec, ignored] = RunOne(ioc_, [&](auto handler) {
      http::async_read_header(stream, buffer, parser, std::move(handler));
    });
    (void)ignored;
    if (read_ec == http::error::header_limit) {
      Refuse(stream, http::status::request_header_fields_too_large,
             "431 Request Header Fields Too Large");
      linger = true;
      break;
    }
    if (read_ec == http::error::end_of_stream || read_ec == asio::error::eof ||
        read_ec == beast::error::timeout || read_ec == asio::error::operation_aborted ||
        read_ec == asio::error::bad_descriptor || read_ec == asio::error::connection_reset ||
        read_ec == asio::ssl::error::stream_truncated) {
      break;
    }
    if (read_ec) {
      options.log.Debug("api: http server error", {{"error", read_ec.message()}});
      Refuse(stream, http::status::bad_request, "400 Bad Request");
      linger = true;
      break;
    }
    {
      std::lock_guard lock(state_.mu);
      state_.idle = false;
    }
    tcp_layer.expires_never();

    auto [ctx, cancel] = core::WithCancel(options.base);
    BeastRequest<Stream> request(ioc_, stream, buffer, parser, ctx, local_port, local_text,
                                 peer_text, options.streams);
    RawWriter raw = [&](const std::array<asio::const_buffer, 3>& pieces) {
      tcp_layer.expires_after(options.idle_timeout);
      auto [ec, n] = RunOne(
          ioc_, [&](auto handler) { asio::async_write(stream, pieces, std::move(handler)); });
      (void)n;
      tcp_layer.expires_never();
      return ec;
    };
    auto keep_alive = [&] { return parser.get().keep_alive() && request.BodyDone(); };
    BeastResponse response(parser.get().method() == http::verb::head, parser.get().version(),
                           std::move(raw), keep_alive);
    options.handler(request, response);
    cancel();
    if (request.Taken()) {
      // A plain socket belongs to whoever took it; a lent TLS one is done with and closed here.
      if constexpr (std::is_same_v<Stream, TLSStream>) tcp_layer.close();
      return;
    }
    if (response.streamed()) {
      response.RunAfterSent();
      linger = !request.BodyDone() && !response.broken();
      if (response.broken() || !response.streamed_keep_alive() || request.OverLimit()) break;
      continue;
    }

    bool reusable = request.BodyDone() && !request.OverLimit() && !response.close();
    auto& res = response.Finish(parser.get().version(), parser.get().keep_alive() && reusable);
    bool keep = res.keep_alive();
    auto [write_ec, written] = RunOne(ioc_, [&](auto handler) {
      http::async_write(stream, res, std::move(handler));
    });
    (void)written;
    response.RunAfterSent();
    linger = !request.BodyDone();
    if (write_ec || !keep) break;
  }
  error_code ignored;
  // No TLS close_notify: answers carry their length, and waiting for the client's alert would hold
  // the thread.
  tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger) {
    // Discard what the client still sends, for a bounded time and amount.
    std::array<char, 64 * 1024> sink;
    size_t drained = 0;
    tcp_layer.expires_after(std::chrono::seconds(2));
    while (drained < (64u << 20)) {
      auto [drain_ec, n] = RunOne(ioc_, [&](auto handler) {
        tcp_layer.async_read_some(asio::buffer(sink), std::move(handler));
      });
      if (drain_ec) break;
      drained += n;
    }
  }
  tcp_layer.close();
}

}  // namespace

core::Result<std::unique_ptr<HTTPListener>> HTTPListener::Listen(const std::string& host, int port,
                                                                 ListenerOptions options) {
  auto listener = std::make_unique<BeastListener>(std::move(options));
  if (auto bound = listener->Bind(host, port); !bound) return core::Fail(bound.error());
  return std::unique_ptr<HTTPListener>(std::move(listener));
}

}  // namespace dovrik::api
