#include "api/websocket_client_testing.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace dovrik::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

using TLSClientStream = asio::ssl::stream<beast::tcp_stream>;

// Layer: beast::tcp_stream, or TLSClientStream.
template <class Layer>
class BeastWSClient final : public WSClient {
 public:
  BeastWSClient() : ws_(ioc_) {}
  explicit BeastWSClient(std::unique_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)), ws_(ioc_, *tls_) {}

  websocket::stream<Layer>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }

  // Runs one asynchronous operation to its end, cutting it after timeout.
  template <class Start>
  error_code RunFor(std::chrono::milliseconds timeout, Start&& start, bool* timed_out = nullptr) {
    error_code result = asio::error::operation_aborted;
    bool done = false;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      if (timed_out) *timed_out = true;
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
    }
    return result;
  }

  std::string Subprotocol() const override { return subprotocol_; }
  void SetSubprotocol(std::string p) { subprotocol_ = std::move(p); }

  Read Next(std::chrono::milliseconds timeout) override {
    Read out;
    beast::flat_buffer buffer;
    bool timed_out = false;
    error_code ec = RunFor(
        timeout, [&](auto done) { ws_.async_read(buffer, std::move(done)); }, &timed_out);
    if (timed_out) {
      out.kind = Read::Kind::kTimeout;
      return out;
    }
    // A close frame that arrived counts even when the reply to it or the teardown failed: a
    // server that gave up waiting for the reply may already have cut the connection.
    if (ec == websocket::error::closed ||
        (ec && ws_.reason().code != websocket::close_code::none)) {
      out.kind = Read::Kind::kClosed;
      out.close_code = ws_.reason().code;
      out.close_reason = std::string(ws_.reason().reason.c_str());
      return out;
    }
    if (ec) {
      // The server cut the connection without a close frame.
      if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
        out.kind = Read::Kind::kClosed;
        return out;
      }
      out.kind = Read::Kind::kError;
      out.data = ec.message();
      return out;
    }
    out.kind = ws_.got_text() ? Read::Kind::kText : Read::Kind::kBinary;
    out.data = beast::buffers_to_string(buffer.data());
    return out;
  }

  bool SendText(const std::string& text) override { return Send(text, true); }
  bool SendBinary(const std::string& data) override { return Send(data, false); }
  bool SendRaw(const std::string& bytes) override {
    error_code ec = RunFor(std::chrono::seconds(10), [&](auto done) {
      asio::async_write(ws_.next_layer(), asio::buffer(bytes), std::move(done));
    });
    return !ec;
  }

  void Close() override {
    error_code ec = RunFor(std::chrono::seconds(5), [&](auto done) {
      ws_.async_close(websocket::close_code::normal, std::move(done));
    });
    (void)ec;
  }

 private:
  bool Send(const std::string& data, bool text) {
    ws_.text(text);
    error_code ec = RunFor(std::chrono::seconds(10), [&](auto done) {
      ws_.async_write(asio::buffer(data), std::move(done));
    });
    return !ec;
  }

  asio::io_context ioc_;
  std::unique_ptr<asio::ssl::context> tls_;  // null for a plain connection
  websocket::stream<Layer> ws_;
  std::string subprotocol_;
};

template <class Client>
WSDialResult Handshake(std::unique_ptr<Client> client, const WSDialOptions& options);

}  // namespace

std::optional<std::string> WSClient::NextText(std::string* error,
                                              std::chrono::milliseconds timeout) {
  Read r = Next(timeout);
  if (r.kind == Read::Kind::kText) return r.data;
  if (error) {
    switch (r.kind) {
      case Read::Kind::kBinary: *error = "a binary message"; break;
      case Read::Kind::kClosed:
        *error = "closed with " + std::to_string(r.close_code) + " " + r.close_reason;
        break;
      case Read::Kind::kTimeout: *error = "no message in time"; break;
      default: *error = "read failed: " + r.data; break;
    }
  }
  return std::nullopt;
}

WSDialResult DialWS(const WSDialOptions& options) {
  if (options.tls_ca.empty()) {
    return Handshake(std::make_unique<BeastWSClient<beast::tcp_stream>>(), options);
  }
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  tls->load_verify_file(options.tls_ca, ec);
  if (ec) return {.error = "load " + options.tls_ca + ": " + ec.message()};
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto client = std::make_unique<BeastWSClient<TLSClientStream>>(std::move(tls));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client->ws().next_layer().native_handle()),
                                "127.0.0.1");
  return Handshake(std::move(client), options);
}

namespace {

template <class Client>
WSDialResult Handshake(std::unique_ptr<Client> client, const WSDialOptions& options) {
  WSDialResult out;
  auto& ws = client->ws();
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(options.port));
  error_code ec = client->RunFor(options.timeout, [&](auto done) {
    beast::get_lowest_layer(ws).async_connect(endpoint, std::move(done));
  });
  if (ec) {
    out.error = "connect: " + ec.message();
    return out;
  }
  if constexpr (std::is_same_v<Client, BeastWSClient<TLSClientStream>>) {
    ec = client->RunFor(options.timeout, [&](auto done) {
      ws.next_layer().async_handshake(asio::ssl::stream_base::client, std::move(done));
    });
    if (ec) {
      out.error = "TLS handshake: " + ec.message();
      return out;
    }
  }
  std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(options.port)
                                          : options.host;
  ws.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
    for (const std::string& header : options.headers) {
      size_t colon = header.find(':');
      std::string name = header.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.set(name, value);
    }
    if (!options.subprotocols.empty()) {
      std::string list;
      for (const std::string& p : options.subprotocols) list += (list.empty() ? "" : ", ") + p;
      req.set(http::field::sec_websocket_protocol, list);
    }
  }));
  websocket::response_type res;
  ec = client->RunFor(options.timeout, [&](auto done) {
    ws.async_handshake(res, host, options.target, std::move(done));
  });
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  if (auto it = res.find(http::field::retry_after); it != res.end()) {
    out.retry_after = std::string(it->value());
  }
  if (ec) {
    out.error = "handshake: " + ec.message();
    return out;
  }
  if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) {
    client->SetSubprotocol(std::string(it->value()));
  }
  out.client = std::move(client);
  return out;
}

}  // namespace

}  // namespace dovrik::api
