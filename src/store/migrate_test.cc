#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "core/queues.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/tree_paths.h"

namespace dovrik::store {
namespace {

using testing::CapturedLog;
using testing::QueryInt;
using testing::Raw;
using testing::ReadAll;
using testing::TempDir;

core::Task NamedTask(std::string id, std::string url) {
  core::Task t;
  t.id = std::move(id);
  t.url = std::move(url);
  t.name = t.id + ".bin";
  t.queue_id = "main";
  return t;
}

// A file at schema version `version`: the current schema with the later migrations unrecorded,
// holding tasks.
void MakeFixture(const std::string& path, int version, const std::vector<core::Task>& tasks) {
  auto s = Store::Open(core::Context::Background(), path, {.logger = core::Logger()});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Tasks().SaveTasks(core::Context::Background(), tasks));
  ASSERT_TRUE((*s)->Close());
  auto raw = Raw(path);
  auto st = raw.Prepare("DELETE FROM schema_migrations WHERE version > ?");
  ASSERT_TRUE(st->Bind(1, int64_t{version}).Run());
}

// Writes url into the stored task as an older program did, password included.
void StoreRawURL(const std::string& path, const std::string& id, const std::string& url,
                 const std::string& member = "url") {
  auto raw = Raw(path);
  auto st =
      raw.Prepare(member == "url" ? "UPDATE tasks SET url = ?1, data = json_set(data, '$.url', ?1) "
                                    "WHERE id = ?2"
                                  : "UPDATE tasks SET data = json_set(data, '$.mirrors', "
                                    "json_array(?1)) WHERE id = ?2");
  ASSERT_TRUE(st->Bind(1, url).Bind(2, id).Run());
}

std::string FileBytes(const std::string& path) { return ReadAll(path) + ReadAll(path + "-wal"); }

TEST(Migrate, NewFileGetsEveryVersionAndTheDefaultQueues) {
  TempDir dir;
  CapturedLog log;
  auto s = Store::Open(core::Context::Background(), dir / "dovrik.db", {.logger = log.logger});
  ASSERT_TRUE(s) << s.error().Message();
  auto lines = log.writer->Lines();
  std::vector<int> versions;
  for (const auto& l : lines) {
    auto j = core::ParseJson(l);
    if (j && (*j)["msg"] == "store: applied migration") versions.push_back((*j)["version"]);
  }
  EXPECT_EQ(versions, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(log.Count("moved to the encrypted"), 0u);

  std::vector<core::Queue> queues;
  ASSERT_TRUE((*s)->Read(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare("SELECT id, name, ord, data FROM queues ORDER BY ord");
    while (st->Step().value_or(false)) {
      auto q = core::FromJson<core::Queue>(*core::ParseJson(st->Text(3)));
      EXPECT_TRUE(q.has_value()) << q.error().Message();
      if (!q) continue;
      EXPECT_EQ(q->id, st->Text(0));
      EXPECT_EQ(q->name, st->Text(1));
      EXPECT_EQ(q->order, st->Int(2));
      queues.push_back(*q);
    }
    return {};
  }));
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].id, "main");
  EXPECT_EQ(queues[0].name, "Main");
  EXPECT_EQ(queues[1].id, "scheduled");
  EXPECT_EQ(queues[1].name, "Scheduled");
  EXPECT_EQ(queues[1].order, 1);
  EXPECT_EQ(queues[0].priority, 1);
  EXPECT_NE(queues[0].created_at, core::Time{});

  // The exact names other code and older files rely on.
  auto raw = Raw(dir / "dovrik.db");
  for (const char* name : {"tasks",
                           "tasks_fts",
                           "tasks_fts_ai",
                           "tasks_fts_ad",
                           "tasks_fts_au",
                           "tasks_trigram",
                           "task_secrets",
                           "task_state",
                           "task_logs",
                           "idx_task_logs_task",
                           "queues",
                           "task_groups",
                           "day_stats",
                           "day_stats_category",
                           "day_stats_domain",
                           "network_errors",
                           "trash",
                           "idx_trash_deleted",
                           "kv",
                           "idx_tasks_created",
                           "idx_tasks_updated",
                           "idx_tasks_url_norm",
                           "idx_tasks_sha256"}) {
    SCOPED_TRACE(name);
    auto st = raw.Prepare("SELECT COUNT(*) FROM sqlite_schema WHERE name = ?");
    st->Bind(1, std::string_view(name));
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Int(0), 1);
  }
}

