// Seams of the assistant service for tests. Only tests include this file.
#pragma once

#include "assistant/service.h"

namespace dovrik::assistant {

struct ServiceTesting {
  // The time limit of the provider requests that start afterwards.
  static void SetTimeout(Service& s, core::Duration d) { s.timeout_ = d; }
};

}  // namespace dovrik::assistant
