// Passwords written inside task URLs, moved out into the task's secrets before a task is stored.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/task.h"

namespace dovrik::store::internal {

struct SplitURL {
  std::string url;  // written again without the password (unchanged when none was found)
  std::string password;
  bool found = false;
};

// The URL without its password, when it has user information with a password (even empty).
SplitURL SplitURLPassword(std::string_view raw);

// Moves the passwords of the task's URL and mirrors into its secrets (keyed by the stripped URL),
// drops the passwords of the referer and page URL, removes mirrors equal to the URL or repeated,
// and drops stored URL passwords of URLs the task no longer has. Whether the task changed.
bool MoveURLPasswords(core::Task& task);

}  // namespace dovrik::store::internal
