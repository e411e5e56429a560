// Stand-ins for the system's programs in the desktop services' tests: scripts named like the
// real programs (xdg-open, gio, systemctl, shutdown) in a folder of the test's own, put first or
// alone on PATH, each recording its name and arguments before it exits with the status it was
// given. The variables a test sets are restored when the fixture goes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/internal/desktop_files.h"
#include "desktop/internal/registrations.h"
#include "platform/env.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::desktop {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FakePrograms {
 public:
  FakePrograms() { ::mkdir(Bin().c_str(), 0755); }

  // The folder of the stand-ins.
  std::string Bin() const { return tmp_.Path("bin"); }
  std::string Path(const std::string& name) const { return tmp_.Path(name); }

  // A program name that appends "<name> <arg>..." as one line to the record, then exits.
  void Add(const std::string& name, int status) {
    const std::string path = Bin() + "/" + name;
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\n"
        << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; }"
        << " >> '" << Record() << "'\n"
        << "exit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // The recorded calls, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string Record() const { return tmp_.Path("calls"); }

  platform::ScopedTempDir tmp_{"dovrik-desktop"};
};

// The files themselves, but for writes to paths ending in fail_suffix while it is set.
class FailingStore final : public FileStore {
 public:
  core::Result<std::optional<std::string>> Read(const std::string& path) override {
    return files_.Read(path);
  }
  core::Result<void> Write(const std::string& path, std::string_view data) override {
    if (Fails(path)) return core::Fail(core::Errorf("write {}: disk full", path));
    return files_.Write(path, data);
  }
  core::Result<void> Remove(const std::string& path) override {
    if (Fails(path)) return core::Fail(core::Errorf("remove {}: read-only", path));
    return files_.Remove(path);
  }
  void FailFor(std::string suffix) {
    std::lock_guard lock(mu_);
    fail_suffix_ = std::move(suffix);
  }

 private:
  bool Fails(const std::string& path) {
    std::lock_guard lock(mu_);
    return !fail_suffix_.empty() && path.ends_with(fail_suffix_);
  }

  SystemFileStore files_;
  std::mutex mu_;
  std::string fail_suffix_;  // guarded by mu_
};

// A user's XDG folders of the test's own, and the recorder that stands in for the program: an
// executable in a folder whose name needs every kind of quoting an Exec line has.
class XdgHome {
 public:
  XdgHome() {
    std::filesystem::create_directories(Data());
    std::filesystem::create_directories(Config());
    std::filesystem::create_directories(ExeDir());
    std::filesystem::create_directories(SystemData() + "/applications");
    std::filesystem::create_directories(SystemConfig());
    std::ofstream(Exe()) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                         << Record() << "'\n";
    ::chmod(Exe().c_str(), 0755);
  }
  std::string Data() const { return tmp_.Path("data"); }
  std::string Config() const { return tmp_.Path("config"); }
  std::string Apps() const { return Data() + "/applications"; }
  // The system's folders (XDG_DATA_DIRS, XDG_CONFIG_DIRS) of the test, so that no program of the
  // machine takes part.
  std::string SystemData() const { return tmp_.Path("system"); }
  std::string SystemConfig() const { return tmp_.Path("etc-xdg"); }
  std::string ExeDir() const { return tmp_.Path("my dir $x `y` \\z"); }
  std::string Exe() const { return ExeDir() + "/dovrik"; }
  std::string Record() const { return tmp_.Path("record"); }
  std::string Path(const std::string& name) const { return tmp_.Path(name); }

  XdgOptions Options(FileStore* store, std::string exe = "<recorder>") const {
    return {.store = store,
            .executable = exe == "<recorder>" ? Exe() : exe,
            .data_home = Data(),
            .config_home = Config(),
            .data_dirs = SystemData(),
            .config_dirs = SystemConfig()};
  }

  // Every file below the XDG folders, by path relative to the test's folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& dir : {Data(), Config()}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(e.path().lexically_relative(tmp_.Path()).string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  platform::ScopedTempDir tmp_{"dovrik-xdg"};
};

}  // namespace dovrik::desktop
