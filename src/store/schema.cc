#include "store/schema.h"

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace dovrik::store {

namespace {

// In rank order; built into SQL only from these fixed names.
constexpr std::array<std::string_view, 9> kStatusRanks = {"active",  "processing", "waiting",
                                                          "queued",  "scheduled",  "paused",
                                                          "seeding", "failed",     "completed"};
constexpr int kOtherRank = 9;

// The triggers that keep a full-text table over tasks (content='tasks') in step with its rows:
// after insert, after delete, and after an update that changes one of its texts. Kept for the
// life of the process, since the schema lists hold views of them.
const std::array<std::string, 3>& ContentTriggers(std::string_view table) {
  static std::mutex mu;
  static std::map<std::string, std::array<std::string, 3>, std::less<>> made;
  std::lock_guard lock(mu);
  auto it = made.find(table);
  if (it != made.end()) return it->second;
  std::array<std::string, 3> t = {
      fmt::format(R"(CREATE TRIGGER {0}_ai AFTER INSERT ON tasks BEGIN
  INSERT INTO {0}(rowid, name, url, tags, domain)
  VALUES (new.seq, new.name, new.url, new.tags, new.domain);
END)",
                  table),
      fmt::format(R"(CREATE TRIGGER {0}_ad AFTER DELETE ON tasks BEGIN
  INSERT INTO {0}({0}, rowid, name, url, tags, domain)
  VALUES ('delete', old.seq, old.name, old.url, old.tags, old.domain);
END)",
                  table),
      fmt::format(R"(CREATE TRIGGER {0}_au AFTER UPDATE OF name, url, tags, domain ON tasks
WHEN old.name IS NOT new.name OR old.url IS NOT new.url OR old.tags IS NOT new.tags
  OR old.domain IS NOT new.domain
BEGIN
  INSERT INTO {0}({0}, rowid, name, url, tags, domain)
  VALUES ('delete', old.seq, old.name, old.url, old.tags, old.domain);
  INSERT INTO {0}(rowid, name, url, tags, domain)
  VALUES (new.seq, new.name, new.url, new.tags, new.domain);
END)",
                  table),
  };
  return made.emplace(std::string(table), std::move(t)).first->second;
}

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
      ContentTriggers("tasks_fts")[0],
      ContentTriggers("tasks_fts")[1],
      ContentTriggers("tasks_fts")[2],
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

const std::vector<std::string_view>& ListIndexSchema() {
  // A list's ORDER BY is the sort column in either direction, then created_at DESC and id ASC:
  // one index per direction gives that order exactly, and holding id (and the row number, as
  // every index does) it answers the page and the rows it skips without reading the table. The
  // ascending ones keep the names of the indexes they replace. Every statement may run again over
  // a file that has them already.
  static const std::vector<std::string_view> kStatements = {
      "DROP INDEX IF EXISTS idx_tasks_created",
      "DROP INDEX IF EXISTS idx_tasks_completed",
      "DROP INDEX IF EXISTS idx_tasks_name",
      "DROP INDEX IF EXISTS idx_tasks_updated",
      "CREATE INDEX idx_tasks_created ON tasks(created_at, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_created_desc ON tasks(created_at DESC, id)",
      "CREATE INDEX idx_tasks_completed ON tasks(completed_at, created_at DESC, id) "
      "WHERE completed_at IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_tasks_completed_desc ON tasks(completed_at DESC, created_at "
      "DESC, id) "
      "WHERE completed_at IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_tasks_uncompleted ON tasks(created_at DESC, id) WHERE "
      "completed_at IS NULL",
      "CREATE INDEX idx_tasks_name ON tasks(name_key, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_name_desc ON tasks(name_key DESC, created_at DESC, id)",
      "CREATE INDEX idx_tasks_updated ON tasks(updated_at, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_updated_desc ON tasks(updated_at DESC, created_at "
      "DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_size_asc ON tasks(size, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_size_desc ON tasks(size DESC, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_progress_asc ON tasks(progress, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_progress_desc ON tasks(progress DESC, created_at DESC, "
      "id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_rank_asc ON tasks(status_rank, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_rank_desc ON tasks(status_rank DESC, created_at DESC, "
      "id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_priority_asc ON tasks(priority, created_at DESC, id)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_priority_desc ON tasks(priority DESC, created_at DESC, "
      "id)",
      // Substrings of three characters or more, for the search fallback: a superset of the rows
      // whose texts hold the word (it folds more than ASCII case), checked again by LIKE.
      "CREATE VIRTUAL TABLE IF NOT EXISTS tasks_trigram USING fts5(name, url, tags, domain, "
      "content='tasks', "
      "content_rowid='seq', tokenize='trigram')",
      "DROP TRIGGER IF EXISTS tasks_trigram_ai",
      "DROP TRIGGER IF EXISTS tasks_trigram_ad",
      "DROP TRIGGER IF EXISTS tasks_trigram_au",
      ContentTriggers("tasks_trigram")[0],
      ContentTriggers("tasks_trigram")[1],
      ContentTriggers("tasks_trigram")[2],
      "INSERT INTO tasks_trigram(tasks_trigram) VALUES ('rebuild')",
  };
  return kStatements;
}

