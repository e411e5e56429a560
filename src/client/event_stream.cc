// Client::Events: the daemon's event stream over a WebSocket, read by a thread of its own into a
// bounded queue.
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "client/client.h"
#include "client/errors.h"
#include "client/internal/caller.h"
#include "client/internal/listener_owner.h"
#include "client/internal/run_op.h"
#include "core/json.h"
#include "core/url.h"

namespace dovrik::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Counts events, not bytes; a single event may come from a message of up to kMaxMessage.
constexpr size_t kEventQueue = 64;
constexpr size_t kMaxMessage = 8'388'608;  // 8 MiB
// Bounds the TCP connect alone. Name resolution before it and the handshake after it run outside
// this deadline.
constexpr auto kDialTimeout = std::chrono::seconds(5);
// How long a closing handshake may take before the connection is cut.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr std::string_view kEventsLabel = "GET /api/v1/events";

// The I/O context and the stream built on it, kept together under one shared_ptr. ioc has to stay
// declared before ws: ws is constructed from it and must be destroyed first.
struct WSConn {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  uint64_t op_gen = 0;
  bool closing = false;  // a close frame was started; reader thread only
};

beast::error_code RunWSOp(const std::shared_ptr<WSConn>& conn, const core::Context& ctx,
                          auto&& start) {
  return internal::RunOp(conn, ctx, [](WSConn& c) { beast::get_lowest_layer(c.ws).cancel(); },
                         start);
}

// Owns the reader thread, which alone reads from the connection and fills the queue. The queue
// closes exactly once, at the end of ReadLoop, whatever ended the stream; the consumer sees no
// reason for the end.
class WSEventStream final : public EventStream {
 public:
  WSEventStream(std::shared_ptr<WSConn> conn, core::Context ctx, core::CancelFunc cancel)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {
    reader_ = std::jthread([this] { ReadLoop(); });
  }
  // The cancel must come before the join. It ends ctx_, which starts the close in ReadLoop and so
  // ends the pending read; that read has no deadline of its own, so a join alone could wait for as
  // long as the server stays silent.
  ~WSEventStream() override {
    cancel_();
    if (reader_.joinable()) reader_.join();
  }

  core::Channel<core::Event>& Events() override { return queue_; }

 private:
  void ReadLoop() {
    std::weak_ptr<WSConn> weak = conn_;
    // The end of the context closes the stream normally; the close runs on this thread's I/O
    // context, where the pending read then ends.
    auto registration = ctx_.OnDone([weak] {
      // This callback belongs to the context and may run on a thread other than the reader's, so
      // it does not touch the stream itself but posts the work to ioc. The weak pointer keeps a
      // registration or a queued handler from prolonging the connection's life.
      if (auto conn = weak.lock()) {
        asio::post(conn->ioc, [weak] {
          auto c = weak.lock();
          // A websocket stream takes one close only, so a second request is dropped here.
          if (!c || c->closing) return;
          c->closing = true;
          c->ws.async_close(websocket::close_reason(websocket::close_code::normal),
                            [](beast::error_code) {});
        });
      }
    });
    // Reads run under a context that never ends. Under ctx_, its end would cut the read at once,
    // and the closing handshake needs the read to go on until the server's close frame arrives.
    const core::Context no_cancel = core::Context::Background();
    while (true) {
      beast::flat_buffer buffer;
      // Only the close above interrupts a read: the read itself has no deadline.
      beast::error_code ec = internal::RunOp(
          conn_, no_cancel, [](WSConn&) {},
          [&](auto handler) { conn_->ws.async_read(buffer, std::move(handler)); });
      // The server's close, a broken connection and a message above kMaxMessage all arrive here as
      // an error code and end the stream alike.
      if (ec) break;
      // Binary messages, text that is not a JSON object and events without a type are skipped, not
      // treated as errors, so one odd message does not end the subscription.
      if (!conn_->ws.got_text()) continue;
      auto doc = core::ParseJson(beast::buffers_to_string(buffer.data()));
      if (!doc || !doc->is_object()) continue;
      auto event = core::FromJson<core::Event>(*doc);
      if (!event || event->type.empty()) continue;
      if (!queue_.Send(ctx_, std::move(*event))) break;
    }
    registration = core::Context::Registration();
    // Lets a close that was started finish its handshake (bounded by the stream's timeout).
    conn_->ioc.restart();
    // Returns as soon as no work is left, so the full five seconds pass only while a handshake is
    // still pending. The restart before it is needed because an io_context that has run out of
    // work does not run again without one.
    conn_->ioc.run_for(kCloseTimeout);
    beast::error_code ignored;
    beast::get_lowest_layer(conn_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(conn_->ws).socket().close(ignored);
    // Closed last, so a consumer that sees the end of the queue knows the socket is already
    // closed.
    queue_.Close();
  }

  std::shared_ptr<WSConn> conn_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Channel<core::Event> queue_{kEventQueue};
  std::jthread reader_;  // last: started when everything else is in place
};

// A timeout gets a fixed text; other failures keep the message of their error code.
core::Error DialCause(const core::Context& ctx, const beast::error_code& ec) {
  if (auto err = ctx.Err()) return err;
  if (ec == beast::error::timeout) return core::Error::New("i/o timeout");
  return core::Error::New(ec.message());
}

}  // namespace

