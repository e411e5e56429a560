// Writing HTTP dates (ParseHTTPDate in core/classify.h reads them).
#pragma once

#include <string>

#include "core/clock.h"

namespace dovrik::core {

// "Sun, 06 Nov 1994 08:49:37 GMT": the fixed-length form (IMF-fixdate) of t in UTC.
std::string FormatHTTPDate(Time t);

}  // namespace dovrik::core