const std::vector<std::string_view>& ArchivedListSchema() {
  // Every list index also holds archived, so that the lists that leave archived tasks out (the
  // usual one) walk the index in order and skip those rows without reading the table.
  struct ListIndex {
    std::string_view name, columns, where;
  };
  constexpr ListIndex kIndexes[] = {
      {"idx_tasks_created", "created_at, id", ""},
      {"idx_tasks_created_desc", "created_at DESC, id", ""},
      {"idx_tasks_completed", "completed_at, created_at DESC, id", "completed_at IS NOT NULL"},
      {"idx_tasks_completed_desc", "completed_at DESC, created_at DESC, id",
       "completed_at IS NOT NULL"},
      {"idx_tasks_uncompleted", "created_at DESC, id", "completed_at IS NULL"},
      {"idx_tasks_name", "name_key, created_at DESC, id", ""},
      {"idx_tasks_name_desc", "name_key DESC, created_at DESC, id", ""},
      {"idx_tasks_updated", "updated_at, created_at DESC, id", ""},
      {"idx_tasks_updated_desc", "updated_at DESC, created_at DESC, id", ""},
      {"idx_tasks_size_asc", "size, created_at DESC, id", ""},
      {"idx_tasks_size_desc", "size DESC, created_at DESC, id", ""},
      {"idx_tasks_progress_asc", "progress, created_at DESC, id", ""},
      {"idx_tasks_progress_desc", "progress DESC, created_at DESC, id", ""},
      {"idx_tasks_rank_asc", "status_rank, created_at DESC, id", ""},
      {"idx_tasks_rank_desc", "status_rank DESC, created_at DESC, id", ""},
      {"idx_tasks_priority_asc", "priority, created_at DESC, id", ""},
      {"idx_tasks_priority_desc", "priority DESC, created_at DESC, id", ""},
  };
  static const std::vector<std::string> kOwned = [&] {
    std::vector<std::string> out;
    for (const auto& ix : kIndexes) {
      out.push_back(fmt::format("DROP INDEX IF EXISTS {}", ix.name));
      out.push_back(fmt::format("CREATE INDEX {} ON tasks({}, archived){}", ix.name, ix.columns,
                                ix.where.empty() ? "" : fmt::format(" WHERE {}", ix.where)));
    }
    for (std::string_view st : {
             // The number of tasks per status and archived flag, kept by the rows' own triggers,
             // so that a list's total without conditions (or by these alone) reads a few rows
             // instead of counting them all. Version 4 counted by status only.
             "DROP TRIGGER IF EXISTS task_counts_ai",
             "DROP TRIGGER IF EXISTS task_counts_ad",
             "DROP TRIGGER IF EXISTS task_counts_au",
             "DROP TABLE IF EXISTS task_counts",
             "CREATE TABLE task_counts (status TEXT NOT NULL, archived INTEGER NOT NULL, n INTEGER "
             "NOT NULL, PRIMARY KEY (status, archived)) WITHOUT ROWID",
             R"(CREATE TRIGGER task_counts_ai AFTER INSERT ON tasks BEGIN
  INSERT INTO task_counts(status, archived, n) VALUES (new.status, new.archived, 1)
  ON CONFLICT(status, archived) DO UPDATE SET n = n + 1;
END)",
             R"(CREATE TRIGGER task_counts_ad AFTER DELETE ON tasks BEGIN
  UPDATE task_counts SET n = n - 1 WHERE status = old.status AND archived = old.archived;
END)",
             R"(CREATE TRIGGER task_counts_au AFTER UPDATE OF status, archived ON tasks
WHEN old.status IS NOT new.status OR old.archived IS NOT new.archived
BEGIN
  UPDATE task_counts SET n = n - 1 WHERE status = old.status AND archived = old.archived;
  INSERT INTO task_counts(status, archived, n) VALUES (new.status, new.archived, 1)
  ON CONFLICT(status, archived) DO UPDATE SET n = n + 1;
END)",
             "INSERT INTO task_counts(status, archived, n) SELECT status, archived, COUNT(*) FROM "
             "tasks GROUP BY status, archived",
         }) {
      out.emplace_back(st);
    }
    return out;
  }();
  static const std::vector<std::string_view> kStatements(kOwned.begin(), kOwned.end());
  return kStatements;
}

