/*
 * Checks the task record from three sides: its JSON form, the independence and size of its copies,
 * and the small functions that read its state. SampleTask builds one richly filled task, which the
 * round-trip, clone and fast-reader tests share. Tasks are compared through their JSON text, so
 * whatever Fields() leaves out, above all the secrets, needs checks of its own.
 */
#include "core/task.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace dovrik::core {
namespace {

// Builds the same task on every call, with fixed times instead of the clock, so a second call can
// serve as the untouched reference for a task that was cloned.
Task SampleTask() {
  Task t;
  t.id = "01h2xcejqtf2nbrexx3vqjhp41";
  t.kind = Kind::kHTTP;
  t.url = "https://example.com/file.iso";
  t.mirrors = {"https://mirror.example.org/file.iso"};
  t.name = "file.iso";
  t.dir = "/home/u/Downloads";
  t.size = 1000;
  t.downloaded = 250;
  t.status = Status::kWaiting;
  t.wait_reason = WaitReason::kRetry;
  auto err = NewError(ErrorKind::kServerError, "probe", "503 Service Unavailable");
  err->code = 503;
  err->at = Time(std::chrono::seconds(1'700'000'000));
  t.error = err;
  t.priority = 2;
  t.queue_id = "main";
  t.tags = {"iso", "confirm"};
  t.source = "browser:chrome";
  t.options.headers = {{"X-A", "1"}};
  t.options.checksum = Checksum{"sha256", "abc"};
  t.options.post_actions = {PostAction{PostActionType::kMove, {{"to", "/tmp"}}}};
  // Designated initializers must follow declaration order, so reordering the members of
  // MediaOptions or TorrentOptions can stop this and the next line from compiling.
  t.options.media = MediaOptions{.engine = "native", .subtitles = {"en"}};
  t.options.torrent = TorrentOptions{.selected_files = {0, 2}, .file_priorities = {{2, 3}}};
  t.secrets = std::make_shared<TaskSecrets>();
  // The SECRET markers occur nowhere else in the sample, so finding one in the JSON proves a leak.
  t.secrets->cookies = "session=SECRETCOOKIE";
  t.secrets->headers = {{"Authorization", "Bearer SECRETTOKEN"}};
  t.secrets->url_passwords = {{"https://u@example.com/", "SECRETPASS"}};
  t.has_secrets = true;
  t.meta = {{"engine.note", "x"}};
  // Positional: index 0, bytes 0 up to but not including 500, 250 of them done, active, speed 100,
  // no source. A member inserted into Segment would shift these values.
  t.segments = {Segment{0, 0, 500, 250, true, 100, ""}};
  t.torrent = std::make_shared<TorrentStatus>();
  t.torrent->info_hash = "aa";
  t.torrent->files = {TaskFile{0, "a", 1, 0, 1, true}};
  // The odd 123 milliseconds show that fractions of a second survive; error times and the next
  // test use whole seconds.
  t.created_at = Time(std::chrono::milliseconds(1'700'000'000'123));
  t.updated_at = t.created_at;
  t.started_at = t.created_at + std::chrono::seconds(1);
  return t;
}

TEST(Task, JsonRoundTripKeepsEverythingButTheSecrets) {
  Task t = SampleTask();
  std::string text = DumpJson(ToJson(t));
  // Three secret values and one member name: urlPasswords belongs to TaskSecrets alone, so its
  // presence would mean that the record itself had been written.
  for (std::string_view secret : {"SECRETCOOKIE", "SECRETTOKEN", "SECRETPASS", "urlPasswords"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find(R"("hasSecrets":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("createdAt":"2023-11-14T22:13:20.123Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("filePriorities":{"2":3})"), std::string::npos);

  auto back = FromJson<Task>(*ParseJson(text), {.strict = true});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->secrets, nullptr);
  // Writing the task again must give the same text, which covers each written member without
  // listing them. A member missing from Fields() would be absent from both texts and go unnoticed
  // here.
  EXPECT_EQ(DumpJson(ToJson(*back)), text);
  EXPECT_EQ(back->error->Message(), "server_error (503): 503 Service Unavailable");
  // The integer key 2 was written as the text "2" and must come back as a number.
  EXPECT_EQ(back->options.torrent->file_priorities.at(2), 3);
}

TEST(Task, MembersInDocumentedOrderAndEmptyOnesLeftOut) {
  Task t;
  t.id = "x";
  t.kind = Kind::kHTTP;
  t.created_at = Time(std::chrono::seconds(1'700'000'000));
  t.updated_at = t.created_at;
  // The whole text is compared, so a moved member, or a new one written even when empty, fails
  // here. Defaults that carry meaning do appear: size and eta as -1, priority as 1.
  EXPECT_EQ(DumpJson(ToJson(t)),
            R"({"id":"x","kind":"http","url":"","name":"","dir":"","size":-1,"downloaded":0,)"
            R"("status":"queued","priority":1,"queueId":"","category":"","favorite":false,)"
            R"("archived":false,"source":"","options":{},"hasSecrets":false,"resumable":false,)"
            R"("speed":0,"avgSpeed":0,"eta":-1,"connections":0,"attempts":0,"activeSeconds":0,)"
            R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"})");
}

TEST(Task, UnknownEnumTextIsRefusedWithItsPath) {
  auto status = FromJson<Task>(*ParseJson(R"({"status":"sleeping"})"));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), R"(status: unknown value "sleeping")");
  // The bad value sits one record deeper, so the message must name both levels, options and
  // collision.
  auto collision = FromJson<Task>(*ParseJson(R"({"options":{"collision":"merge"}})"));
  ASSERT_FALSE(collision.has_value());
  EXPECT_EQ(collision.error().Message(), R"(options.collision: unknown value "merge")");
}

TEST(Task, CloneSharesNothingMutable) {
  Task t = SampleTask();
  Task c = t.Clone();
  // Each edit below goes through a different kind of holder: lists, maps, boxed options, shared
  // records and an optional time. A holder that shared its content would show the change in t.
  c.mirrors.push_back("m2");
  c.meta["k"] = "v";
  c.options.headers["X-B"] = "2";
  c.options.post_actions[0].params["to"] = "/elsewhere";
  c.options.media->subtitles.push_back("fr");
  c.options.torrent->file_priorities[5] = 0;
  c.secrets->cookies = "changed";
  c.secrets->headers.clear();
  // The error is held as a pointer to const, so the clone cannot edit it in place and takes a
  // changed one instead.
  c.error = c.error->With([](TaskError& e) { e.message = "changed"; });
  c.torrent->files.clear();
  *c.started_at += std::chrono::hours(1);

  Task fresh = SampleTask();
  EXPECT_EQ(DumpJson(ToJson(t)), DumpJson(ToJson(fresh)));
  // The JSON comparison cannot see the secrets, so they are checked directly.
  EXPECT_EQ(t.secrets->cookies, "session=SECRETCOOKIE");
  EXPECT_EQ(t.secrets->headers.size(), 1u);
  EXPECT_EQ(c.error->err, t.error->err);  // the cause is shared
}

// Every paused or queued task stays in memory: options most tasks leave absent must cost a pointer,
// not their whole size, in each one.
TEST(Task, AbsentMediaAndTorrentOptionsCostAPointer) {
  EXPECT_EQ(sizeof(TaskOptions::media), sizeof(void*));
  EXPECT_EQ(sizeof(TaskOptions::torrent), sizeof(void*));
  TaskOptions o;
  EXPECT_FALSE(o.media);
  o.media = MediaOptions{.engine = "native"};
  TaskOptions copy = o;
  copy.media->engine = "ytdlp";
  EXPECT_EQ(o.media->engine, "native");
  // Assigns over a box that already holds a value, unlike the copy construction above; "ytdlp"
  // must give way to "native".
  copy = o;
  EXPECT_EQ(copy.media->engine, "native");
  copy.media = std::nullopt;
  EXPECT_FALSE(copy.media.has_value());
  // Every member of TaskOptions is written with kOmitEmpty, so clearing the media leaves an empty
  // object.
  EXPECT_EQ(DumpJson(ToJson(copy)), "{}");
}

// The same for the texts, lists and maps that most tasks leave empty.
TEST(Task, RarelySetMembersCostAPointer) {
  constexpr size_t p = sizeof(void*);
  for (size_t size :
       {sizeof(Task::mirrors), sizeof(Task::files), sizeof(Task::phase), sizeof(Task::group_id),
        sizeof(Task::depends_on), sizeof(Task::tags), sizeof(Task::referer),
        sizeof(Task::page_url), sizeof(Task::meta), sizeof(Task::segments), sizeof(Task::sha256),
        sizeof(Task::warnings), sizeof(TaskOptions::headers), sizeof(TaskOptions::user_agent),
        sizeof(TaskOptions::credential_id), sizeof(TaskOptions::proxy),
        sizeof(TaskOptions::checksum), sizeof(TaskOptions::rename_template),
        sizeof(TaskOptions::post_actions), sizeof(TaskOptions::plugin),
        sizeof(TaskOptions::cookies_policy)}) {
    // The failure message shows only the size, not which member it belongs to.
    EXPECT_EQ(size, p);
  }
  // Read back from its text by the fast reader, a task is the same task.
  Task t = SampleTask();
  t.referer = "https://example.com/";
  auto back = FromJsonText<Task>(JsonText(t));
  ASSERT_TRUE(back.has_value());
  // Equal texts say nothing about the secrets, which JsonText(t) does not carry.
  EXPECT_EQ(JsonText(*back), JsonText(t));
  EXPECT_EQ(back->referer, "https://example.com/");
  EXPECT_TRUE(back->group_id.empty());
  EXPECT_EQ(back->options.checksum->value, "abc");
}

TEST(Task, StatusPredicatesWeightsAndProgress) {
  for (Status s : {Status::kCompleted, Status::kFailed}) EXPECT_TRUE(IsTerminal(s));
  for (Status s : {Status::kActive, Status::kProcessing, Status::kSeeding})
    EXPECT_TRUE(IsRunning(s));
  EXPECT_FALSE(IsTerminal(Status::kPaused));
  EXPECT_FALSE(IsRunning(Status::kWaiting));

  struct {
    Priority p;
    // The last two lie outside the range 0 to 3 and fall back to 2, the weight of the default
    // priority.
    int weight;
  } weights[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {-1, 2}, {7, 2}};
  for (auto w : weights) EXPECT_EQ(Weight(w.p), w.weight) << w.p;

  Task t;
  t.size = 100;
  t.downloaded = 150;
  // 150 of 100 would be 1.5; the cap brings it to 1.
  EXPECT_EQ(t.Progress(), 1.0);
  t.size = -1;
  t.status = Status::kCompleted;
  EXPECT_EQ(t.Progress(), 1.0);
  // A size of 0 counts as unknown, so an active task reports -1 instead of dividing by zero.
  t.size = 0;
  t.status = Status::kActive;
  EXPECT_EQ(t.Progress(), -1.0);
  t.size = 200;
  t.downloaded = 50;
  EXPECT_EQ(t.Progress(), 0.25);
}

TEST(Task, ConfirmationAndEmptySecrets) {
  Task t;
  t.status = Status::kPaused;
  // The tag is matched by exact case, so a capital letter does not count.
  t.tags = {"Confirm"};
  EXPECT_FALSE(t.AwaitsConfirmation());
  t.tags = {"confirm"};
  EXPECT_TRUE(t.AwaitsConfirmation());
  // The tag is still there; the status alone ends the wait.
  t.status = Status::kCompleted;
  EXPECT_FALSE(t.AwaitsConfirmation());

  EXPECT_TRUE(IsEmpty(nullptr));
  TaskSecrets s;
  EXPECT_TRUE(IsEmpty(&s));
  // One header is enough to make the record non-empty, though cookies and URL passwords are still
  // missing.
  s.headers["Authorization"] = "x";
  EXPECT_FALSE(IsEmpty(&s));
}

}  // namespace
}  // namespace dovrik::core
