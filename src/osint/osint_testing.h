// Stand-ins for the system's programs in the desktop services' tests: scripts named like the
// real programs (xdg-open, gio, systemctl, shutdown) in a folder of the test's own, put first or
// alone on PATH, each recording its name and arguments before it exits with the status it was
// given. The variables a test sets are restored when the fixture goes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::osint {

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

  platform::ScopedTempDir tmp_{"dovrik-osint"};
};

}  // namespace dovrik::osint