TEST(Migrate, NewerFileIsRefusedUntouched) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  MakeFixture(path, kSchemaVersion, {});
  {
    auto raw = Raw(path);
    ASSERT_TRUE(raw.Exec(fmt::format("INSERT INTO schema_migrations VALUES ({}, 'future', 1)",
                                     kSchemaVersion + 1)));
  }
  auto s = Store::Open(core::Context::Background(), path, {.logger = core::Logger()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            fmt::format("store: database schema v{} is newer than this Dovrik (v{})",
                        kSchemaVersion + 1, kSchemaVersion));
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM schema_migrations"), kSchemaVersion + 1);
}

TEST(Migrate, VersionTwoGetsStatusRanksRecomputed) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  auto failed = NamedTask("a", "http://h/a");
  failed.status = core::Status::kFailed;
  MakeFixture(path, 2, {failed, NamedTask("b", "http://h/b")});
  {
    auto raw = Raw(path);
    ASSERT_TRUE(raw.Exec(
        "UPDATE tasks SET status_rank = 0; UPDATE tasks SET status = 'odd' WHERE id = 'b'"));
  }
  CapturedLog log;
  auto s = Store::Open(core::Context::Background(), path, {.logger = log.logger});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(log.Count("applied migration"), static_cast<size_t>(kSchemaVersion - 2));
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT status_rank FROM tasks WHERE id = 'a'"), 7);
  EXPECT_EQ(QueryInt(raw, "SELECT status_rank FROM tasks WHERE id = 'b'"), 9);
}

