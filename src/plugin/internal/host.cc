/*
 * Builds a registry with one Instance per plugin folder and keeps it in step with the disk and the
 * settings. New checks the options, prepares the folder and fills the registry through Scan;
 * Reload scans again and swaps the maps. Lookups and listings copy shared pointers out under mu_
 * and work on the instances after releasing it. Settings changes reach running plugins through
 * Watch, whose thread calls Reconcile for each received value. Reload and Close take reload_mu_
 * first, so a rescan and a shutdown never overlap.
 */
#include "plugin/internal/host.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::plugin {

core::Result<std::shared_ptr<Host>> Host::New(HostOptions options) {
  if (!options.settings) {
    return core::Fail(core::Error::New("plugin: HostOptions.Settings is required"));
  }
  if (options.data_dir.empty() || !options.data_dir.starts_with('/')) {
    return core::Fail(core::Error::New("plugin: HostOptions.DataDir must be an absolute path"));
  }
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Host> host(new Host(std::move(options)));
  std::string dir = host->options_.dir;
  if (dir.empty()) dir = host->options_.settings().plugins.dir;
  if (dir.empty()) dir = host->options_.data_dir + "/plugins";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return core::Fail(core::Error::New(ec.message()));
  // Normalizing keeps a trailing slash: "/a/b/../c/" becomes "/a/c/", and the loop below trims it
  // to "/a/c". The size check there keeps "/" itself from becoming empty.
  host->dir_ = abs.lexically_normal().string();
  while (host->dir_.size() > 1 && host->dir_.ends_with('/')) host->dir_.pop_back();
  std::filesystem::create_directories(host->dir_, ec);
  // The mode is set separately because create_directories leaves an existing folder's mode alone
  // and applies the umask to a new one. errno goes into ec so that both failures share the report
  // below.
  if (!ec && ::chmod(host->dir_.c_str(), 0700) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    return core::Fail(core::Errorf("plugin: cannot create {}: {}", host->dir_, ec.message()));
  }
  auto registry = host->Scan();
  {
    std::lock_guard lock(host->mu_);
    host->plugins_ = std::move(registry);
  }
  return host;
}

Host::Host(HostOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.value_or(core::Logger()).With({{"component", "plugins"}})) {}

// Close ends the watchers and retires the instances, and the wait then covers threads that still
// use this object. If Close ran earlier it returns at once, but the wait still applies.
Host::~Host() {
  (void)Close();
  threads_.Wait();
}

std::map<std::string, std::shared_ptr<Instance>> Host::Scan() {
  std::map<std::string, std::shared_ptr<Instance>> registry;
  std::error_code ec;
  std::vector<std::string> names;
  // An error while opening or advancing ends the loop with ec set. The names read so far are then
  // dropped and the registry stays empty, rather than holding part of the folder.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    logger_.Warn("cannot read the plugins directory", {{"error", ec.message()}});
    return registry;
  }
  // Directory order is unspecified; sorting makes it predictable which plugins the limit below
  // keeps.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.starts_with('.')) continue;
    std::string folder = dir_ + "/" + name;
    struct stat st {};
    // stat follows links, so a link to a directory counts as a plugin folder. The lstat below asks
    // just that a plugin.json entry exists; whether it can be read is left to LoadManifest.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((folder + "/plugin.json").c_str(), &st) != 0) continue;
    if (!ValidID(name)) {
      logger_.Warn("ignoring plugin directory with an invalid name", {{"dir", name}});
      continue;
    }
    // Checked after the filters above, so skipped entries use up no place, while plugins with a
    // broken manifest do.
    if (registry.size() >= kMaxPlugins) {
      logger_.Warn("too many plugins, ignoring the rest", {{"limit", std::to_string(kMaxPlugins)}});
      break;
    }
    auto inst = std::make_shared<Instance>(this, name, folder);
    LoadedManifest loaded = LoadManifest(folder);
    std::string load_err;
    std::optional<Manifest> manifest;
    if (loaded.err) {
      load_err = loaded.err.Message();
      // A manifest that failed to load is still kept for display, provided its id matches the
      // folder; otherwise the plugin is listed under its folder name alone.
      if (loaded.manifest && loaded.manifest->id == name) manifest = std::move(loaded.manifest);
    } else {
      manifest = std::move(loaded.manifest);
      if (auto r = CheckAppVersion(manifest->min_app_version, options_.app_version); !r) {
        // The manifest stays set here, so a plugin that needs a newer application is listed with
        // its details and this error.
        load_err = r.error().Message();
      }
    }
    inst->SetLoaded(std::move(manifest), loaded.entry_path, load_err);
    if (!load_err.empty()) {
      inst->Logs()->Add("host", "invalid plugin: " + load_err);
      logger_.Warn("invalid plugin", {{"dir", name}, {"error", load_err}});
    }
    // Needs the manifest set above, because grants that it does not request do not count.
    Effective eff = policy_.EffectiveOf(*inst);
    inst->SetSeen(eff.enabled, eff.grants);
    registry.emplace(name, std::move(inst));
  }
  return registry;
}

