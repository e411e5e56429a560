// Facts features declare for clients (capabilities) and extra URL schemes they accept.
#include <algorithm>

#include "core/text.h"
#include "engine/engine.h"

namespace dovrik::engine {
namespace {

constexpr size_t kMaxCapabilityName = 64;

// The built-in list the URL check falls back to when the setting is empty.
const std::vector<std::string>& DefaultSchemes() {
  static const std::vector<std::string> kSchemes = {"http",    "https", "ftp",  "ftps",
                                                    "sftp",    "magnet", "webdav", "webdavs",
                                                    "dav",     "davs",  "s3"};
  return kSchemes;
}

std::optional<std::string> CapabilityName(std::string_view name) {
  std::string n = core::AsciiLower(core::TrimSpace(name));
  if (n.empty() || n.size() > kMaxCapabilityName) return std::nullopt;
  return n;
}

template <class Fn, class... Args>
bool AskSafely(const Fn& fn, Args&&... args) {
  try {
    return fn(std::forward<Args>(args)...);
  } catch (...) {
    return false;
  }
}

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

void Engine::SetCapability(std::string_view name, bool value) {
  auto n = CapabilityName(name);
  if (!n) return;
  std::unique_lock lock(hooks_mu_);
  capabilities_[*n] = value;
  capability_fns_.erase(*n);
}

void Engine::SetCapabilityFunc(std::string_view name, std::function<bool()> fn) {
  auto n = CapabilityName(name);
  if (!n) return;
  std::unique_lock lock(hooks_mu_);
  capabilities_.erase(*n);
  if (fn) {
    capability_fns_[*n] = std::move(fn);
  } else {
    capability_fns_.erase(*n);
  }
}

void Engine::SetSchemeAllower(std::function<bool(std::string_view)> allow) {
  std::unique_lock lock(hooks_mu_);
  scheme_allow_ = std::move(allow);
}

std::pair<std::map<std::string, bool>, std::string> Engine::Declared() const {
  std::map<std::string, bool> out;
  std::map<std::string, std::function<bool()>> fns;
  std::string commit;
  {
    std::shared_lock lock(hooks_mu_);
    out = capabilities_;
    fns = capability_fns_;
    commit = commit_;
  }
  // Called outside the lock: a capability function may call back into the engine.
  for (const auto& [name, fn] : fns) out[name] = AskSafely(fn);
  return {std::move(out), std::move(commit)};
}

bool Engine::SchemeAllowed(std::string_view scheme) const {
  std::function<bool(std::string_view)> allow;
  {
    std::shared_lock lock(hooks_mu_);
    allow = scheme_allow_;
  }
  if (!allow || scheme.empty()) return false;
  return AskSafely(allow, scheme);
}

std::vector<std::string> Engine::SchemesFor(const core::Settings& settings,
                                            const std::vector<std::string>& urls) const {
  const std::vector<std::string>& configured = settings.security.allowed_schemes;
  const std::vector<std::string>& base = configured.empty() ? DefaultSchemes() : configured;
  std::vector<std::string> collected;
  for (const auto& u : urls) {
    std::string s = URLScheme(u);
    if (s.empty()) continue;
    bool listed = false;
    for (const auto& b : base) listed = listed || core::EqualFoldAscii(b, s);
    if (listed) continue;
    if (std::find(collected.begin(), collected.end(), s) != collected.end()) continue;
    if (SchemeAllowed(s)) collected.push_back(s);
  }
  if (collected.empty()) return configured;
  std::vector<std::string> out = base;
  out.insert(out.end(), collected.begin(), collected.end());
  return out;
}

std::string URLScheme(std::string_view url) {
  std::string_view t = core::TrimSpace(url);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 32) return "";
  std::string_view s = t.substr(0, colon);
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return "";
  for (char c : s) {
    if (!SchemeChar(c)) return "";
  }
  return core::AsciiLower(s);
}

}  // namespace dovrik::engine
