/*
 * Sends a request over an HTTP/1.1 connection and hands the answer back with its body still to be
 * read. RoundTrip takes a connection from the idle pool or has Dial make one, writes the request,
 * reads the answer's head and moves connection and parser into a BeastBody. That body reads on
 * demand and, when closed, returns the connection to the pool or shuts it. The pool is held by
 * shared pointer, so a body that outlives its Transport can still use it.
 */
#include "client/internal/transport.h"
#include "client/internal/listener_owner.h"
#include "client/internal/run_op.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace dovrik::client::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Covers the TCP connect; Dial starts it once the name is resolved.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Tested when Take runs, not by a timer, so a quiet pool may hold older connections.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
// Counts the idle connections of all keys together.
constexpr size_t kMaxIdle = 8;

// One connection with its own I/O context, so that a call runs its operations on its own thread.
struct Conn {
  // Must stay declared before stream: the stream is built on it, and members are destroyed in
  // reverse order.
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Holds bytes received but not yet parsed. Reading a head may pull in the start of the body, so
  // the body's reads have to go on with this same buffer.
  beast::flat_buffer buffer;
  std::string key;  // host:port it is connected to
  // Numbers the running operation, so that a cancel posted for an earlier one does nothing.
  uint64_t op_gen = 0;
  SteadyClock::time_point idle_since;
};

// Runs one operation of c on this thread; the end of ctx cancels it.
template <class Start>
beast::error_code RunConnOp(const std::shared_ptr<Conn>& c, const core::Context& ctx, Start&& start) {
  return internal::RunOp(c, ctx, [](Conn& conn) { conn.stream.cancel(); },
                         std::forward<Start>(start));
}

core::Error TransportCause(const core::Context& ctx, const beast::error_code& ec) {
  // The context comes first: an operation it cut short ends with a mere "aborted" code, which
  // would hide why the context ended.
  if (auto err = ctx.Err()) return err;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof) {
    return core::Error::New("unexpected EOF");
  }
  return core::Error::New(ec.message());
}

}  // namespace

struct Transport::Pool {
  std::mutex mu;  // guards idle
  std::deque<std::shared_ptr<Conn>> idle;

  // Takes the connection off the list, so no two calls share one. Null when no idle connection has
  // this key.
  std::shared_ptr<Conn> Take(const std::string& key) {
    std::deque<std::shared_ptr<Conn>> expired;
    std::shared_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      const auto now = SteadyClock::now();
      // Put appends at the back, so the longest idle stand in front and the loop can stop at the
      // first young one: of connections idle for 40, 31 and 5 s, the first two go.
      while (!idle.empty() && now - idle.front()->idle_since >= kIdleTimeout) {
        expired.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          // base() of a reverse iterator lies one element further on, hence the next: with the
          // match at index 1 of 3, it.base() is index 2 and std::next(it).base() index 1. The
          // erase invalidates it, so the loop must end here.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto& conn : expired) CloseConn(*conn);
    return found;
  }

  // The last answer on conn must have been read to its end, or the next request would get the rest
  // of it; BeastBody::Close sees to that.
  void Put(std::shared_ptr<Conn> conn) {
    conn->idle_since = SteadyClock::now();
    std::shared_ptr<Conn> dropped;
    {
      std::lock_guard lock(mu);
      // With 8 idle, the front one makes room for the new one, whatever its key.
      if (idle.size() >= kMaxIdle) {
        dropped = std::move(idle.front());
        idle.pop_front();
      }
      idle.push_back(std::move(conn));
    }
    if (dropped) CloseConn(*dropped);
  }

  void CloseAll() {
    std::deque<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (auto& conn : all) CloseConn(*conn);
  }

  // Errors are ignored: shutdown can fail on a socket the peer has already dropped, and the close
  // must follow all the same.
  static void CloseConn(Conn& conn) {
    beast::error_code ignored;
    conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn.stream.socket().close(ignored);
  }
};

namespace {

class BeastBody final : public ResponseBody {
 public:
  BeastBody(std::shared_ptr<Conn> conn, std::unique_ptr<http::response_parser<http::buffer_body>> p,
            std::shared_ptr<Transport::Pool> pool, core::Context ctx)
      : conn_(std::move(conn)), parser_(std::move(p)), pool_(std::move(pool)), ctx_(std::move(ctx)) {}
  ~BeastBody() override { Close(); }

  core::Result<size_t> Read(std::span<char> buffer) override {
    if (!conn_) return core::Fail(core::Error::New("read on closed body"));
    // With no room, got would stay 0 below and the loop would go on without handing out a byte.
    if (buffer.empty()) return 0;
    // A step may parse only chunk framing and yield no bytes. Returning 0 then would look like the
    // end of the body, so the loop tries again.
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buffer.data();
      body.size = buffer.size();
      beast::error_code ec = RunConnOp(conn_, ctx_, [&](auto handler) {
        http::async_read_some(conn_->stream, conn_->buffer, *parser_, std::move(handler));
      });
      // The parser lowers body.size by what it wrote: 4096 offered with 1024 left gives 3072.
      const size_t got = buffer.size() - body.size;
      body.data = nullptr;
      // need_buffer only says that the caller's buffer is full.
      if (ec && ec != http::error::need_buffer) {
        failed_ = true;
        return core::Fail(TransportCause(ctx_, ec));
      }
      if (got > 0) return got;
    }
    return 0;
  }