TEST(Migrate, FailingMigrationLeavesThePreviousVersion) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  MakeFixture(path, 2, {NamedTask("a", "http://h/a")});
  {
    auto raw = Raw(path);
    ASSERT_TRUE(
        raw.Exec("CREATE TRIGGER refuse BEFORE UPDATE OF status_rank ON tasks BEGIN "
                 "SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto s = Store::Open(core::Context::Background(), path, {.logger = core::Logger()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "store: migration 3 (status ranks in the lifecycle order of the web UI): refused");
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT MAX(version) FROM schema_migrations"), 2);
}

// Passwords written in stored URLs (main URL or only a mirror) move into the sealed secrets; the
// row, its JSON, the full-text index and the file's bytes keep no trace of them.
TEST(Migrate, URLPasswordsMoveIntoTheSealedSecrets) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  MakeFixture(path, 1, {NamedTask("a", "http://h/a"), NamedTask("m", "http://h/m")});
  StoreRawURL(path, "a", "http://user:Zq9SecretPw@h/a");
  StoreRawURL(path, "m", "http://u2:Mirror7Pw@mirror/m", "mirrors");
  ASSERT_NE(FileBytes(path).find("Zq9SecretPw"), std::string::npos);

  auto cipher = std::make_shared<testing::TestCipher>(1);
  CapturedLog log;
  auto s = Store::Open(core::Context::Background(), path, {.cipher = cipher, .logger = log.logger});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(log.Count("moved to the encrypted task secrets"), 1u);
  EXPECT_EQ(FileBytes(path).find("Zq9SecretPw"), std::string::npos);
  EXPECT_EQ(FileBytes(path).find("Mirror7Pw"), std::string::npos);

  auto a = (*s)->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->url, "http://user@h/a");
  ASSERT_TRUE(a->secrets);
  EXPECT_EQ(a->secrets->url_passwords.at("http://user@h/a"), "Zq9SecretPw");
  auto m = (*s)->Tasks().GetTask(core::Context::Background(), "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->mirrors, (std::vector<std::string>{"http://u2@mirror/m"}));
  ASSERT_TRUE(m->secrets);
  EXPECT_EQ(m->secrets->url_passwords.at("http://u2@mirror/m"), "Mirror7Pw");

  int64_t hits = -1, url_hits = -1;
  ASSERT_TRUE((*s)->Read(core::Context::Background(), [&](Tx& tx) -> core::Result<void> {
    hits = QueryInt(tx, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH '\"Zq9SecretPw\"'");
    url_hits = QueryInt(tx, "SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'url:user'");
    return {};
  }));
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(url_hits, 1);
}

TEST(Migrate, URLPasswordsWithoutCipherAreDropped) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  MakeFixture(path, 1, {NamedTask("a", "http://h/a")});
  StoreRawURL(path, "a", "http://user:Zq9SecretPw@h/a");
  CapturedLog log;
  auto s = Store::Open(core::Context::Background(), path, {.logger = log.logger});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(log.Count("no encryption key is available"), 1u);
  EXPECT_EQ(log.Count("\"tasks\":1"), 1u);
  EXPECT_EQ(FileBytes(path).find("Zq9SecretPw"), std::string::npos);
  auto a = (*s)->Tasks().GetTask(core::Context::Background(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->url, "http://user@h/a");
  EXPECT_FALSE(a->has_secrets);
}

TEST(Migrate, AtSignsThatAreNoPasswordsLeaveRowsAlone) {
  TempDir dir;
  auto path = dir / "dovrik.db";
  auto t = NamedTask("a", "http://h/a");
  t.tags = {"me@example.com"};
  MakeFixture(path, 1, {t});
  auto before = QueryInt(*std::make_unique<Conn>(Raw(path)), "SELECT updated_at FROM tasks");
  CapturedLog log;
  auto s = Store::Open(core::Context::Background(), path, {.logger = log.logger});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(log.Count("passwords written in task URLs"), 0u);
  EXPECT_EQ(log.Count("applied migration"), static_cast<size_t>(kSchemaVersion - 1));
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM schema_migrations WHERE version = 2"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT updated_at FROM tasks"), before);
}

// A copy at path of the fixture testdata/<name>, opened under TestCipher(7).
std::unique_ptr<Store> OpenFixtureCopy(const std::string& path, std::string_view name) {
  std::filesystem::copy_file(
      testsupport::SourcePath(fmt::format("src/store/testdata/{}", name)), path);
  auto s =
      Store::Open(core::Context::Background(), path,
                  {.cipher = std::make_shared<testing::TestCipher>(7), .logger = core::Logger()});
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// The fixtures' tasks task0 ... task<n-1>: named "movie report <i>.mkv", the sealed ones with
// the cookie and header they were written with, the others without secrets.
void ExpectFixtureTasks(Store& s, int n, const std::set<int>& sealed,
                        const std::function<void(int, const core::Task&)>& also = {}) {
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    auto t = s.Tasks().GetTask(core::Context::Background(), "task" + std::to_string(i));
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->name, fmt::format("movie report {}.mkv", i));
    if (sealed.contains(i)) {
      ASSERT_TRUE(t->secrets);
      EXPECT_EQ(t->secrets->cookies, "sid=" + std::to_string(i));
      EXPECT_EQ(t->secrets->headers["Authorization"], "Bearer secret" + std::to_string(i));
    } else {
      EXPECT_FALSE(t->secrets);
    }
    if (also) also(i, *t);
  }
}

