// The plug-ins features register, the facts they declare for clients (capabilities) and the
// extra URL schemes they accept.
#include "engine/registry.h"

#include <algorithm>
#include <mutex>

#include "core/text.h"

namespace dovrik::engine {
namespace {

// The limit is inclusive and counted in bytes after trimming: a name of 64 is kept, one of 65 is
// dropped.
constexpr size_t kMaxCapabilityName = 64;

// The built-in list the URL check falls back to when the setting is empty.
const std::vector<std::string>& DefaultSchemes() {
  // Built once, on first use, and handed out by reference, so SchemesFor can bind to it without a
  // copy.
  static const std::vector<std::string> kSchemes = {"http",    "https", "ftp",  "ftps",
                                                    "sftp",    "magnet", "webdav", "webdavs",
                                                    "dav",     "davs",  "s3"};
  return kSchemes;
}

// The one place names are normalised, so both setters agree on the key: "  Plugins " and "plugins"
// are the same capability. A nullopt makes the setter return before it takes the lock.
std::optional<std::string> CapabilityName(std::string_view name) {
  std::string n = core::AsciiLower(core::TrimSpace(name));
  if (n.empty() || n.size() > kMaxCapabilityName) return std::nullopt;
  return n;
}

// Runs a registered callback and turns a throw into false, so one broken plug-in cannot fail the
// whole answer. Callers pass a copy taken under mu_ and call this after releasing it.
template <class Fn, class... Args>
bool AskSafely(const Fn& fn, Args&&... args) {
  try {
    return fn(std::forward<Args>(args)...);
  } catch (...) {
    return false;
  }
}

// A throw counts as a refusal here, so the search in DownloaderFor goes on to the next candidate.
bool Accepts(const core::Downloader& d, const core::Task& task) {
  try {
    return d.CanHandle(task);
  } catch (...) {
    return false;
  }
}

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

Registry::Registry(std::shared_ptr<core::Downloader> http, std::string_view commit)
    : http_(std::move(http)), commit_(core::TrimSpace(commit)) {}

void Registry::RegisterDownloader(std::shared_ptr<core::Downloader> downloader) {
  if (!downloader) return;
  core::WriterLock lock(mu_);
  // The name is read first because the pointer is moved from below.
  std::string name = downloader->Name();
  for (auto& d : downloaders_) {
    if (d->Name() == name) {
      // The replacement keeps the old slot, and with it its precedence in DownloaderFor: after A,
      // B and a new A the order is new A, B.
      d = std::move(downloader);
      return;
    }
  }
  downloaders_.push_back(std::move(downloader));
}

void Registry::AddPreparer(std::shared_ptr<core::Preparer> preparer) {
  if (!preparer) return;
  core::WriterLock lock(mu_);
  preparers_.push_back(std::move(preparer));
  // The list is already sorted, so a stable sort puts the new entry after those with an equal
  // Order: adding a second 10 to 10, 20 gives 10, new 10, 20.
  std::stable_sort(preparers_.begin(), preparers_.end(),
                   [](const auto& a, const auto& b) { return a->Order() < b->Order(); });
}

void Registry::AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) {
  if (!finalizer) return;
  core::WriterLock lock(mu_);
  finalizers_.push_back(std::move(finalizer));
  std::stable_sort(finalizers_.begin(), finalizers_.end(),
                   [](const auto& a, const auto& b) { return a->Order() < b->Order(); });
}

void Registry::SetTrashHandler(TrashHandler handler) {
  core::WriterLock lock(mu_);
  trash_ = std::move(handler);
}

void Registry::SetNamer(std::shared_ptr<core::Namer> namer) {
  core::WriterLock lock(mu_);
  namer_ = std::move(namer);
}

std::vector<std::string> Registry::Downloaders() const {
  core::ReaderLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& d : downloaders_) names.push_back(d->Name());
  names.push_back(http_->Name());
  return names;
}

std::vector<std::shared_ptr<core::Preparer>> Registry::Preparers() const {
  core::ReaderLock lock(mu_);
  return preparers_;
}

