// The two ways OpenBeneath can open, selectable so tests cover the fallback on kernels with
// openat2.
#pragma once

#include <string_view>

#include "security/safe_path.h"

namespace dovrik::security::internal {

// OpenBeneath; use_openat2 false goes straight to the O_NOFOLLOW walk.
core::Result<platform::UniqueFd> OpenBeneathWith(std::string_view root, std::string_view rel,
                                                 int flags, int mode, bool use_openat2);

}  // namespace dovrik::security::internal
