/*
 * Runs the emulator script as a child process and talks to it through its pipes, one JSON line out
 * and one back. The child's first line is its port, which Start reads before any command is sent.
 */
#include "support/s3_emulator.h"

#include <gtest/gtest.h>

#include <chrono>

namespace dovrik::testsupport {

using namespace std::chrono_literals;

core::Result<std::unique_ptr<S3Emulator>> S3Emulator::Start() {
  auto python = FindPython();
  if (!python) return core::Fail(python.error());
  auto child = ChildProcess::Start(
      {.argv = {*python, SupportFile("s3_emulator.py")}, .pipe_stdin = true, .pipe_stdout = true});
  if (!child) return core::Fail(child.error());
  auto port = child->ReadLine(20s);
  if (!port) return core::Fail(port.error());
  // The constructor is private, so std::make_unique could not call it.
  auto e = std::unique_ptr<S3Emulator>(new S3Emulator(std::move(*child)));
  e->port_ = std::stoi(*port);
  return e;
}

std::string S3Emulator::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void S3Emulator::Configure(const nlohmann::json& config) {
  Call({{"cmd", "config"}, {"config", config}});
}

nlohmann::json S3Emulator::Log() { return Call({{"cmd", "log"}}); }

void S3Emulator::Clear() { Call({{"cmd", "clear"}}); }

std::vector<nlohmann::json> S3Emulator::Requests(std::string_view method) {
  std::vector<nlohmann::json> out;
  for (auto& r : Log()) {
    if (r["method"] == method) out.push_back(r);
  }
  return out;
}

// Each command's reply must be read, even when unused, or the next call would take it as its own.
// Without a line in time, the test is marked failed and the result is a null value, over which
// Requests loops zero times.
nlohmann::json S3Emulator::Call(const nlohmann::json& command) {
  EXPECT_TRUE(child_.Write(command.dump() + "\n"));
  auto line = child_.ReadLine(20s);
  EXPECT_TRUE(line.has_value());
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

}  // namespace dovrik::testsupport
