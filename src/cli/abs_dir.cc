/*
 * Resolves a typed folder in a fixed order: trim, expand the home shorthand, anchor to the current
 * folder, and clean last, so that the joined path is cleaned as a whole.
 */
#include "cli/abs_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "core/file_path.h"
#include "platform/env.h"

namespace dovrik::cli {

core::Result<std::string> AbsDir(std::string_view path) {
  std::string p(core::TrimSpace(path));
  if (p == "~" || p.starts_with("~/")) {
    std::string home = platform::UserHomeDir();
    if (home.empty()) return core::Fail(core::Error::New("cannot find the home directory"));
    // Drops only the tilde: "~/ISO" leaves "/ISO" to join.
    p = core::JoinFilePath(home, std::string_view(p).substr(1));
  }
  if (!core::IsAbsFilePath(p)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return core::Fail(core::Errorf("getwd: {}", std::strerror(errno)));
    }
    p = core::JoinFilePath(buf, p);
  }
  return core::CleanFilePath(p);
}

}  // namespace dovrik::cli
