#include "store/schema.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace dovrik::store {

namespace {

// In rank order; built into SQL only from these fixed names.
constexpr std::array<std::string_view, 9> kStatusRanks = {"active",  "processing", "waiting",
                                                          "queued",  "scheduled",  "paused",
                                                          "seeding", "failed",     "completed"};
constexpr int kOtherRank = 9;

}  // namespace

const std::vector<std::string_view>& InitialSchema() {
  static const std::vector<std::string_view> kStatements = {
      R"(CREATE TABLE tasks (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  status_rank INTEGER NOT NULL,
  kind TEXT NOT NULL,
  queue_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  category TEXT NOT NULL,
  favorite INTEGER NOT NULL,
  archived INTEGER NOT NULL,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  url TEXT NOT NULL,
  url_norm TEXT NOT NULL,
  domain TEXT NOT NULL,
  domain_rev TEXT NOT NULL,
  ext TEXT NOT NULL,
  ext_full TEXT NOT NULL,
  tags TEXT NOT NULL,
  size INTEGER NOT NULL,
  downloaded INTEGER NOT NULL,
  progress REAL NOT NULL,
  priority INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  updated_at INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  has_error INTEGER NOT NULL,
  data TEXT NOT NULL,
  segments TEXT
))",
      "CREATE INDEX idx_tasks_created ON tasks(created_at)",
      "CREATE INDEX idx_tasks_status ON tasks(status, created_at)",
      "CREATE INDEX idx_tasks_archived ON tasks(archived, created_at)",
      "CREATE INDEX idx_tasks_queue ON tasks(queue_id, status)",
      "CREATE INDEX idx_tasks_group ON tasks(group_id, status) WHERE group_id <> ''",
      "CREATE INDEX idx_tasks_category ON tasks(category)",
      "CREATE INDEX idx_tasks_url_norm ON tasks(url_norm)",
      "CREATE INDEX idx_tasks_sha256 ON tasks(sha256) WHERE sha256 <> ''",
      "CREATE INDEX idx_tasks_domain ON tasks(domain_rev)",
      "CREATE INDEX idx_tasks_completed ON tasks(completed_at) WHERE completed_at IS NOT NULL",
      "CREATE INDEX idx_tasks_name ON tasks(name_key)",
      "CREATE INDEX idx_tasks_updated ON tasks(updated_at)",
      "CREATE VIRTUAL TABLE tasks_fts USING fts5(name, url, tags, domain, content='tasks', "
      "content_rowid='seq', tokenize='unicode61 remove_diacritics 2')",
      R"(CREATE TRIGGER tasks_fts_ai AFTER INSERT ON tasks BEGIN
  INSERT INTO tasks_fts(rowid, name, url, tags, domain)
  VALUES (new.seq, new.name, new.url, new.tags, new.domain);
END)",
      R"(CREATE TRIGGER tasks_fts_ad AFTER DELETE ON tasks BEGIN
  INSERT INTO tasks_fts(tasks_fts, rowid, name, url, tags, domain)
  VALUES ('delete', old.seq, old.name, old.url, old.tags, old.domain);
END)",
      R"(CREATE TRIGGER tasks_fts_au AFTER UPDATE OF name, url, tags, domain ON tasks
WHEN old.name IS NOT new.name OR old.url IS NOT new.url OR old.tags IS NOT new.tags
  OR old.domain IS NOT new.domain
BEGIN
  INSERT INTO tasks_fts(tasks_fts, rowid, name, url, tags, domain)
  VALUES ('delete', old.seq, old.name, old.url, old.tags, old.domain);
  INSERT INTO tasks_fts(rowid, name, url, tags, domain)
  VALUES (new.seq, new.name, new.url, new.tags, new.domain);
END)",
      R"(CREATE TABLE task_secrets (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
  sealed BLOB NOT NULL,
  updated_at INTEGER NOT NULL
))",
      R"(CREATE TABLE task_state (
  task_id TEXT PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
  state BLOB NOT NULL,
  updated_at INTEGER NOT NULL
))",
      R"(CREATE TABLE task_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT,
  time INTEGER NOT NULL,
  level TEXT NOT NULL,
  message TEXT NOT NULL,
  attrs TEXT
))",
      "CREATE INDEX idx_task_logs_task ON task_logs(task_id, id)",
      R"(CREATE TABLE queues (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  ord INTEGER NOT NULL,
  data TEXT NOT NULL
))",
      R"(CREATE TABLE task_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  data TEXT NOT NULL
))",
      R"(CREATE TABLE day_stats (
  date TEXT PRIMARY KEY,
  downloaded INTEGER NOT NULL DEFAULT 0,
  uploaded INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0
))",
      R"(CREATE TABLE day_stats_category (
  date TEXT NOT NULL,
  category TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, category)
) WITHOUT ROWID)",
      R"(CREATE TABLE day_stats_domain (
  date TEXT NOT NULL,
  domain TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (date, domain)
) WITHOUT ROWID)",
      R"(CREATE TABLE network_errors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  task_id TEXT NOT NULL,
  host TEXT NOT NULL,
  kind TEXT NOT NULL,
  code INTEGER NOT NULL,
  message TEXT NOT NULL
))",
      R"(CREATE TABLE trash (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  name TEXT NOT NULL,
  original_path TEXT NOT NULL,
  trash_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  deleted_at INTEGER NOT NULL
))",
      "CREATE INDEX idx_trash_deleted ON trash(deleted_at)",
      R"(CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL,
  updated_at INTEGER NOT NULL
))",
  };
  return kStatements;
}

int StatusRank(std::string_view status) {
  for (size_t i = 0; i < kStatusRanks.size(); ++i) {
    if (kStatusRanks[i] == status) return static_cast<int>(i);
  }
  return kOtherRank;
}

const std::string& StatusRankSQL() {
  static const std::string kSQL = [] {
    std::string sql = "UPDATE tasks SET status_rank = CASE status";
    for (size_t i = 0; i < kStatusRanks.size(); ++i) {
      sql += fmt::format(" WHEN '{}' THEN {}", kStatusRanks[i], i);
    }
    sql += fmt::format(" ELSE {} END", kOtherRank);
    return sql;
  }();
  return kSQL;
}

}  // namespace dovrik::store
