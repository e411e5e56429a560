/*
 * Keeps the current settings as a shared, constant snapshot and lets changes to them be watched.
 * Update, Replace, PatchJSON and Reset each give Change a function that makes the next settings;
 * Change runs it under write_mu_ and passes the result to Commit, which normalizes, validates,
 * saves and then publishes it. Commit also queues the result under hooks_mu_, and RunHooks
 * delivers the queue in commit order, on one thread at a time. Watch and Follow register the
 * receivers.
 */
#include "config/manager.h"

#include <algorithm>

#include "config/files.h"
#include "config/normalize.h"
#include "config/settings_file.h"
#include "config/settings_patch.h"
#include "config/settings_tree.h"
#include "core/json.h"
#include "config/validate.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace dovrik::config {

// Like the options below, this copies its captured value into the Manager instead of moving it, so
// one Option can be applied more than once.
Option WithLogger(core::Logger logger) {
  return [logger = std::move(logger)](Manager& m) { m.logger_ = logger; };
}
Option WithDefaultDownloadDir(std::string dir) {
  return [dir = std::move(dir)](Manager& m) {
    // An empty directory is ignored, which leaves Load to fall back on DefaultDownloadDir().
    if (!dir.empty()) m.default_dir_ = dir;
  };
}
// The clock is not owned and must outlive the Manager.
Option WithClock(const core::Clock* clock) {
  return [clock](Manager& m) {
    if (clock != nullptr) m.clock_ = clock;
  };
}
Option WithHome(std::string home) {
  return [home = std::move(home)](Manager& m) { m.home_ = home; };
}
Option WithSource(std::string text) {
  return [text = std::move(text)](Manager& m) { m.source_ = text; };
}
Option WithChange(std::function<core::Result<void>(core::Settings&)> change) {
  return [change = std::move(change)](Manager& m) { m.start_change_ = change; };
}

namespace {

core::Error AsError(const core::ValidationError& v) {
  return core::Error(std::make_shared<core::ValidationError>(v));
}

// The remote listener's secrets never change through Replace, PatchJSON or Reset: only Update, which
// the password route uses, may set them.
void KeepRemoteSecrets(core::Settings& s, const core::Settings& current) {
  s.api.remote.password_hash = current.api.remote.password_hash;
  s.api.remote.cert_fingerprint = current.api.remote.cert_fingerprint;
}

}  // namespace

core::Result<std::unique_ptr<Manager>> Manager::Load(const Paths& paths,
                                                     std::vector<Option> options) {
  if (paths.config.empty()) {
    return core::Fail(core::Error::New("config: empty configuration directory"));
  }
  std::unique_ptr<Manager> m(new Manager());
  m->paths_ = paths;
  m->file_ = paths.SettingsFile();
  m->logger_ = core::DefaultLogger();
  m->home_ = platform::UserHomeDir();
  // Options run after the logger and home are preset, so they can replace them, and before the
  // download directory is filled in, so the fallback applies only if none was given.
  for (const Option& option : options) option(*m);
  if (m->default_dir_.empty()) m->default_dir_ = DefaultDownloadDir();

  core::Settings defaults = core::DefaultSettings(m->default_dir_);
  Normalize(defaults, m->home_);
  // The defaults are checked before the configuration directory is made, so bad ones fail the load
  // without creating it.
  if (auto errs = ValidateAll(defaults); !errs.empty()) {
    return core::Fail(core::Wrap(AsError(errs.front()), "config: invalid default settings"));
  }
  if (auto r = platform::MakeDirs(paths.config, kDirMode); !r) {
    return core::Fail(core::Wrapf(r.error(), "config: create {}", paths.config));
  }
  // Built after the options have run, because it takes its values from the members they set.
  SettingsFile file = m->FileAccess();
  auto loaded = file.Load();
  if (!loaded) return core::Fail(loaded.error());
  if (m->start_change_) {
    if (auto changed = m->start_change_(loaded->settings); !changed) {
      return core::Fail(changed.error());
    }
    Normalize(loaded->settings, m->home_);
    if (auto errs = ValidateAll(loaded->settings); !errs.empty()) {
      return core::Fail(AsError(errs.front()));
    }
    // A requested start change must reach the file, so a failed save ends the load here, whereas
    // the write further down only logs a warning.
    if (auto r = file.Save(nullptr, loaded->settings); !r) return core::Fail(r.error());
    // The file has just been written, so the write below is skipped.
    loaded->must_write = false;
  }
  m->cur_.store(std::make_shared<const core::Settings>(loaded->settings));
  if (loaded->must_write) {
    if (auto r = file.Save(nullptr, loaded->settings); !r) {
      m->logger_.Warn("settings: cannot write settings file",
                      {{"path", m->file_}, {"error", r.error()}});
    }
  }
  // Both serve the load alone. With source_ cleared, the SettingsFile that FileAccess builds for
  // later commits carries no source.
  m->source_.reset();
  m->start_change_ = nullptr;
  return m;
}

