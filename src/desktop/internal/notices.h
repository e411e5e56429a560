// What the desktop notifier makes of engine events, apart from its threads: which events become
// toasts and with what text (classify, clip), the summary of the notices gathered between two
// toasts (Batch), and the memory of recent task events that tells the engine's own notification
// repeating one of them (RecentTasks). Plain values and pure functions; a Batch and a RecentTasks
// belong to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/settings_general.h"

namespace dovrik::desktop {

// Texts longer than this many bytes are cut.
inline constexpr size_t kClipBytes = 256;
// How long a task event may be repeated by a notification that is then not shown.
inline constexpr core::Duration kMirrorWindow = std::chrono::seconds(60);
// The most task events remembered.
inline constexpr size_t kRecentTasks = 256;
// The most task names a batch keeps; one more than it shows, to tell that there were more.
inline constexpr size_t kBatchNames = 4;
inline constexpr std::string_view kAppName = "Dovrik";
// The installed icon and application entry (share/icons/hicolor, share/applications/dovrik.desktop).
inline constexpr std::string_view kIconName = "dovrik";

enum class NoticeKind { kCompleted, kFailed, kAdded, kOther };

struct Notice {
  NoticeKind kind = NoticeKind::kOther;
  std::string title;
  std::string body;
  std::string name;  // the task's display name; empty for kOther
};

// Control characters (below U+0020, and U+007F) as spaces, invalid UTF-8 as U+FFFD (a
// notification travels as a D-Bus string, which must be UTF-8); past kClipBytes cut on a
// character boundary and ended with "…".
std::string Clip(std::string_view text);

// The types of the events Classify and RecentTasks read.
std::vector<std::string_view> NoticeEventTypes();

// The notice event gives under these settings; none when it is not shown.
std::optional<Notice> Classify(const core::Event& event, const core::NotificationSettings& s);

struct ToastText {
  std::string title;
  std::string body;
};

// The notices gathered while a toast may not be shown yet.
class Batch {
 public:
  bool Empty() const { return completed_ + failed_ + added_ + other_ == 0; }
  void Add(Notice notice);
  // The summary toast: the one notice's own text, else a count per kind.
  ToastText Message() const;
  void Clear() { *this = Batch(); }

  int64_t Completed() const { return completed_; }
  int64_t Failed() const { return failed_; }
  int64_t Added() const { return added_; }
  int64_t Other() const { return other_; }

 private:
  int64_t completed_ = 0;
  int64_t failed_ = 0;
  int64_t added_ = 0;
  int64_t other_ = 0;
  Notice first_;
  std::vector<std::string> names_;  // at most kBatchNames, in arrival order
};

// The task events of the last kMirrorWindow (at most kRecentTasks), oldest first.
class RecentTasks {
 public:
  // Records a task.completed, task.failed or task.added event with a task id, seen at now.
  void Remember(const core::Event& event, core::Time now);
  // Whether event is a notification that repeats a remembered task event of the same kind; the
  // task event it repeats is forgotten, so that each absorbs one repetition.
  bool IsMirror(const core::Event& event, core::Time now);
  size_t Size() const { return recent_.size(); }

 private:
  struct Entry {
    core::TaskID id;
    NoticeKind kind;
    core::Time at;
  };
  std::deque<Entry> recent_;
};

}  // namespace dovrik::desktop
