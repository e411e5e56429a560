/*
 * Holds what the automation code has in common: the collaborators taken from the options, the
 * current settings snapshot, and small JSON values kept in a key-value store. Settings are
 * replaced as a whole through SwapSettings, and readers such as lang() take the snapshot anew for
 * each call. Failures of holds and of the store are logged here and reach callers only as false,
 * an empty result or nothing at all.
 */
#include "automation/internal/shared.h"

#include "automation/internal/messages.h"
#include "automation/internal/persist.h"
#include "core/events.h"
#include "core/id.h"
#include "core/json.h"

namespace dovrik::automation {
namespace {

constexpr core::Duration kStoreDeadline = std::chrono::seconds(10);

}  // namespace

// The initializers read the member opts, since the parameter has been moved from; opts must
// therefore be declared before the members that use it, and own_kv_ before kv_. Without a
// configured store, kv_ points to the MemKV owned here, which ends with this object.
Shared::Shared(Options options)
    : opts(std::move(options)),
      manager(opts.manager),
      cfg(opts.settings),
      log(opts.logger ? *opts.logger : core::DefaultLogger()),
      clock(opts.clock ? opts.clock : &core::SystemClock()),
      loc(opts.location ? *opts.location : platform::LocalZone()),
      own_kv_(opts.store == nullptr ? std::make_unique<MemKV>() : nullptr),
      kv_(opts.store != nullptr ? opts.store : own_kv_.get()) {}

// The rules are compiled before the exchange, so a reader gets settings and rules that belong
// together. The caller receives the snapshot that was replaced and can compare the two.
std::shared_ptr<const Snapshot> Shared::SwapSettings(const core::Settings& settings) {
  auto next = std::make_shared<const Snapshot>(
      Snapshot{.settings = settings, .rules = CompileRules(settings.organize.rules, log)});
  return snap_.exchange(next);
}

std::string Shared::lang() const { return LangFromSettings(snapshot()->settings.general.language); }

void Shared::notify(const std::string& level, const std::string& title, const std::string& body,
                    const core::TaskID& task_id, const std::string& action) const {
  manager->Status().Events().Publish(
      core::Event{.type = std::string(core::kEventNotification),
                  .time = clock->Now(),
                  .task_id = task_id,
                  .notification = core::Notification{.id = core::NewID(),
                                                     .level = level,
                                                     .title = title,
                                                     .body = body,
                                                     .task_id = task_id,
                                                     .action = action}});
}

// False means either that no holder is configured or that it refused the change; only the refusal
// is logged.
bool Shared::SetHold(core::WaitReason reason, bool on) const {
  core::Holder* holder = opts.holds;
  if (holder == nullptr) return false;
  if (auto r = holder->SetHold(reason, on); !r) {
    log.Warn("automation: cannot change the hold",
             {TextAttr("reason", core::ToString(reason)), core::Attr("active", core::Value(on)),
              TextAttr("error", r.error().Message())});
    return false;
  }
  return true;
}

void Shared::SetQueueHold(const std::string& queue_id, bool on) const {
  core::Holder* holder = opts.holds;
  if (holder == nullptr) return;
  if (auto r = holder->SetQueueHold(queue_id, core::WaitReason::kSchedule, on); !r) {
    log.Warn("automation: cannot change the off-peak hold",
             {TextAttr("queue", queue_id), core::Attr("active", core::Value(on)),
              TextAttr("error", r.error().Message())});
  }
}

void Shared::WarnState(std::string_view message, std::string_view key,
                       const core::Error& err) const {
  log.Warn(message, {TextAttr("key", key), TextAttr("error", err.Message())});
}

// Missing, empty, unreadable and unparsable values all come back as nullopt; a warning is logged
// for a failed read or parse, not for an absent value.
std::optional<core::Json> Shared::LoadValue(std::string_view key) const {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStoreDeadline);
  auto stored = kv_->GetKV(ctx, key);
  cancel();
  if (!stored) {
    WarnState("automation: cannot read state", key, stored.error());
    return std::nullopt;
  }
  if (!*stored || (*stored)->empty()) return std::nullopt;
  const core::Bytes& bytes = **stored;
  auto parsed =
      core::ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) {
    WarnState("automation: ignoring unreadable state", key, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// A null value deletes the key.
void Shared::SaveValue(std::string_view key, const core::Json* value) const {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStoreDeadline);
  if (value == nullptr) {
    if (auto r = kv_->DeleteKV(ctx, key); !r) {
      WarnState("automation: cannot delete state", key, r.error());
    }
    cancel();
    return;
  }
  std::string text;
  // An encoding failure returns before SetKV, so the value stored earlier stays.
  try {
    text = value->dump();
  } catch (const std::exception& e) {
    cancel();
    WarnState("automation: cannot encode state", key, core::Error::New(e.what()));
    return;
  }
  if (auto r = kv_->SetKV(ctx, key, core::Bytes(text.begin(), text.end())); !r) {
    WarnState("automation: cannot save state", key, r.error());
  }
  cancel();
}

}  // namespace dovrik::automation