SettingsFile Manager::FileAccess() const {
  return SettingsFile(SettingsFile::Options{
      .file = file_,
      .logger = logger_,
      .default_dir = default_dir_,
      .home = home_,
      .clock = clock_,
      .source = source_,
  });
}

core::Settings Manager::Defaults() const { return core::DefaultSettings(default_dir_); }

core::Settings Manager::Get() const { return *Current(); }

// Runs with write_mu_ held by Change. A failure in normalized input's validation or in saving
// returns before the snapshot is replaced or anything is queued, and leaves seq unset.
core::Result<core::Settings> Manager::Commit(const core::Settings& previous, core::Settings s,
                                             uint64_t& seq) {
  Normalize(s, home_);
  if (auto errs = ValidateAll(s); !errs.empty()) return core::Fail(AsError(errs.front()));
  if (auto r = FileAccess().Save(&previous, s); !r) return core::Fail(r.error());
  auto stored = std::make_shared<const core::Settings>(std::move(s));
  cur_.store(stored);
  // The engine hook is due on every commit, even one that changes nothing; the other hooks depend
  // on the difference between the two trees.
  HookSet hooks = Bit(Hook::kEngine);
  auto before = ToTree(previous);
  auto after = ToTree(*stored);
  // Both encoded when they were written; should one fail now, everyone is told.
  hooks |= before && after ? HooksOfChange(*before, *after) : ~HookSet{0};
  // Numbering and queueing happen under one lock, while write_mu_ is still held, so pending_ stays
  // in seq order. The lock order is write_mu_ first, then hooks_mu_.
  std::lock_guard lock(hooks_mu_);
  seq = ++committed_;
  pending_.push_back(Committed{.seq = seq, .hooks = hooks, .settings = stored});
  return *stored;
}

core::Result<core::Settings> Manager::Change(
    const std::function<core::Result<core::Settings>(const core::Settings&)>& make) {
  uint64_t seq = 0;
  // The lambda's scope releases write_mu_ before RunHooks is called; otherwise a hook that makes a
  // change itself would wait for a lock its own thread holds.
  auto done = [&]() -> core::Result<core::Settings> {
    std::lock_guard lock(write_mu_);
    // This shared pointer keeps the old snapshot alive while Commit replaces cur_ and still
    // compares against it.
    auto current = Current();
    auto next = make(*current);
    if (!next) return core::Fail(next.error());
    return Commit(*current, std::move(*next), seq);
  }();
  if (done) RunHooks(seq);
  return done;
}

core::Result<core::Settings> Manager::Update(const Mutator& mutate) {
  return Change([&](const core::Settings& current) -> core::Result<core::Settings> {
    // The mutator works on a copy, so a failure halfway leaves the current settings as they were.
    // Other changes wait until it returns.
    core::Settings copy = current;
    if (auto mutated = mutate(copy); !mutated) return core::Fail(mutated.error());
    return copy;
  });
}

core::Result<core::Settings> Manager::Replace(const core::Settings& s) {
  return Change([&](const core::Settings& current) -> core::Result<core::Settings> {
    core::Settings copy = s;
    KeepRemoteSecrets(copy, current);
    return copy;
  });
}

core::Result<core::Settings> Manager::PatchJSON(std::string_view patch) {
  // The check needs no current settings, so it is done before the lock and a refused patch does
  // not wait for other writers.
  auto request = CheckSettingsPatch(patch);
  if (!request) return core::Fail(request.error());
  return Change([&](const core::Settings& current) -> core::Result<core::Settings> {
    auto result = ApplySettingsPatch(current, *request);
    if (!result) return core::Fail(result.error());
    KeepRemoteSecrets(*result, current);
    return result;
  });
}

// An empty section resets everything but ui. In both cases the remote secrets and first_run_done
// are carried over, so even resetting the section that holds them keeps their values.
core::Result<core::Settings> Manager::Reset(std::string_view section) {
  return Change([&](const core::Settings& current) -> core::Result<core::Settings> {
    core::Settings defaults = core::DefaultSettings(default_dir_);
    core::Settings result;
    if (!section.empty()) {
      auto reset = ResetSettingsSection(current, defaults, section);
      if (!reset) return core::Fail(reset.error());
      result = std::move(*reset);
    } else {
      result = std::move(defaults);
      result.ui = current.ui;
    }
    KeepRemoteSecrets(result, current);
    result.general.first_run_done = current.general.first_run_done;
    return result;
  });
}

