/*
 * Starting a run kicks the Scheduler that the Runs was constructed with.
 */
#include "engine/internal/runs.h"
namespace dovrik::engine {
void internal::Runs::Start() { scheduler_.Kick(); }
}  // namespace dovrik::engine
