// The dovrik executable run as a user runs it, for end-to-end tests: "<exe> --home <home> args...",
// with standard output and standard error in files under home (read at any time), signals sent to
// it and its exit status waited for. Destruction kills and reaps a process not waited for.
//
// One thread at a time may use an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"

namespace dovrik::testsupport {

// The folders "--home home" gives the executable (config, data, cache and data/logs under it).
config::Paths HomePaths(const std::string& home);

// The answer to one request sent to a running daemon through curl with the daemon's token and
// the extra headers: the status (0 when curl failed) and the body.
struct DaemonAnswer {
  int status = 0;
  std::string body;
};
DaemonAnswer CallDaemon(const config::Paths& paths, int port, const std::string& method,
                        const std::string& path, const std::string& json_body = "",
                        const std::vector<std::string>& headers = {});

class DovrikProcess {
 public:
  // stdin_path: the file the standard input reads.
  DovrikProcess(const std::string& exe, const std::string& home, std::vector<std::string> args,
                const std::string& stdin_path = "/dev/null");
  ~DovrikProcess();
  DovrikProcess(const DovrikProcess&) = delete;
  DovrikProcess& operator=(const DovrikProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or 128 plus the signal that ended it.
  int Wait();
  // Wait, giving up after limit (then none); the bound only keeps a fault from hanging a test.
  std::optional<int> WaitFor(std::chrono::steady_clock::duration limit);
  std::string Out() const;
  std::string Err() const;

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = 0;
};

}  // namespace dovrik::testsupport
