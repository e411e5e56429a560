/*
 * Keeps the engine from calling into a feature that has closed, and turns a feature's exceptions
 * during setup and close into ordinary errors. One FeatureLife is shared by a feature's Hooks, the
 * guards made through them and its ActiveFeature. A guarded call enters the life, forwards to the
 * inner object and leaves; closing bars new entries, waits for the count to reach zero, and then
 * the closer runs. SetupFeatures builds this state for a list of features, normally the sorted one
 * from the registry, and CloseFeatures takes its result apart from the back.
 */
#include "daemon/features.h"

#include <execinfo.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/errors.h"
#include "core/text.h"
#include "engine/engine.h"

namespace dovrik::daemon {

// ---- the life of a feature's hooks ----

class FeatureLife {
 public:
  explicit FeatureLife(std::string name) : name_(std::move(name)) {}

  // False once closed; otherwise the caller is inside the feature until Leave.
  bool Enter() {
    // The check and the count share one lock, which leaves no gap: either Close sees this call in
    // calls_ and waits for it, or this call sees closed_ and stays out.
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++calls_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    // With three calls inside, the first two leave silently and the third wakes Close.
    if (--calls_ == 0) idle_.notify_all();
  }
  // No call enters after this; returns once the calls inside have left.
  void Close() {
    // Must not run from inside one of the feature's own guarded calls: that call's own count would
    // keep the wait from ending. Closing again later finds the count at zero and returns at once.
    std::unique_lock lock(mu_);
    // Set before the wait, or newly arriving calls could keep the count above zero for good.
    closed_ = true;
    idle_.wait(lock, [&] { return calls_ == 0; });
  }
  // Needs no lock, since name_ is const.
  core::Error ClosedError() const {
    return core::WithMessage(core::ErrFeatureNotAvailable,
                             "feature " + name_ + " is closed");
  }

 private:
  const std::string name_;
  std::mutex mu_;  // guards the members below
  std::condition_variable idle_;
  int calls_ = 0;
  bool closed_ = false;
};

namespace {

// Runs fn inside the feature, or answers the closed error without calling it.
template <class Fn>
auto Inside(FeatureLife& life, Fn&& fn) -> decltype(fn()) {
  // The failure has to convert to fn's return type, so fn must return a core::Result.
  if (!life.Enter()) return core::Fail(life.ClosedError());
  // A destructor does the leaving, so that a throwing fn is counted out as well; otherwise Close
  // would wait forever.
  struct Leave {
    FeatureLife& life;
    ~Leave() { life.Leave(); }
  } leave{life};
  return fn();
}

struct GuardState {
  // The guard co-owns the life and the inner object, so both outlast the feature's close for as
  // long as the engine holds the guard.
  std::shared_ptr<FeatureLife> life;
  std::shared_ptr<core::Downloader> inner;
  std::string name;
};

// The optional interfaces a guarded downloader keeps when the downloader has them.
class SelectorPart : public core::FileSelector {
 public:
  core::Result<void> SetTaskFiles(const core::Context& ctx, const core::Task& task,
                                  const std::vector<core::FileSelection>& selection) override {
    const GuardState& s = State();
    return Inside(*s.life, [&] {
      // The cast goes sideways, from Downloader to an interface it doesn't derive from. It can't
      // fail here because Hooks::Guard picks this part after the same cast has succeeded on the
      // same object.
      return dynamic_cast<core::FileSelector&>(*s.inner).SetTaskFiles(ctx, task, selection);
    });
  }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context& ctx,
                                                      const core::Task& task) override {
    const GuardState& s = State();
    return Inside(*s.life, [&] {
      return dynamic_cast<core::FileSelector&>(*s.inner).TaskFiles(ctx, task);
    });
  }

 protected:
  // A part holds no state of its own; the GuardedDownloader it is mixed into supplies it.
  virtual const GuardState& State() const = 0;
};

class ListerPart : public core::OutputLister {
 public:
  core::Result<std::vector<core::TaskFile>> TaskOutputs(const core::Context& ctx,
                                                        const core::Task& task) override {
    const GuardState& s = State();
    return Inside(*s.life, [&] {
      return dynamic_cast<core::OutputLister&>(*s.inner).TaskOutputs(ctx, task);
    });
  }

