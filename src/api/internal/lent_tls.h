// The TLS connection a request of the remote listener lends for a protocol upgrade: the session's
// stream and the I/O context it is bound to. Names Asio types, so only the two Beast files
// (http_conn.cc, websocket_conn.cc) include it.
//
// Thread-safety: while lent, only the borrower uses the stream, on the context's thread (its own
// when it runs the context, the lender's I/O thread when the context is shared); the HTTP layer
// touches it no more until the handler that took the connection returns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace dovrik::api {

using TLSStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

struct LentTLS {
  boost::asio::io_context& ioc;
  TLSStream& stream;
  // The context is run by the lender's own I/O thread: the borrower posts to it and never runs it.
  bool shared = false;
};

}  // namespace dovrik::api
