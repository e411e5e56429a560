/*
 * Wraps what a feature registers so that the engine can keep calling it after the feature is gone.
 * A Hooks object builds a guard around each callable and hands that to the Registrar; the guard
 * enters the shared FeatureLife, forwards the call and leaves again. FeatureLife counts the calls
 * inside, and its Close first bars new ones and then waits for the count to reach zero. A barred
 * call gets an error, false or an empty value, depending on what its signature can carry.
 */
#include "feature/hooks.h"

#include "core/errors.h"

namespace dovrik::feature {

FeatureLife::FeatureLife(std::string name) : name_(std::move(name)) {}

// The check and the count share one lock, so Close either sees this call counted or makes it fail.
// Each true must be matched by one Leave.
bool FeatureLife::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++calls_;
  return true;
}

// Wakes Close at zero only: with two calls inside, the first to leave takes the count to 1 and
// stays silent, the second notifies.
void FeatureLife::Leave() {
  std::lock_guard lock(mu_);
  if (--calls_ == 0) idle_.notify_all();
}

// Must not be called from inside a guarded call of the same feature: that call stays counted until
// it returns, so the wait would never end. A second Close finds closed_ set and just waits for the
// same zero.
void FeatureLife::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // Waiting releases mu_, which Leave needs to lower the count.
  idle_.wait(lock, [&] { return calls_ == 0; });
}

core::Error FeatureLife::ClosedError() const {
  return core::WithMessage(core::ErrFeatureNotAvailable, "feature " + name_ + " is closed");
}

namespace {

// Inside the feature from construction (when it is open) to destruction.
class Visit {
 public:
  explicit Visit(FeatureLife& life) : life_(life), inside_(life.Enter()) {}
  ~Visit() {
    // A refused visit was not counted; leaving anyway would take the count below the real number
    // of calls.
    if (inside_) life_.Leave();
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  bool Inside() const { return inside_; }

 private:
  FeatureLife& life_;
  const bool inside_;
};

// Runs fn inside the feature, or answers the closed error without calling it.
template <class Fn>
auto Inside(FeatureLife& life, Fn&& fn) -> decltype(fn()) {
  Visit visit(life);
  if (!visit.Inside()) return core::Fail(life.ClosedError());
  // visit is destroyed after the result is built, and on a throw too, so the whole call counts as
  // inside.
  return fn();
}

// Runs fn inside the feature, or answers false without calling it.
template <class Fn>
bool Within(FeatureLife& life, Fn&& fn) {
  Visit visit(life);
  return visit.Inside() && fn();
}

// name is read once when the guard is made, so the guard can give it without entering the feature.
struct GuardState {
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
      // Guard adds this part only after the same cast succeeded on the downloader, so the
      // reference cast does not throw.
      return dynamic_cast<core::FileSelector&>(*s.inner).SetTaskFiles(ctx, task, selection);
    });
  }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::Context& ctx,
                                                      const core::Task& task) override {
    const GuardState& s = State();
    return Inside(*s.life,
                  [&] { return dynamic_cast<core::FileSelector&>(*s.inner).TaskFiles(ctx, task); });
  }

 protected:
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

// Parts decide which optional interfaces a dynamic_cast finds on the guard; they match what the
// inner downloader has, so wrapping neither hides one of the two nor claims one falsely.
template <class... Parts>
class GuardedDownloader final : public core::Downloader, public Parts... {
 public:
  explicit GuardedDownloader(GuardState state) : state_(std::move(state)) {}

  bool CanHandle(const core::Task& task) const override {
    return Within(*state_.life, [&] { return state_.inner->CanHandle(task); });
  }
  std::string Name() const override { return state_.name; }
  core::Result<core::ProbeResult> Probe(const core::Context& ctx, const core::Env& env,
                                        const core::ProbeRequest& request) override {
    return Inside(*state_.life, [&] { return state_.inner->Probe(ctx, env, request); });
  }
  // A transfer is inside the feature for its whole run, so closing the feature waits until Run
  // returns.
  core::Result<core::JobResult> Run(const core::Context& ctx, const core::Job& job) override {
    return Inside(*state_.life, [&] { return state_.inner->Run(ctx, job); });
  }

 private:
  // Overrides the State of each part. It cannot be marked override, since with no parts there is
  // nothing to override.
  const GuardState& State() const { return state_; }
  GuardState state_;
};