 protected:
  virtual const GuardState& State() const = 0;
};

// Callers find optional interfaces with dynamic_cast, so a guard must derive from just those its
// inner downloader has. Parts lists them, and an empty list gives a plain downloader.
template <class... Parts>
class GuardedDownloader final : public core::Downloader, public Parts... {
 public:
  explicit GuardedDownloader(GuardState state) : state_(std::move(state)) {}

  bool CanHandle(const core::Task& task) const override {
    // A bool has no room for the closed error, so a closed feature's downloader simply handles
    // nothing. That is also why entering and leaving are written out here instead of going through
    // Inside.
    if (!state_.life->Enter()) return false;
    bool yes = false;
    try {
      yes = state_.inner->CanHandle(task);
    } catch (...) {
      state_.life->Leave();
      throw;
    }
    state_.life->Leave();
    return yes;
  }
  // Answers from the copy taken at registration, so the name stays available after the close.
  std::string Name() const override { return state_.name; }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override {
    return Inside(*state_.life, [&] { return state_.inner->Probe(ctx, env, request); });
  }
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    return Inside(*state_.life, [&] { return state_.inner->Run(ctx, job); });
  }

 private:
  // Overrides State in both parts at once when both are mixed in; with no parts it is an ordinary
  // member.
  const GuardState& State() const { return state_; }
  GuardState state_;
};

class GuardedPreparer final : public core::Preparer {
 public:
  // Members initialize in declaration order, so inner_ is already set when the name and order are
  // read. They must be read through inner_, because the parameter has been moved from by then.
  GuardedPreparer(std::shared_ptr<FeatureLife> life, std::shared_ptr<core::Preparer> inner)
      : life_(std::move(life)), inner_(std::move(inner)), name_(inner_->Name()),
        order_(inner_->Order()) {}
  std::string Name() const override { return name_; }
  int Order() const override { return order_; }
  core::Result<void> Prepare(const core::Context& ctx, core::Task& task,
                             const core::AddRequest* request) override {
    return Inside(*life_, [&] { return inner_->Prepare(ctx, task, request); });
  }

 private:
  std::shared_ptr<FeatureLife> life_;
  std::shared_ptr<core::Preparer> inner_;
  const std::string name_;
  const int order_;
};

class GuardedFinalizer final : public core::Finalizer {
 public:
  // Name and order are read once here, so they need no entry into the feature later, and a change
  // in the inner finalizer would not show.
  GuardedFinalizer(std::shared_ptr<FeatureLife> life, std::shared_ptr<core::Finalizer> inner)
      : life_(std::move(life)), inner_(std::move(inner)), name_(inner_->Name()),
        order_(inner_->Order()) {}
  core::Result<void> Finalize(const core::Context& ctx, core::Task& task,
                              core::FinalizeContext& fc) override {
    return Inside(*life_, [&] { return inner_->Finalize(ctx, task, fc); });
  }
  std::string Name() const override { return name_; }
  int Order() const override { return order_; }

 private:
  std::shared_ptr<FeatureLife> life_;
  std::shared_ptr<core::Finalizer> inner_;
  const std::string name_;
  const int order_;
};

// The calls leading here, one frame a line; what a setup's exception is reported with. The frames
// are those of the catching thread: the throw site itself is gone once the stack unwound.
std::string StackTrace() {
  // Deeper stacks are cut to their 64 innermost frames.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // Gives one allocated block that holds the array and its strings, so the single free below
  // releases it all. It is null when memory runs out; the frames then print as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names != nullptr ? names[i] : "?";
  }
  std::free(names);
  return out;
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    // Rethrowing is the way to get at the type behind the pointer, which must not be null; both
    // callers take it inside a catch block.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---- Hooks ----

Hooks::Hooks(engine::Engine* engine, std::shared_ptr<FeatureLife> life)
    : engine_(engine), life_(std::move(life)) {}

