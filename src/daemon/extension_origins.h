// The browser extensions whose pages may call the local API: those that the user's native-messaging
// manifests name. A Chromium extension's origin carries its id, checked against the manifests'
// allowed origins (the program's own extension always passes); a Firefox extension's origin
// carries a random id of its profile instead of the add-on id, so it passes while a Firefox
// manifest is installed. The manifests are read again at most every 30 seconds.
//
// Thread-safe: the API server asks from its request threads.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "nativehost/installer.h"

namespace dovrik::daemon {

class ExtensionOrigins {
 public:
  // home: the browsers' folders below it instead of the user's own (tests).
  explicit ExtensionOrigins(std::string home = {}) : home_(std::move(home)) {}

  bool Allowed(std::string_view origin);

 private:
  void RefreshLocked();

  const std::string home_;
  std::mutex mu_;  // guards the members below
  std::chrono::steady_clock::time_point read_at_{};
  bool read_ = false;
  std::set<std::string, std::less<>> chromium_;
  bool firefox_ = false;
};

}  // namespace dovrik::daemon
