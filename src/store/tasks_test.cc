#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "store/internal/rows.h"
#include "store/store_testing.h"
#include "store/store.h"

namespace dovrik::store {
namespace {

using testing::CapturedLog;
using testing::MakeTask;
using testing::QueryInt;
using testing::Raw;
using testing::ReadAll;
using testing::TempDir;

std::shared_ptr<core::TaskSecrets> Secrets(std::string cookies) {
  auto s = std::make_shared<core::TaskSecrets>();
  s->cookies = std::move(cookies);
  s->headers["Authorization"] = "Bearer HeaderTok3n";
  return s;
}

struct Fixture {
  TempDir dir;
  std::string path = dir / "dovrik.db";
  CapturedLog log;
  std::shared_ptr<testing::TestCipher> cipher = std::make_shared<testing::TestCipher>(7);
  std::unique_ptr<Store> Open(bool with_cipher = true) {
    auto s = Store::Open(core::Context::Background(), path,
                         {.cipher = with_cipher ? cipher : nullptr, .logger = log.logger});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

TEST(TaskRows, DerivedColumns) {
  struct Row {
    const char* name;
    std::string task_name, url;
    const char* ext;
    const char* ext_full;
    const char* domain;
    const char* domain_rev;
  };
  const Row rows[] = {
      {"compound name", "Movie.TAR.GZ", "http://h/x", "gz", "tar.gz", "h", "h"},
      {"from url path", "", "http://h/dir/file.zip", "zip", "zip", "h", "h"},
      {"host case, dot, port", "a.bin", "HTTP://A.B.C.:8080/a.bin", "bin", "bin", "a.b.c", "c.b.a"},
      {"unparsable", "", "http://[::1/x", "", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [ext, full] = internal::ExtsOf(row.task_name, row.url);
    EXPECT_EQ(ext, row.ext);
    EXPECT_EQ(full, row.ext_full);
    auto host = internal::HostOf(row.url);
    EXPECT_EQ(host, row.domain);
    EXPECT_EQ(internal::ReverseDomain(host), row.domain_rev);
  }
  struct Progress {
    const char* name;
    int64_t size, downloaded;
    core::Status status;
    double want;
  };
  const Progress progress[] = {{"empty completed", 0, 0, core::Status::kCompleted, 1},
                               {"empty active", 0, 0, core::Status::kActive, -1},
                               {"over", 100, 150, core::Status::kActive, 1},
                               {"half", 100, 50, core::Status::kActive, 0.5}};
  for (const auto& p : progress) {
    SCOPED_TRACE(p.name);
    auto t = MakeTask("a");
    t.size = p.size;
    t.downloaded = p.downloaded;
    t.status = p.status;
    auto row = internal::TaskArgs(&t, core::Time(std::chrono::seconds(5)));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->progress, p.want);
  }
}

TEST(TaskRows, SaveAndGetRoundTripWithZeroTimesFilled) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Tasks().SaveTasks(core::Context::Background(), std::vector<core::Task>{}));
  auto t = MakeTask("a");
  t.name = "Movie.TAR.GZ";
  t.tags = {"x", "y"};
  t.segments = {core::Segment{.index = 0, .start = 0, .end = 10}};
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), t));
  EXPECT_EQ(t.created_at, core::Time{});  // the caller's task is not changed
  auto got = s->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->created_at, core::Time{});
  EXPECT_EQ(got->created_at, got->updated_at);
  EXPECT_EQ(got->segments.size(), 1u);
  EXPECT_EQ(got->tags, t.tags);
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw, "SELECT created_at FROM tasks"),
            got->created_at.time_since_epoch().count());
  EXPECT_EQ(
      QueryInt(raw,
               "SELECT COUNT(*) FROM tasks WHERE ext = 'gz' AND ext_full = 'tar.gz' "
               "AND tags = 'x y' AND status_rank = 3 AND url_norm = 'http://example.com/f.bin'"),
      1);

  auto missing = s->Tasks().SaveTasks(core::Context::Background(),
                                      std::vector<const core::Task*>{&t, nullptr});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "id: task id is required");

  auto unknown = s->Tasks().GetTask(core::Context::Background(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrTaskNotFound));
  EXPECT_EQ(unknown.error().Message(), "task not found: nope");

  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), MakeTask("b")));
  auto list = s->Tasks().GetTasks(core::Context::Background(), {"b", "unknown", "a"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].id, "a");
}

