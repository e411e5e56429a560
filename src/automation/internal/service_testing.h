// A home for automation's tests: a real settings manager in a temporary folder, an in-memory
// key-value table that outlives the services built on it (so a new service is a restart), a fake
// clock, organize's naming templates for the rules, and a log kept in memory and read back as JSON records. Only tests include this file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "automation/internal/kv_store.h"
#include "automation/internal/service.h"
#include "config/manager.h"
#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/timefmt.h"
#include "organize/feature.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::automation {

inline core::Time At(std::string_view text) { return core::ParseRFC3339(text).value(); }

class AutomationHome {
 public:
  explicit AutomationHome(core::Time start)
      : clock(start),
        paths{tmp.Path("config"), tmp.Path("data"), tmp.Path("cache"), tmp.Path("logs")} {
    settings = config::Manager::Load(paths, {config::WithLogger(core::Logger()),
                                             config::WithDefaultDownloadDir(tmp.Path("dl")),
                                             config::WithHome(tmp.Path())})
                   .value();
  }

  // holds: a fake's holds, as the engine offers them.
  Options ServiceOptions(core::Manager& m, KVStore* store = nullptr,
                         core::Holder* holds = nullptr) {
    return Options{.manager = &m,
                   .holds = holds,
                   .settings = settings.get(),
                   .store = store ? store : &kv,
                   .paths = paths,
                   .logger = logger,
                   .clock = &clock,
                   .location = platform::Zone::Named("Europe/Paris").value(),
                   .template_name = organize::TemplateName};
  }
  std::unique_ptr<Service> NewService(core::Manager& m, KVStore* store = nullptr,
                                      core::Holder* holds = nullptr) {
    return Service::New(ServiceOptions(m, store, holds)).value();
  }

  void SetSchedules(std::vector<core::Schedule> schedules) {
    auto r = settings->Update([&](core::Settings& s) -> core::Result<void> {
      s.automation.schedules = core::List<core::Schedule>(std::move(schedules));
      return {};
    });
    ASSERT_TRUE(r) << r.error().Message();
  }

  void Change(const std::function<void(core::Settings&)>& fn) {
    auto r = settings->Update([&](core::Settings& s) -> core::Result<void> {
      fn(s);
      return {};
    });
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Records whose message is msg and whose attributes include attrs.
  int LogCount(std::string_view msg, const std::map<std::string, std::string>& attrs = {}) const {
    int n = 0;
    for (const std::string& line : writer->Lines()) {
      core::Json j = core::Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("msg", "") != msg) continue;
      bool all = true;
      for (const auto& [k, v] : attrs) all = all && j.contains(k) && j[k] == v;
      n += all;
    }
    return n;
  }
  bool WaitLog(std::string_view msg, const std::map<std::string, std::string>& attrs = {},
               int count = 1) const {
    return testsupport::WaitUntil([&] { return LogCount(msg, attrs) >= count; });
  }
  std::string Log() const { return writer->Contents(); }

  // The stored JSON under key, or null.
  core::Json Stored(std::string_view key) {
    auto v = kv.GetKV(core::Context::Background(), key).value();
    if (!v) return nullptr;
    return core::Json::parse(std::string(v->begin(), v->end()));
  }

  core::FakeClock clock;
  platform::ScopedTempDir tmp{"dovrik-automation"};
  config::Paths paths;
  std::unique_ptr<config::Manager> settings;
  MemKV kv;
  std::shared_ptr<core::MemoryWriter> writer = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(writer, {.level = core::Level::kDebug})};
};

// The events of one type published on a bus since the log was made.
class EventLog {
 public:
  explicit EventLog(core::EventBus& bus) : sub_(bus.Subscribe(65'536)) {}
  ~EventLog() { sub_.cancel(); }
  std::vector<core::EventPtr> Of(std::string_view type) {
    std::lock_guard lock(mu_);
    while (auto e = sub_.events->TryReceive()) seen_.push_back(*e);
    std::vector<core::EventPtr> out;
    for (const auto& e : seen_) {
      if (e->type == type) out.push_back(e);
    }
    return out;
  }
  // The power.pending events as "action inSeconds".
  std::vector<std::string> Pending() {
    std::vector<std::string> out;
    for (const auto& e : Of(core::kEventPowerPending)) {
      out.push_back(fmt::format("{} {}", (*e->data)["action"].get<std::string>(),
                                (*e->data)["inSeconds"].get<int64_t>()));
    }
    return out;
  }
  std::vector<std::string> Notifications() {
    std::vector<std::string> out;
    for (const auto& e : Of(core::kEventNotification)) {
      out.push_back(e->notification->level + " " + e->notification->title + ": " +
                    e->notification->body);
    }
    return out;
  }

 private:
  std::mutex mu_;
  core::Subscription sub_;
  std::vector<core::EventPtr> seen_;
};

// Schedules as the settings hold them.
inline core::Schedule Daily(std::string id, std::string time, std::string action,
                            std::string queue = "q1") {
  return core::Schedule{.id = std::move(id),
                        .name = "daily",
                        .enabled = true,
                        .type = "daily",
                        .time = std::move(time),
                        .action = std::move(action),
                        .queue_id = std::move(queue)};
}
inline core::Schedule Once(std::string id, core::Time at, std::string action,
                           std::string queue = "q1") {
  return core::Schedule{.id = std::move(id),
                        .name = "once",
                        .enabled = true,
                        .type = "once",
                        .at = at,
                        .action = std::move(action),
                        .queue_id = std::move(queue)};
}

}  // namespace dovrik::automation
