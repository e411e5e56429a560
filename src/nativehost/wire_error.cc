#include "nativehost/wire_error.h"

#include "config/instance.h"
#include "core/context.h"
#include "core/errors.h"
#include "nativehost/client_errors.h"
#include "security/redact.h"

namespace dovrik::nativehost {

core::Error NewHostError(std::string code, std::string message, std::string field) {
  return core::Error(std::make_shared<HostError>(WireError{
      .code = std::move(code), .message = std::move(message), .field = std::move(field)}));
}

WireError ToWire(const core::Error& err, std::string_view request_type) {
  if (auto host = core::As<HostError>(err)) return host->wire;
  if (auto api = ClientAPIWire(err, request_type)) return *api;
  const std::string text = security::RedactString(err.Message());
  if (IsTokenInvalid(err)) {
    return {.code = "daemon_unavailable", .message = "cannot read the Dovrik API token: " + text};
  }
  if (core::Is(err, config::ErrDaemonNotRunning) || IsDaemonUnreachable(err)) {
    return {.code = "daemon_unavailable", .message = text};
  }
  if (auto invalid = core::As<core::ValidationError>(err)) {
    return {.code = "bad_request", .message = invalid->message, .field = invalid->field};
  }
  if (core::Is(err, core::ErrDeadlineExceeded)) {
    return {.code = "timeout", .message = "Dovrik did not answer in time"};
  }
  if (core::Is(err, core::ErrFeatureNotAvailable))
    return {.code = "not_available", .message = text};
  return {.code = "internal", .message = text};
}

}  // namespace dovrik::nativehost