  void Close() override {
    if (!conn_) return;
    // Leaves conn_ null, which turns a second Close, the destructor's included, into a no-op and
    // makes a later Read fail.
    auto conn = std::move(conn_);
    // A body closed before its end is not drained: its connection is closed instead of pooled.
    if (!failed_ && parser_->is_done() && parser_->keep_alive() && !ctx_.IsDone()) {
      pool_->Put(std::move(conn));
    } else {
      Transport::Pool::CloseConn(*conn);
    }
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::shared_ptr<Transport::Pool> pool_;
  core::Context ctx_;
  bool failed_ = false;
};

core::Result<std::shared_ptr<Conn>> Dial(const core::Context& ctx, const HTTPRequest& request,
                                         const std::string& key) {
  auto conn = std::make_shared<Conn>();
  conn->key = key;
  tcp::resolver resolver(conn->ioc);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = RunConnOp(conn, ctx, [&](auto handler) {
    resolver.async_resolve(request.hostname, request.port,
                           [&, handler = std::move(handler)](beast::error_code e,
                                                             tcp::resolver::results_type r) mutable {
                             endpoints = std::move(r);
                             handler(e);
                           });
  });
  if (ec) return core::Fail(core::Wrapf(TransportCause(ctx, ec), "dial tcp {}", key));
  conn->stream.expires_after(kConnectTimeout);
  ec = RunConnOp(conn, ctx, [&](auto handler) {
    conn->stream.async_connect(endpoints, [handler = std::move(handler)](
                                              beast::error_code e, const tcp::endpoint&) mutable {
      handler(e);
    });
  });
  // Otherwise the connect's deadline would go on to cut off later writes and reads.
  conn->stream.expires_never();
  if (ec == beast::error::timeout) {
    return core::Fail(core::Errorf("dial tcp {}: i/o timeout", key));
  }
  if (ec) return core::Fail(core::Wrapf(TransportCause(ctx, ec), "dial tcp {}", key));
  auto& socket = conn->stream.socket();
  // Done before conn is returned, so a connection that fails the check never reaches RoundTrip or
  // the pool.
  if (auto owned = CheckListenerOwner(socket.native_handle(), key); !owned) {
    Transport::Pool::CloseConn(*conn);
    return core::Fail(core::Wrapf(owned.error(), "dial tcp {}", key));
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The first probe goes out after 30 s of silence, further ones 30 s apart. Failures are ignored,
  // since the connection works without these options.
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  return conn;
}

}  // namespace

Transport::Transport() : pool_(std::make_shared<Pool>()) {}
// Reaches the idle connections; one held by an open body is left to that body.
Transport::~Transport() { pool_->CloseAll(); }

void Transport::CloseIdle() { pool_->CloseAll(); }

core::Result<HTTPResponse> Transport::RoundTrip(const core::Context& ctx,
                                                const HTTPRequest& request) {
  if (auto err = ctx.Err()) return core::Fail(err);
  const std::string key = request.hostname + ":" + request.port;

  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(http::field::host, request.host_header);
  // set replaces a field of the same name, so of two equal names the last one stays, and a Host
  // among them overrides host_header.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) {
    message.body() = *request.body;
    message.prepare_payload();
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    message.content_length(0);
  }

  // At most two rounds: only round 0 may take a pooled connection, and only a pooled one is tried
  // again.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn = attempt == 0 ? pool_->Take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialled = Dial(ctx, request, key);
      if (!dialled) return core::Fail(dialled.error());
      conn = std::move(*dialled);
    }
    beast::error_code ec = RunConnOp(conn, ctx, [&](auto handler) {
      http::async_write(conn->stream, message, std::move(handler));
    });
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    // Not boost::none: this release compares a length with an empty limit as exceeding it.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may state a Content-Length with no body behind it; without the skip the
    // parser would wait for those bytes.
    if (request.method == "HEAD") parser->skip(true);
    if (!ec) {
      ec = RunConnOp(conn, ctx, [&](auto handler) {
        http::async_read_header(conn->stream, conn->buffer, *parser, std::move(handler));
      });
    }
    if (ec) {
      Pool::CloseConn(*conn);
      // A pooled connection the daemon closed while it was idle: nothing reached the daemon.
      const bool closed_idle = ec == http::error::end_of_stream || ec == asio::error::eof ||
                               ec == asio::error::connection_reset ||
                               ec == asio::error::broken_pipe;
      if (reused && closed_idle && !ctx.IsDone()) continue;
      return core::Fail(TransportCause(ctx, ec));
    }
    HTTPResponse response;
    // The plain number, so a code Beast has no name for is kept as sent.
    response.status = static_cast<int>(parser->get().result_int());
    response.body = std::make_unique<BeastBody>(std::move(conn), std::move(parser), pool_, ctx);
    return response;
  }
}

}  // namespace dovrik::client::internal
