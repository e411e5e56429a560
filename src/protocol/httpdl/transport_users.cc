#include "protocol/httpdl/transport_users.h"

namespace dovrik::httpdl {

void TransportUsers::Join(const core::HTTPTransport* t) {
  std::lock_guard lock(mu_);
  ++users_[t];
}

bool TransportUsers::Leave(const core::HTTPTransport* t) {
  std::lock_guard lock(mu_);
  auto it = users_.find(t);
  if (it == users_.end()) return true;
  if (--it->second > 0) return false;
  users_.erase(it);
  return true;
}

}  // namespace dovrik::httpdl
