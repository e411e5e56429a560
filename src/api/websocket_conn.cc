// The WebSocket layer over Boost.Beast: the handshake of a taken-over connection and blocking
// operations for the event stream's threads. Kept out of the unity batches, like http_conn.cc,
// because Beast's websocket costs most of its compile time.
//
// Each connection runs an io_context on one I/O thread: its own for a plain socket, the lent one
// for a TLS session of the remote listener. Every operation is started there and its caller waits
// for the completion. Beast allows one read, one write and the control frames (ping, close) to be
// in flight together, which is what the stream's threads need.
#include "api/internal/websocket_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "api/internal/lent_tls.h"
#include "core/text.h"

namespace dovrik::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// The handshake may not take longer than this.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// The request headers the handshake reads.
constexpr std::string_view kHandshakeFields[] = {
    "Host",          "Upgrade",         "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
    "Sec-WebSocket-Protocol", "Origin",
};

tcp::socket& RawSocket(tcp::socket& socket) { return socket; }
tcp::socket& RawSocket(beast::tcp_stream& stream) { return stream.socket(); }

// Next: tcp::socket (an adopted descriptor), or TLSStream& (a lent session).
template <class Next>
class BeastWebSocket final : public WebSocketConn {
  using Timer = asio::steady_timer;

 public:
  BeastWebSocket()
      : own_ioc_(std::make_unique<asio::io_context>()),
        ioc_(*own_ioc_),
        ws_(ioc_),
        work_(asio::make_work_guard(ioc_)) {
    Run();
  }
  explicit BeastWebSocket(LentTLS& lent)
      : ioc_(lent.ioc), ws_(lent.stream), work_(asio::make_work_guard(ioc_)), shared_(lent.shared) {
    if (!shared_) Run();
  }
  ~BeastWebSocket() override {
    CloseNow();
    if (shared_) {
      // The lender's thread runs the context: what was posted here must have run before this goes.
      Run(core::Context::Background(), [](auto done) { done(error_code()); });
      return;
    }
    work_.reset();
    io_thread_.join();
  }

