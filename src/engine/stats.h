// The calendar date under which the statistics count a moment.
#pragma once

#include <string>

#include "core/clock.h"

namespace dovrik::engine {

// The local date of t, YYYY-MM-DD, in the machine's time zone.
std::string LocalDate(core::Time t);

}  // namespace dovrik::engine
