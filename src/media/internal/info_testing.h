// Test helpers of the media information pieces: the dependencies a media service lends them
// (a real client factory on loopback over settings the test changes, a credential store of fixed
// credentials, a log kept in memory) and scripted ladder attempts. Only tests include it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "media/internal/params.h"
#include "netx/factory.h"
#include "netx/sysproxy.h"
#include "support/fixed_credentials.h"

namespace dovrik::media::testing {

class MediaTestDeps {
  // First, so that the factory in deps, which reads them until it is gone, goes before them.
  std::mutex mu_;  // guards settings_
  core::Settings settings_ = core::DefaultSettings("");
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();

 public:
  explicit MediaTestDeps(std::string data_dir = "/data") {
    settings_.network.proxy.mode = "none";
    settings_.downloads.retry.max_retries = 0;
    auto getter = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    deps.env.settings = getter;
    deps.env.http = netx::NewFactory(
        {.settings = getter, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    deps.env.credentials = creds;
    deps.env.version = "9.9";
    deps.data_dir = std::move(data_dir);
    deps.log = core::Logger(core::NewJSONHandler(log_, {.level = core::Level::kDebug}));
  }

  void Change(const std::function<void(core::Settings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }
  std::vector<std::string> Lines() const { return log_->Lines(); }

  std::shared_ptr<testsupport::FixedCredentials> creds =
      std::make_shared<testsupport::FixedCredentials>();
  MediaDeps deps;

};

}  // namespace dovrik::media::testing
