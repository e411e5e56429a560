// The migration runner: each version in its own BEGIN IMMEDIATE transaction together with its
// schema_migrations row, re-checked inside the transaction so that two processes opening the same
// new file apply it once.
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/queues.h"
#include "store/schema.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

int64_t UnixNanos(core::Time t) { return t.time_since_epoch().count(); }

struct Migration {
  int version;
  std::string_view name;
  std::vector<std::string_view> statements;
  core::Result<bool> (*step)(Store&, const core::Context&, Tx&);
};

// The name a CREATE statement gives ("CREATE [UNIQUE|VIRTUAL] TABLE|INDEX|TRIGGER [IF NOT EXISTS]
// <name> ..."); empty for any other statement.
std::string_view CreatedName(std::string_view sql) {
  auto word = [&]() {
    size_t start = sql.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::string_view();
    sql.remove_prefix(start);
    std::string_view w = sql.substr(0, sql.find_first_of(" \n("));
    sql.remove_prefix(w.size());
    return w;
  };
  if (word() != "CREATE") return {};
  std::string_view kind = word();
  if (kind == "UNIQUE" || kind == "VIRTUAL") kind = word();
  if (kind != "TABLE" && kind != "INDEX" && kind != "TRIGGER") return {};
  std::string_view name = word();
  if (name == "IF") {
    word();  // NOT
    word();  // EXISTS
    name = word();
  }
  return name;
}

// The object a "DROP TABLE|INDEX|TRIGGER [IF EXISTS] <name>" or an "INSERT INTO <name>" statement
// names; empty for any other statement.
std::string_view TargetName(std::string_view sql) {
  std::string_view rest;
  if (sql.starts_with("INSERT INTO ")) {
    rest = sql.substr(12);
  } else if (sql.starts_with("DROP ")) {
    rest = sql.substr(sql.find(' ', 5) + 1);
    if (rest.starts_with("IF EXISTS ")) rest.remove_prefix(10);
  } else {
    return {};
  }
  return rest.substr(0, rest.find_first_of(" \n("));
}

// What makes an empty file the newest schema at once: each version's statements in order without
// its drops, of the objects a later version makes again only that last making, none of the objects
// a later version drops for good, and no rows written into an object not yet made (an empty file
// has no rows for the other statements to carry over, and they cost as little as they do).
std::vector<std::vector<std::string_view>> FreshStatements(const std::vector<Migration>& all) {
  constexpr size_t kNever = SIZE_MAX;
  std::map<std::string_view, size_t> last;  // object name -> index of its last making
  size_t at = 0;
  for (const auto& m : all) {
    for (std::string_view sql : m.statements) {
      if (std::string_view name = CreatedName(sql); !name.empty()) {
        last[name] = at;
      } else if (sql.starts_with("DROP ")) {
        if (auto it = last.find(TargetName(sql)); it != last.end()) it->second = kNever;
      }
      ++at;
    }
  }
  std::vector<std::vector<std::string_view>> out;
  at = 0;
  for (const auto& m : all) {
    auto& kept = out.emplace_back();
    for (std::string_view sql : m.statements) {
      std::string_view name = CreatedName(sql);
      const bool superseded = !name.empty() && last[name] != at;
      auto target = last.find(TargetName(sql));
      const bool unmade = sql.starts_with("INSERT INTO ") && target != last.end() &&
                          (target->second == kNever || target->second > at);
      if (!sql.starts_with("DROP ") && !superseded && !unmade) kept.push_back(sql);
      ++at;
    }
  }
  return out;
}

}  // namespace