const std::vector<std::string_view>& ShortSubstringSchema() {
  // Contentless: its text is short_grams() of the row, which a delete must hand back the same.
  // Only rowids are kept (detail none): every term asked for is a whole trigram. Every statement
  // may run again over a file that has them already.
  static const std::vector<std::string_view> kStatements = {
      "CREATE VIRTUAL TABLE IF NOT EXISTS tasks_short USING fts5(text, content='', "
      "detail='none', tokenize='trigram case_sensitive 1')",
      "DROP TRIGGER IF EXISTS tasks_short_ai",
      "DROP TRIGGER IF EXISTS tasks_short_ad",
      "DROP TRIGGER IF EXISTS tasks_short_au",
      R"(CREATE TRIGGER tasks_short_ai AFTER INSERT ON tasks BEGIN
  INSERT INTO tasks_short(rowid, text)
  VALUES (new.seq, short_grams(new.name, new.url, new.tags, new.domain));
END)",
      R"(CREATE TRIGGER tasks_short_ad AFTER DELETE ON tasks BEGIN
  INSERT INTO tasks_short(tasks_short, rowid, text)
  VALUES ('delete', old.seq, short_grams(old.name, old.url, old.tags, old.domain));
END)",
      R"(CREATE TRIGGER tasks_short_au AFTER UPDATE OF name, url, tags, domain ON tasks
WHEN old.name IS NOT new.name OR old.url IS NOT new.url OR old.tags IS NOT new.tags
  OR old.domain IS NOT new.domain
BEGIN
  INSERT INTO tasks_short(tasks_short, rowid, text)
  VALUES ('delete', old.seq, short_grams(old.name, old.url, old.tags, old.domain));
  INSERT INTO tasks_short(rowid, text)
  VALUES (new.seq, short_grams(new.name, new.url, new.tags, new.domain));
END)",
      "INSERT INTO tasks_short(tasks_short) VALUES ('delete-all')",
      "INSERT INTO tasks_short(rowid, text) SELECT seq, short_grams(name, url, tags, domain) "
      "FROM tasks",
  };
  return kStatements;
}