// A copy of the fixture of version 4 on, its eight tasks and their log records checked: tasks 2,
// 4 and 6 archived, tasks 1 and 5 sealed; three log records of task0, three of task1, two of task2.
std::unique_ptr<Store> OpenEightTaskFixture(const std::string& path, std::string_view name) {
  auto s = OpenFixtureCopy(path, name);
  if (!s) return s;
  ExpectFixtureTasks(*s, 8, {1, 5}, [](int i, const core::Task& t) {
    EXPECT_EQ(t.archived, i == 2 || i == 4 || i == 6);
  });
  for (auto [id, lines] : {std::pair{"task0", 3u}, {"task1", 3u}, {"task2", 2u}}) {
    auto logs = s->Logs().TaskLogs(core::Context::Background(), id, 100);
    EXPECT_TRUE(logs) << logs.error().Message();
    if (logs) {
      EXPECT_EQ(logs->size(), lines) << id;
    }
  }
  return s;
}

// The ids of a list's page, then its total.
std::vector<std::string> IDsAndTotal(Store& s, const core::TaskFilter& f) {
  auto page = s.Tasks().ListTasks(core::Context::Background(), f);
  EXPECT_TRUE(page) << page.error().Message();
  std::vector<std::string> out;
  if (page) {
    for (const auto& t : page->tasks) out.push_back(t.id);
    out.push_back(std::to_string(page->total));
  }
  return out;
}

// An eight-task fixture after its migration: at the newest version, holding `tasks` task rows, its
// two sealed secrets and its eight log records.
void ExpectRowsKept(Conn& raw, int tasks) {
  EXPECT_EQ(QueryInt(raw, "SELECT MAX(version) FROM schema_migrations"), kSchemaVersion);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM tasks"), tasks);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_secrets"), 2);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_logs"), 8);
}

// Every object of the file (its kind, name, table and SQL) and the rows that are the schema's own:
// what a new file and a migrated one must agree on. SQLite's statistics (sqlite_stat*) follow the
// rows a file held.
std::vector<std::string> SchemaOf(const std::string& path) {
  auto raw = Raw(path);
  std::vector<std::string> out;
  auto st = raw.Prepare(
      "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_schema WHERE name NOT LIKE "
      "'sqlite_stat%'");
  while (st->Step().value_or(false)) {
    out.push_back(fmt::format("{} {} on {}: {}", st->Text(0), st->Text(1), st->Text(2),
                              st->Text(3)));
  }
  auto rows = raw.Prepare(
      "SELECT 'migration ' || version || ' ' || name FROM schema_migrations UNION ALL "
      "SELECT 'queue ' || id || ' ' || name || ' ' || ord FROM queues UNION ALL "
      "SELECT 'search_version ' || id FROM search_version");
  while (rows->Step().value_or(false)) out.push_back(rows->Text(0));
  std::ranges::sort(out);
  return out;
}

// A new file is made at the newest schema in one step; the files of every older version, migrated
// one version at a time, must end with exactly the same objects.
TEST(Migrate, ANewFileHasTheSchemaThatEveryOlderFileMigratesTo) {
  TempDir dir;
  const std::string fresh = dir / "fresh.db";
  auto s = Store::Open(core::Context::Background(), fresh, {.logger = core::Logger()});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Close());
  const std::vector<std::string> want = SchemaOf(fresh);
  ASSERT_FALSE(want.empty());
  for (const char* name : {"store_v3.db", "store_v4.db", "store_v5.db", "store_v6.db",
                           "store_v7.db", "store_v9.db"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    auto old = OpenFixtureCopy(path, name);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->Close());
    const std::vector<std::string> have = SchemaOf(path);
    std::vector<std::string> missing, extra;
    std::ranges::set_difference(want, have, std::back_inserter(missing));
    std::ranges::set_difference(have, want, std::back_inserter(extra));
    EXPECT_EQ(missing, std::vector<std::string>{}) << "in a new file only";
    EXPECT_EQ(extra, std::vector<std::string>{}) << "in the migrated file only";
  }
}