void Manager::RunHooks(uint64_t seq) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(hooks_mu_);
  // A hook that committed: the loop it runs in calls the hooks of this commit next.
  if (dispatcher_ == self) return;
  // Waits until this commit is delivered or nobody is delivering. If thread A is delivering commit
  // 5 when B queues 6, A's loop takes 6 too, and B wakes to find its work done. A change made
  // outside a hook thus returns after its hooks have run.
  hooks_cv_.wait(lock, [&] { return dispatched_ >= seq || dispatcher_ == std::thread::id(); });
  if (dispatched_ >= seq) return;
  dispatcher_ = self;
  while (!pending_.empty()) {
    Committed next = std::move(pending_.front());
    pending_.pop_front();
    // Ids are gathered first because watchers_ may change whenever the lock is released. Sorting
    // orders the calls by hook, then by registration.
    std::vector<std::pair<Hook, uint64_t>> due;
    for (const auto& [id, w] : watchers_) {
      if (Has(next.hooks, w.hook)) due.emplace_back(w.hook, id);
    }
    std::sort(due.begin(), due.end());
    for (const auto& [hook, id] : due) {
      auto it = watchers_.find(id);
      if (it == watchers_.end()) continue;  // ended meanwhile
      // Sharing ownership keeps the function alive if it ends its own watch during the call.
      std::shared_ptr<const HookFunc> fn = it->second.fn;
      // Set before the lock is released, so that Unwatch on another thread can see which call it
      // has to wait for. The hook runs unlocked and may read settings, watch or commit.
      running_ = id;
      lock.unlock();
      (*fn)(next.settings);
      lock.lock();
      running_ = 0;
      hooks_cv_.notify_all();
    }
    // Raised only after the hooks due for this commit have been called, as waiting threads take it
    // for proof of delivery.
    dispatched_ = next.seq;
    hooks_cv_.notify_all();
  }
  // The lock is held from the empty-queue test to here, so a commit queued later finds no
  // dispatcher and its own thread takes over.
  dispatcher_ = std::thread::id();
  hooks_cv_.notify_all();
}

// The function is not called with the present settings; it waits for a commit to be delivered. The
// returned function may be called repeatedly, since copies share one flag, but it holds a plain
// pointer to the Manager, which must still exist at the first call.
std::function<void()> Manager::Watch(Hook hook, HookFunc fn) {
  uint64_t id;
  {
    std::lock_guard lock(hooks_mu_);
    id = next_id_++;
    watchers_.emplace(
        id, Watcher{.hook = hook, .fn = std::make_shared<const HookFunc>(std::move(fn))});
  }
  auto once = std::make_shared<std::once_flag>();
  return [this, once, id] { std::call_once(*once, [this, id] { Unwatch(id); }); };
}

void Manager::Unwatch(uint64_t id) {
  std::unique_lock lock(hooks_mu_);
  watchers_.erase(id);
  // On the delivering thread the wait could not end, because the running hook would be waiting for
  // itself. On other threads, returning means that the function is no longer running.
  if (dispatcher_ == std::this_thread::get_id()) return;
  hooks_cv_.wait(lock, [&] { return running_ != id; });
}

Subscription Manager::Follow(Hook hook) {
  // Room for one value: a slow reader skips the settings in between and does not hold up delivery.
  auto channel = std::make_shared<core::Channel<core::Settings>>(1);
  auto unwatch = Watch(hook, [channel](const std::shared_ptr<const core::Settings>& s) {
    // A component that has not taken the previous value finds only the newest one waiting.
    if (!channel->TrySend(*s)) {
      (void)channel->TryReceive();
      (void)channel->TrySend(*s);
    }
  });
  return Subscription{
      .channel = channel,
      .cancel =
          [unwatch, channel] {
            // Ending the watch comes before closing, so that on another thread a running hook
            // finishes its send while the channel is still open.
            unwatch();
            channel->Close();
          },
  };
}

// Clears the hash in a copy, so the caller's settings keep it; the certificate fingerprint stays
// in the view.
core::Settings ClientView(const core::Settings& s) {
  core::Settings view = s;
  view.api.remote.password_hash.clear();
  FillNilSlices(view);
  return view;
}

}  // namespace dovrik::config