// The row keeps a task's JSON without the members that hold what a new task holds or that its own
// columns hold; reading gives back the whole task, members set to other values too.
TEST(TaskRows, AStoredTaskLeavesOutWhatANewTaskHoldsAndReadsBackWhole) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  const auto bg = core::Context::Background();
  auto plain = MakeTask("plain");
  auto changed = MakeTask("changed");
  changed.favorite = true;
  changed.archived = true;
  changed.eta = 0;
  changed.speed = 5;
  changed.attempts = 2;
  changed.resumable = true;
  changed.priority = 0;
  changed.category = "";
  changed.options.connections = 3;
  for (auto* t : {&plain, &changed}) {
    SCOPED_TRACE(t->id);
    t->created_at = t->updated_at = testing::kT0;
    ASSERT_TRUE(s->Tasks().SaveTask(bg, *t));
    auto got = s->Tasks().GetTask(bg, t->id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(core::JsonText(*got), core::JsonText(*t));
  }
  auto raw = Raw(f.path);
  auto data = [&](std::string_view id) {
    auto st = raw.Prepare("SELECT data FROM tasks WHERE id = ?");
    st->Bind(1, id);
    EXPECT_TRUE(st->Step().value_or(false));
    return std::string(st->TextView(0));
  };
  for (const char* left_out : {"\"resumable\"", "\"options\"", "\"speed\"", "\"attempts\""}) {
    EXPECT_EQ(data("plain").find(left_out), std::string::npos) << left_out;
    EXPECT_NE(data("changed").find(left_out), std::string::npos) << left_out;
  }
  // What the row's columns hold is in neither.
  for (const char* held : {"\"url\"", "\"favorite\"", "\"createdAt\""}) {
    EXPECT_EQ(data("plain").find(held), std::string::npos) << held;
    EXPECT_EQ(data("changed").find(held), std::string::npos) << held;
  }
}

TEST(TaskRows, SecretsAreSealedAndNeverInTheFile) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto t = MakeTask("a");
  t.secrets = Secrets("session=CookieV4lue");
  t.has_secrets = true;
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), t));
  auto bytes = ReadAll(f.path) + ReadAll(f.path + "-wal");
  EXPECT_EQ(bytes.find("CookieV4lue"), std::string::npos);
  EXPECT_EQ(bytes.find("HeaderTok3n"), std::string::npos);

  auto got = s->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_secrets);
  ASSERT_TRUE(got->secrets);
  EXPECT_EQ(got->secrets->cookies, "session=CookieV4lue");

  // A save without secrets keeps the seal.
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), MakeTask("a")));
  got = s->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(got && got->secrets);
  EXPECT_EQ(got->secrets->cookies, "session=CookieV4lue");

  ASSERT_TRUE(s->Tasks().ClearSecrets(core::Context::Background(), "a"));
  got = s->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_secrets);

  auto none = s->Tasks().SetSecrets(core::Context::Background(), "unknown", Secrets("c").get());
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), core::ErrTaskNotFound));
  EXPECT_TRUE(s->Tasks().SetSecrets(core::Context::Background(), "unknown", nullptr));
}

TEST(TaskRows, SealsBoundToTheTaskAndTheKey) {
  Fixture f;
  {
    auto s = f.Open();
    ASSERT_TRUE(s);
    auto t = MakeTask("a");
    t.secrets = Secrets("c=1");
    ASSERT_TRUE(s->Tasks().SaveTasks(core::Context::Background(),
                                     std::vector<core::Task>{t, MakeTask("b")}));
    ASSERT_TRUE(s->WriteTx(core::Context::Background(), [](Tx& tx) {
      return tx.Exec(
          "INSERT INTO task_secrets SELECT 'b', sealed, updated_at FROM task_secrets "
          "WHERE task_id = 'a'");
    }));
    auto b = s->Tasks().GetTask(core::Context::Background(), "b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->has_secrets);
    EXPECT_FALSE(b->secrets);
    EXPECT_EQ(f.log.Count("sealed secrets belong to another task"), 1u);
  }
  // Another key opens nothing; the tasks still load.
  f.cipher = std::make_shared<testing::TestCipher>(8);
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto a = s->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->has_secrets);
  EXPECT_FALSE(a->secrets);
  EXPECT_GE(f.log.Count("store: cannot decrypt task secrets"), 2u);
}

