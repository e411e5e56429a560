/*
 * Moves URL passwords into a task's secrets and puts them back in a copy; metadata values simply
 * lose theirs.
 */
#include "engine/url_passwords.h"

#include "core/url_password.h"

namespace dovrik::engine {

void SealURLPasswords(core::Task& task) {
  core::MoveURLPasswords(&task);
  for (auto& [key, value] : task.meta) {
    // A URL's password stands before an '@', so values without one skip the parsing.
    if (value.find('@') == std::string::npos) continue;
    auto split = core::SplitURLPassword(value);
    if (split.found) value = split.url;
  }
}

core::Task DownloaderTask(const core::Task& task) {
  core::Task copy = task.Clone();
  core::WithURLPasswords(&copy);
  return copy;
}

}  // namespace dovrik::engine
