// The log handler every logger writes through: it rewrites each record so that no secret reaches a
// log, then hands it to the real handler (JSON file, text on standard error, a fan-out of both).
//
// The message goes through RedactString; attributes whose key names a secret log "REDACTED";
// texts, objects and groups are redacted by their type (groups down to 16 levels); numbers,
// booleans, durations and times pass. Attributes fixed with WithAttrs are redacted once, when
// attached. The wrapper holds only the wrapped handler, never changes, and is safe wherever the
// inner handler is.
#pragma once

#include <memory>

#include "core/log.h"

namespace dovrik::security {

// inner wrapped by the redacting handler; a redacting handler is returned as it is (never wrapped
// twice). A null inner gives a handler that drops everything.
std::shared_ptr<core::Handler> NewRedactingHandler(std::shared_ptr<core::Handler> inner);

// The redacted form of one attribute at a nesting depth (0 for a record's own attributes).
core::Attr RedactAttr(const core::Attr& attr, int depth = 0);

}  // namespace dovrik::security
