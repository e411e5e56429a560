// A connection's life: handshake, head, small body, a worker's request, then keep-alive, close or
// linger. Includes Boost.Beast (like http_listener.cc and websocket_conn.cc).
#include "api/internal/beast_conn.h"
#include "api/internal/beast_listener.h"
#include "api/internal/beast_request.h"
#include "api/internal/beast_response.h"

namespace dovrik::api::beastio {

// Registers with the owner here and unregisters in the destructor, so the owner must outlive the
// connection. A failed endpoint lookup is not fatal: the port is then 0 and the text is not set.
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

// Picks the stream at compile time. Asking for the TLS one requires that Start has already built
// tls_, since it is dereferenced unchecked.
template <class Stream>
Stream& Conn::Layer() {
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    return *tls_;
  } else {
    return stream_;
  }
}

// Closes at most once. The phase is set before the socket is closed, because pending operations
// then finish with an error and their handlers must see kClosed and return. It also keeps
// SocketClosed from being reported twice.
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
  // TLS is layered over stream_, so the timer set on stream_ below bounds the handshake as well.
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

// Begins one request. Bytes already in the buffer mean that the client sent its next request
// early, so that head is parsed at once under the head's time-out instead of waiting under the
// idle one.
void Conn::ReadHead() {
  if (closing_) return CloseSocket();
  phase_ = Phase::kWaiting;
  // A Beast parser handles one message, so each request needs a new one.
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
      // The first byte ends the idle wait; from here the rest of the head has its own time-out.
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

// Feeds the buffered bytes to the parser and, if the head is still incomplete, reads more and
// comes back. The timer is not renewed on the way, so a client sending byte by byte cannot stretch
// the head's time-out.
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
      // No progress without an error would repeat forever on the same bytes.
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

// Reads a small body of known length on the I/O side, so that a slow sender does not hold a
// worker. Larger or chunked bodies go straight to the worker, and so does a request with an Expect
// header, whose client may be waiting for an interim answer before it sends.
void Conn::PreReadBody() {
  auto length = parser_->content_length();
  bool small = !parser_->is_done() && length && *length <= kPreReadBytes &&
               parser_->get()[http::field::expect].empty();
  if (!small || buffer_.size() >= *length) return Dispatch();
  // The deadline is set on the first pass alone; later passes, one per chunk, must not extend it.
  if (!pre_reading_) {
    pre_reading_ = true;
    std::optional<std::chrono::milliseconds> bound;
    if (options().body_deadline) {
      auto t = parser_->get().target();
      auto m = parser_->get().method_string();
      std::string_view target(t.data(), t.size());
      // The query is cut off before the lookup: "/a?b=1" asks for "/a". Without a '?', the whole
      // target is used.
      bound = options().body_deadline(std::string_view(m.data(), m.size()),
                                      target.substr(0, target.find('?')));
    }
    if (bound) {
      stream_.expires_after(*bound);
    } else {
      // Otherwise the head's time-out would go on running against the body.
      stream_.expires_never();
    }
  }
  auto more = [self = shared_from_this()](error_code e, size_t n) {
    if (self->phase_ == Phase::kClosed) return;
    self->buffer_.commit(n);
    if (e) return self->CloseSocket();
    self->PreReadBody();
  };
  // Asks for exactly what is missing, 70 bytes when 30 of 100 are there, so the read does not run
  // into the next request.
  auto space = buffer_.prepare(static_cast<size_t>(*length) - buffer_.size());
  if (tls_) return tls_->async_read_some(space, std::move(more));
  stream_.async_read_some(space, std::move(more));
}

// Hands the connection to a worker. The outcome is posted back to the I/O context, so Continue
// makes the phase changes there and not on the worker.
void Conn::Dispatch() {
  pre_reading_ = false;
  phase_ = Phase::kBusy;
  // The handler may take as long as it needs; the writes in Serve set their own time-outs.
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
  // Held in a member because async_write needs the message to live until the write has finished.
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

// Sends the end of the stream but goes on reading for a while: closing a socket with unread input
// can make TCP reset the connection, and the client could then lose the answer.
void Conn::Linger() {
  error_code ignored;
  // No TLS close_notify: answers carry their length, and waiting for the client's alert would hold
  // the connection.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // One limit for the whole drain, as Drain does not renew it.
  stream_.expires_after(std::chrono::seconds(2));
  Drain(0);
}

// Discards input until the client closes, the timer ends or 64 MiB have passed. It reads below
// TLS, since the bytes are thrown away undecrypted.
void Conn::Drain(size_t drained) {
  if (drained >= (64u << 20)) return CloseSocket();
  stream_.async_read_some(asio::buffer(sink_),
                          [self = shared_from_this(), drained](error_code ec, size_t n) {
                            if (self->phase_ == Phase::kClosed) return;
                            if (ec) return self->CloseSocket();
                            self->Drain(drained + n);
                          });
}

// Runs on a worker: builds the request and response, calls the handler, sends what is left to send
// and returns what should become of the connection. It leaves phase_ alone; Continue acts on the
// result.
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
      // Renewed before each write, so a long stream may go on as long as every piece gets through
      // in time.
      tcp_layer.expires_after(options.idle_timeout);
      asio::async_write(stream, pieces, std::move(handler));
    });
    (void)n;
    return ec;
  };
  // Passed as a function so that BodyDone is asked when the response needs it, not here, where the
  // body may still be unread.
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
  // A streamed answer needs no Finish; what remains is the work after sending and the connection's
  // fate.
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
  // Taken from the finished message, so the connection is kept exactly when the header sent to the
  // client says so.
  bool keep = res.keep_alive();
  auto [write_ec, written] = Block(ioc, [&](Waker handler) {
    tcp_layer.expires_after(options.idle_timeout);
    http::async_write(stream, res, std::move(handler));
  });
  (void)written;
  // Runs before the write's error is looked at, so this work happens even if the client is gone.
  response.RunAfterSent();
  if (write_ec) return After::kClose;
  // The client may still be sending its body, so a plain close could cost it the answer.
  if (!request.BodyDone()) return After::kLinger;
  return keep ? After::kKeepAlive : After::kClose;
}

}  // namespace dovrik::api::beastio
