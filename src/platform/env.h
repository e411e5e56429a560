// What the process environment says about the user: variables, the home folder, the temporary folder.
// Reading the environment is safe from any thread as long as nobody changes it meanwhile.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dovrik::platform {

// The value of an environment variable, empty when unset.
std::string Getenv(const char* name);

// The user's home folder: HOME when set, else the password database's entry; empty when neither says.
std::string UserHomeDir();

// This process's environment in its order, with the given variables put in place of those of the
// same name (names compare exactly, as on Linux) and added at the end.
std::vector<std::pair<std::string, std::string>> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides);

// TMPDIR when set and absolute, else /tmp.
std::string TempDir();

}  // namespace dovrik::platform
