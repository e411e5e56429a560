// Helpers shared by the DASH tests.
#pragma once

#include <string>

#include "core/errors.h"

namespace dovrik::media::dash::testing {

// A task error's message, else the error's text.
inline std::string MessageOf(const core::Error& e) {
  auto te = core::As<core::TaskError>(e);
  return te ? te->message : e.Message();
}

}  // namespace dovrik::media::dash::testing
