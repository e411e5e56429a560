// Test-only (included by *_test.cc of the media packages): a real client factory on loopback (no
// proxy, no system proxy, an optional custom CA), a debug log kept in memory, and fetch clients
// made over it with fast retries.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "media/fetch/client.h"
#include "netx/factory.h"
#include "platform/fs.h"

namespace dovrik::media::fetch::testing {

class LoopbackFetch {
 public:
  explicit LoopbackFetch(std::string ca_file = "") {
    settings_.network.proxy.mode = "none";
    settings_.network.custom_ca_file = std::move(ca_file);
    factory_ = netx::NewFactory({.settings =
                                     [this] {
                                       std::lock_guard lock(mu_);
                                       return std::make_shared<const core::Settings>(settings_);
                                     },
                                 .version = "test",
                                 .load_system_proxy = netx::NoSystemProxy});
  }

  // Changes the settings the factory reads on its next request.
  void Change(const std::function<void(core::Settings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }
  // A config over the factory with quick retries and a debug log in Lines().
  Config Base() const {
    Config cfg;
    cfg.factory = factory_;
    cfg.base_delay = std::chrono::milliseconds(5);
    cfg.max_delay = std::chrono::milliseconds(50);
    cfg.logger = core::Logger(core::NewJSONHandler(log_, {.level = core::Level::kDebug}));
    return cfg;
  }
  std::shared_ptr<Client> Make(Config cfg) const {
    auto c = Client::New(std::move(cfg));
    EXPECT_TRUE(c) << core::ErrorText(c);
    return c ? *c : nullptr;
  }
  std::vector<std::string> Lines() const { return log_->Lines(); }
  const std::shared_ptr<netx::Factory>& factory() const { return factory_; }

 private:
  std::mutex mu_;  // guards settings_
  core::Settings settings_ = core::DefaultSettings("");
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<netx::Factory> factory_;
};

// The whole file at path ("" when it cannot be read).
inline std::string ReadWhole(const std::string& path) {
  return platform::ReadFileLimited(path, int64_t{1} << 30).value_or("");
}

// The task error of a failed result, or null.
template <class T>
std::shared_ptr<const core::TaskError> TaskErrOf(const core::Result<T>& r) {
  return r ? nullptr : core::As<core::TaskError>(r.error());
}

}  // namespace dovrik::media::fetch::testing
