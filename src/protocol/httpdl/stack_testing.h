// Test-only (included by *_test.cc): the loopback stack a probe or run uses in tests, a client
// factory over a settings tree the test changes (no proxy, no system proxy).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "protocol/httpdl/downloader.h"

namespace dovrik::httpdl::testing {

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
        {.settings = getter, .version = "test", .load_system_proxy = netx::NoSystemProxy});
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

// A job of task "task1" for url over stack, with its temporary folder under root.
inline core::Job LoopbackJob(const LoopbackStack& stack, const std::string& url,
                             const std::string& root, std::shared_ptr<core::Reporter> report) {
  core::Job job;
  job.task.id = "task1";
  job.task.kind = core::Kind::kHTTP;
  job.task.url = url;
  job.env = stack.env();
  job.temp_dir = root + "/tmp/task1";
  job.report = std::move(report);
  return job;
}

}  // namespace dovrik::httpdl::testing
