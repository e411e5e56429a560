// How a feature plugs into the engine. Registrar is what the engine offers features (the daemon
// adapts its engine to it); Hooks is one feature's view of it, handing every hook over behind a
// guard tied to the feature's life.
//
// The engine has no removal: hooks live on with it. Once the feature is closed (a failed setup, or
// shutdown) each guard answers core::ErrFeatureNotAvailable ("feature <name> is closed") without
// calling into the feature, and the feature's close waits for calls already inside it to return.
// Registrar implementations must be safe to call from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/contracts.h"
#include "core/error.h"

namespace dovrik::feature {

using TrashFunc = std::function<core::Result<void>(
    const core::Context& ctx, const std::vector<std::string>& paths, const core::Task& task)>;

// The engine's registrations, as features use them.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // A downloader with the same name replaces the earlier one.
  virtual void RegisterDownloader(std::shared_ptr<core::Downloader> downloader) = 0;
  // Kept ordered by the hook's own order number.
  virtual void AddPreparer(std::shared_ptr<core::Preparer> preparer) = 0;
  virtual void AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) = 0;
  // The one namer of finished payloads; a later one replaces it.
  virtual void SetNamer(std::shared_ptr<core::Namer> namer) = 0;
  virtual void SetTrashHandler(TrashFunc handler) = 0;
  virtual void SetSchemeAllower(std::function<bool(std::string_view scheme)> allow) = 0;
  virtual void SetCapability(std::string_view name, bool value) = 0;
  // A capability evaluated at each engine information request.
  virtual void SetCapabilityFunc(std::string_view name, std::function<bool()> fn) = 0;
};

// The life of one feature as its hooks see it; shared by the guards the engine holds.
class FeatureLife {
 public:
  explicit FeatureLife(std::string name);

  // False once closed; otherwise the caller is inside the feature until Leave.
  bool Enter();
  void Leave();
  // No call enters after this; returns once the calls inside have left.
  void Close();
  // "feature <name> is closed", as core::ErrFeatureNotAvailable.
  core::Error ClosedError() const;

 private:
  const std::string name_;
  std::mutex mu_;  // guards calls_ and closed_
  std::condition_variable idle_;
  int calls_ = 0;
  bool closed_ = false;
};

// Registration with the engine on behalf of one feature. Copyable; a feature may keep it and
// register later. A null registrar drops every registration.
class Hooks {
 public:
  Hooks(Registrar* registrar, std::shared_ptr<FeatureLife> life);

  void RegisterDownloader(std::shared_ptr<core::Downloader> downloader);
  void AddPreparer(std::shared_ptr<core::Preparer> preparer);
  void AddFinalizer(std::shared_ptr<core::Finalizer> finalizer);
  // A closed feature's namer keeps the downloader's name.
  void SetNamer(std::shared_ptr<core::Namer> namer);
  void SetTrashHandler(TrashFunc handler);
  // A closed feature's allower allows nothing.
  void SetSchemeAllower(std::function<bool(std::string_view scheme)> allow);
  void SetCapability(std::string_view name, bool value);
  // A closed feature's capability reads false.
  void SetCapabilityFunc(std::string_view name, std::function<bool()> fn);

  // The guarded forms, as the engine receives them.
  std::shared_ptr<core::Downloader> Guard(std::shared_ptr<core::Downloader> downloader) const;
  std::shared_ptr<core::Preparer> Guard(std::shared_ptr<core::Preparer> preparer) const;
  std::shared_ptr<core::Finalizer> Guard(std::shared_ptr<core::Finalizer> finalizer) const;
  std::shared_ptr<core::Namer> Guard(std::shared_ptr<core::Namer> namer) const;
  TrashFunc Guard(TrashFunc handler) const;

 private:
  Registrar* registrar_;
  std::shared_ptr<FeatureLife> life_;
};

}  // namespace dovrik::feature
