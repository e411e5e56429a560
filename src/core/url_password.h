// Passwords written in URLs ("https://user:secret@host/...") never stay in a task's URL, mirrors,
// referer or page URL: the engine and the task store move them into the task's secrets, put them
// back only in the copy a downloader runs, and strip them from every task they show. The functions
// change only the task they are given.
#pragma once

#include <string>
#include <string_view>

#include "core/task.h"

namespace dovrik::core {

struct SplitURL {
  std::string url;       // without the password (the user name stays)
  std::string password;  // may be empty even when found
  bool found = false;
};

// The URL without its password when it has one (even an empty one); else the text unchanged.
SplitURL SplitURLPassword(std::string_view raw_url);
inline std::string StripURLPassword(std::string_view raw_url) {
  return SplitURLPassword(raw_url).url;
}
// The URL with password put back beside its user name; unchanged for an empty password, a text
// that does not parse, or a URL with neither host nor user information.
std::string JoinURLPassword(std::string_view raw_url, std::string_view password);

// Moves the passwords of the task's URL and mirrors into its secrets (keyed by the stripped URL),
// drops those of the referer and page URL, drops mirrors equal to the URL or to an earlier mirror,
// and removes stored passwords of URLs the task no longer has. Returns whether the task changed.
bool MoveURLPasswords(Task* task);
// Puts the stored passwords back into the task's URL and mirrors (not the referer or page URL).
void WithURLPasswords(Task* task);
// Removes every URL password from the task's URL, referer, page URL and mirrors.
void RedactURLPasswords(Task* task);

}  // namespace dovrik::core
