// What features plug into the engine: downloaders, preparers, the namer, finalizers, the trash
// handler, the scheme allower and the capabilities reported to clients. The engine owns one and
// asks it for the plug-ins of each add, run and removal; the daemon's registrar and tests register
// through Engine::Hooks.
//
// Thread-safety: every method may be called from any thread, also while tasks run. mu_ is the
// innermost lock of the engine: taken alone or under any other, and never held across a call into
// a plug-in, but a downloader's CanHandle in DownloaderFor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contracts.h"
#include "core/error.h"
#include "core/manager.h"
#include "core/mutex.h"
#include "core/settings.h"
#include "core/task.h"

namespace dovrik::engine {

// Hands files to the user's trash instead of deleting them; given the public copy of the task.
using TrashHandler = std::function<core::Result<void>(
    const core::Context& ctx, const std::vector<std::string>& paths, const core::Task& task)>;

class Registry final : public core::CapabilityRegistry {
 public:
  // http: the built-in downloader, asked after every registered one (required). commit: the build
  // commit Declared reports, trimmed.
  Registry(std::shared_ptr<core::Downloader> http, std::string_view commit);

  // A downloader with the name of a registered one takes its place; preparers and finalizers run
  // in ascending Order, ties in registration order. Null plug-ins are ignored; a null trash
  // handler removes the handler.
  void RegisterDownloader(std::shared_ptr<core::Downloader> downloader);
  void AddPreparer(std::shared_ptr<core::Preparer> preparer);
  void AddFinalizer(std::shared_ptr<core::Finalizer> finalizer);
  void SetTrashHandler(TrashHandler handler);
  // The one namer of finished payloads; a later one replaces it, null removes it.
  void SetNamer(std::shared_ptr<core::Namer> namer);
  // Names of the registered downloaders in order, then the built-in HTTP downloader's.
  std::vector<std::string> Downloaders() const;

  // Capabilities reported to clients: fixed values or functions asked on each read. Names are
  // trimmed and lower-cased; empty names and names over 64 bytes are ignored. A name holds either
  // a value or a function; setting one removes the other.
  void SetCapability(std::string_view name, bool value);
  void SetCapabilityFunc(std::string_view name, std::function<bool()> fn) override;
  // Accepts URL schemes beyond the allowed-schemes setting; null removes it.
  void SetSchemeAllower(std::function<bool(std::string_view scheme)> allow);
  // The declared capabilities (functions asked now, outside the lock, since one may call back
  // into the engine; one that throws reads false) and the build commit.
  std::pair<std::map<std::string, bool>, std::string> Declared() const;
  // The schemes to allow when validating urls: the allowed-schemes setting (or the default list)
  // followed by schemes the allower accepts; the setting unchanged when the allower adds none.
  std::vector<std::string> SchemesFor(const core::Settings& settings,
                                      const std::vector<std::string>& urls) const;

  // Copies for callers that call out, so that no plug-in runs under mu_.
  std::vector<std::shared_ptr<core::Preparer>> Preparers() const;
  std::vector<std::shared_ptr<core::Finalizer>> Finalizers() const;
  TrashHandler Trash() const;
  std::shared_ptr<core::Namer> Namer() const;
  // The downloader that runs task: the first registered one that accepts it, else the built-in
  // one if it does, else null. A CanHandle that throws counts as no.
  std::shared_ptr<core::Downloader> DownloaderFor(const core::Task& task) const;

 private:
  bool SchemeAllowed(std::string_view scheme) const;

  // Set at construction.
  const std::shared_ptr<core::Downloader> http_;
  const std::string commit_;

  mutable core::SharedMutex mu_;
  std::vector<std::shared_ptr<core::Downloader>> downloaders_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<core::Preparer>> preparers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<core::Finalizer>> finalizers_ GUARDED_BY(mu_);
  TrashHandler trash_ GUARDED_BY(mu_);
  std::shared_ptr<core::Namer> namer_ GUARDED_BY(mu_);
  std::function<bool(std::string_view)> scheme_allow_ GUARDED_BY(mu_);
  std::map<std::string, bool> capabilities_ GUARDED_BY(mu_);
  std::map<std::string, std::function<bool()>> capability_fns_ GUARDED_BY(mu_);
};

// The scheme of a URL text in lower case (1 to 32 characters: a letter, then letters, digits,
// "+", "-" or "."), or "" when it has none.
std::string URLScheme(std::string_view url);

}  // namespace dovrik::engine
