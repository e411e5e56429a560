/*
 * Runs an executable with its output captured in files, and sends requests to a daemon through
 * curl. The constructor spawns the child; Wait and WaitFor store its exit status once and set
 * waited_, which later waits and signals check first. CallDaemon needs no process object, only the
 * token file and port of a daemon that is already listening.
 */
#include "support/dovrik_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/process.h"

extern char** environ;

namespace dovrik::testsupport {

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int StatusCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

config::Paths HomePaths(const std::string& home) {
  // The lookup answers for DOVRIK_HOME alone and never reads the test's own environment.
  auto paths = config::ResolvePathsFrom(
      [&](const std::string& name) { return name == "DOVRIK_HOME" ? home : std::string(); }, "");
  return paths.value_or(config::Paths{});
}

DovrikProcess::DovrikProcess(const std::string& exe, const std::string& home,
                             std::vector<std::string> args, const std::string& stdin_path) {
  // The counter is shared by all objects of the test program, so two runs under one home write
  // out.1 and out.2 instead of truncating each other's files.
  static int n = 0;
  out_ = home + "/out." + std::to_string(++n);
  err_ = home + "/err." + std::to_string(n);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = {exe, "--home", home};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // raw points into the strings of argv, so argv must not change until the spawn returns; the null
  // entry ends the list.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

DovrikProcess::~DovrikProcess() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

void DovrikProcess::Signal(int sig) {
  // A pid of -1 would make kill signal every process it may reach, and a reaped pid can already
  // belong to another process.
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

int DovrikProcess::Wait() {
  if (!waited_ && pid_ > 0) {
    ::waitpid(pid_, &status_, 0);
    waited_ = true;
  }
  return StatusCode(status_);
}

std::optional<int> DovrikProcess::WaitFor(std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!waited_ && pid_ > 0) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      waited_ = true;
      break;
    }
    // Tested after the poll, so a zero limit still notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return StatusCode(status_);
}

std::string DovrikProcess::Out() const { return ReadWhole(out_); }
std::string DovrikProcess::Err() const { return ReadWhole(err_); }

DaemonAnswer CallDaemon(const config::Paths& paths, int port, const std::string& method,
                        const std::string& path, const std::string& json_body,
                        const std::vector<std::string>& headers) {
  std::ifstream in(paths.TokenFile());
  std::stringstream token;
  token << in.rdbuf();
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-s", "-X", method, "-w", "\n%{http_code}", "-H",
      "Authorization: Bearer " + std::string(core::TrimSpace(token.str())),
      fmt::format("http://127.0.0.1:{}{}", port, path)};
  if (!json_body.empty()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", json_body});
  }
  for (const std::string& header : headers) argv.insert(argv.end(), {"-H", header});
  platform::LimitedBuffer out(1 << 20);
  auto exit = platform::RunProcess(core::Context::Background(), {.argv = argv, .out = &out});
  if (!exit || exit->exit_code != 0) return {};
  std::string text = out.String();
  // The last newline is the one -w adds: "a\nb\n200" splits into body "a\nb" and status 200.
  // Without -f curl also exits 0 on a 404, so HTTP errors arrive here as answers.
  size_t cut = text.rfind('\n');
  return {std::stoi(text.substr(cut + 1)), text.substr(0, cut)};
}

}  // namespace dovrik::testsupport
