#include "organize/internal/shared.h"

#include "core/errors.h"
#include "core/file_path.h"
#include "organize/internal/messages.h"
#include "security/safe_path.h"

namespace dovrik::organize {

Shared::Shared(const Options& options)
    : settings(options.settings),
      rule_name(options.rule_name),
      store(options.store),
      mgr(options.manager),
      outputs(options.outputs),
      paths(options.paths),
      data_dir(core::CleanFilePath(paths.data)),
      log(options.logger ? *options.logger : core::DefaultLogger()),
      clock(options.clock != nullptr ? options.clock : &core::SystemClock()),
      zone(options.location ? *options.location : platform::LocalZone()) {}

core::Result<core::Manager*> Shared::EngineFor(std::string_view lang) const {
  if (mgr == nullptr) {
    return core::Fail(
        core::Annotate(core::ErrFeatureNotAvailable, Text(Msg::kEngineUnavailable, lang)));
  }
  return mgr;
}

bool Shared::ReservedDir(const std::string& path) const {
  for (const std::string& dir : {data_dir, paths.config}) {
    if (!dir.empty() && core::IsAbsFilePath(dir) &&
        security::IsWithin(core::CleanFilePath(dir), path)) {
      return true;
    }
  }
  return false;
}

}  // namespace dovrik::organize
