/*
 * Sorts engine events by type and level and words the toasts made from them. In Notifier::handle
 * an event first meets RecentTasks, where EventKind and LevelKind reduce task events and
 * notifications to one comparable kind, and then Classify, which gives a finished notice or none.
 * Notices that must wait collect in a Batch until Message folds them into one text. Event text
 * goes through Clip before it enters a notice, so Message joins pieces already cut and does not
 * cut the result again.
 */
#include "desktop/internal/notices.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/errors.h"
#include "core/text.h"

namespace dovrik::desktop {

namespace {

std::optional<NoticeKind> EventKind(std::string_view type) {
  if (type == core::kEventTaskCompleted) return NoticeKind::kCompleted;
  if (type == core::kEventTaskFailed) return NoticeKind::kFailed;
  if (type == core::kEventTaskAdded) return NoticeKind::kAdded;
  return std::nullopt;
}

// The kind of task event a notification of this level repeats.
std::optional<NoticeKind> LevelKind(std::string_view level) {
  if (level == core::kLevelSuccess) return NoticeKind::kCompleted;
  if (level == core::kLevelError) return NoticeKind::kFailed;
  if (level == core::kLevelInfo) return NoticeKind::kAdded;
  return std::nullopt;
}

// Falls back from the task's name to its id, then to the event's own id. The result is empty when
// all three are, and Batch then counts the notice without listing a name.
std::string DisplayName(const core::Event& event) {
  if (event.task) {
    if (!event.task->name.empty()) return Clip(event.task->name);
    if (!event.task->id.empty()) return Clip(event.task->id);
  }
  return Clip(event.task_id);
}

// One count of a kind: "1 download completed", "3 downloads completed".
std::string Phrase(int64_t count, std::string_view one, std::string_view many) {
  return count == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", count, many);
}

}  // namespace

std::string Clip(std::string_view text) { return core::CleanCut(text, kClipBytes, core::kCutMark); }

// Notifier subscribes with this list, so a type newly handled in Classify or EventKind has to be
// added here too.
std::vector<std::string_view> NoticeEventTypes() {
  return {core::kEventTaskCompleted, core::kEventTaskFailed, core::kEventTaskAdded,
          core::kEventNotification};
}

std::optional<Notice> Classify(const core::Event& event, const core::NotificationSettings& s) {
  const std::string_view type = event.type;
  if (type == core::kEventTaskCompleted && s.on_complete) {
    std::string name = DisplayName(event);
    return Notice{
        .kind = NoticeKind::kCompleted, .title = "Download complete", .body = name, .name = name};
  }
  if (type == core::kEventTaskFailed && s.on_error) {
    std::string name = DisplayName(event);
    std::string body = name;
    if (event.task && event.task->error && !event.task->error->message.empty()) {
      // Name and message share one limit: a 200-byte name and the separator leave 54 of the 256
      // bytes for the message.
      body = Clip(name + ": " + event.task->error->message);
    }
    return Notice{.kind = NoticeKind::kFailed,
                  .title = "Download failed",
                  .body = std::move(body),
                  .name = name};
  }
  if (type == core::kEventTaskAdded && s.on_add) {
    std::string name = DisplayName(event);
    return Notice{
        .kind = NoticeKind::kAdded, .title = "Download added", .body = name, .name = name};
  }
  // Notifications have no setting of their own: any one of the three lets them through, whatever
  // their level.
  if (type == core::kEventNotification && event.notification &&
      (s.on_complete || s.on_error || s.on_add)) {
    std::string title = Clip(event.notification->title);
    return Notice{.kind = NoticeKind::kOther,
                  .title = title.empty() ? std::string(kAppName) : std::move(title),
                  .body = Clip(event.notification->body)};
  }
  return std::nullopt;
}

void Batch::Add(Notice notice) {
  // Must run before the counters change, since Empty reads them, and before the name is moved out
  // below.
  if (Empty()) first_ = notice;
  switch (notice.kind) {
    case NoticeKind::kCompleted:
      ++completed_;
      break;
    case NoticeKind::kFailed:
      ++failed_;
      break;
    case NoticeKind::kAdded:
      ++added_;
      break;
    default:
      ++other_;
  }
  // Names of all kinds share this list; Message prints them only when a single kind was counted.
  if (!notice.name.empty() && names_.size() < kBatchNames) names_.push_back(std::move(notice.name));
}

ToastText Batch::Message() const {
  if (completed_ + failed_ + added_ + other_ == 1) return {first_.title, first_.body};
  std::vector<std::string> phrases;
  if (completed_ > 0) {
    phrases.push_back(Phrase(completed_, "download completed", "downloads completed"));
  }
  if (failed_ > 0) phrases.push_back(Phrase(failed_, "download failed", "downloads failed"));
  if (added_ > 0) phrases.push_back(Phrase(added_, "download added", "downloads added"));
  if (other_ > 0) phrases.push_back(Phrase(other_, "notification", "notifications"));
  if (phrases.size() > 1)
    return {std::string(kAppName), fmt::format("{}", fmt::join(phrases, ", "))};
  constexpr size_t kShown = kBatchNames - 1;
  const size_t shown = std::min(names_.size(), kShown);
  // Five added tasks a to e leave a to d in names_; three are printed and the fourth only causes
  // the ellipsis.
  std::string body = fmt::format(
      "{}", fmt::join(names_.begin(), names_.begin() + static_cast<ptrdiff_t>(shown), ", "));
  if (names_.size() > kShown) body += ", \u2026";
  // An empty batch has no phrase to take, and gives an empty title and body.
  return {phrases.empty() ? std::string() : phrases.front(), std::move(body)};
}

// Notifier::handle calls this before Classify, so a task event hidden by its setting still absorbs
// the notification repeating it.
void RecentTasks::Remember(const core::Event& event, core::Time now) {
  std::optional<NoticeKind> kind = EventKind(event.type);
  if (!kind) return;
  const core::TaskID& id =
      !event.task_id.empty() ? event.task_id : (event.task ? event.task->id : event.task_id);
  if (id.empty()) return;
  while (!recent_.empty() && now - recent_.front().at > kMirrorWindow) recent_.pop_front();
  while (recent_.size() > kRecentTasks - 1) recent_.pop_front();
  // The loops above leave at most 255 entries. They drop from the front, which relies on entries
  // arriving in time order.
  recent_.push_back({id, *kind, now});
}

bool RecentTasks::IsMirror(const core::Event& event, core::Time now) {
  if (event.type != core::kEventNotification || !event.notification) return false;
  std::optional<NoticeKind> kind = LevelKind(event.notification->level);
  if (!kind) return false;
  const core::TaskID& id =
      !event.notification->task_id.empty() ? event.notification->task_id : event.task_id;
  if (id.empty()) return false;
  // Newest first, so the latest matching event is used up. Expired entries may still be present,
  // hence the age check here.
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->id != id || it->kind != *kind || now - it->at > kMirrorWindow) continue;
    // A reverse iterator's base is one past its element, so the next one's base is the element
    // itself.
    recent_.erase(std::next(it).base());
    return true;
  }
  return false;
}

}  // namespace dovrik::desktop