class GuardedPreparer final : public core::Preparer {
 public:
  // Reads name and order through inner_, because inner is moved from by then; this relies on
  // inner_ being declared before them. They are kept so that both still answer after the feature
  // closed.
  GuardedPreparer(std::shared_ptr<FeatureLife> life, std::shared_ptr<core::Preparer> inner)
      : life_(std::move(life)),
        inner_(std::move(inner)),
        name_(inner_->Name()),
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
  GuardedFinalizer(std::shared_ptr<FeatureLife> life, std::shared_ptr<core::Finalizer> inner)
      : life_(std::move(life)),
        inner_(std::move(inner)),
        name_(inner_->Name()),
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

class GuardedNamer final : public core::Namer {
 public:
  GuardedNamer(std::shared_ptr<FeatureLife> life, std::shared_ptr<core::Namer> inner)
      : life_(std::move(life)), inner_(std::move(inner)) {}
  core::NameChoice Choose(const core::Context& ctx, core::Task& task, const std::string& file,
                          const std::shared_ptr<core::Reporter>& report) override {
    Visit visit(*life_);
    // Choose returns no Result, so a closed feature answers with a default NameChoice.
    if (!visit.Inside()) return {};
    return inner_->Choose(ctx, task, file, report);
  }

 private:
  std::shared_ptr<FeatureLife> life_;
  std::shared_ptr<core::Namer> inner_;
};

}  // namespace

Hooks::Hooks(Registrar* registrar, std::shared_ptr<FeatureLife> life)
    : registrar_(registrar), life_(std::move(life)) {}

std::shared_ptr<core::Downloader> Hooks::Guard(std::shared_ptr<core::Downloader> dl) const {
  if (!dl) return nullptr;
  // Copies dl instead of moving it, because the casts below still look at it.
  GuardState state{.life = life_, .inner = dl, .name = dl->Name()};
  bool select = dynamic_cast<core::FileSelector*>(dl.get()) != nullptr;
  bool list = dynamic_cast<core::OutputLister*>(dl.get()) != nullptr;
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

std::shared_ptr<core::Namer> Hooks::Guard(std::shared_ptr<core::Namer> n) const {
  if (!n) return nullptr;
  return std::make_shared<GuardedNamer>(life_, std::move(n));
}

TrashFunc Hooks::Guard(TrashFunc handler) const {
  // A wrapper around an empty handler would itself test as set and throw when called.
  if (!handler) return nullptr;
  return
      [life = life_, handler = std::move(handler)](
          const core::Context& ctx, const std::vector<std::string>& paths, const core::Task& task) {
        return Inside(*life, [&] { return handler(ctx, paths, task); });
      };
}

void Hooks::RegisterDownloader(std::shared_ptr<core::Downloader> downloader) {
  if (registrar_ != nullptr) registrar_->RegisterDownloader(Guard(std::move(downloader)));
}
void Hooks::AddPreparer(std::shared_ptr<core::Preparer> preparer) {
  if (registrar_ != nullptr) registrar_->AddPreparer(Guard(std::move(preparer)));
}
void Hooks::AddFinalizer(std::shared_ptr<core::Finalizer> finalizer) {
  if (registrar_ != nullptr) registrar_->AddFinalizer(Guard(std::move(finalizer)));
}
void Hooks::SetNamer(std::shared_ptr<core::Namer> namer) {
  if (registrar_ != nullptr) registrar_->SetNamer(Guard(std::move(namer)));
}
// An empty handler is passed on as empty; the allower and capability function setters below drop
// empty functions instead.
void Hooks::SetTrashHandler(TrashFunc handler) {
  if (registrar_ != nullptr) registrar_->SetTrashHandler(Guard(std::move(handler)));
}

void Hooks::SetSchemeAllower(std::function<bool(std::string_view scheme)> allow) {
  if (registrar_ == nullptr || !allow) return;
  registrar_->SetSchemeAllower([life = life_, allow = std::move(allow)](std::string_view scheme) {
    return Within(*life, [&] { return allow(scheme); });
  });
}
// A plain value involves no call into the feature, so it has no guard and closing the feature does
// not reset it.
void Hooks::SetCapability(std::string_view name, bool value) {
  if (registrar_ != nullptr) registrar_->SetCapability(name, value);
}
void Hooks::SetCapabilityFunc(std::string_view name, std::function<bool()> fn) {
  if (registrar_ == nullptr || !fn) return;
  registrar_->SetCapabilityFunc(
      name, [life = life_, fn = std::move(fn)] { return Within(*life, [&] { return fn(); }); });
}

}  // namespace dovrik::feature