TEST(TaskRows, WithoutCipherNothingSecretIsWritten) {
  Fixture f;
  auto s = f.Open(false);
  ASSERT_TRUE(s);
  auto t = MakeTask("a");
  t.secrets = Secrets("c=1");
  auto r = s->Tasks().SaveTasks(core::Context::Background(),
                                std::vector<core::Task>{MakeTask("first"), t});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNoCipher));
  EXPECT_EQ(s->Tasks().GetTasks(core::Context::Background(), {"first", "a"})->size(), 0u);
  t.secrets.reset();
  EXPECT_TRUE(s->Tasks().SaveTask(core::Context::Background(), t));

  // A URL password is dropped with a warning; the task is saved without it.
  auto p = MakeTask("p", "http://user:UrlPassw0rd@example.com/f");
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), p));
  EXPECT_EQ(f.log.Count("the password written in the task URL is not stored"), 1u);
  auto got = s->Tasks().GetTask(core::Context::Background(), "p");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "http://user@example.com/f");
  EXPECT_EQ((ReadAll(f.path) + ReadAll(f.path + "-wal")).find("UrlPassw0rd"), std::string::npos);
}

TEST(TaskRows, URLPasswordMergesIntoStoredSecrets) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto t = MakeTask("a");
  t.secrets = Secrets("c=1");
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), t));
  auto p = MakeTask("a", "http://user:UrlPassw0rd@example.com/f");
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), p));
  EXPECT_EQ(p.url, "http://user:UrlPassw0rd@example.com/f");
  auto got = s->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(got && got->secrets);
  EXPECT_EQ(got->url, "http://user@example.com/f");
  EXPECT_EQ(got->secrets->cookies, "c=1");
  EXPECT_EQ(got->secrets->url_passwords.at("http://user@example.com/f"), "UrlPassw0rd");
  EXPECT_EQ((ReadAll(f.path) + ReadAll(f.path + "-wal")).find("UrlPassw0rd"), std::string::npos);
}

