// The notifier's texts and memory without its threads: which events show what, the summary of a
// batch, clipping on character boundaries and the mirror window's edges.
#include "desktop/internal/notices.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::desktop {
namespace {

using std::chrono::seconds;

// Without a name the event carries no task at all, only task_id, which is what sends DisplayName
// to its last fallback.
core::Event TaskEvent(std::string_view type, std::string id, std::string name = "") {
  core::Event e{.type = std::string(type), .task_id = id};
  if (!name.empty()) e.task = core::Task{.id = id, .name = name};
  return e;
}

// The task id goes into the notification alone; the event's own task_id stays empty unless a test
// sets it.
core::Event NotificationEvent(std::string_view level, std::string task_id, std::string title = "",
                              std::string body = "") {
  return core::Event{.type = std::string(core::kEventNotification),
                     .notification = core::Notification{.level = std::string(level),
                                                        .title = std::move(title),
                                                        .body = std::move(body),
                                                        .task_id = std::move(task_id)}};
}

TEST(Clip, ControlsBecomeSpacesAndLongTextsEndOnACharacter) {
  // The literal is split because a hex escape takes every hex digit that follows, and "d" is one.
  EXPECT_EQ(Clip("a\nb\tc\x7f"
                 "d"),
            "a b c d");
  // Exactly 256 bytes is still within the limit, so nothing is cut and no mark is added.
  EXPECT_EQ(Clip(std::string(256, 'x')), std::string(256, 'x'));
  // 254 ASCII bytes and then two-byte characters: the third byte of 256 would split one.
  std::string name = std::string(255, 'n');
  // The first of these characters would occupy bytes 256 and 257, so the cut falls back to 255.
  // The three-byte mark comes on top of the limit, giving 258 bytes in all.
  for (int i = 0; i < 20; ++i) name += "\u00e9";
  std::string clipped = Clip(name);
  EXPECT_EQ(clipped, std::string(255, 'n') + "\u2026");
  std::string cjk = std::string(250, 'n');
  for (int i = 0; i < 20; ++i) cjk += "\u6f22";  // three bytes each
  // Two characters bring 250 bytes to exactly 256, so both are kept and the third is dropped
  // whole.
  EXPECT_EQ(Clip(cjk), std::string(250, 'n') + "\u6f22\u6f22\u2026");
}

TEST(Classify, EventsAndSettings) {
  const core::NotificationSettings defaults;  // complete and error on, add off
  // Only on_add is named here; the other two settings are on by default. In the same way, none
  // below relies on on_add being off by default.
  const core::NotificationSettings all{.on_add = true};
  const core::NotificationSettings none{.on_complete = false, .on_error = false};
  core::Event failed = TaskEvent(core::kEventTaskFailed, "t2", "b.iso");
  // Filled in as a plain value first, because the task holds its error through a pointer to const.
  core::TaskError error;
  error.message = "HTTP 404";
  failed.task->error = std::make_shared<const core::TaskError>(error);
  core::Event unnamed = TaskEvent(core::kEventTaskCompleted, "t3");
  // TaskEvent left the task out for want of a name. Setting one with only an id reaches the middle
  // fallback of DisplayName, which the "t4" row skips.
  unnamed.task = core::Task{.id = "t3"};
  struct Row {
    const char* name;
    core::Event event;
    core::NotificationSettings settings;
    // No value means that the event must show nothing.
    std::optional<Notice> want;
  } rows[] = {
      {"completed", TaskEvent(core::kEventTaskCompleted, "t1", "a.zip"), defaults,
       Notice{NoticeKind::kCompleted, "Download complete", "a.zip", "a.zip"}},
      {"completed, off", TaskEvent(core::kEventTaskCompleted, "t1", "a.zip"), none, std::nullopt},
      {"failed with its error", failed, defaults,
       Notice{NoticeKind::kFailed, "Download failed", "b.iso: HTTP 404", "b.iso"}},
      {"added, off by default", TaskEvent(core::kEventTaskAdded, "t1", "a.zip"), defaults,
       std::nullopt},
      {"added", TaskEvent(core::kEventTaskAdded, "t1", "a.zip"), all,
       Notice{NoticeKind::kAdded, "Download added", "a.zip", "a.zip"}},
      {"a task without a name shows its id", unnamed, defaults,
       Notice{NoticeKind::kCompleted, "Download complete", "t3", "t3"}},
      {"no task: the event's id", TaskEvent(core::kEventTaskCompleted, "t4"), defaults,
       Notice{NoticeKind::kCompleted, "Download complete", "t4", "t4"}},
      {"notification without a title", NotificationEvent("warning", "", "", "disk\nlow"), defaults,
       Notice{NoticeKind::kOther, "Dovrik", "disk low", ""}},
      {"notification, one setting on", NotificationEvent("info", "", "Update", "1.2"),
       core::NotificationSettings{.on_complete = false, .on_error = false, .on_add = true},
       Notice{NoticeKind::kOther, "Update", "1.2", ""}},
      {"notification, all off", NotificationEvent("info", "", "Update", "1.2"), none, std::nullopt},
      {"other events", TaskEvent(core::kEventTaskUpdated, "t1", "a.zip"), all, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Notice> got = Classify(row.event, row.settings);
    // Ends the test on a mismatch, so that neither optional is read while empty below.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    // Both are empty here, as the row expects, and there are no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->kind, row.want->kind);
    EXPECT_EQ(got->title, row.want->title);
    EXPECT_EQ(got->body, row.want->body);
    EXPECT_EQ(got->name, row.want->name);
  }
}

TEST(Batch, MessagesByWhatWasGathered) {
  // Every notice gets the same title and body, so these words can appear in a message only when a
  // single notice's text is passed through.
  auto n = [](NoticeKind kind, std::string name) {
    return Notice{kind, "own title", "own body", std::move(name)};
  };
  using K = NoticeKind;
  // The rows cover each way out of Message for a batch that is not empty: one notice, one kind
  // with or without names, and several kinds. The last row adds its kinds in the reverse of the
  // printed order, to show that arrival order does not matter.
  struct Row {
    const char* name;
    std::vector<Notice> notices;
    std::string title, body;
  } rows[] = {
      {"one notice keeps its own text", {n(K::kCompleted, "a")}, "own title", "own body"},
      {"two of a kind",
       {n(K::kCompleted, "a"), n(K::kCompleted, "b")},
       "2 downloads completed",
       "a, b"},
      {"three names shown",
       {n(K::kFailed, "a"), n(K::kFailed, "b"), n(K::kFailed, "c")},
       "3 downloads failed",
       "a, b, c"},
      {"a fourth name: more follow",
       {n(K::kAdded, "a"), n(K::kAdded, "b"), n(K::kAdded, "c"), n(K::kAdded, "d"),
        n(K::kAdded, "e")},
       "5 downloads added",
       "a, b, c, \u2026"},
      {"notifications have no names", {n(K::kOther, ""), n(K::kOther, "")}, "2 notifications", ""},
      {"several kinds in a fixed order",
       {n(K::kOther, ""), n(K::kAdded, "x"), n(K::kFailed, "y"), n(K::kCompleted, "z"),
        n(K::kCompleted, "w")},
       "Dovrik",
       "2 downloads completed, 1 download failed, 1 download added, 1 notification"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Batch b;
    for (const Notice& notice : row.notices) b.Add(notice);
    ToastText t = b.Message();
    EXPECT_EQ(t.title, row.title);
    EXPECT_EQ(t.body, row.body);
    b.Clear();
    // Empty sums all four counters, so this checks that Clear reset each of them.
    EXPECT_TRUE(b.Empty());
  }
}

// Times are passed in as offsets from a fixed t0, so the window's edges are tested without
// waiting.
TEST(RecentTasks, EachTaskEventAbsorbsOneMirrorInsideTheWindow) {
  const core::Time t0(seconds(1'700'000'000));
  RecentTasks recent;
  recent.Remember(TaskEvent(core::kEventTaskCompleted, "a"), t0);
  recent.Remember(TaskEvent(core::kEventTaskAdded, "b"), t0);
  recent.Remember(TaskEvent(core::kEventTaskUpdated, "c"), t0);  // not a kind that is repeated
  EXPECT_EQ(recent.Size(), 2u);

  // Kind must match the level; the notification's own task id counts before the event's.
  EXPECT_FALSE(recent.IsMirror(NotificationEvent("error", "a"), t0));
  // A warning corresponds to no kind of task event, so it is refused before any entry is looked
  // at.
  EXPECT_FALSE(recent.IsMirror(NotificationEvent("warning", "a"), t0));
  EXPECT_TRUE(recent.IsMirror(NotificationEvent("success", "a"), t0 + seconds(1)));
  // The same notification again: the call before used up the only entry for "a".
  EXPECT_FALSE(recent.IsMirror(NotificationEvent("success", "a"), t0 + seconds(1)));
  core::Event by_event_id = NotificationEvent("info", "");
  by_event_id.task_id = "b";
  EXPECT_TRUE(recent.IsMirror(by_event_id, t0 + seconds(60)));  // exactly 60 s: still inside

  recent.Remember(TaskEvent(core::kEventTaskAdded, "d"), t0);
  // One second past the window. The entry for "d" is not matched, but it is not removed either,
  // since only Remember drops expired entries.
  EXPECT_FALSE(recent.IsMirror(NotificationEvent("info", "d"), t0 + seconds(61)));
  // Neither the notification nor the event has a task id, so there is nothing to match, although
  // "d" is within the window at t0.
  EXPECT_FALSE(recent.IsMirror(NotificationEvent("info", ""), t0));
}

TEST(RecentTasks, KeepsTheNewest255BeforeAppendingAndForgetsPastTheWindow) {
  const core::Time t0(seconds(1'700'000'000));
  RecentTasks recent;
  // All 300 share one time, so only the size limit can evict: t0 to t43 go, and t44 to t299 make
  // up the 256 that remain.
  for (int i = 0; i < 300; ++i) {
    recent.Remember(TaskEvent(core::kEventTaskCompleted, "t" + std::to_string(i)), t0);
  }
  EXPECT_EQ(recent.Size(), 256u);
  // t43 is the last one evicted and t44 the oldest one kept, which pins the limit from both sides.
  EXPECT_FALSE(recent.IsMirror(NotificationEvent("success", "t43"), t0));
  EXPECT_TRUE(recent.IsMirror(NotificationEvent("success", "t44"), t0));
  // A record exactly 60 s old stays; older ones go at the next remember.
  recent.Remember(TaskEvent(core::kEventTaskCompleted, "late"), t0 + seconds(60));
  // The match on t44 left 255 entries; none has expired, and "late" brings them back to 256.
  EXPECT_EQ(recent.Size(), 256u);
  recent.Remember(TaskEvent(core::kEventTaskCompleted, "later"), t0 + seconds(61));
  // The 255 older entries are now 61 s old and go. "late" is 1 s old and stays beside "later".
  EXPECT_EQ(recent.Size(), 2u);
}

}  // namespace
}  // namespace dovrik::desktop