std::shared_ptr<core::Downloader> Hooks::Guard(std::shared_ptr<core::Downloader> dl) const {
  if (!dl) return nullptr;
  // Copies dl instead of moving it, since the casts below still need it.
  GuardState state{.life = life_, .inner = dl, .name = dl->Name()};
  bool select = dynamic_cast<core::FileSelector*>(dl.get()) != nullptr;
  bool list = dynamic_cast<core::OutputLister*>(dl.get()) != nullptr;
  // Tested first, since a downloader with both interfaces would lose one of them in the
  // single-interface branches.
  if (select && list) {
    return std::make_shared<GuardedDownloader<SelectorPart, ListerPart>>(std::move(state));
  }
  if (select) return std::make_shared<GuardedDownloader<SelectorPart>>(std::move(state));
  if (list) return std::make_shared<GuardedDownloader<ListerPart>>(std::move(state));
  return std::make_shared<GuardedDownloader<>>(std::move(state));
}

std::shared_ptr<core::Preparer> Hooks::Guard(std::shared_ptr<core::Preparer> p) const {
  if (!p) return nullptr;
  return std::make_shared<GuardedPreparer>(life_, std::move(p));
}

std::shared_ptr<core::Finalizer> Hooks::Guard(std::shared_ptr<core::Finalizer> f) const {
  if (!f) return nullptr;
  return std::make_shared<GuardedFinalizer>(life_, std::move(f));
}

Hooks::TrashFunc Hooks::Guard(TrashFunc handler) const {
  // An empty handler stays empty; wrapped in a lambda it would look like one that is set.
  if (!handler) return nullptr;
  // Captures the life itself and not this Hooks object, which may be gone when the handler is
  // called.
  return [life = life_, handler = std::move(handler)](const core::Context& ctx,
                                                      const std::vector<std::string>& paths,
                                                      const core::Task& task) {
    return Inside(*life, [&] { return handler(ctx, paths, task); });
  };
}

void Hooks::RegisterDownloader(std::shared_ptr<core::Downloader> downloader) {
  // Without an engine the registration is silently dropped, so a setup can run with an empty Deps.
  if (engine_ != nullptr) engine_->RegisterDownloader(Guard(std::move(downloader)));
}
void Hooks::AddPreparer(std::shared_ptr<core::Preparer> preparer) {
  if (engine_ != nullptr) engine_->AddPreparer(Guard(std::move(preparer)));
}
void Hooks::AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) {
  if (engine_ != nullptr) engine_->AddFinalizer(Guard(std::move(finalizer)));
}
void Hooks::SetTrashHandler(TrashFunc handler) {
  if (engine_ != nullptr) engine_->SetTrashHandler(Guard(std::move(handler)));
}

// ---- Deps ----

void Deps::Provide(const std::string& name, std::any value) {
  std::lock_guard lock(services_mu_);
  // A replaced value is destroyed under the lock, so its destructor must not call Provide or
  // Lookup.
  services_[name] = std::move(value);
}

