#include "nativehost/client_errors.h"

namespace dovrik::nativehost {

std::optional<WireError> ClientAPIWire(const core::Error&, std::string_view) {
  return std::nullopt;
}
bool IsTokenInvalid(const core::Error&) { return false; }
bool IsDaemonUnreachable(const core::Error&) { return false; }

}  // namespace dovrik::nativehost
