/*
 * Gives UnlimitedLimiter its body: the byte count is ignored, so only the context decides the
 * result.
 */
#include "core/services.h"

namespace dovrik::core {

Result<void> UnlimitedLimiter::WaitN(const Context& ctx, int64_t) {
  if (Error err = ctx.Err()) return Fail(std::move(err));
  return {};
}

}  // namespace dovrik::core