const std::vector<std::string_view>& DeepListSchema() {
  // The domain filter's index holds the default order's columns and archived too, so that its
  // count, its order and the archived condition read no table row. The tasks per creation span,
  // status and archived flag, at two widths (2^40 ns, about 18 minutes, and 64 of those), kept by
  // the rows' own triggers: a deep page by creation time or status finds the span its offset falls
  // in from a few counts and walks only that span. Every statement may run again over a file that
  // has them already.
  static const std::vector<std::string_view> kStatements = {
      "DROP INDEX IF EXISTS idx_tasks_domain",
      "CREATE INDEX idx_tasks_domain ON tasks(domain_rev, created_at, id, archived)",
      // The full-text index's terms, read only to learn whether a word begins another one.
      "CREATE VIRTUAL TABLE IF NOT EXISTS tasks_fts_terms USING fts5vocab(tasks_fts, instance)",
      "DROP TRIGGER IF EXISTS task_spans_ai",
      "DROP TRIGGER IF EXISTS task_spans_ad",
      "DROP TRIGGER IF EXISTS task_spans_au",
      "DROP TABLE IF EXISTS task_spans",
      "CREATE TABLE task_spans (level INTEGER NOT NULL, span INTEGER NOT NULL, status TEXT NOT "
      "NULL, archived INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (level, span, status, "
      "archived)) WITHOUT ROWID",
      R"(CREATE TRIGGER task_spans_ai AFTER INSERT ON tasks BEGIN
  INSERT INTO task_spans(level, span, status, archived, n)
  VALUES (0, new.created_at >> 40, new.status, new.archived, 1),
    (1, new.created_at >> 46, new.status, new.archived, 1)
  ON CONFLICT(level, span, status, archived) DO UPDATE SET n = n + 1;
END)",
      R"(CREATE TRIGGER task_spans_ad AFTER DELETE ON tasks BEGIN
  UPDATE task_spans SET n = n - 1 WHERE level = 0 AND span = old.created_at >> 40
    AND status = old.status AND archived = old.archived;
  UPDATE task_spans SET n = n - 1 WHERE level = 1 AND span = old.created_at >> 46
    AND status = old.status AND archived = old.archived;
END)",
      R"(CREATE TRIGGER task_spans_au AFTER UPDATE OF status, archived, created_at ON tasks
WHEN old.status IS NOT new.status OR old.archived IS NOT new.archived
  OR old.created_at IS NOT new.created_at
BEGIN
  UPDATE task_spans SET n = n - 1 WHERE level = 0 AND span = old.created_at >> 40
    AND status = old.status AND archived = old.archived;
  UPDATE task_spans SET n = n - 1 WHERE level = 1 AND span = old.created_at >> 46
    AND status = old.status AND archived = old.archived;
  INSERT INTO task_spans(level, span, status, archived, n)
  VALUES (0, new.created_at >> 40, new.status, new.archived, 1),
    (1, new.created_at >> 46, new.status, new.archived, 1)
  ON CONFLICT(level, span, status, archived) DO UPDATE SET n = n + 1;
END)",
      "INSERT INTO task_spans(level, span, status, archived, n) SELECT 0, created_at >> 40, "
      "status, archived, COUNT(*) FROM tasks GROUP BY 2, 3, 4",
      "INSERT INTO task_spans(level, span, status, archived, n) SELECT 1, created_at >> 46, "
      "status, archived, COUNT(*) FROM tasks GROUP BY 2, 3, 4",
  };
  return kStatements;
}

