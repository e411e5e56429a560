// What the listener's parts share: waiting on the I/O thread from a worker, and the text forms of
// queries and endpoints. Includes Asio and Beast: only the listener's own files include it.
#pragma once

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

#include <fmt/format.h>

namespace dovrik::api {

struct TLSContext {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

}  // namespace dovrik::api

namespace dovrik::api::beastio {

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

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a space, malformed escapes stay as written.
inline std::string QueryUnescape(std::string_view text) {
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

inline std::string EndpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace dovrik::api::beastio
