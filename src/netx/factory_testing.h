// Test-only fixture of the client factory tests (included by *_test.cc only): a factory over a
// settings tree the test changes between calls, a debug-level log kept in memory, a fake clock
// for the credential cache, and no system proxy.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "netx/factory.h"

namespace dovrik::netx::testing {

class FactoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.network.proxy.mode = "none";
    Make();
  }
  void Make(std::shared_ptr<core::CredentialStore> creds = nullptr) {
    factory_.reset();
    factory_ = NewFactory(
        {.settings =
             [this] {
               std::lock_guard lock(mu_);
               return std::make_shared<const core::Settings>(settings_);
             },
         .credentials = std::move(creds),
         .logger = core::Logger(core::NewJSONHandler(log_, {.level = core::Level::kDebug})),
         .version = "1.2.3",
         .load_system_proxy = NoSystemProxy,
         .clock = &clock_});
  }
  void Change(const std::function<void(core::Settings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }
  std::shared_ptr<const Generation> Gen() {
    auto [gen, err] = factory_->Current();
    return gen;
  }
  uint64_t GenID() { return Gen()->id; }
  // The log lines holding text.
  int LogCount(std::string_view text) {
    int n = 0;
    for (const auto& line : log_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::mutex mu_;  // guards settings_
  core::Settings settings_ = core::DefaultSettings("");
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  core::FakeClock clock_;
  std::shared_ptr<Factory> factory_;
};

inline std::string ErrText(const core::Error& e) { return e ? e.Message() : "<none>"; }

}  // namespace dovrik::netx::testing
