// Calls into plug-ins (preparers, finalizers, downloaders' file calls, probes) go through SafeCall,
// so that a crash inside one becomes an error of the call instead of ending the process.
#pragma once

#include <exception>
#include <string>

#include "core/errors.h"

namespace dovrik::engine {

// fn's error, or an internal task error "panic: <what>" when fn throws.
template <class Fn>
core::Error SafeCall(Fn&& fn) {
  try {
    auto r = fn();
    return r ? core::Error() : r.error();
  } catch (const std::exception& ex) {
    return core::NewError(core::ErrorKind::kInternal, "", std::string("panic: ") + ex.what());
  } catch (...) {
    return core::NewError(core::ErrorKind::kInternal, "", "panic: unknown exception");
  }
}

}  // namespace dovrik::engine
