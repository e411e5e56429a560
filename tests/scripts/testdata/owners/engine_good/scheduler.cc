/*
 * Defines Kick with an empty body, so kicking has no effect.
 */
#include "engine/internal/scheduler.h"
namespace dovrik::engine {
void internal::Scheduler::Kick() {}
}  // namespace dovrik::engine
