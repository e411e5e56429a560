// A blocking WebSocket client for the event stream's tests and benchmark, on loopback. Boost.Beast
// stays in websocket_client_testing.cc. Only tests and benchmarks include this file.
//
// One thread at a time uses a client; pings of the server are answered while a read runs. A read
// that times out leaves the client unusable.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovrik::api {

struct WSDialOptions {
  int port = 0;
  std::string target = "/api/v1/events";
  std::string host;                   // the Host header; empty: 127.0.0.1:<port>
  std::vector<std::string> headers;   // "Name: value"
  std::vector<std::string> subprotocols;
  std::chrono::milliseconds timeout{10'000};
  // Set: TLS to 127.0.0.1, the server's certificate checked against this file (its own, for a
  // self-signed one).
  std::string tls_ca;
};

class WSClient {
 public:
  // What a read brought: a text or binary message, or the end of the stream with the close code
  // and reason the server sent (code 0 when the connection ended without a close frame), or a
  // time-out.
  struct Read {
    enum class Kind { kText, kBinary, kClosed, kTimeout, kError };
    Kind kind = Kind::kError;
    std::string data;  // the message; the error text for kError
    int close_code = 0;
    std::string close_reason;
  };

  virtual ~WSClient() = default;
  virtual std::string Subprotocol() const = 0;
  virtual Read Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  // The next text message, skipping none; nullopt (with a test failure message in error) when
  // something else came.
  std::optional<std::string> NextText(std::string* error = nullptr,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  virtual bool SendText(const std::string& text) = 0;
  virtual bool SendBinary(const std::string& data) = 0;
  // Writes bytes as they are, below the WebSocket framing (a malformed frame, for one).
  virtual bool SendRaw(const std::string& bytes) = 0;
  // Sends a close frame and waits (bounded) for the server's.
  virtual void Close() = 0;
};

struct WSDialResult {
  std::unique_ptr<WSClient> client;  // null when the handshake failed
  int status = 0;                    // the handshake answer's status (101 on success)
  std::string retry_after;
  std::string body;
  std::string error;
};

WSDialResult DialWS(const WSDialOptions& options);

}  // namespace dovrik::api
