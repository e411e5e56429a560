// A real terminal for end-to-end tests: tmux on a server socket of the test's own, so that no
// other session is touched; the server ends with the object. One thread at a time may use it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dovrik::testsupport {

class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool Installed() { return std::system("command -v tmux >/dev/null") == 0; }

  // tmux with args (each quoted for the shell, so none may hold a single quote); its exit status,
  // its standard output in out when given.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::string command = "tmux -f /dev/null -L " + socket_;
    for (const auto& a : args) command += " '" + a + "'";
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::string text;
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    int status = ::pclose(p);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What the pane shows, its history included, each wrapped line joined again (-J): a row longer
  // than the pane is one the terminal wrapped.
  std::string Screen() const {
    std::string screen;
    Run({"capture-pane", "-p", "-J", "-S", "-"}, &screen);
    return screen;
  }

 private:
  std::string socket_;
};

}  // namespace dovrik::testsupport
