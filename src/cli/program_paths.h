// Where this run of the program keeps its files and where its own executable lies. Commands resolve
// the per-user folders through ResolvePaths after the root's pre-run step has exported --home, so
// every path of the run follows it. Safe from any thread while nobody changes the environment.
#pragma once

#include <functional>
#include <string>

#include "config/paths.h"
#include "core/error.h"

namespace dovrik::cli {

// The per-user folders. Error: "cannot resolve the Dovrik directories: <cause>".
[[nodiscard]] core::Result<config::Paths> ResolvePaths();

// The path of the running program with symbolic links resolved (the unresolved path when that
// fails); an error only when the system cannot tell. Replaceable for tests.
extern std::function<core::Result<std::string>()> self_executable;

}  // namespace dovrik::cli
