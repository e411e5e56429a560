// Test plugins written at test time into a temporary plugins folder: the Python, Node and native
// programs of testdata/, each in a folder of its own with a manifest, started as real processes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "plugin/command_line.h"
#include "plugin/manifest.h"
#include "plugin/process.h"
#include "support/tree_paths.h"

namespace dovrik::plugin::testing {

// Tests run plugins with a fixed search path: a CI PATH may start with a private python3.
inline constexpr std::string_view kTestPath = "/usr/bin:/bin";

enum class Runtime { kPython, kNode, kNative };

class PluginFolder {
 public:
  // The plugins folder itself.
  const std::string& Root() const { return root_.Path(); }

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

}  // namespace dovrik::plugin::testing