std::vector<std::shared_ptr<core::Finalizer>> Registry::Finalizers() const {
  core::ReaderLock lock(mu_);
  return finalizers_;
}

TrashHandler Registry::Trash() const {
  core::ReaderLock lock(mu_);
  return trash_;
}

std::shared_ptr<core::Namer> Registry::Namer() const {
  core::ReaderLock lock(mu_);
  return namer_;
}

std::shared_ptr<core::Downloader> Registry::DownloaderFor(const core::Task& task) const {
  core::ReaderLock lock(mu_);
  for (const auto& d : downloaders_) {
    // Returns a shared pointer, so the downloader stays alive for the caller even if it is
    // replaced once the lock is released.
    if (Accepts(*d, task)) return d;
  }
  if (http_ && Accepts(*http_, task)) return http_;
  return nullptr;
}

void Registry::SetCapability(std::string_view name, bool value) {
  auto n = CapabilityName(name);
  if (!n) return;
  core::WriterLock lock(mu_);
  capabilities_[*n] = value;
  // Declared lets functions overwrite values, so a function left behind would hide the value just
  // set.
  capability_fns_.erase(*n);
}

void Registry::SetCapabilityFunc(std::string_view name, std::function<bool()> fn) {
  auto n = CapabilityName(name);
  if (!n) return;
  core::WriterLock lock(mu_);
  // Erased even when fn is null, so passing null removes the name altogether, fixed value
  // included.
  capabilities_.erase(*n);
  if (fn) {
    capability_fns_[*n] = std::move(fn);
  } else {
    capability_fns_.erase(*n);
  }
}

void Registry::SetSchemeAllower(std::function<bool(std::string_view)> allow) {
  core::WriterLock lock(mu_);
  scheme_allow_ = std::move(allow);
}

std::pair<std::map<std::string, bool>, std::string> Registry::Declared() const {
  std::map<std::string, bool> out;
  std::map<std::string, std::function<bool()>> fns;
  {
    core::ReaderLock lock(mu_);
    out = capabilities_;
    fns = capability_fns_;
  }
  for (const auto& [name, fn] : fns) out[name] = AskSafely(fn);
  return {std::move(out), commit_};
}

bool Registry::SchemeAllowed(std::string_view scheme) const {
  std::function<bool(std::string_view)> allow;
  {
    // The allower is copied out so that it runs without mu_ and may call back into the registry.
    core::ReaderLock lock(mu_);
    allow = scheme_allow_;
  }
  if (!allow || scheme.empty()) return false;
  return AskSafely(allow, scheme);
}

std::vector<std::string> Registry::SchemesFor(const core::Settings& settings,
                                            const std::vector<std::string>& urls) const {
  const std::vector<std::string>& configured = settings.security.allowed_schemes;
  const std::vector<std::string>& base = configured.empty() ? DefaultSchemes() : configured;
  std::vector<std::string> collected;
  for (const auto& u : urls) {
    std::string s = URLScheme(u);
    if (s.empty()) continue;
    bool listed = false;
    // Configured entries may be in any case, while s is already lower case.
    for (const auto& b : base) listed = listed || core::EqualFoldAscii(b, s);
    if (listed) continue;
    if (std::find(collected.begin(), collected.end(), s) != collected.end()) continue;
    if (SchemeAllowed(s)) collected.push_back(s);
  }
  // Returns the setting rather than base: an empty setting stays empty. Once a scheme is added,
  // the defaults have to be spelled out, or a list of just "ipfs" would shut out "http".
  if (collected.empty()) return configured;
  std::vector<std::string> out = base;
  out.insert(out.end(), collected.begin(), collected.end());
  return out;
}

std::string URLScheme(std::string_view url) {
  std::string_view t = core::TrimSpace(url);
  size_t colon = t.find(':');
  // The colon's index is the scheme's length, so this bounds it to 1 to 32 and also makes reading
  // s[0] below valid.
  if (colon == std::string_view::npos || colon < 1 || colon > 32) return "";
  std::string_view s = t.substr(0, colon);
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return "";
  for (char c : s) {
    if (!SchemeChar(c)) return "";
  }
  return core::AsciiLower(s);
}

}  // namespace dovrik::engine
