// Test plugins written at test time into a temporary plugins folder: the Python, Node and native
// programs of testdata/, each in a folder of its own with a manifest, started as real processes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/settings_testing.h"
#include "core/log.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "plugin/internal/command_line.h"
#include "plugin/internal/host.h"
#include "plugin/internal/manifest.h"
#include "plugin/process.h"
#include "support/tree_paths.h"

namespace dovrik::plugin::testing {

// Tests run plugins with a fixed search path: a CI PATH may start with a private python3.
inline constexpr std::string_view kTestPath = "/usr/bin:/bin";

enum class Runtime { kPython, kNode, kNative };

// The bound of every wait on a plugin: generous, for faults only.
inline constexpr auto kBound = std::chrono::seconds(30);

// A context for calls that should answer, bounded for faults only.
inline core::Context Bounded() {
  static auto ctx = core::WithTimeout(core::Context::Background(), std::chrono::minutes(5));
  return ctx.first;
}

// How many lines hold text.
inline int CountLines(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

class PluginFolder {
 public:
  // The plugins folder itself.
  const std::string& Root() const { return root_.Path(); }

  // Writes a file below the plugins folder; its path.
  std::string Write(const std::string& name, std::string_view content) const {
    return root_.Write(name, content);
  }

  // Writes plugin id (its manifest with permissions and the program of runtime); its folder.
  std::string Add(const std::string& id, Runtime runtime,
                  const std::vector<std::string>& permissions = {}) {
    std::string dir = root_ / id;
    std::filesystem::create_directories(dir);
    std::string entry, interpreter;
    switch (runtime) {
      case Runtime::kPython:
        entry = "main.py";
        interpreter = "python3";
        std::filesystem::copy_file(testsupport::SourcePath("src/plugin/testdata/echo_plugin.py"),
                                   dir + "/" + entry);
        break;
      case Runtime::kNode:
        entry = "main.js";
        interpreter = "node";
        std::filesystem::copy_file(testsupport::SourcePath("src/plugin/testdata/echo_plugin.js"),
                                   dir + "/" + entry);
        break;
      case Runtime::kNative:
        entry = "plugin";
        std::filesystem::copy_file(testsupport::BuildPath("src/plugin/dovrik_plugin_native"),
                                   dir + "/" + entry);
        ::chmod((dir + "/" + entry).c_str(), 0755);
        break;
    }
    std::string perms;
    for (const std::string& p : permissions) perms += (perms.empty() ? "" : ",") + QuoteJson(p);
    root_.Write(id + "/plugin.json",
                fmt::format(R"({{"id":"{}","name":"Test {}","version":"1.0.0","entry":"{}",)"
                            R"("interpreter":"{}","permissions":[{}]}})",
                            id, id, entry, interpreter, perms));
    return dir;
  }

 private:
  platform::ScopedTempDir root_{"plugins"};
};

// The options that start plugin id of folder as the instance would, with the plugin's own
// variables vars (NAME=VALUE under its prefix, such as "MODE=crash").
inline core::Result<ProcessOptions> OptionsFor(const PluginFolder& folder, const std::string& id,
                                               const std::vector<std::string>& vars,
                                               core::ThreadGroup* threads,
                                               std::shared_ptr<RingLog> logs = nullptr) {
  std::string dir = folder.Root() + "/" + id;
  LoadedManifest loaded = LoadManifest(dir);
  if (loaded.err) return core::Fail(loaded.err);
  auto interp = ResolveInterpreter(loaded.manifest->interpreter, kTestPath);
  if (!interp) return core::Fail(interp.error());
  ProcessOptions o;
  o.id = id;
  o.dir = dir;
  if (!interp->program.empty()) {
    o.argv.push_back(interp->program);
    o.argv.insert(o.argv.end(), interp->args.begin(), interp->args.end());
  }
  o.argv.push_back(loaded.entry_path);
  std::vector<std::string> environ_list = {"PATH=" + std::string(kTestPath), "HOME=/nonexistent"};
  for (const std::string& v : vars) environ_list.push_back(EnvPrefix(id) + v);
  o.env = PluginEnv(id, dir + "-data", environ_list, {id});
  o.logs = logs ? logs : std::make_shared<RingLog>();
  o.threads = threads;
  return o;
}

// Host options that read and change the settings of m, with plugins from folder and their data
// in data_dir.
inline HostOptions OptionsOver(config::Manager* m, const PluginFolder& folder,
                               const std::string& data_dir) {
  HostOptions o;
  o.dir = folder.Root();
  o.data_dir = data_dir;
  o.settings = [m] { return m->Get(); };
  o.update_settings =
      [m](const std::function<core::Result<void>(core::Settings&)>& change) -> core::Result<void> {
    auto done = m->Update(change);
    if (!done) return core::Fail(done.error());
    return {};
  };
  return o;
}

// A plugin host over a real settings manager in a temporary home, with a fake clock for crash
// windows, back-off and notification minutes, short graces and the notifications it raised.
class HostHome {
 public:
  HostHome() {
    auto loaded = settings_home.Load();
    if (!loaded) ADD_FAILURE() << loaded.error().Message();
    manager = std::move(*loaded);
    config.shutdown_grace = std::chrono::milliseconds(500);
    config.output_grace = std::chrono::milliseconds(500);
  }

  // The options of a host on this home; vars are the daemon's extra variables (NAME=VALUE).
  HostOptions Options(std::vector<std::string> vars = {}) {
    HostOptions o = OptionsOver(manager.get(), folder, settings_home.paths.data);
    o.logger = logger;
    o.app_version = "1.3.0";
    o.notify = [this](const core::Notification& n) {
      std::lock_guard lock(mu);
      notes.push_back(n);
    };
    o.config = config;
    o.clock = &clock;
    vars.push_back("PATH=" + std::string(kTestPath));
    o.environ = vars;
    return o;
  }
  std::shared_ptr<Host> NewHost(std::vector<std::string> vars = {}) {
    auto h = Host::New(Options(std::move(vars)));
    if (!h) {
      ADD_FAILURE() << h.error().Message();
      return nullptr;
    }
    return *h;
  }
  // Enables id and grants it permissions through the settings manager, past the host.
  void Allow(const std::string& id, std::vector<std::string> granted = {}) {
    auto done = manager->Update([&](core::Settings& s) -> core::Result<void> {
      s.plugins.enabled[id] = true;
      if (!granted.empty()) s.plugins.granted[id] = core::List<std::string>(granted);
      return {};
    });
    if (!done) ADD_FAILURE() << done.error().Message();
  }
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<core::Notification> Notes() {
    std::lock_guard lock(mu);
    return notes;
  }

  config::testing::SettingsHome settings_home;
  std::unique_ptr<config::Manager> manager;
  PluginFolder folder;
  core::FakeClock clock;
  Config config;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
  std::mutex mu;
  std::vector<core::Notification> notes;
};

// Variables that choose plugin id's mode and its announced capabilities.
inline std::string ModeVar(const std::string& id, const std::string& mode) {
  return EnvPrefix(id) + "MODE=" + mode;
}
inline std::string CapsVar(const std::string& id, const std::string& caps) {
  return EnvPrefix(id) + "CAPS=" + caps;
}

}  // namespace dovrik::plugin::testing
