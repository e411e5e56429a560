#include "engine/internal/runs.h"
// Reached from the EngineState.
namespace dovrik::engine {
void internal::Runs::Start() {}
}  // namespace dovrik::engine