TEST(TaskRows, DeleteRemovesLogsSecretsStateAndIndexEntries) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto a = MakeTask("a");
  a.name = "Unique Zebra.iso";
  a.secrets = Secrets("c=1");
  ASSERT_TRUE(
      s->Tasks().SaveTasks(core::Context::Background(), std::vector<core::Task>{a, MakeTask("b")}));
  ASSERT_TRUE(s->Logs().AppendLog(core::Context::Background(),
                                  {.level = "info", .message = "hi", .task_id = "a"}));
  ASSERT_TRUE(s->WriteTx(core::Context::Background(), [](Tx& tx) {
    return tx.Exec("INSERT INTO task_state VALUES ('a', x'01', 1)");
  }));
  auto fts = [&](const char* q) {
    int64_t n = -1;
    EXPECT_TRUE(s->Read(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
      auto st = tx.Prepare("SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH ?");
      st->Bind(1, std::string_view(q));
      if (st->Step().value_or(false)) n = st->Int(0);
      return {};
    }));
    return n;
  };
  EXPECT_EQ(fts("zebra"), 1);
  // Renaming moves the index entry with it.
  a.name = "Other Giraffe.iso";
  a.secrets.reset();
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), a));
  EXPECT_EQ(fts("zebra"), 0);
  EXPECT_EQ(fts("giraffe"), 1);

  auto n = s->Tasks().DeleteTasks(core::Context::Background(), {"a", "zz"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(fts("giraffe"), 0);
  auto raw = Raw(f.path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_logs"), 0);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_secrets"), 0);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_state"), 0);
  auto gone = s->Tasks().DeleteTask(core::Context::Background(), "a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "task not found: a");
}

TEST(TaskRows, ABatchOfNewTasksIsStoredInItsOrderWithItsSecretsAndSearchEntries) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  const core::Context& bg = core::Context::Background();
  auto old = MakeTask("old");
  old.name = "before.iso";
  ASSERT_TRUE(s->Tasks().SaveTask(bg, old));
  // 101 new rows take inserts of 64, 32, 4 and 1 rows; a stored task and a second copy of a new
  // one come among them.
  std::vector<core::Task> batch;
  std::vector<std::string> want_order = {"old"};
  for (int i = 0; i < 100; ++i) {
    auto t = MakeTask(fmt::format("n{:03d}", i), fmt::format("http://example.com/{}.bin", i));
    t.name = fmt::format("alpha{}.bin", i);
    if (i == 5 || i == 70) t.secrets = Secrets(fmt::format("c={}", i));
    batch.push_back(t);
    want_order.push_back(t.id);
    if (i == 50) {
      old.name = "after.iso";
      batch.push_back(old);
    }
  }
  auto again = batch[10];
  again.name = "renamed.bin";
  batch.push_back(again);
  auto last = MakeTask("n100");
  last.name = "alpha100.bin";
  batch.push_back(last);
  want_order.push_back("n100");
  ASSERT_TRUE(s->Tasks().SaveTasks(bg, batch));

  auto raw = Raw(f.path);
  std::vector<std::string> order;
  auto st = raw.Prepare("SELECT id FROM tasks ORDER BY seq");
  ASSERT_TRUE(st);
  while (st->Step().value_or(false)) order.push_back(st->Text(0));
  EXPECT_EQ(order, want_order);
  auto got = s->Tasks().GetTask(bg, "n010");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "renamed.bin");
  for (auto [id, cookies] : {std::pair{"n005", "c=5"}, std::pair{"n070", "c=70"}}) {
    got = s->Tasks().GetTask(bg, id);
    ASSERT_TRUE(got && got->secrets) << id;
    EXPECT_EQ(got->secrets->cookies, cookies);
  }
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'alpha*'"), 100);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'renamed'"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'after'"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'before'"), 0);
  for (const char* table : {"tasks_fts", "tasks_trigram"}) {
    EXPECT_TRUE(raw.Exec(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", table)))
        << table;
  }
  EXPECT_EQ(QueryInt(raw, "SELECT SUM(n) FROM task_counts"), 102);
}

TEST(TaskRows, ASaveOfAStoredTaskWritesOnlyTheColumnsThatChanged) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  const core::Context& bg = core::Context::Background();
  // A trigger per watched column notes each update that names it.
  const std::vector<std::string> watched = {"status",     "name",       "url",          "archived",
                                            "downloaded", "created_at", "completed_at", "segments"};
  ASSERT_TRUE(s->WriteTx(bg, [&](Tx& tx) -> core::Result<void> {
    if (auto r = tx.Exec("CREATE TABLE written (col TEXT NOT NULL)"); !r) return r;
    for (const auto& col : watched) {
      auto sql = "CREATE TRIGGER written_" + col + " AFTER UPDATE OF " + col +
                 " ON tasks BEGIN INSERT INTO written VALUES ('" + col + "'); END";
      if (auto r = tx.Exec(sql); !r) return r;
    }
    return {};
  }));
  auto t = MakeTask("a");
  t.name = "first.bin";
  t.size = 10;
  t.segments = {core::Segment{.index = 0, .start = 0, .end = 10}};
  t.created_at = t.updated_at = testing::kT0;
  ASSERT_TRUE(s->Tasks().SaveTask(bg, t));
  auto raw = Raw(f.path);
  auto written = [&] {
    std::vector<std::string> cols;
    auto st = raw.Prepare("SELECT col FROM written ORDER BY col");
    while (st && st->Step().value_or(false)) cols.push_back(st->Text(0));
    (void)raw.Exec("DELETE FROM written");
    return cols;
  };
  EXPECT_TRUE(written().empty());  // a new task is inserted

  struct Step {
    const char* name;
    std::function<void(core::Task&)> change;
    std::vector<std::string> cols;
  };
  const Step steps[] = {
      {"progress", [](core::Task& x) { x.downloaded = 5; }, {"downloaded"}},
      {"nothing changed", [](core::Task&) {}, {}},
      {"completed",
       [](core::Task& x) {
         x.status = core::Status::kCompleted;
         x.downloaded = 10;
         x.completed_at = testing::kT0 + std::chrono::seconds(1);
         x.segments.clear();
       },
       {"completed_at", "downloaded", "segments", "status"}},
      {"renamed", [](core::Task& x) { x.name = "second.bin"; }, {"name"}},
      {"queued again",
       [](core::Task& x) {
         x.status = core::Status::kQueued;
         x.completed_at.reset();
       },
       {"completed_at", "status"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(t);
    t.updated_at += std::chrono::seconds(1);
    ASSERT_TRUE(s->Tasks().SaveTask(bg, t));
    EXPECT_EQ(written(), step.cols);
    auto got = s->Tasks().GetTask(bg, "a");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(core::JsonText(*got), core::JsonText(t));
  }
  // What the columns derive from the changed ones followed them, and the search found the rename.
  EXPECT_EQ(QueryInt(raw,
                     "SELECT COUNT(*) FROM tasks WHERE name_key = 'second.bin' AND status_rank = 3 "
                     "AND completed_at IS NULL AND segments IS NULL AND progress = 1.0"),
            1);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'second'"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'first'"), 0);
  EXPECT_EQ(QueryInt(raw, "SELECT n FROM task_counts WHERE status = 'queued'"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_counts WHERE n <> 0"), 1);
}

TEST(TaskRows, FindByURLAndContent) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto at = [](int sec) { return core::Time(std::chrono::seconds(sec)); };
  auto old = MakeTask("old", "http://example.com/f?utm_source=x");
  old.created_at = at(10);
  old.status = core::Status::kCompleted;
  old.sha256 = "ABCDEF";
  auto newer = MakeTask("new", "HTTP://EXAMPLE.com:80/f#x");
  newer.created_at = at(20);
  newer.status = core::Status::kPaused;
  auto failed = MakeTask("failed", "http://example.com/f");
  failed.created_at = at(30);
  failed.status = core::Status::kFailed;
  failed.sha256 = "abcdef";
  ASSERT_TRUE(s->Tasks().SaveTasks(core::Context::Background(),
                                   std::vector<core::Task>{old, newer, failed}));

  auto ids = s->Tasks().FindByURL(core::Context::Background(), "http://example.com/f");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<core::TaskID>{"new", "old"}));
  EXPECT_TRUE(s->Tasks().FindByURL(core::Context::Background(), "  ")->empty());

  auto map =
      s->Tasks().FindByURLs(core::Context::Background(),
                            {"http://example.com/f", "http://EXAMPLE.com/f", "http://none/"});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("http://example.com/f"), "new");

  auto by_hash = s->Tasks().FindBySHA256(core::Context::Background(), " ABCDEF ");
  ASSERT_TRUE(by_hash);
  EXPECT_EQ(*by_hash, (std::vector<core::TaskID>{"failed", "old"}));
  auto newest = s->Tasks().FindBySHA256(core::Context::Background(), "abcdef", 1);
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, (std::vector<core::TaskID>{"failed"}));
}