core::Result<void> Store::SeedDefaultQueues(Tx& tx) {
  auto now = core::SystemClock().Now();
  struct Seed {
    std::string_view id, name;
  };
  constexpr Seed kQueues[] = {{"main", "Main"}, {"scheduled", "Scheduled"}};
  auto stmt = tx.Prepare("INSERT OR IGNORE INTO queues(id, name, ord, data) VALUES (?, ?, ?, ?)");
  if (!stmt) return core::Fail(stmt.error());
  for (int64_t i = 0; i < 2; ++i) {
    core::Queue q;
    q.id = kQueues[i].id;
    q.name = kQueues[i].name;
    q.order = i;
    q.priority = 1;
    q.created_at = now;
    auto data = core::DumpJson(core::ToJson(q));
    stmt->Reset();
    stmt->Bind(1, q.id).Bind(2, q.name).Bind(3, i).Bind(4, data);
    if (auto r = stmt->Run(); !r) return r;
  }
  return {};
}

void Store::Compact(Conn& writer) {
  if (auto r = writer.Exec("VACUUM"); !r) {
    db_.Logger().Warn("store: cannot compact the database", {{"error", r.error()}});
  }
  if (auto r = writer.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
    db_.Logger().Warn("store: cannot checkpoint the database", {{"error", r.error()}});
  }
}