  core::Result<void> Adopt(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    tcp protocol = tcp::v4();
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.ss_family == AF_INET6) {
      protocol = tcp::v6();
    }
    error_code ec;
    Socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return core::Fail(core::Errorf("websocket: adopt the connection: {}", ec.message()));
    }
    return {};
  }

  core::Result<void> Accept(http::request<http::empty_body> request, std::string subprotocol,
                            size_t read_limit) {
    subprotocol_ = std::move(subprotocol);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kHandshakeLimit);
    error_code ec = Run(ctx, [&](auto done) {
      ws_.set_option(websocket::stream_base::decorator(
          [protocol = subprotocol_](websocket::response_type& res) {
            if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
          }));
      ws_.read_message_max(read_limit);
      ws_.text(true);
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard lock(pong_mu_);
        if (std::string_view(payload.data(), payload.size()) == expected_pong_) got_pong_ = true;
        pong_cv_.notify_all();
      });
      ws_.async_accept(request, std::move(done));
    });
    cancel();
    if (ec) {
      CloseNow();
      return core::Fail(core::Errorf("websocket handshake: {}", ec.message()));
    }
    return {};
  }

  std::string_view Subprotocol() const override { return subprotocol_; }

  core::Result<void> WriteTexts(const core::Context& parent,
                                std::span<const std::string> messages, core::Duration limit,
                                core::Duration grace) override {
    if (messages.empty()) return {};
    error_code ec = Run(core::Context::Background(), [&](auto done) {
      if (closing_) return done(websocket::error::closed);
      grace_until_ = Timer::time_point::max();
      WriteFrom(messages, limit, std::function<void(error_code)>(std::move(done)));
    }, [&] {
      // The end of parent shortens the bound of the write in progress, and of those after it,
      // to grace. Posted after the batch's start, so it finds the batch running or done.
      return parent.OnDone([this, grace] {
        asio::post(ioc_, [this, grace] {
          grace_until_ = Timer::clock_type::now() + std::chrono::duration_cast<Timer::duration>(grace);
          if (writing_ != 0 && write_timer_.expiry() > grace_until_) {
            ArmWriteTimer(writing_, grace_until_);
          }
        });
      });
    });
    if (ec) {
      if (cut_write_) return core::Fail(core::Errorf("websocket write: timed out"));
      return core::Fail(core::Errorf("websocket write: {}", ec.message()));
    }
    return {};
  }

  core::Result<void> Ping(const core::Context& ctx) override {
    std::string payload = std::to_string(++pings_);
    {
      std::lock_guard lock(pong_mu_);
      expected_pong_ = payload;
      got_pong_ = false;
    }
    error_code ec = Run(ctx, [&](auto done) {
      // Nothing but reads may start once the close handshake has.
      if (closing_) return done(websocket::error::closed);
      ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), std::move(done));
    });
    if (ec) return core::Fail(FailureError("ping", ec, ctx));
    auto wake = ctx.OnDone([this] {
      { std::lock_guard lock(pong_mu_); }
      pong_cv_.notify_all();
    });
    std::unique_lock lock(pong_mu_);
    pong_cv_.wait(lock, [&] { return got_pong_ || broken_ || ctx.IsDone(); });
    if (got_pong_) return {};
    lock.unlock();
    CloseNow();
    if (ctx.IsDone()) return core::Fail(core::Wrap(ctx.Err(), "websocket ping"));
    return core::Fail(core::Error::New("websocket ping: the connection closed"));
  }

  core::Result<WebSocketMessage> Read(const core::Context& ctx) override {
    beast::flat_buffer buffer;
    WebSocketMessage message;
    error_code ec = Run(ctx, [&](auto done) {
      ws_.async_read(buffer, [this, &message, done = std::move(done)](error_code e,
                                                                       size_t n) mutable {
        message.text = ws_.got_text();
        done(e, n);
      });
    });
    if (ec) {
      {
        std::lock_guard lock(pong_mu_);
        broken_ = true;
      }
      pong_cv_.notify_all();
      return core::Fail(FailureError("read", ec, ctx));
    }
    message.data = beast::buffers_to_string(buffer.data());
    return message;
  }

  core::Result<void> Close(const core::Context& ctx, int code, std::string_view reason) override {
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    error_code ec = Run(ctx, [&](auto done) {
      if (closing_) return done(websocket::error::closed);
      closing_ = true;
      ws_.async_close(why, std::move(done));
    });
    if (ec) return core::Fail(FailureError("close", ec, ctx));
    return {};
  }

  void CloseNow() override {
    asio::post(ioc_, [this] {
      error_code ignored;
      Socket().shutdown(tcp::socket::shutdown_both, ignored);
      Socket().close(ignored);
    });
    {
      std::lock_guard lock(pong_mu_);
      broken_ = true;
    }
    pong_cv_.notify_all();
  }

 private:
  void Run() {
    // A lent context was run to its end before, which leaves it stopped.
    io_thread_ = std::jthread([this] {
      ioc_.restart();
      ioc_.run();
    });
  }
  tcp::socket& Socket() { return RawSocket(beast::get_lowest_layer(ws_)); }

  // Starts an operation on the I/O thread and waits for its completion; when ctx ends first the
  // connection is cut, which completes the operation.
  template <class Start>
  error_code Run(const core::Context& ctx, Start&& start) {
    return Run(ctx, std::forward<Start>(start), [] { return core::Context::Registration(); });
  }
  // As above; watch() runs right after the operation was handed to the I/O thread and its
  // registration lives until the operation ends.
  template <class Start, class Watch>
  error_code Run(const core::Context& ctx, Start&& start, Watch&& watch) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      error_code ec;
    };
    auto state = std::make_shared<Done>();
    asio::post(ioc_, [&start, state] {
      start([state](error_code ec, auto&&...) {
        std::lock_guard lock(state->mu);
        state->done = true;
        state->ec = ec;
        state->cv.notify_all();
      });
    });
    auto cut = ctx.OnDone([this] { CloseNow(); });
    auto watching = watch();
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->done; });
    return state->ec;
  }

  // On the I/O thread: writes messages one after the other, each within limit (and the grace
  // bound once set), then calls done.
  void WriteFrom(std::span<const std::string> messages, core::Duration limit,
                 std::function<void(error_code)> done) {
    auto bound = Timer::clock_type::now() + std::chrono::duration_cast<Timer::duration>(limit);
    ArmWriteTimer(++writes_, std::min(bound, grace_until_));
    const std::string& first = messages.front();
    ws_.async_write(asio::buffer(first.data(), first.size()),
                    [this, messages, limit, done = std::move(done)](error_code e,
                                                                    size_t) mutable {
                      writing_ = 0;
                      write_timer_.cancel();
                      if (e || messages.size() == 1) return done(e);
                      WriteFrom(messages.subspan(1), limit, std::move(done));
                    });
  }

  // On the I/O thread: cuts the connection when write `id` is still running at `until`.
  void ArmWriteTimer(uint64_t id, Timer::time_point until) {
    writing_ = id;
    write_timer_.expires_at(until);
    write_timer_.async_wait([this, id](error_code e) {
      if (e || writing_ != id) return;
      cut_write_ = true;
      error_code ignored;
      Socket().shutdown(tcp::socket::shutdown_both, ignored);
      Socket().close(ignored);
    });
  }

  static core::Error FailureError(std::string_view what, const error_code& ec,
                                  const core::Context& ctx) {
    if (ctx.IsDone()) return core::Wrap(ctx.Err(), fmt::format("websocket {}", what));
    return core::Errorf("websocket {}: {}", what, ec.message());
  }

  std::unique_ptr<asio::io_context> own_ioc_;  // null for a lent session
  asio::io_context& ioc_;
  websocket::stream<Next> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  bool shared_ = false;  // the lender runs ioc_
  std::jthread io_thread_;
  std::string subprotocol_;
  std::atomic<uint64_t> pings_{0};
  // Read and written on the I/O thread only: the close handshake began; the write in progress
  // (0: none) and its bound; whether a write was cut for its bound.
  bool closing_ = false;
  uint64_t writes_ = 0;
  uint64_t writing_ = 0;
  Timer write_timer_{ioc_};
  Timer::time_point grace_until_ = Timer::time_point::max();
  bool cut_write_ = false;

  std::mutex pong_mu_;  // guards the three members below
  std::condition_variable pong_cv_;
  std::string expected_pong_;
  bool got_pong_ = false;
  bool broken_ = false;  // the connection is cut or a read failed: no pong will come
};

