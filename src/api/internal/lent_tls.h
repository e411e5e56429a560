// The TLS connection a request of the remote listener lends for a protocol upgrade: the session's
// stream and the I/O context it is bound to. Names Asio types, so only the two Beast files
// (http_server.cc, websocket_conn.cc) include it.
//
// Thread-safety: while lent, only the borrower runs the context and uses the stream; the HTTP
// layer touches neither until the handler that took the connection returns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace dovrik::api {

using TLSStream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

struct LentTLS {
  boost::asio::io_context& ioc;
  TLSStream& stream;
};

}  // namespace dovrik::api