const std::vector<std::string_view>& SearchVersionSchema() {
  // What a search finds, which of it is archived and when it was created cannot change while the
  // number stays: a list keeps a search's matches under the number it read in the same snapshot.
  // Every statement may run again over a file that has them already.
  static const std::vector<std::string_view> kStatements = {
      "CREATE TABLE IF NOT EXISTS search_version (id INTEGER PRIMARY KEY CHECK (id = 1), n "
      "INTEGER NOT NULL)",
      "INSERT OR IGNORE INTO search_version(id, n) VALUES (1, 0)",
      "DROP TRIGGER IF EXISTS search_version_ai",
      "DROP TRIGGER IF EXISTS search_version_ad",
      "DROP TRIGGER IF EXISTS search_version_au",
      R"(CREATE TRIGGER search_version_ai AFTER INSERT ON tasks BEGIN
  UPDATE search_version SET n = n + 1 WHERE id = 1;
END)",
      R"(CREATE TRIGGER search_version_ad AFTER DELETE ON tasks BEGIN
  UPDATE search_version SET n = n + 1 WHERE id = 1;
END)",
      R"(CREATE TRIGGER search_version_au AFTER UPDATE OF name, url, tags, domain, archived,
  created_at, seq ON tasks
WHEN old.name IS NOT new.name OR old.url IS NOT new.url OR old.tags IS NOT new.tags
  OR old.domain IS NOT new.domain OR old.archived IS NOT new.archived
  OR old.created_at IS NOT new.created_at OR old.seq IS NOT new.seq
BEGIN
  UPDATE search_version SET n = n + 1 WHERE id = 1;
END)",
  };
  return kStatements;
}

const std::vector<std::string_view>& DigestOrderSchema() {
  // Many tasks can share a digest (one file fetched again and again): the duplicate check of each
  // finished one reads a few of the newest, which the old index could give only after sorting all
  // of them. Every statement may run again over a file that has them already.
  static const std::vector<std::string_view> kStatements = {
      "DROP INDEX IF EXISTS idx_tasks_sha256",
      "CREATE INDEX idx_tasks_sha256 ON tasks(sha256, created_at DESC, id DESC) "
      "WHERE sha256 <> ''",
  };
  return kStatements;
}