// The first offered subprotocol that one of ours equals without regard to case; ours as spelt.
std::string SelectSubprotocol(const ServerRequest& request,
                              const std::vector<std::string>& ours) {
  for (const std::string& header : request.HeaderValues("Sec-WebSocket-Protocol")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view offered = core::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      for (const std::string& candidate : ours) {
        if (core::EqualFoldAscii(offered, candidate)) return candidate;
      }
    }
  }
  return {};
}

}  // namespace

core::Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(
    ServerRequest& request, const WebSocketAcceptOptions& options) {
  http::request<http::empty_body> req;
  req.version(11);
  req.method_string(beast::string_view(request.Method().data(), request.Method().size()));
  req.target(beast::string_view(request.Target().data(), request.Target().size()));
  for (std::string_view name : kHandshakeFields) {
    for (const std::string& value : request.HeaderValues(name)) {
      req.insert(beast::string_view(name.data(), name.size()), value);
    }
  }
  std::string subprotocol = SelectSubprotocol(request, options.subprotocols);
  auto taken = request.TakeConnection();
  if (!taken) return core::Fail(taken.error());
  auto accept = [&](auto conn) -> core::Result<std::unique_ptr<WebSocketConn>> {
    if (!taken->buffered.empty()) {
      // A client may send frames only after the handshake's answer.
      conn->CloseNow();
      return core::Fail(core::Error::New("websocket handshake: data sent before the answer"));
    }
    if (auto accepted = conn->Accept(std::move(req), std::move(subprotocol), options.read_limit);
        !accepted) {
      return core::Fail(accepted.error());
    }
    return std::unique_ptr<WebSocketConn>(std::move(conn));
  };
  if (taken->tls != nullptr) {
    return accept(std::make_unique<BeastWebSocket<TLSStream&>>(*taken->tls));
  }
  auto conn = std::make_unique<BeastWebSocket<tcp::socket>>();
  if (auto adopted = conn->Adopt(taken->fd); !adopted) return core::Fail(adopted.error());
  return accept(std::move(conn));
}

}  // namespace dovrik::api
