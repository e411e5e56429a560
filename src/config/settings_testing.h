// Test helpers of the settings loader and manager tests: a temporary home with the per-user folders,
// a logger that keeps its records, the fixtures of testdata/. Only the tests include this file.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/manager.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::config {

struct ManagerTesting {
  static void Store(Manager& m, core::Settings s) {
    m.cur_.store(std::make_shared<const core::Settings>(std::move(s)));
  }
};

}  // namespace dovrik::config

namespace dovrik::config::testing {

// Makes s the manager's current settings past normalization and validation, writing nothing and
// calling no hook: for a reader that must cope with what the validator refuses.
inline void StoreUnchecked(Manager& m, core::Settings s) { ManagerTesting::Store(m, std::move(s)); }

using platform::testing::ReadFileText;

inline std::string Fixture(const std::string& name) {
  const char* root = std::getenv("DOVRIK_SOURCE_DIR");
  std::filesystem::path dir = root != nullptr
                                  ? std::filesystem::path(root) / "src/config/testdata"
                                  : std::filesystem::path(__FILE__).parent_path() / "testdata";
  return ReadFileText((dir / name).string());
}

// A home with its folders, a recording logger and a fixed clock (stamp 20231114T221320Z).
class SettingsHome {
 public:
  SettingsHome()
      : paths{tmp.Path("home/config"), tmp.Path("home/data"), tmp.Path("home/cache"),
              tmp.Path("home/data/logs")} {}

  std::string File() const { return paths.SettingsFile(); }
  void Put(const std::string& content) {
    std::filesystem::create_directories(paths.config);
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << content;
  }
  core::Result<std::unique_ptr<Manager>> Load() {
    return Manager::Load(paths, {WithLogger(logger), WithClock(&clock),
                                 WithDefaultDownloadDir(tmp.Path("Downloads")),
                                 WithHome(tmp.Path("home"))});
  }
  // The records logged so far, each as its JSON object.
  std::vector<core::Json> Records() const {
    std::vector<core::Json> out;
    for (const auto& line : writer->Lines()) out.push_back(*core::ParseJson(line));
    return out;
  }
  // Names in the configuration folder.
  std::vector<std::string> ConfigNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(paths.config)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::ScopedTempDir tmp;
  Paths paths;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
  core::FakeClock clock;
  static constexpr const char* kStamp = "20231114T221320Z";
};

}  // namespace dovrik::config::testing
