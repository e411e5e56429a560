// The error object of a failed reply: a short code the extension acts on, a message fit to show,
// and what the daemon said about the field, the task-error kind and a media failure. ToWire turns
// any failure (the host's, the API client's or the daemon's) into one; it never fails.
//
// Thread-safe: everything here is a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/media_info.h"

namespace dovrik::nativehost {

struct WireDetails {
  std::vector<core::MediaAttempt> attempts;
  template <class V>
  void Fields(V& v) {
    v("attempts", attempts);
  }
};

struct WireError {
  std::string code;
  std::string message;
  std::string field;
  std::string kind;
  std::string reason;
  std::optional<WireDetails> details;  // only when the daemon reported attempts

  template <class V>
  void Fields(V& v) {
    v("code", code);
    v("message", message);
    v("field", field, core::kOmitEmpty);
    v("kind", kind, core::kOmitEmpty);
    v("reason", reason, core::kOmitEmpty);
    v("details", details, core::kOmitEmpty);
  }
};

// An error whose wire form the host decided; its text is "<code>: <message>". ToWire passes it on
// unchanged, also through wrapping.
struct HostError final : core::ErrorDetail {
  explicit HostError(WireError w) : wire(std::move(w)) {}
  WireError wire;
  std::string Message() const override { return wire.code + ": " + wire.message; }
};

// A HostError with code and message (and field).
core::Error NewHostError(std::string code, std::string message, std::string field = "");

// The wire form of err for a request of the given type.
WireError ToWire(const core::Error& err, std::string_view request_type);

}  // namespace dovrik::nativehost
