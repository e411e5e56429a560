/*
 * Turns a daemon's error answer into the wire form by copying its fields, with the message
 * redacted, and then adjusting code and message by HTTP status. Errors with no such answer give
 * none, and the two sentinel tests can classify those.
 */
#include "nativehost/client_errors.h"

#include <fmt/format.h>

#include "client/errors.h"
#include "core/enum_names.h"
#include "security/redact.h"

namespace dovrik::nativehost {

std::optional<WireError> ClientAPIWire(const core::Error& err, std::string_view request_type) {
  auto api = core::As<client::APIError>(err);
  if (!api) return std::nullopt;
  WireError w{.code = api->code,
              .message = security::RedactString(api->message),
              .field = api->field,
              .kind = std::string(core::ToString(api->kind)),
              .reason = api->reason};
  if (!api->attempts.empty()) w.details = WireDetails{.attempts = api->attempts};
  if (api->status == 401) {
    w.code = "unauthorized";
  } else if (api->status == 409 && api->code == "duplicate") {
    // Without a task id the daemon's own message stays; the code remains "duplicate" either way.
    if (!api->existing_id.empty()) {
      w.message = fmt::format("already downloaded by task {}", api->existing_id);
    }
  } else if (api->status == 403 && request_type == "add") {
    w.code = "excluded";
  } else if (w.code.empty()) {
    w.code = "internal";
  }
  // Runs last because it needs the final code: a 401 without text reads "unauthorized".
  if (w.message.empty()) w.message = w.code;
  return w;
}

bool IsTokenInvalid(const core::Error& err) { return core::Is(err, client::ErrTokenInvalid); }

bool IsDaemonUnreachable(const core::Error& err) {
  return core::Is(err, client::ErrDaemonUnreachable);
}

}  // namespace dovrik::nativehost
