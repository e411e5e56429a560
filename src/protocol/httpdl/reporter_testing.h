// Test-only (included by *_test.cc): a Reporter that keeps what a run reports (log lines, warnings,
// meta, names, saved states) and can refuse SaveState, and the loopback stack a probe or run uses
// in tests: a client factory over a settings tree the test changes (no proxy, no system proxy).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/contracts.h"
#include "core/errors.h"
#include "core/settings.h"
#include "netx/factory.h"

namespace dovrik::httpdl::testing {

class RecordingReporter final : public core::Reporter {
 public:
  struct Line {
    int level;
    std::string message;
    core::StringMap attrs;
  };

  void Connections(int64_t) override {}
  void Log(int level, std::string_view message, const core::StringMap& attrs) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(message), attrs});
  }
  void Meta(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    meta_[std::string(key)] = std::string(value);
  }
  void Name(std::string_view name) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(name);
  }
  void Phase(std::string_view) override {}
  void Progress(int64_t, int64_t) override {}
  core::Result<void> SaveState(const core::Bytes& state) override {
    std::lock_guard lock(mu_);
    if (save_error_) return core::Fail(save_error_);
    states_.emplace_back(state.begin(), state.end());
    return {};
  }
  void Segments(const std::vector<core::Segment>&) override {}
  void Torrent(const core::TorrentStatus&) override {}
  void Uploaded(int64_t, int64_t) override {}
  void Warn(std::string_view code) override {
    std::lock_guard lock(mu_);
    warnings_.emplace_back(code);
  }

  // Makes every later SaveState fail with err (none: succeed again).
  void FailSaves(core::Error err) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(err);
  }
  // How many log lines carry exactly this message.
  int Count(std::string_view message) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.message == message;
    return n;
  }
  std::vector<Line> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::vector<Line> lines_;
  core::StringMap meta_;
  std::vector<std::string> names_;
  std::vector<std::string> states_;
  std::vector<std::string> warnings_;
  core::Error save_error_;
};

// The environment of a run over a real client factory: no proxy, credentials sent over plain HTTP
// (loopback servers speak it), fast retries. Change() edits the settings the next request reads.
class LoopbackStack {
 public:
  LoopbackStack() {
    settings_.network.proxy.mode = "none";
    settings_.security.require_https_for_credentials = false;
    settings_.downloads.retry.base_delay_ms = 10;
    settings_.downloads.retry.max_delay_ms = 2000;
    auto getter = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    factory_ = netx::NewFactory(
        getter, nullptr, core::Logger(), "test",
        [](const core::Context&) { return core::Result<netx::SystemProxyConfig>({}); });
    env_.http = factory_;
    env_.settings = getter;
    env_.version = "test";
  }
  void Change(const std::function<void(core::Settings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }
  const core::Env& env() const { return env_; }

 private:
  std::mutex mu_;  // guards settings_
  core::Settings settings_ = core::DefaultSettings("");
  std::shared_ptr<netx::Factory> factory_;
  core::Env env_;
};

}  // namespace dovrik::httpdl::testing
