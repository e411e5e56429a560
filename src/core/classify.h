// Failure classification shared by every transfer: the error details that the network and file
// layers produce (a failed system call, a name lookup, a TLS failure, a network operation), and the
// three functions that turn failures into task errors so that retries, backoff and messages work
// alike for every protocol. Pure functions and immutable details: safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/errors.h"

namespace dovrik::core {

// A failed system call: its errno value and what was being done.
struct SysError final : ErrorDetail {
  SysError(std::string what, int errno_value) : op(std::move(what)), code(errno_value) {}
  std::string op;  // "connect", "write /tmp/x.part"; may be empty
  int code = 0;

  // "op: <system text>", or the system text alone when op is empty.
  std::string Message() const override;
  bool Timeout() const;
};
// The error of a failed system call.
Error SysErr(std::string op, int errno_value);

// A failed name lookup.
struct DNSError final : ErrorDetail {
  std::string name;    // the name looked up
  std::string server;  // the server asked, when known
  std::string reason;  // "no such host", "server misbehaving", ...
  bool timed_out = false;
  bool not_found = false;

  // "lookup <name>[ on <server>]: <reason>"
  std::string Message() const override;
};

enum class TLSFailure {
  kVerifyFailed,        // the chain did not verify
  kUnknownAuthority,    // signed by an authority we do not trust
  kHostnameMismatch,    // not valid for the host name asked for
  kInvalidCertificate,  // expired, not yet valid, malformed, wrong use
  kRecordHeader,        // the peer does not speak TLS
  kAlert,               // the peer sent a TLS alert
};

struct TLSError final : ErrorDetail {
  TLSError(TLSFailure why, std::string text, Error inner = Error())
      : failure(why), message(std::move(text)), err(std::move(inner)) {}
  TLSFailure failure;
  std::string message;
  Error err;

  std::string Message() const override { return message; }
  Error Cause() const override { return err; }
};

// A failed network operation ("dial tcp 127.0.0.1:80: <cause>"); timeout when a time limit ended
// it.
struct NetError final : ErrorDetail {
  std::string op;    // "dial tcp", "read", "proxyconnect tcp"
  std::string addr;  // the peer, when known
  Error err;
  bool timeout = false;

  std::string Message() const override;
  Error Cause() const override { return err; }
  // Its own flag, or a system error under it that is a timeout.
  bool Timeout() const;
};

// Sentinels the transfer layers return, compared with Is().
extern const Error ErrIODeadline;     // "i/o timeout": a read or write deadline passed
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrNetClosed;      // "use of closed network connection"

// The groups of errno values that classification names.
bool IsDiskFull(int errno_value);        // ENOSPC, EDQUOT
bool IsNetUnreachable(int errno_value);  // ENETDOWN, ENETUNREACH, EHOSTUNREACH
bool IsConnReset(int errno_value);       // ECONNRESET, ECONNABORTED, EPIPE
bool IsConnRefused(int errno_value);     // ECONNREFUSED
bool IsCrossDevice(int errno_value);     // EXDEV
bool IsPermission(int errno_value);      // EACCES, EPERM

// The task error of a transport or file failure: a task error found along err's chain, unchanged;
// else a new one whose kind and retryable flag come from the first matching rule (cancellation,
// TLS, DNS, permission, the errno groups, deadlines, timeouts, end of data, then words of the
// message), with op and host, err's message and err as cause. Null when err is none.
std::shared_ptr<const TaskError> ClassifyNetError(const Error& err, std::string_view op,
                                                  std::string_view host);

// The task error of an unsuccessful HTTP status: kind and retryable flag of HTTPStatusKind, code
// status, message "<status> <reason phrase>" ("599 " when the status has no phrase). A Retry-After
// delay above zero is kept in whole milliseconds and makes 301, 302, 429 and 503 retryable.
std::shared_ptr<TaskError> HTTPStatusError(int status, std::string_view retry_after,
                                           std::string_view host, std::string_view op,
                                           const Clock& clock = SystemClock());

// The delay a Retry-After value asks for: whole seconds or an HTTP date, between 0 and one hour;
// 0 for an empty, non-positive, past or unreadable value.
Duration ParseRetryAfter(std::string_view value, Time now);

// An HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994". Refuses anything else.
Result<Time> ParseHTTPDate(std::string_view text);

// The standard reason phrase of an HTTP status, "" for an unknown status.
std::string_view StatusText(int status);

}  // namespace dovrik::core
