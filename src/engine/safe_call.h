// Calls into plug-ins (preparers, finalizers, downloaders' file calls, probes) go through SafeCall,
// so that a crash inside one becomes an error of the call instead of ending the process.
#pragma once

#include <exception>
#include <string>

#include "core/errors.h"

namespace dovrik::engine {

// fn's failure, or an internal task error "panic: <what>" when fn throws.
template <class Fn>
core::Result<void> SafeCall(Fn&& fn) {
  try {
    if (auto r = fn(); !r) return core::Fail(r.error());
    return {};
  } catch (const std::exception& ex) {
    return core::Fail(
        core::NewError(core::ErrorKind::kInternal, "", std::string("panic: ") + ex.what()));
  } catch (...) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "", "panic: unknown exception"));
  }
}

}  // namespace dovrik::engine