// testdata/store_v3.db was written by the program of schema version 3: six tasks (two with sealed
// secrets under TestCipher(7)) and six log records.
TEST(Migrate, AVersionThreeFileKeepsEveryRowAndListsThroughItsNewIndexes) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = OpenFixtureCopy(path, "store_v3.db");
  ASSERT_TRUE(s);
  const auto bg = core::Context::Background();
  ExpectFixtureTasks(*s, 6, {1, 4});
  auto logs = s->Logs().TaskLogs(bg, "task0", 100);
  ASSERT_TRUE(logs) << logs.error().Message();
  EXPECT_EQ(logs->size(), 2u);
  auto ids = [&](const core::TaskFilter& f) {
    auto page = s->Tasks().ListTasks(bg, f);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& t : page->tasks) out.push_back(t.id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({.sort = "size", .order = "asc"}),
            (V{"task0", "task1", "task2", "task3", "task4", "task5"}));
  EXPECT_EQ(ids({.sort = "status", .offset = 4}), (V{"task3", "task4"}));
  // Substrings through the trigram index, checked again case by case.
  EXPECT_EQ(ids({.query = "title:rep", .sort = "createdAt", .order = "asc", .limit = 2}), (V{}));
  EXPECT_EQ(ids({.query = "HTTPS://Site1", .sort = "createdAt", .order = "asc"}),
            (V{"task1", "task3", "task5"}));
  auto completed = s->Tasks().ListTasks(bg, {.statuses = {core::Status::kCompleted}});
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->total, 2);
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT MAX(version) FROM schema_migrations"), kSchemaVersion);
  EXPECT_EQ(QueryInt(raw, "SELECT SUM(n) FROM task_counts"), 6);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_secrets"), 2);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM task_logs"), 6);
}

// testdata/store_v4.db was written by the program of schema version 4: eight tasks (tasks 2, 4
// and 6 archived; tasks 1 and 5 with secrets sealed under TestCipher(7)) and eight log records.
TEST(Migrate, AVersionFourFileKeepsEveryRowAndCountsArchivedTasksApart) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = OpenEightTaskFixture(path, "store_v4.db");
  ASSERT_TRUE(s);
  const auto bg = core::Context::Background();
  auto list = [&](const core::TaskFilter& f) { return IDsAndTotal(*s, f); };
  using V = std::vector<std::string>;
  EXPECT_EQ(list({.archived = false, .sort = "size", .order = "asc"}),
            (V{"task0", "task1", "task3", "task5", "task7", "5"}));
  EXPECT_EQ(list({.archived = true, .sort = "status", .offset = 1}), (V{"task4", "task2", "3"}));
  EXPECT_EQ(list({.statuses = {core::Status::kCompleted}, .archived = false}), (V{"task0", "1"}));
  EXPECT_EQ(list({.statuses = {core::Status::kCompleted}}), (V{"task6", "task4", "task0", "3"}));
  EXPECT_EQ(list({.archived = false, .query = "report", .sort = "size", .offset = 3}),
            (V{"task1", "task0", "5"}));
  auto raw = Raw(path);
  ExpectRowsKept(raw, 8);
  EXPECT_EQ(QueryInt(raw, "SELECT n FROM task_counts WHERE status = 'completed' AND archived = 1"),
            2);
  EXPECT_EQ(QueryInt(raw, "SELECT SUM(n) FROM task_counts WHERE archived = 0"), 5);
}

// testdata/store_v5.db was written by the program of schema version 5: eight tasks (tasks 2, 4
// and 6 archived; tasks 1 and 5 with secrets sealed under TestCipher(7); tasks 0, 3 and 6 with
// "%_x" ending their URLs; tags ab or cd) and eight log records.
TEST(Migrate, AVersionFiveFileKeepsEveryRowAndFindsShortSubstrings) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = OpenEightTaskFixture(path, "store_v5.db");
  ASSERT_TRUE(s);
  const auto bg = core::Context::Background();
  auto list = [&](const core::TaskFilter& f) { return IDsAndTotal(*s, f); };
  using V = std::vector<std::string>;
  // Through the short index, filled from the rows the file had.
  EXPECT_EQ(list({.query = "%_"}), (V{"task6", "task3", "task0", "3"}));
  EXPECT_EQ(list({.archived = false, .query = "%_"}), (V{"task3", "task0", "2"}));
  EXPECT_EQ(list({.query = "ab --"}), (V{"0"}));
  EXPECT_EQ(list({.query = "b% /"}), (V{"0"}));
  EXPECT_EQ(list({.archived = false, .query = "report", .sort = "size", .offset = 3}),
            (V{"task1", "task0", "5"}));
  // And kept as rows change.
  ASSERT_TRUE(s->Tasks().DeleteTask(bg, "task3"));
  EXPECT_EQ(list({.query = "%_", .limit = 1}), (V{"task6", "2"}));
  auto raw = Raw(path);
  ExpectRowsKept(raw, 7);
  EXPECT_EQ(QueryInt(raw, "SELECT SUM(n) FROM task_counts"), 7);
}