std::shared_ptr<Instance> Host::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

std::vector<std::string> Host::IDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : plugins_) out.push_back(id);
  return out;
}

// Returns copies so that callers can use the instances with mu_ released. The map's key order
// gives the sorting, and the shared pointers keep an instance alive if a reload drops it
// meanwhile.
std::vector<std::shared_ptr<Instance>> Host::Sorted() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Instance>> out;
  for (const auto& [_, inst] : plugins_) out.push_back(inst);
  return out;
}

core::Result<std::shared_ptr<Instance>> Host::Lookup(const std::string& id) const {
  if (auto inst = Get(id)) return inst;
  // The id comes from the caller, so it is clipped and quoted before it goes into the message.
  return core::Fail(core::Wrapf(core::ErrNotFound, "plugin {}", core::Quote(ClipText(id, 64))));
}

bool Host::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

PluginInfo Host::Info(const Instance& inst) const {
  Effective eff = policy_.EffectiveOf(inst);
  Instance::View view = inst.Snapshot();
  PluginInfo info;
  info.id = inst.ID();
  info.name = inst.ID();
  if (const auto& m = inst.GetManifest()) {
    if (!m->name.empty()) info.name = m->name;
    info.version = m->version;
    info.description = m->description;
    info.author = m->author;
    info.permissions = m->permissions;
  }
  info.granted = eff.grants;
  info.enabled = eff.enabled;
  info.running = view.running;
  info.error = view.error;
  if (view.caps) {
    // Announced capabilities take precedence. Without them the requested permissions stand in:
    // "resolve" and "protocol:foo" give resolvers true and schemes ["foo"].
    info.provides = {view.caps->schemes, view.caps->resolve, view.caps->postprocess};
  } else if (const auto& m = inst.GetManifest()) {
    for (const std::string& p : m->permissions) {
      if (std::string_view scheme = ProtocolScheme(p); !scheme.empty()) {
        info.provides.schemes.emplace_back(scheme);
      }
    }
    info.provides.resolvers = m->HasPermission("resolve");
    info.provides.post_process = m->HasPermission("postprocess");
  }
  return info;
}

std::vector<PluginInfo> Host::List() const {
  std::vector<PluginInfo> out;
  for (const auto& inst : Sorted()) out.push_back(Info(*inst));
  return out;
}