std::optional<std::any> Deps::Lookup(const std::string& name) const {
  std::lock_guard lock(services_mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  // The copy is made under the lock and stays valid when the name is provided anew. If the value
  // is a pointer, both copies point at the same object.
  return it->second;
}

// ---- the registry ----

core::Result<void> FeatureRegistry::Register(std::string name, int order, SetupFunc setup,
                                             bool required) {
  // Trimming comes before the checks, so "  " counts as empty and "ftp " collides with "ftp".
  name = std::string(core::TrimSpace(name));
  if (name.empty()) return core::Fail(core::Error::New("registerFeature: empty feature name"));
  if (!setup) {
    return core::Fail(core::Errorf("registerFeature: feature {} has no setup function",
                                   core::Quote(name)));
  }
  // Held from the duplicate check through the insertion, so two threads can't both register one
  // name.
  std::lock_guard lock(mu_);
  if (features_.contains(name)) {
    return core::Fail(
        core::Errorf("registerFeature: feature {} registered twice", core::Quote(name)));
  }
  features_[name] = Feature{
      .name = name, .order = order, .setup = std::move(setup), .required = required};
  return {};
}

void FeatureRegistry::MustRegister(std::string name, int order, SetupFunc setup, bool required) {
  if (auto done = Register(std::move(name), order, std::move(setup), required); !done) {
    std::fprintf(stderr, "dovrik: %s\n", done.error().Message().c_str());
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed first.
    std::fflush(stderr);
    std::_Exit(2);
  }
}

std::vector<Feature> FeatureRegistry::List() const {
  std::vector<Feature> out;
  {
    std::lock_guard lock(mu_);
    // Copies the features out, so that setups later run without the registry's lock.
    for (const auto& [name, f] : features_) out.push_back(f);
  }
  // The map already yields names in byte order, and a stable sort keeps that order among equals:
  // torrent, sftp and ftp, all at 10, come out as ftp, sftp, torrent.
  std::stable_sort(out.begin(), out.end(),
                   [](const Feature& a, const Feature& b) { return a.order < b.order; });
  return out;
}

FeatureRegistry& Features() {
  // Created on first use and never deleted, so it can be used from static initializers and still
  // exists while other statics are destroyed.
  static FeatureRegistry* registry = new FeatureRegistry();
  return *registry;
}

// ---- setup and close ----

core::Result<void> SafeClose(const CloseFunc& closer) {
  // Covers features with nothing to stop and those CloseFeatures has already closed.
  if (!closer) return {};
  try {
    return closer();
  } catch (...) {
    return core::Fail(
        core::Errorf("close panicked: {}", ExceptionText(std::current_exception())));
  }
}

core::Result<FeatureHandle> RunSetup(const core::Context& ctx, Deps& deps, const Feature& feature,
                                     const std::shared_ptr<FeatureLife>& life) {
  Hooks hooks(deps.engine, life);
  // Declared outside the try, so a closer stored before a throw is still there to be run.
  FeatureHandle handle;
  core::Error err;
  try {
    err = feature.setup(ctx, deps, hooks, handle);
  } catch (...) {
    err = core::Errorf("setup panicked: {}\n{}", ExceptionText(std::current_exception()),
                       StackTrace());
  }
  if (!err) return handle;
  // The engine keeps what the feature registered; from now on those hooks answer "closed".
  life->Close();
  (void)SafeClose(handle.closer);
  return core::Fail(err);
}

core::Result<std::vector<ActiveFeature>> SetupFeatures(const core::Context& ctx, Deps& deps,
                                                       const std::vector<Feature>& features,
                                                       const core::Logger& logger) {
  std::vector<ActiveFeature> active;
  for (const Feature& feature : features) {
    // A fresh life for each feature, so closing one doesn't shut the hooks of another.
    auto life = std::make_shared<FeatureLife>(feature.name);
    auto handle = RunSetup(ctx, deps, feature, life);
    if (!handle) {
      if (feature.required) {
        // The failing feature isn't in active; RunSetup has already closed it. A close error is
        // logged and not returned, so that the caller gets the cause of the failed start.
        if (auto closed = CloseFeatures(active, logger); !closed) {
          logger.Error("closing features after a failed start",
                       {core::Attr("error", closed.error())});
        }
        return core::Fail(core::Wrapf(handle.error(), "feature {}", feature.name));
      }
      logger.Error("feature disabled: setup failed",
                   {core::Attr("feature", feature.name), core::Attr("error", handle.error())});
      continue;
    }
    logger.Debug("feature ready", {core::Attr("feature", feature.name),
                                   core::Attr("routes", handle->module != nullptr)});
    active.push_back(ActiveFeature{.name = feature.name,
                                   .required = feature.required,
                                   .handle = std::move(*handle),
                                   .life = life});
  }
  return active;
}

core::Result<void> CloseFeatures(std::vector<ActiveFeature>& active, const core::Logger& logger) {
  std::vector<core::Error> errs;
  for (auto it = active.rbegin(); it != active.rend(); ++it) {
    // Hooks drain before the closer runs, so it never tears down something a guarded call is still
    // using.
    if (it->life) it->life->Close();
    auto closed = SafeClose(it->handle.closer);
    // Makes a second CloseFeatures over the same list a no-op, and releases whatever the closer
    // had captured.
    it->handle.closer = nullptr;
    if (!closed) {
      logger.Warn("feature close failed",
                  {core::Attr("feature", it->name), core::Attr("error", closed.error())});
      errs.push_back(core::Wrapf(closed.error(), "feature {}", it->name));
    }
  }
  if (errs.empty()) return {};
  return core::Fail(core::Join(std::move(errs)));
}

}  // namespace dovrik::daemon
