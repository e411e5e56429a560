/*
 * Answers whether an origin belongs to a known extension, from a short-lived copy of what the
 * browser manifests say, renewed under the lock when a question finds it too old.
 */
#include "daemon/extension_origins.h"

namespace dovrik::daemon {
namespace {

constexpr auto kReread = std::chrono::seconds(30);

}  // namespace

void ExtensionOrigins::RefreshLocked() {
  auto now = std::chrono::steady_clock::now();
  if (read_ && now - read_at_ < kReread) return;
  // Stamped before the read, so a failed one also counts and is not repeated for 30 seconds; until
  // then only the built-in id passes.
  read_ = true;
  read_at_ = now;
  chromium_ = {nativehost::kBuiltinExtensionID};
  firefox_ = false;
  auto status = nativehost::Status({.home = home_});
  if (!status) return;
  for (const nativehost::BrowserStatus& browser : *status) {
    if (!browser.installed) continue;
    if (browser.browser == "firefox") {
      firefox_ = true;
      continue;
    }
    chromium_.insert(browser.allowed_ids.begin(), browser.allowed_ids.end());
  }
}

bool ExtensionOrigins::Allowed(std::string_view origin) {
  size_t colon = origin.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, colon);
  std::string_view id = origin.substr(colon + 3);
  if (id.ends_with('/')) id.remove_suffix(1);
  std::lock_guard lock(mu_);
  RefreshLocked();
  if (scheme == "chrome-extension") return chromium_.contains(id);
  if (scheme == "moz-extension") return firefox_;
  return false;
}

}  // namespace dovrik::daemon