TEST(TaskRows, IDsWithStatusNewestFirst) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  std::vector<core::Task> tasks;
  const core::Status statuses[] = {core::Status::kPaused, core::Status::kCompleted,
                                   core::Status::kQueued, core::Status::kFailed,
                                   core::Status::kPaused};
  for (int i = 0; i < 5; ++i) {
    auto t = MakeTask(fmt::format("t{}", i), fmt::format("http://example.com/{}", i));
    t.created_at = core::Time(std::chrono::seconds(10 + i));
    t.status = statuses[i];
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(s->Tasks().SaveTasks(core::Context::Background(), tasks));
  auto ids = s->Tasks().IDsWithStatus(core::Context::Background(),
                                      {core::Status::kPaused, core::Status::kQueued});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<core::TaskID>{"t4", "t2", "t0"}));
  auto none = s->Tasks().IDsWithStatus(core::Context::Background(), {core::Status::kSeeding});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TaskRows, TaskFilesBySHA256) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto task = [](std::string id, int sec, core::Status status, std::string path,
                 std::string sha256 = "abcdef") {
    auto t = MakeTask(std::move(id));
    t.created_at = core::Time(std::chrono::seconds(sec));
    t.status = status;
    t.path = std::move(path);
    t.sha256 = std::move(sha256);
    return t;
  };
  using S = core::Status;
  // Newest first: b and c share a creation time and go by id, descending.
  std::vector<core::Task> tasks = {
      task("a", 10, S::kCompleted, "/d/a.bin"),
      task("b", 20, S::kCompleted, "/d/b.bin"),
      task("c", 20, S::kCompleted, ""),
      task("gone", 30, S::kCompleted, "/d/gone.bin"),
      task("busy", 40, S::kProcessing, "/d/busy.bin"),
      task("failed", 50, S::kFailed, "/d/failed.bin"),
      task("other", 60, S::kCompleted, "/d/other.bin", "fedcba"),
      task("plain", 70, S::kCompleted, "/d/plain.bin", ""),
  };
  ASSERT_TRUE(s->Tasks().SaveTasks(core::Context::Background(), tasks));
  ASSERT_TRUE(s->Tasks().DeleteTask(core::Context::Background(), "gone"));

  const std::vector<TaskFile> all = {{"failed", false, "/d/failed.bin"},
                                     {"busy", false, "/d/busy.bin"},
                                     {"c", true, ""},
                                     {"b", true, "/d/b.bin"},
                                     {"a", true, "/d/a.bin"}};
  struct Case {
    std::string sha256;
    int64_t limit;
    std::vector<TaskFile> want;
  };
  const std::vector<Case> cases = {
      {" ABCDEF ", -1, all},
      {"abcdef", 5, all},
      {"abcdef", 2, {all[0], all[1]}},
      {"abcdef", 0, {}},
      {"fedcba", -1, {{"other", true, "/d/other.bin"}}},
      {"  ", -1, {}},
      {"000000", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256 + " limit " + std::to_string(c.limit));
    auto found = s->Tasks().TaskFilesBySHA256(core::Context::Background(), c.sha256, c.limit);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.want);
  }

  // A task that completes later says so.
  auto done = tasks[4];
  done.status = S::kCompleted;
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), done));
  auto found = s->Tasks().TaskFilesBySHA256(core::Context::Background(), "abcdef", 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<TaskFile>{all[0], {"busy", true, "/d/busy.bin"}}));
}