// The creation span counts as the rows give them, at both widths, against those kept.
int64_t SpansOff(Conn& raw) {
  return QueryInt(raw,
                  "SELECT COUNT(*) FROM (SELECT level, span, status, archived, SUM(n) AS n FROM ("
                  "SELECT 0 AS level, created_at >> 40 AS span, status, archived, 1 AS n FROM tasks "
                  "UNION ALL SELECT 1, created_at >> 46, status, archived, 1 FROM tasks UNION ALL "
                  "SELECT level, span, status, archived, -n FROM task_spans) GROUP BY 1, 2, 3, 4 "
                  "HAVING SUM(n) <> 0)");
}

// testdata/store_v6.db was written by the program of schema version 6: eight tasks (tasks 2, 4
// and 6 archived; tasks 1 and 5 with secrets sealed under TestCipher(7); created three hours apart,
// tasks 4 and 5 at the same instant; task7 on cdn.site1.example, the others on site0 or
// site1.example) and eight log records.
TEST(Migrate, AVersionSixFileKeepsEveryRowAndCountsCreationSpans) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = OpenEightTaskFixture(path, "store_v6.db");
  ASSERT_TRUE(s);
  const auto bg = core::Context::Background();
  auto list = [&](const core::TaskFilter& f) { return IDsAndTotal(*s, f); };
  using V = std::vector<std::string>;
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT SUM(n) FROM task_spans WHERE level = 0"), 8);
  EXPECT_EQ(SpansOff(raw), 0);
  EXPECT_EQ(list({.domain = "site1.example"}), (V{"task7", "task5", "task3", "task1", "4"}));
  EXPECT_EQ(list({.archived = false, .domain = "site0.example"}), (V{"task0", "1"}));
  EXPECT_EQ(list({.archived = false, .sort = "status", .offset = 2}),
            (V{"task3", "task5", "task7", "5"}));
  // And kept as rows come, change and go.
  auto t = s->Tasks().GetTask(bg, "task3");
  ASSERT_TRUE(t);
  t->status = core::Status::kCompleted;
  t->archived = true;
  t->created_at += std::chrono::hours(100);
  ASSERT_TRUE(s->Tasks().SaveTask(bg, *t));
  ASSERT_TRUE(s->Tasks().DeleteTask(bg, "task6"));
  auto added = *t;
  added.id = "task8";
  added.secrets = nullptr;
  ASSERT_TRUE(s->Tasks().SaveTask(bg, added));
  EXPECT_EQ(SpansOff(raw), 0);
  ExpectRowsKept(raw, 8);
}

