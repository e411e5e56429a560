// What the parts of the automation service share: the options, the engine, the settings manager,
// the state table, the log, the clock and the zone, set at construction, and the settings
// snapshot. The service builds one and hands it to each part, which must not outlive it.
//
// Thread-safety: the members are read-only after construction and the engine and the state table
// are safe for concurrent calls, so any thread may use it. The snapshot is swapped atomically and
// read without locks; a reader keeps the snapshot it loaded for its whole operation.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/internal/kv_store.h"
#include "automation/internal/options.h"
#include "automation/internal/rules.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/settings.h"

namespace dovrik::automation {

// The settings in force with their rules compiled.
struct Snapshot {
  core::Settings settings;
  std::vector<CompiledRule> rules;
};

// A rule's or a post action's folder text: absolute as given (cleaned), else joined under the
// default download folder; an error when there is none or the join leaves it.
core::Result<std::string> RuleDir(const Snapshot& snap, std::string_view text);

class Shared {
 public:
  explicit Shared(Options options);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  std::shared_ptr<const Snapshot> snapshot() const { return snap_.load(); }
  // Installs settings with their rules compiled; the snapshot it replaced, null the first time.
  std::shared_ptr<const Snapshot> SwapSettings(const core::Settings& settings);
  // "fr" or "en": the language of notifications and background messages.
  std::string lang() const;
  // Publishes a notification event on the engine's bus.
  void notify(const std::string& level, const std::string& title, const std::string& body,
              const core::TaskID& task_id, const std::string& action = "") const;

  // The engine's holds: false (and nothing done) when it offers none or refuses, which is logged.
  bool SetHold(core::WaitReason reason, bool on) const;
  void SetQueueHold(const std::string& queue_id, bool on) const;

  // Persistence: each store call gets its own 10 s deadline; failures are logged, never returned.
  // True when a stored value was decoded into out; an undecodable one is ignored.
  template <class T>
  bool LoadJSON(std::string_view key, T& out) const;
  // No value deletes the key.
  template <class T>
  void SaveJSON(std::string_view key, const std::optional<T>& value) const;
  std::optional<core::Json> LoadValue(std::string_view key) const;
  void SaveValue(std::string_view key, const core::Json* value) const;
  void WarnState(std::string_view message, std::string_view key, const core::Error& err) const;

  const Options opts;
  core::Manager* const manager;
  config::Manager* const cfg;
  const core::Logger log;
  const core::Clock* const clock;
  const platform::Zone loc;

 private:
  std::unique_ptr<MemKV> own_kv_;
  KVStore* kv_;
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
};

}  // namespace dovrik::automation
