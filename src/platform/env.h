// What the process environment says about the user: variables, the home folder, the temporary folder.
// Reading the environment is safe from any thread as long as nobody changes it meanwhile.
#pragma once

#include <string>

namespace dovrik::platform {

// The value of an environment variable, empty when unset.
std::string Getenv(const char* name);

// The user's home folder: HOME when set, else the password database's entry; empty when neither says.
std::string UserHomeDir();

// TMPDIR when set and absolute, else /tmp.
std::string TempDir();

}  // namespace dovrik::platform