const std::vector<std::string_view>& OneWayListSchema() {
  // A list's order is the sort column in either direction, then created_at DESC and id ASC. One
  // index per column, ties stored oldest first and by id descending, gives the descending order
  // read backwards; the ascending order reads it forwards and turns each run of one value around
  // (see the list's reading). New tasks, the newest, go to the end of their value's run, so pages
  // fill as rows come. Every statement may run again over a file that has them already.
  struct ListIndex {
    std::string_view name, column, where;
  };
  constexpr std::string_view kDropped[] = {
      "idx_tasks_created_desc", "idx_tasks_completed_desc", "idx_tasks_name_desc",
      "idx_tasks_updated_desc", "idx_tasks_size_asc",       "idx_tasks_size_desc",
      "idx_tasks_progress_asc", "idx_tasks_progress_desc",  "idx_tasks_rank_asc",
      "idx_tasks_rank_desc",    "idx_tasks_priority_asc",   "idx_tasks_priority_desc",
  };
  constexpr ListIndex kIndexes[] = {
      {"idx_tasks_created", "", ""},
      {"idx_tasks_completed", "completed_at", "completed_at IS NOT NULL"},
      {"idx_tasks_uncompleted", "", "completed_at IS NULL"},
      {"idx_tasks_name", "name_key", ""},
      {"idx_tasks_updated", "updated_at", ""},
      {"idx_tasks_size", "size", ""},
      {"idx_tasks_progress", "progress", ""},
      {"idx_tasks_rank", "status_rank", ""},
      {"idx_tasks_priority", "priority", ""},
  };
  static const std::vector<std::string> kOwned = [&] {
    std::vector<std::string> out;
    for (std::string_view name : kDropped)
      out.push_back(fmt::format("DROP INDEX IF EXISTS {}", name));
    for (const auto& ix : kIndexes) {
      out.push_back(fmt::format("DROP INDEX IF EXISTS {}", ix.name));
      out.push_back(fmt::format("CREATE INDEX {} ON tasks({}{}created_at, id DESC, archived){}",
                                ix.name, ix.column, ix.column.empty() ? "" : ", ",
                                ix.where.empty() ? "" : fmt::format(" WHERE {}", ix.where)));
    }
    // The substring indexes only narrow what LIKE then checks: rowids alone (detail none) and no
    // column sizes, which nothing ranks by; the trigram query asks for each trigram of a word.
    // The full-text index keeps its positions (phrases) but drops its column sizes too.
    for (std::string_view st : {
             "DROP TABLE IF EXISTS tasks_trigram",
             "CREATE VIRTUAL TABLE tasks_trigram USING fts5(name, url, tags, domain, "
             "content='tasks', content_rowid='seq', detail='none', columnsize=0, "
             "tokenize='trigram')",
             "INSERT INTO tasks_trigram(tasks_trigram) VALUES ('rebuild')",
             "DROP TABLE IF EXISTS tasks_short",
             "CREATE VIRTUAL TABLE tasks_short USING fts5(text, content='', detail='none', "
             "columnsize=0, tokenize='trigram case_sensitive 1')",
             "INSERT INTO tasks_short(rowid, text) SELECT seq, short_grams(name, url, tags, "
             "domain) FROM tasks",
             "DROP TABLE IF EXISTS tasks_fts",
             "CREATE VIRTUAL TABLE tasks_fts USING fts5(name, url, tags, domain, content='tasks', "
             "content_rowid='seq', columnsize=0, tokenize='unicode61 remove_diacritics 2')",
             "INSERT INTO tasks_fts(tasks_fts) VALUES ('rebuild')",
             // The rows behind the last raises of search_version, so that a search's kept
             // matches outlive a change to rows that neither matched nor match now.
             "CREATE TABLE IF NOT EXISTS search_changes (n INTEGER PRIMARY KEY, seq INTEGER NOT "
             "NULL)",
             "DROP TRIGGER IF EXISTS search_version_ai",
             "DROP TRIGGER IF EXISTS search_version_ad",
             "DROP TRIGGER IF EXISTS search_version_au",
             R"(CREATE TRIGGER search_version_ai AFTER INSERT ON tasks BEGIN
  UPDATE search_version SET n = n + 1 WHERE id = 1;
  INSERT INTO search_changes(n, seq) SELECT n, new.seq FROM search_version WHERE id = 1;
  DELETE FROM search_changes WHERE n <= (SELECT n FROM search_version WHERE id = 1) - 256;
END)",
             R"(CREATE TRIGGER search_version_ad AFTER DELETE ON tasks BEGIN
  UPDATE search_version SET n = n + 1 WHERE id = 1;
  INSERT INTO search_changes(n, seq) SELECT n, old.seq FROM search_version WHERE id = 1;
  DELETE FROM search_changes WHERE n <= (SELECT n FROM search_version WHERE id = 1) - 256;
END)",
             R"(CREATE TRIGGER search_version_au AFTER UPDATE OF name, url, tags, domain, archived,
  created_at, seq ON tasks
WHEN old.name IS NOT new.name OR old.url IS NOT new.url OR old.tags IS NOT new.tags
  OR old.domain IS NOT new.domain OR old.archived IS NOT new.archived
  OR old.created_at IS NOT new.created_at OR old.seq IS NOT new.seq
BEGIN
  UPDATE search_version SET n = n + 1 WHERE id = 1;
  INSERT INTO search_changes(n, seq) SELECT n, old.seq FROM search_version WHERE id = 1;
  UPDATE search_version SET n = n + 1 WHERE id = 1 AND old.seq IS NOT new.seq;
  INSERT INTO search_changes(n, seq) SELECT n, new.seq FROM search_version
    WHERE id = 1 AND old.seq IS NOT new.seq;
  DELETE FROM search_changes WHERE n <= (SELECT n FROM search_version WHERE id = 1) - 256;
END)",
         }) {
      out.emplace_back(st);
    }
    return out;
  }();
  static const std::vector<std::string_view> kStatements(kOwned.begin(), kOwned.end());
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
