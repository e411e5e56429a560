// Turns a folder typed on the command line into an absolute, clean path. Safe from any thread while
// nobody changes the environment or the current folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dovrik::cli {

// Blanks trimmed; "~" alone or "~/..." stands for the home folder ("~user" is left as typed); then
// made absolute against the current folder and cleaned (empty text: the current folder). Errors:
// "cannot find the home directory", or the current folder's failure.
[[nodiscard]] core::Result<std::string> AbsDir(std::string_view path);

}  // namespace dovrik::cli
