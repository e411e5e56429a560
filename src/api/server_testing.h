// A running API server for tests: a private home with real settings, store and engine, the server
// started on a free loopback port, and requests to it through libcurl. Only tests include this
// file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_client_testing.h"
#include "api/server.h"
#include "config/manager.h"
#include "core/log.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::api {

inline const std::string kTestToken(64, 'a');

// The engine's operations, none of which the routes under test call: each fails.
class UnusedManager final : public core::Manager {
 public:
  template <class T>
  static core::Result<T> No() {
    return core::Fail(core::Annotate(core::ErrFeatureNotAvailable, "no engine in this test"));
  }
  core::Result<core::Task> AddTask(const core::Context&, const core::AddRequest&) override { return No<core::Task>(); }
  core::Result<core::BatchAddResult> AddTasks(const core::Context&, const core::BatchAddRequest&) override { return No<core::BatchAddResult>(); }
  core::Result<core::BulkActionResult> Bulk(const core::Context&, const core::BulkActionRequest&) override { return No<core::BulkActionResult>(); }
  core::Result<core::Group> CreateGroup(const core::Group&) override { return No<core::Group>(); }
  core::Result<core::Queue> CreateQueue(const core::Queue&) override { return No<core::Queue>(); }
  core::Result<void> DeleteGroup(const std::string&, bool) override { return No<void>(); }
  core::Result<void> DeleteQueue(const std::string&) override { return No<void>(); }
  core::EventBus& Events() override { std::abort(); }
  core::Result<core::Task> GetTask(const core::TaskID&) override { return No<core::Task>(); }
  core::Result<std::vector<core::DayStats>> History(int) override { return No<std::vector<core::DayStats>>(); }
  core::EngineInfo Info() override { return {}; }
  core::Result<std::vector<core::Group>> ListGroups() override { return No<std::vector<core::Group>>(); }
  core::Result<std::vector<core::Queue>> ListQueues() override { return No<std::vector<core::Queue>>(); }
  core::Result<core::TaskPage> ListTasks(const core::TaskFilter&) override { return No<core::TaskPage>(); }
  core::Result<std::vector<core::NetworkErrorRecord>> NetworkErrors(int) override { return No<std::vector<core::NetworkErrorRecord>>(); }
  core::Result<void> PauseAll() override { return No<void>(); }
  core::Result<void> PauseGroup(const std::string&) override { return No<void>(); }
  core::Result<void> PauseTask(const core::TaskID&) override { return No<void>(); }
  core::Result<core::ProbeResult> Probe(const core::Context&, const core::ProbeRequest&) override { return No<core::ProbeResult>(); }
  core::Result<void> RemoveTask(const core::TaskID&, const core::RemoveOptions&) override { return No<void>(); }
  core::Result<void> RestartTask(const core::TaskID&) override { return No<void>(); }
  core::Result<void> ResumeAll() override { return No<void>(); }
  core::Result<void> ResumeGroup(const std::string&) override { return No<void>(); }
  core::Result<void> ResumeTask(const core::TaskID&) override { return No<void>(); }
  void SetSpeedOverride(std::string_view, int64_t) override {}
  core::Result<void> SetTaskFiles(const core::TaskID&, const std::vector<core::FileSelection>&) override { return No<void>(); }
  std::shared_ptr<const core::Settings> Settings() override { return nullptr; }
  core::Result<void> StartQueue(const std::string&) override { return No<void>(); }
  core::Result<void> StartTask(const core::TaskID&) override { return No<void>(); }
  core::GlobalStats Stats() override { return {}; }
  core::Result<void> StopQueue(const std::string&) override { return No<void>(); }
  core::Result<std::vector<core::TaskFile>> TaskFiles(const core::TaskID&) override { return No<std::vector<core::TaskFile>>(); }
  core::Result<std::vector<core::LogEntry>> TaskLog(const core::TaskID&, int) override { return No<std::vector<core::LogEntry>>(); }
  core::Result<core::Group> UpdateGroup(const std::string&, const core::GroupPatch&) override { return No<core::Group>(); }
  core::Result<core::Queue> UpdateQueue(const std::string&, const core::QueuePatch&) override { return No<core::Queue>(); }
  core::Result<std::shared_ptr<const core::Settings>> UpdateSettings(const core::Context&, const core::Settings&) override { return No<std::shared_ptr<const core::Settings>>(); }
  core::Result<core::Task> UpdateTask(const core::Context&, const core::TaskID&, const core::TaskPatch&) override { return No<core::Task>(); }
  core::Result<core::VerifyResult> VerifyTask(const core::Context&, const core::TaskID&) override { return No<core::VerifyResult>(); }
};

// A private home: folders, a real settings manager, a kept log and a clock tests move.
class APIHome {
 public:
  APIHome() : paths{tmp.Path("config"), tmp.Path("data"), tmp.Path("cache"), tmp.Path("logs")} {
    (void)paths.EnsureDirs();
    settings = config::Manager::Load(paths, {config::WithLogger(core::Logger()),
                                             config::WithHome(tmp.Path())})
                   .value();
  }
  // Points api.port at port.
  void SetPort(int port) {
    (void)settings->Update([port](core::Settings& s) {
      s.api.port = port;
      return core::Error();
    });
  }
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : writer->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  platform::ScopedTempDir tmp{"dovrik-api"};
  config::Paths paths;
  std::unique_ptr<config::Manager> settings;
  UnusedManager manager;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<core::Logger> logger =
      std::make_shared<core::Logger>(core::NewJSONHandler(writer, {.level = core::Level::kDebug}));
  core::FakeClock clock;
};

class ServerHome {
 public:
  // The configured port is held by another socket, so the server takes a free one.
  explicit ServerHome(Options extra = {}) {
    home.SetPort(held.port());
    extra.manager = &home.manager;
    extra.settings = home.settings.get();
    extra.paths = home.paths;
    if (extra.token.empty()) extra.token = kTestToken;
    if (extra.version.empty()) extra.version = "test";
    if (!extra.clock) extra.clock = &home.clock;
    if (!extra.logger) extra.logger = home.logger;
    auto made = Server::New(std::move(extra));
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    server = std::move(*made);
    if (auto started = server->Start(core::Context::Background()); !started) {
      ADD_FAILURE() << started.error().Message();
    }
  }

  std::string URL(const std::string& path) const { return server->URL() + path; }

  FetchResult Get(const std::string& path, std::vector<std::string> headers = {}) const {
    return Fetch({.method = "GET", .url = URL(path), .headers = std::move(headers)});
  }
  // With the current test token.
  FetchResult Call(const std::string& method, const std::string& path,
                   std::optional<std::string> body = std::nullopt,
                   std::vector<std::string> headers = {}) const {
    headers.push_back("Authorization: Bearer " + token);
    return Fetch({.method = method, .url = URL(path), .headers = headers, .body = body});
  }

  HeldPort held;
  APIHome home;
  std::unique_ptr<Server> server;
  std::string token = kTestToken;
};

}  // namespace dovrik::api
