// Acting as another local user in tests of folders that other users can write to: a forked child
// that drops to the user nobody (65534) and does what the test asks there, so that what it plants
// belongs to someone else. Needs root; without it the tests skip with the reason.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dovrik::testsupport {

inline constexpr unsigned kOtherUser = 65534;

// Why this process cannot act as another user, or none when it can.
std::optional<std::string> CannotActAsOtherUser();

// Runs fn on a thread of its own whose file-system identity (the owner and permission checks of
// every file call) is kOtherUser's, and waits for it; whether the thread could take that identity
// and fn returned true.
bool AsOtherUser(const std::function<bool()>& fn);

// Makes path reachable and writable by every user (bits mode), like a shared download folder.
bool ShareFolder(const std::string& path, unsigned mode = 0777);

}  // namespace dovrik::testsupport