core::Result<void> Store::Migrate(const core::Context& ctx, Conn& writer,
                                  const std::function<core::Result<void>()>& before_change) {
  static const std::vector<Migration> kMigrations = {
      {1, "initial schema", InitialSchema(),
       [](Store& s, const core::Context&, Tx& tx) -> core::Result<bool> {
         if (auto r = s.SeedDefaultQueues(tx); !r) return core::Fail(r.error());
         return false;
       }},
      {2,
       "move URL passwords into the sealed task secrets",
       {},
       [](Store& s, const core::Context& c, Tx& tx) { return s.MigrateURLPasswords(c, tx); }},
      {3, "status ranks in the lifecycle order of the web UI", {StatusRankSQL()}, nullptr},
      {4, "list indexes for every sort and the substring search", ListIndexSchema(), nullptr},
      {5, "list indexes and task counts that tell archived tasks apart", ArchivedListSchema(),
       nullptr},
      {6, "an index of one- and two-character substrings for the search", ShortSubstringSchema(),
       nullptr},
      {7, "a covering domain index and task counts per creation span for deep pages",
       DeepListSchema(), nullptr},
      {8, "a version of the searched texts, so that a search's matches are reused",
       SearchVersionSchema(), nullptr},
      {9, "the SHA-256 index in creation order, for the newest tasks of one digest",
       DigestOrderSchema(), nullptr},
      {10, "one list index per sort column and smaller search indexes", OneWayListSchema(),
       [](Store&, const core::Context&, Tx& tx) -> core::Result<bool> {
         // The dropped indexes leave their pages free: compact when there were rows.
         auto st = tx.Query("SELECT EXISTS(SELECT 1 FROM tasks)");
         if (!st) return core::Fail(st.error());
         auto row = st->Step();
         if (!row) return core::Fail(row.error());
         return *row && st->Int(0) != 0;
       }},
  };
  Conn::Watch watch(writer, ctx);
  auto known = writer.QueryText(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
  if (!known) return core::Fail(core::Wrap(known.error(), "store: read schema version"));
  if (*known == "0") {
    if (auto r = before_change(); !r) return r;
  }
  if (auto r =
          writer.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                      "name TEXT NOT NULL, applied_at INTEGER NOT NULL)");
      !r) {
    return core::Fail(core::Wrap(r.error(), "store: create schema_migrations"));
  }
  auto current = writer.QueryText("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!current) return core::Fail(core::Wrap(current.error(), "store: read schema version"));
  int version = std::stoi(*current);
  int newest = kMigrations.back().version;
  if (version > newest) {
    return core::Fail(core::Errorf("store: database schema v{} is newer than this Dovrik (v{})",
                                   version, newest));
  }
  if (version < newest) {
    if (auto r = before_change(); !r) return r;
  }
  bool changed = false;
  // One version's statements, its step and its record, inside the caller's transaction; whether
  // the step changed rows.
  auto apply = [&](const Migration& m,
                   const std::vector<std::string_view>& statements) -> core::Result<bool> {
    for (auto sql : statements) {
      if (auto r = writer.Exec(sql); !r) return core::Fail(r.error());
    }
    bool step_changed = false;
    if (m.step) {
      auto r = m.step(*this, ctx, writer);
      if (!r) return r;
      step_changed = *r;
    }
    auto ins =
        writer.Prepare("INSERT INTO schema_migrations(version, name, applied_at) VALUES (?, ?, ?)");
    if (!ins) return core::Fail(ins.error());
    ins->Bind(1, int64_t{m.version}).Bind(2, m.name).Bind(3, UnixNanos(core::SystemClock().Now()));
    if (auto r = ins->Run(); !r) return core::Fail(r.error());
    return step_changed;
  };
  // A new file gets every version in one transaction, made at the newest schema directly.
  auto run_fresh = [&]() -> core::Result<bool> {
    if (auto r = writer.Exec("BEGIN IMMEDIATE"); !r) {
      return core::Fail(core::Wrap(r.error(), "store: create the schema"));
    }
    auto rollback = [&] { (void)writer.Exec("ROLLBACK"); };
    // Another process may have made it meanwhile: the versions then run one by one, as over any
    // file that has some.
    auto now = writer.QueryText("SELECT COUNT(*) FROM schema_migrations");
    if (!now || *now != "0") {
      rollback();
      if (!now) return core::Fail(core::Wrap(now.error(), "store: read schema version"));
      return false;
    }
    static const std::vector<std::vector<std::string_view>> kFresh = FreshStatements(kMigrations);
    for (size_t i = 0; i < kMigrations.size(); ++i) {
      const Migration& m = kMigrations[i];
      auto r = apply(m, kFresh[i]);
      if (!r) {
        rollback();
        return core::Fail(core::Wrapf(r.error(), "store: migration {} ({})", m.version, m.name));
      }
      changed = changed || *r;
    }
    if (auto c = writer.Exec("COMMIT"); !c) {
      rollback();
      return core::Fail(core::Wrap(c.error(), "store: create the schema: commit"));
    }
    for (const auto& m : kMigrations) {
      db_.Logger().Info("store: applied migration",
                        {{"version", int64_t{m.version}}, {"name", std::string(m.name)}});
    }
    return true;
  };
  auto run = [&]() -> core::Result<void> {
    if (version == 0) {
      auto made = run_fresh();
      if (!made) return core::Fail(made.error());
      if (*made) return {};
    }
    for (const auto& m : kMigrations) {
      if (m.version <= version) continue;
      if (auto r = writer.Exec("BEGIN IMMEDIATE"); !r) {
        return core::Fail(core::Wrapf(r.error(), "store: migration {}", m.version));
      }
      auto rollback = [&] { (void)writer.Exec("ROLLBACK"); };
      auto applied = [&]() -> core::Result<bool> {
        auto count = writer.Prepare("SELECT COUNT(*) FROM schema_migrations WHERE version = ?");
        if (!count) return core::Fail(count.error());
        auto row = count->Bind(1, int64_t{m.version}).Step();
        if (!row) return row;
        return *row && count->Int(0) > 0;
      }();
      if (!applied) {
        rollback();
        return core::Fail(core::Wrapf(applied.error(), "store: migration {}", m.version));
      }
      if (*applied) {
        rollback();
        continue;
      }
      auto r = apply(m, m.statements);
      if (!r) {
        rollback();
        return core::Fail(core::Wrapf(r.error(), "store: migration {} ({})", m.version, m.name));
      }
      if (auto c = writer.Exec("COMMIT"); !c) {
        rollback();
        return core::Fail(core::Wrapf(c.error(), "store: migration {}: commit", m.version));
      }
      changed = changed || *r;
      db_.Logger().Info("store: applied migration",
                        {{"version", int64_t{m.version}}, {"name", std::string(m.name)}});
    }
    return {};
  };
  auto result = run();
  if (changed) Compact(writer);
  return result;
}

}  // namespace dovrik::store