// Resolves, connects, checks the listener and shakes hands, each step finished before the next
// begins, and only then starts the reader. ctx governs more than the dial: the stream's own
// context derives from it, so ending ctx later closes the stream.
core::Result<std::unique_ptr<EventStream>> Client::Events(const core::Context& ctx) {
  auto url = internal::RequestURL(EventsURL(), "ws");
  if (!url) return core::Fail(url.error());
  // The context is asked first, because cancelling makes the running step fail with an error of
  // its own. The caller then gets its context's error instead of a TransportError that blames the
  // daemon.
  auto fail = [&](const beast::error_code& ec) -> core::Result<std::unique_ptr<EventStream>> {
    if (auto err = ctx.Err()) {
      return core::Fail(core::Wrap(err, fmt::format("dovrik api: {}", kEventsLabel)));
    }
    return core::Fail(MakeTransportError(std::string(kEventsLabel), DialCause(ctx, ec)));
  };

  auto conn = std::make_shared<WSConn>();
  auto& lowest = beast::get_lowest_layer(conn->ws);
  auto cancel_lowest = [](WSConn& c) { beast::get_lowest_layer(c.ws).cancel(); };
  tcp::resolver resolver(conn->ioc);
  tcp::resolver::results_type endpoints;
  const std::string port = url->Port().empty() ? "80" : url->Port();
  beast::error_code ec = internal::RunOp(conn, ctx, cancel_lowest, [&](auto handler) {
    // The resolver's handler takes a result list besides the error, so the list is stored in
    // endpoints before the error alone is passed on.
    resolver.async_resolve(url->Hostname(), port,
                           [&, handler = std::move(handler)](beast::error_code e,
                                                             tcp::resolver::results_type r) mutable {
                             endpoints = std::move(r);
                             handler(e);
                           });
  });
  if (ec) return fail(ec);
  lowest.expires_after(kDialTimeout);
  ec = internal::RunOp(conn, ctx, cancel_lowest, [&](auto handler) {
    lowest.async_connect(endpoints, [handler = std::move(handler)](beast::error_code e,
                                                                   const tcp::endpoint&) mutable {
      handler(e);
    });
  });
  // The stream's deadline has to be off before the websocket layer takes over with its own
  // timeouts, or the five seconds of the dial would cut a later operation.
  lowest.expires_never();
  if (ec) return fail(ec);
  beast::error_code ignored;
  // Has to stay ahead of the handshake, whose request carries the token: a listener that fails the
  // check receives nothing from this client.
  if (auto owned = internal::CheckListenerOwner(lowest.socket().native_handle(),
                                                url->Hostname() + ":" + port);
      !owned) {
    lowest.socket().close(ignored);
    return core::Fail(MakeTransportError(std::string(kEventsLabel), owned.error()));
  }
  // With the idle timeout and the pings switched off below, TCP keep-alive is what can still
  // notice a peer that vanished without closing.
  lowest.socket().set_option(asio::socket_base::keep_alive(true), ignored);

  websocket::stream_base::timeout timeouts{};
  // Covers the opening handshake as well as the closing one.
  timeouts.handshake_timeout = kCloseTimeout;
  // A subscription may be quiet for any length of time, so silence must not end it.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->ws.set_option(timeouts);
  // The token travels as a second offered subprotocol, not in an Authorization header: token "tok"
  // gives "dovrik, bearer.tok".
  const std::string subprotocols = "dovrik, bearer." + Token();
  const std::string name = Name();
  // The stream keeps this decorator, so it captures copies of the strings instead of references to
  // locals.
  conn->ws.set_option(websocket::stream_base::decorator(
      [subprotocols, name](websocket::request_type& request) {
        request.set(http::field::user_agent, "dovrik-client/1");
        if (!name.empty()) request.set("X-Dovrik-Client", name);
        request.set(http::field::sec_websocket_protocol, subprotocols);
      }));
  conn->ws.read_message_max(kMaxMessage);

  websocket::response_type answer;
  ec = internal::RunOp(conn, ctx, cancel_lowest, [&](auto handler) {
    conn->ws.async_handshake(answer, url->host, url->RequestURI(), std::move(handler));
  });
  if (ec) {
    const int status = static_cast<int>(answer.result_int());
    // A refusal such as 403 was answered and becomes an APIError. If the connection broke before
    // any answer, the response still holds its default status 200 and the failure is reported as a
    // TransportError below.
    if (status != 101 && status > 299) {
      return core::Fail(MakeAPIError(
          DecodeAPIError(status, answer.body(), "GET", std::string(kAPIPrefix) + "/events")));
    }
    return fail(ec);
  }
  // The stream cancels only this derived context when it is destroyed, leaving the caller's ctx
  // untouched.
  auto [stream_ctx, cancel] = core::WithCancel(ctx);
  return std::unique_ptr<EventStream>(
      std::make_unique<WSEventStream>(std::move(conn), std::move(stream_ctx), std::move(cancel)));
}

}  // namespace dovrik::client