// The walk reads the rows one at a time and ends where its caller ends it, with the path of the
// completed tasks alone.
TEST(TaskRows, WalkTaskFilesBySHA256) {
  Fixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  auto task = [](std::string id, int sec, core::Status status) {
    auto t = MakeTask(id);
    t.created_at = core::Time(std::chrono::seconds(sec));
    t.status = status;
    t.path = "/d/" + id + ".bin";
    t.sha256 = "abcdef";
    return t;
  };
  using S = core::Status;
  ASSERT_TRUE(s->Tasks().SaveTasks(core::Context::Background(),
                                   {task("a", 10, S::kCompleted), task("b", 20, S::kCompleted),
                                    task("busy", 30, S::kProcessing)}));
  struct Case {
    std::string name;
    std::string sha256;
    int64_t limit;
    size_t stop_after = 0;  // fn says stop at this row (1-based); 0: never
    std::vector<TaskFile> want;
  };
  const TaskFile busy{"busy", false, ""}, newer{"b", true, "/d/b.bin"},
      older{"a", true, "/d/a.bin"};
  const std::vector<Case> cases = {
      {.name = "every row", .sha256 = "abcdef", .limit = -1, .want = {busy, newer, older}},
      {.name = "stopped at the first copy",
       .sha256 = " ABCDEF ",
       .limit = -1,
       .stop_after = 2,
       .want = {busy, newer}},
      {.name = "limited", .sha256 = "abcdef", .limit = 1, .want = {busy}},
      {.name = "no digest", .sha256 = "  ", .limit = -1, .want = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TaskFile> got;
    auto keep_on = [&](const TaskFile& row) {
      got.push_back(row);
      return got.size() != c.stop_after;
    };
    auto walked =
        s->Tasks().WalkTaskFilesBySHA256(core::Context::Background(), c.sha256, c.limit, keep_on);
    ASSERT_TRUE(walked);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace dovrik::store
