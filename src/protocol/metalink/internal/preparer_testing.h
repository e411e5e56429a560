// Test fixture of the preparer tests: a real client factory on loopback over settings the test
// changes, a private data directory, a credential store of fixed credentials, a log kept in
// memory, and tasks shaped as the engine hands them to preparers. Only tests include it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/metalink/internal/preparer.h"
#include "support/fixed_credentials.h"

namespace dovrik::metalink::testing {

class PreparerEnv {
 public:
  PreparerEnv() {
    settings_.network.proxy.mode = "none";
    std::filesystem::create_directories(tmp.Path("data/metalink"));
    std::filesystem::create_directories(tmp.Path("dl"));
    auto getter = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    env.settings = getter;
    env.http = netx::NewFactory(
        {.settings = getter, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    env.credentials = creds;
    env.data_dir = tmp.Path("data");
    env.version = "9.9";
  }

  void Change(const std::function<void(core::Settings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(settings_);
  }

  std::shared_ptr<Preparer> Make(core::Manager* manager = nullptr) {
    return std::make_shared<Preparer>(PreparerOptions{
        .env = env, .manager = manager != nullptr ? &manager->Tasks() : nullptr, .logger = logger});
  }

  // A metalink task as the engine has prepared it for url.
  core::Task Task(std::string url) const {
    core::Task t;
    t.id = core::NewTaskID();
    t.kind = core::Kind::kMetalink;
    t.url = std::move(url);
    t.name = "download";
    t.dir = tmp.Path("dl");
    t.category = "general";
    return t;
  }
  // A task of an uploaded document, stored where the engine stores it.
  core::Task StoredTask(const std::string& document) const {
    core::Task t = Task("");
    std::string path = tmp.Path("data/metalink/" + t.id + ".meta4");
    std::ofstream(path, std::ios::binary) << document;
    t.meta["metalinkFile"] = path;
    return t;
  }

  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Declared first: the factory in env reads the settings until it is gone.
  std::mutex mu_;  // guards settings_
  core::Settings settings_ = core::DefaultSettings("");
  platform::ScopedTempDir tmp{"dovrik-metalink"};
  std::shared_ptr<testsupport::FixedCredentials> creds =
      std::make_shared<testsupport::FixedCredentials>();
  core::Env env;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
};

// The field and message of a validation error, or a marker and the text of another error.
inline std::pair<std::string, std::string> FieldOf(const core::Error& err) {
  auto v = core::As<core::ValidationError>(err);
  if (!v) return {"<not a validation error>", err.Message()};
  return {v->field, v->message};
}

}  // namespace dovrik::metalink::testing
