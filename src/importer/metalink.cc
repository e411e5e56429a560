#include "core/errors.h"
#include "importer/formats.h"

namespace dovrik::importer {

core::Error parseMetalink(builder&, std::string_view) { return core::ErrFeatureNotAvailable; }

}  // namespace dovrik::importer
