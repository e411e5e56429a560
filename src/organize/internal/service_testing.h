// Test access to the organize service's inner state.
#pragma once

#include "organize/service.h"

namespace dovrik::organize {

struct ServiceTesting {
  // Maintenance passes begun since New.
  static int64_t Passes(const Service& s) { return s.passes_.load(); }
};

}  // namespace dovrik::organize
