// curl's failure codes as the error records the classification reads: system errors with their
// errno, DNS errors, TLS errors, network errors wrapping "unexpected EOF" for cut bodies, and proxy
// task errors with the texts of our own SOCKS client and CONNECT tunnel.
#include <openssl/x509.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/classify.h"
#include "core/errors.h"
#include "core/text.h"
#include "netx/conn.h"
#include "netx/curl_session.h"
#include "netx/dialer.h"
#include "netx/resolver.h"
#include "netx/tls_conn.h"

namespace dovrik::netx::curlx {
namespace {

core::Error TextError(const std::string& text) { return core::Error::New(text); }

// The number curl writes at the end of a SOCKS failure, as in "... (9)"; 0 when there is none.
unsigned TrailingNumber(std::string_view text) {
  size_t open = text.rfind('(');
  if (open == std::string_view::npos) return 0;
  unsigned v = 0;
  for (size_t i = open + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return v;
}

// The SOCKS client's own words for a proxy failure code, or a null error when it has none.
core::Error SocksTextError(const Failure& f) {
  switch (f.proxy_code) {
    case CURLPX_NO_AUTH:
      return TextError(std::string(kSocksNoAcceptable));
    case CURLPX_USER_REJECTED:
      return TextError(std::string(kSocksAuthFailed));
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return TextError(std::string(kSocksBadCredentials));
    case CURLPX_LONG_HOSTNAME:
      return TextError(std::string(kSocksFQDNTooLong));
    case CURLPX_UNKNOWN_MODE:
      return TextError("unsupported authentication method");
    case CURLPX_BAD_VERSION:
      return TextError("unexpected protocol version");
    case CURLPX_BAD_ADDRESS_TYPE:
      return TextError("unknown address type");
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return TextError(SocksReplyText(1));
    case CURLPX_REPLY_NOT_ALLOWED:
      return TextError(SocksReplyText(2));
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return TextError(SocksReplyText(3));
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return TextError(SocksReplyText(4));
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return TextError(SocksReplyText(5));
    case CURLPX_REPLY_TTL_EXPIRED:
      return TextError(SocksReplyText(6));
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return TextError(SocksReplyText(7));
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return TextError(SocksReplyText(8));
    case CURLPX_REPLY_UNASSIGNED:
      return TextError(SocksReplyText(TrailingNumber(f.text)));
    case CURLPX_CLOSED:
    case CURLPX_RECV_ADDRESS:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_SEND_AUTH:
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST:
      if (f.os_errno != 0) return core::SysErr("", static_cast<int>(f.os_errno));
      return core::ErrUnexpectedEOF;
    default: return core::Error();
  }
}

// The first record the server sent is no TLS record: it speaks another protocol on that port
// (plain HTTP, most often).
bool NotTLS(const Failure& f) {
  std::string lower = core::AsciiLower(f.text);
  return lower.find("wrong version number") != std::string::npos ||
         lower.find("packet length too long") != std::string::npos;
}

core::Error NotTLSError(const Failure& f) {
  return core::Error(std::make_shared<core::TLSError>(
      core::TLSFailure::kRecordHeader,
      fmt::format("the server at {} does not speak TLS (an http:// link may reach it)",
                  f.host_port)));
}

core::Error ServerTLSError(const Failure& f, long verify) {
  if (verify != X509_V_OK) return VerifyError(verify);
  std::string lower = core::AsciiLower(f.text);
  if (lower.find("subject name") != std::string::npos || lower.find("hostname") != std::string::npos) {
    return core::Error(std::make_shared<core::TLSError>(
        core::TLSFailure::kHostnameMismatch, "tls: failed to verify certificate: x509: " + f.text));
  }
  if (NotTLS(f)) return NotTLSError(f);
  if (lower.find("alert") != std::string::npos) {
    return core::Error(
        std::make_shared<core::TLSError>(core::TLSFailure::kAlert, "remote error: tls: " + f.text));
  }
  return core::Error(
      std::make_shared<core::TLSError>(core::TLSFailure::kVerifyFailed, "tls: " + f.text));
}

// A failure on the way to the server or within the exchange, as if there were no proxy.
core::Error PlainError(const Failure& f) {
  int err = static_cast<int>(f.os_errno);
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetErr("dial tcp", "", DNSErr("no such host", f.host, "", false, true));
    case CURLE_COULDNT_CONNECT:
      return NetErr("dial tcp", f.host_port,
                    err != 0 ? core::SysErr("connect", err) : TextError(f.text));
    case CURLE_OPERATION_TIMEDOUT:
      return NetErr(f.headers_done ? "read" : "dial tcp", f.host_port, core::ErrIODeadline, true);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ServerTLSError(f, f.verify);
    case CURLE_SSL_CONNECT_ERROR:
      if (err != 0) return NetErr("read", f.host_port, core::SysErr("", err));
      // No certificate came to be verified: the verify result says nothing then.
      if (NotTLS(f)) return NotTLSError(f);
      if (f.verify != X509_V_OK) return VerifyError(f.verify);
      if (f.text.find("unexpected eof") != std::string::npos ||
          f.text.find("SSL_ERROR_SYSCALL") != std::string::npos) {
        return NetErr("read", f.host_port, core::WithMessage(core::ErrUnexpectedEOF, f.text));
      }
      return ServerTLSError(f, X509_V_OK);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (err != 0) {
        return NetErr(f.code == CURLE_SEND_ERROR ? "write" : "read", f.host_port,
                      core::SysErr("", err));
      }
      return NetErr("read", f.host_port, core::WithMessage(core::ErrUnexpectedEOF, f.text));
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetErr("read", f.host_port, core::WithMessage(core::ErrUnexpectedEOF, f.text));
    case CURLE_GOT_NOTHING:
      return NetErr("read", f.host_port, core::ErrEOF);
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (f.text.find("HTTP/0.9") == std::string::npos) return TextError("curl: " + f.text);
      [[fallthrough]];
    case CURLE_WEIRD_SERVER_REPLY: {
      // Another protocol answers on that port (an FTP or mail server's greeting): asking again
      // gets the same answer.
      auto te = core::NewError(core::ErrorKind::kHTTP, "read",
                               fmt::format("the server at {} does not answer in HTTP", f.host_port),
                               TextError(f.text));
      te->retryable = false;
      te->host = f.host;
      return core::Error(te);
    }
    case CURLE_URL_MALFORMAT:
      return TextError("curl: " + f.text);
    default:
      return NetErr("read", f.host_port, TextError(f.text));
  }
}

}  // namespace

core::Error MappedFailureError(const core::Context& ctx, const Failure& f) {
  if (auto done = ctx.Err()) return done;
  if (!f.proxy) return PlainError(f);
  const ProxySpec& proxy = *f.proxy;
  if (proxy.IsSOCKS()) {
    if (f.code == CURLE_PROXY) {
      if (f.proxy_code == CURLPX_RESOLVE_HOST) {
        return NetErr("dial tcp", "", DNSErr("no such host", f.host, "", false, true));
      }
      core::Error why = SocksTextError(f);
      if (!why) why = TextError(f.text);
      return ProxyError(ctx, proxy, NetErr("socks connect tcp", proxy.addr + "->" + f.host_port, why));
    }
  } else {
    if (f.connect_code != 0 && f.connect_code != 200) {
      return ConnectStatusError(proxy, static_cast<int>(f.connect_code));
    }
    if (f.proxy_verify != X509_V_OK) return VerifyError(f.proxy_verify);
  }
  if (f.code == CURLE_COULDNT_RESOLVE_PROXY) {
    return ProxyError(ctx, proxy, DNSErr("no such host", proxy.Host(), "", false, true));
  }
  // Everything up to a working way through the proxy is the proxy's failure.
  bool tls = f.code == CURLE_PEER_FAILED_VERIFICATION || f.code == CURLE_SSL_CONNECT_ERROR ||
             f.code == CURLE_SSL_CACERT_BADFILE || f.code == CURLE_SSL_CERTPROBLEM;
  if (!f.tunnelled && !tls) {
    core::Error inner = PlainError(f);
    if (f.code == CURLE_COULDNT_CONNECT) {
      core::Error dial =
          f.os_errno ? core::SysErr("connect", static_cast<int>(f.os_errno)) : TextError(f.text);
      inner = proxy.IsSOCKS() ? NetErr("socks connect tcp", proxy.addr + "->" + f.host_port,
                                       NetErr("dial tcp", proxy.addr, dial))
                              : NetErr("proxyconnect tcp", proxy.addr, dial);
    }
    return ProxyError(ctx, proxy, inner);
  }
  return PlainError(f);
}

}  // namespace dovrik::netx::curlx
