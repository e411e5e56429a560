#include "core/classify.h"

#include <cerrno>
#include <cstring>

#include "core/context.h"
#include "core/text.h"

namespace dovrik::core {

const Error ErrIODeadline = Error::New("i/o timeout");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrNetClosed = Error::New("use of closed network connection");

std::string SysError::Message() const {
  // strerror_r in its GNU form: it returns the text, which may not be in buf.
  char buf[128];
  std::string text = strerror_r(code, buf, sizeof buf);
  return op.empty() ? text : op + ": " + text;
}

bool SysError::Timeout() const { return code == ETIMEDOUT; }

Error SysErr(std::string op, int errno_value) {
  return Error(std::make_shared<SysError>(std::move(op), errno_value));
}

std::string DNSError::Message() const {
  std::string out = "lookup " + name;
  if (!server.empty()) out += " on " + server;
  return out + ": " + reason;
}

std::string NetError::Message() const {
  std::string out = op;
  if (!addr.empty()) out += " " + addr;
  if (err) out += ": " + err.Message();
  return out;
}

bool NetError::Timeout() const {
  if (timeout) return true;
  auto sys = As<SysError>(err);
  return sys && sys->Timeout();
}

bool IsDiskFull(int e) { return e == ENOSPC || e == EDQUOT; }
bool IsNetUnreachable(int e) { return e == ENETDOWN || e == ENETUNREACH || e == EHOSTUNREACH; }
bool IsConnReset(int e) { return e == ECONNRESET || e == ECONNABORTED || e == EPIPE; }
bool IsConnRefused(int e) { return e == ECONNREFUSED; }
bool IsCrossDevice(int e) { return e == EXDEV; }
bool IsPermission(int e) { return e == EACCES || e == EPERM; }

namespace {

struct Verdict {
  ErrorKind kind;
  bool retryable;
};

bool HasTimeout(const Error& err) {
  return Walk(err, [](const Error& e) {
    const auto& detail = e.Detail();
    if (auto net = std::dynamic_pointer_cast<const NetError>(detail)) return net->Timeout();
    if (auto sys = std::dynamic_pointer_cast<const SysError>(detail)) return sys->Timeout();
    return false;
  });
}

// The classification rules, in their order; the first that matches decides.
Verdict Decide(const Error& err) {
  if (Is(err, ErrCanceled)) return {ErrorKind::kCanceled, false};
  if (As<TLSError>(err)) return {ErrorKind::kTLS, false};
  if (auto dns = As<DNSError>(err)) {
    return {dns->timed_out ? ErrorKind::kTimeout : ErrorKind::kDNS, true};
  }
  if (auto sys = As<SysError>(err)) {
    // A code outside these groups leaves the decision to the rules below.
    if (IsPermission(sys->code)) return {ErrorKind::kPermission, false};
    if (IsDiskFull(sys->code)) return {ErrorKind::kDiskFull, true};
    if (IsNetUnreachable(sys->code)) return {ErrorKind::kOffline, true};
    if (IsConnReset(sys->code)) return {ErrorKind::kNetwork, true};
    if (IsConnRefused(sys->code)) return {ErrorKind::kConnectionRefused, true};
  }
  if (Is(err, ErrDeadlineExceeded)) return {ErrorKind::kTimeout, true};
  if (Is(err, ErrIODeadline)) return {ErrorKind::kTimeout, true};
  if (HasTimeout(err)) return {ErrorKind::kTimeout, true};
  if (Is(err, ErrUnexpectedEOF) || Is(err, ErrEOF) || Is(err, ErrNetClosed)) {
    return {ErrorKind::kNetwork, true};
  }
  std::string text = AsciiLower(err.Message());
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("proxyconnect") || has("socks connect") || has("proxy authentication")) {
    return {ErrorKind::kProxy, true};
  }
  if (has("certificate") || has("x509")) return {ErrorKind::kTLS, false};
  if (has("no space left") || has("disk full")) return {ErrorKind::kDiskFull, true};
  return {ErrorKind::kNetwork, true};
}

}  // namespace

std::shared_ptr<const TaskError> ClassifyNetError(const Error& err, std::string_view op,
                                                  std::string_view host) {
  if (!err) return nullptr;
  if (auto found = As<TaskError>(err)) return found;
  Verdict verdict = Decide(err);
  auto out = NewError(verdict.kind, std::string(op), err.Message(), err);
  out->retryable = verdict.retryable;
  out->host = std::string(host);
  return out;
}

}  // namespace dovrik::core