// testdata/store_v7.db was written by the program of schema version 7: the same eight tasks as
// store_v6.db (tasks 2, 4 and 6 archived, tasks 1 and 5 sealed, task5 created with task4) and
// eight log records.
TEST(Migrate, AVersionSevenFileKeepsEveryRowAndCountsSearchChanges) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = OpenEightTaskFixture(path, "store_v7.db");
  ASSERT_TRUE(s);
  const auto bg = core::Context::Background();
  auto list = [&](const core::TaskFilter& f) { return IDsAndTotal(*s, f); };
  using V = std::vector<std::string>;
  auto raw = Raw(path);
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM search_version"), 1);
  const core::TaskFilter listed{.archived = false, .query = "movie"};
  EXPECT_EQ(list(listed), (V{"task7", "task5", "task3", "task1", "task0", "5"}));
  const int64_t before = QueryInt(raw, "SELECT n FROM search_version");
  auto t = s->Tasks().GetTask(bg, "task3");
  ASSERT_TRUE(t);
  t->name = "other 3.mkv";
  ASSERT_TRUE(s->Tasks().SaveTask(bg, *t));
  EXPECT_GT(QueryInt(raw, "SELECT n FROM search_version"), before);
  EXPECT_EQ(list(listed), (V{"task7", "task5", "task1", "task0", "4"}));
  EXPECT_EQ(list({.archived = true, .query = "movie"}), (V{"task6", "task4", "task2", "3"}));
  ExpectRowsKept(raw, 8);
}

// testdata/store_v9.db is store_v7.db opened by the program of schema version 9: the same eight
// tasks (tasks 2, 4 and 6 archived, tasks 1 and 5 sealed, task5 created with task4) and eight log
// records. Its lists in both directions are the rows' own order, ties newest first then by id.
TEST(Migrate, AVersionNineFileKeepsEveryRowAndListsEachSortBothWaysThroughOneIndex) {
  TempDir dir;
  const std::string path = dir / "dovrik.db";
  auto s = OpenEightTaskFixture(path, "store_v9.db");
  ASSERT_TRUE(s);
  auto raw = Raw(path);
  ExpectRowsKept(raw, 8);
  EXPECT_EQ(QueryInt(raw,
                     "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name LIKE "
                     "'idx_tasks_%desc'"),
            0);
  for (const char* table : {"tasks_fts", "tasks_trigram"}) {
    EXPECT_TRUE(raw.Exec(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", table)))
        << table;
  }
  auto ordered = [&](std::string_view column, std::string_view dir, bool listed) {
    std::vector<std::string> out;
    auto st = raw.Prepare(fmt::format("SELECT id FROM tasks {} ORDER BY {} {}{} id ASC",
                                      listed ? "WHERE archived = 0" : "", column, dir,
                                      column == "created_at" ? "," : ", created_at DESC,"));
    while (st->Step().value_or(false)) out.push_back(st->Text(0));
    out.push_back(std::to_string(out.size()));
    return out;
  };
  const std::pair<const char*, const char*> sorts[] = {
      {"createdAt", "created_at"}, {"name", "name_key"},      {"size", "size"},
      {"progress", "progress"},    {"status", "status_rank"}, {"priority", "priority"},
      {"updatedAt", "updated_at"}};
  for (const auto& [sort, column] : sorts) {
    for (const char* order : {"asc", "desc"}) {
      for (bool listed : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} {}", sort, order, listed));
        EXPECT_EQ(IDsAndTotal(*s, {.archived = listed ? std::optional<bool>(false) : std::nullopt,
                                   .sort = sort,
                                   .order = order}),
                  ordered(column, order, listed));
      }
    }
  }
  using V = std::vector<std::string>;
  auto list = [&](const core::TaskFilter& f) { return IDsAndTotal(*s, f); };
  // Word prefixes, substrings through the trigrams, and both kept as rows change.
  EXPECT_EQ(list({.archived = false, .query = "movie"}),
            (V{"task7", "task5", "task3", "task1", "task0", "5"}));
  EXPECT_EQ(list({.query = "title:rep"}), (V{"0"}));
  EXPECT_EQ(list({.archived = false, .query = "report:"}), (V{"0"}));
  auto t = s->Tasks().GetTask(core::Context::Background(), "task3");
  ASSERT_TRUE(t);
  t->name = "title:report 3.mkv";
  ASSERT_TRUE(s->Tasks().SaveTask(core::Context::Background(), *t));
  EXPECT_EQ(list({.query = "title:rep"}), (V{"task3", "1"}));
  EXPECT_EQ(list({.archived = false, .query = "movie"}),
            (V{"task7", "task5", "task1", "task0", "4"}));
}

}  // namespace
}  // namespace dovrik::store