void Host::Reconcile() {
  if (IsClosed()) return;
  std::vector<std::thread> stops;
  for (const auto& inst : Sorted()) {
    Effective eff = policy_.EffectiveOf(*inst);
    Instance::Change change = inst->Reconcile(eff.enabled, eff.grants);
    if (change.cancel_start) change.cancel_start();
    if (change.reset) inst->Reset();
    if (!change.stop) continue;
    inst->Logs()->Add("host", eff.enabled ? "permissions changed in the settings: stopped"
                                          : "disabled in the settings: stopped");
    logger_.Debug("plugin stopped after a settings change",
                  {{"plugin", inst->ID()}, {"enabled", eff.enabled}});
    // Each stop gets its own thread, so several slow plugins share one grace period instead of
    // adding theirs up. The lambda copies what it uses because change is gone after this
    // iteration.
    stops.emplace_back(
        [p = change.stop, grace = options_.config.shutdown_grace] { p->Stop(grace); });
  }
  for (auto& t : stops) t.join();
}

void Host::Watch(std::shared_ptr<core::Channel<core::Settings>> channel,
                 std::function<void()> cancel) {
  // The closed_ check and the push_back below share one lock: either Close finds the new entry, or
  // this call sees closed_ and cancels by itself.
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    if (cancel) cancel();
    return;
  }
  auto ended = std::make_shared<std::pair<core::Context, core::CancelFunc>>(
      core::WithCancel(core::Context::Background()));
  // Cancelling closes the channel, which ends the receive loop; the wait then lasts until the
  // watcher thread has left its last Reconcile and signalled ended.
  unwatch_.push_back([cancel, ended] {
    if (cancel) cancel();
    ended->first.Wait();
  });
  lock.unlock();
  threads_.Go([this, channel, ended] {
    while (channel->Receive(core::Context::Background())) Reconcile();
    ended->second();
  });
}

void Host::RetireAll(const std::map<std::string, std::shared_ptr<Instance>>& registry) {
  std::vector<std::thread> retires;
  // Retiring in parallel keeps one lingering process from delaying the others; the joins make the
  // call return after the last one is done.
  for (const auto& [_, inst] : registry) retires.emplace_back([inst] { inst->Retire(); });
  for (auto& t : retires) t.join();
}

core::Result<std::vector<PluginInfo>> Host::Reload() {
  std::lock_guard reload(reload_mu_);
  if (IsClosed()) return core::Fail(core::ErrClosed);
  // The new registry is complete before it replaces the old one, so a lookup during the reload
  // still finds every plugin that is there; a new instance starts only once its old one is gone.
  auto fresh = Scan();
  std::map<std::string, std::shared_ptr<Instance>> old;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      // Ties each new instance to its predecessor of the same id before the swap makes it
      // reachable. Ids that are new on disk have nothing to follow.
      for (auto& [id, inst] : fresh) {
        if (auto it = plugins_.find(id); it != plugins_.end()) inst->Follow(*it->second);
      }
      old = std::exchange(plugins_, fresh);
    }
  }
  if (closed) {
    RetireAll(fresh);
    return core::Fail(core::ErrClosed);
  }
  // Runs without mu_, so lookups already get the new instances while the old processes are still
  // ending.
  RetireAll(old);
  return List();
}

core::Result<std::optional<std::vector<std::string>>> Host::Log(const std::string& id) {
  auto inst = Lookup(id);
  if (!inst) return core::Fail(inst.error());
  std::vector<std::string> lines = (*inst)->Logs()->Snapshot();
  if (lines.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(lines));
}

core::Result<void> Host::Close() {
  // Held to the end, so Close waits for a running Reload, and a second concurrent Close returns
  // after the first has finished.
  std::lock_guard reload(reload_mu_);
  std::vector<std::function<void()>> unwatch;
  std::map<std::string, std::shared_ptr<Instance>> registry;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    unwatch.swap(unwatch_);
    // Copied, not moved, so lookups and listings still find the plugins after Close.
    registry = plugins_;
  }
  // Must run without mu_, since a watcher may be inside Reconcile, which needs it. Ending the
  // watchers first also means none of them is still reconciling while the instances retire.
  for (auto& end : unwatch) end();
  RetireAll(registry);
  return {};
}

}  // namespace dovrik::plugin
