// Task rows and their sealed secrets. A task lives in one row of tasks (its JSON form plus the
// columns that lists, search and duplicate lookup read); its secrets are sealed with the store's
// cipher, bound to the task's id, and kept in task_secrets. Encoding and sealing happen before the
// write transaction begins, so the write lock is held only for the SQL.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <cctype>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/host.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/enum_names.h"
#include "core/timefmt.h"
#include "core/kind.h"
#include "core/text.h"
#include "core/url.h"
#include "core/url_password.h"
#include "store/internal/codec.h"
#include "store/internal/rows.h"
#include "store/normalize.h"
#include "store/schema.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

// The secrets as sealed: bound to the task id, so a blob copied onto another task is refused.
struct SealedSecrets {
  std::string task_id;
  core::TaskSecrets secrets;
  template <class V>
  void Fields(V& v) {
    v("taskId", task_id);
    v("secrets", secrets);
  }
};

const std::string& SelectFull() {
  static const std::string kSQL = fmt::format(
      "SELECT t.id, t.data, t.segments, s.sealed, {} FROM tasks t "
      "LEFT JOIN task_secrets s ON s.task_id = t.id WHERE t.id = ?",
      internal::kHeldColumns);
  return kSQL;
}

constexpr std::string_view kUpsertSecrets =
    "INSERT INTO task_secrets(task_id, sealed, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(task_id) DO UPDATE SET sealed = excluded.sealed, updated_at = excluded.updated_at";

constexpr int kForeignKeyFailed = 787;  // SQLITE_CONSTRAINT_FOREIGNKEY

core::Error NotFoundError(const core::TaskID& id) {
  return core::Annotate(core::ErrTaskNotFound, id);
}

core::Result<std::string> Dump(const core::Json& j) {
  try {
    return core::DumpJson(j);
  } catch (const std::exception& e) {
    return core::Fail(core::Error::New(e.what()));
  }
}

bool HasURLPassword(const core::Task& t) {
  if (core::SplitURLPassword(t.url).found) return true;
  for (const auto& m : t.mirrors) {
    if (core::SplitURLPassword(m).found) return true;
  }
  return core::SplitURLPassword(t.referer).found || core::SplitURLPassword(t.page_url).found;
}

// A copy without URL passwords and the passwords moved out of it.
std::pair<core::Task, core::StringMap> WithoutURLPasswords(const core::Task& task) {
  core::Task copy = task.Clone();
  copy.secrets.reset();
  core::MoveURLPasswords(&copy);
  core::StringMap moved;
  if (copy.secrets) moved = copy.secrets->url_passwords;
  copy.secrets.reset();
  if (task.secrets) {
    auto s = std::make_shared<core::TaskSecrets>(*task.secrets);
    for (const auto& [k, v] : moved) s->url_passwords[k] = v;
    copy.secrets = std::move(s);
  }
  copy.has_secrets = task.has_secrets;
  return {std::move(copy), std::move(moved)};
}

// The JSON text of a task as a row keeps it: without the members that hold what a new task holds
// (false, zero, an empty text, options at their defaults, ...), which reading fills in again, and
// without those the row's own columns hold. A list of paused tasks thus stores little more than
// its folders.
class StoredJson {
 public:
  static std::string Of(const core::Task& task) {
    std::string out;
    StoredJson enc(out);
    const_cast<core::Task&>(task).Fields(enc);  // Fields() only reads through an encoder
    out += enc.first_ ? "{}" : "}";
    return out;
  }

  template <class T>
  void operator()(const char* name, const T& value, core::FieldOptions options = {}) {
    if (options.omit_empty && core::IsEmptyValue(value)) return;
    if (std::ranges::find(internal::kHeldMembers, std::string_view(name)) !=
        std::end(internal::kHeldMembers)) {
      return;
    }
    const size_t at = out_.size();
    out_ += first_ ? '{' : ',';
    out_ += '"';
    out_ += name;  // member names are plain ASCII words
    out_ += "\":";
    const size_t value_at = out_.size();
    core::AppendJsonText(out_, value);
    if (auto it = Defaults().find(name);
        it != Defaults().end() && std::string_view(out_).substr(value_at) == it->second) {
      out_.resize(at);
      return;
    }
    first_ = false;
  }

 private:
  explicit StoredJson(std::string& out) : out_(out) {}

  // Each member's text in a task as made.
  static const std::map<std::string_view, std::string>& Defaults() {
    static const std::map<std::string_view, std::string> kDefaults = [] {
      std::map<std::string_view, std::string> out;
      core::Task made;
      auto collect = [&](const char* name, const auto& value, core::FieldOptions = {}) {
        std::string text;
        core::AppendJsonText(text, value);
        out.emplace(name, std::move(text));
      };
      made.Fields(collect);
      return out;
    }();
    return kDefaults;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

namespace internal {

void ReadHeldColumns(const Stmt& row, int first, core::Task& task) {
  int c = first;
  task.id.assign(row.TextView(c++));
  if (auto k = core::ParseEnum<core::Kind>(row.TextView(c++))) task.kind = *k;
  task.url.assign(row.TextView(c++));
  task.name.assign(row.TextView(c++));
  task.size = row.Int(c++);
  task.downloaded = row.Int(c++);
  if (auto st = core::ParseEnum<core::Status>(row.TextView(c++))) task.status = *st;
  task.priority = static_cast<core::Priority>(row.Int(c++));
  task.queue_id.assign(row.TextView(c++));
  task.group_id.assign(row.TextView(c++));
  task.category.assign(row.TextView(c++));
  task.favorite = row.Int(c++) != 0;
  task.archived = row.Int(c++) != 0;
  task.source.assign(row.TextView(c++));
  task.created_at = core::FromUnixNanos(row.Int(c++));
  task.updated_at = core::FromUnixNanos(row.Int(c++));
}

std::string HostOf(std::string_view raw) {
  auto s = raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto u = core::ParseURL(s);
  if (!u) return "";
  return core::NormalizeHost(u->Hostname());
}

std::string ReverseDomain(std::string_view host) {
  if (host.empty()) return "";
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty() || it != parts.rbegin()) out += '.';
    out += *it;
  }
  return out;
}

std::pair<std::string, std::string> ExtsOf(std::string_view name, std::string_view url) {
  std::string source(name);
  if (source.empty()) {
    auto u = core::ParseURL(url);
    if (u) {
      std::string_view p = u->path;
      if (p.empty()) {
        source.assign(1, '.');  // assign: g++ 12 misreports "=" of a short literal (-Wrestrict)
      } else {
        while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        if (p == "/") {
          source.assign(1, '/');
        } else {
          auto slash = p.rfind('/');
          source = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
        }
      }
    }
  }
  std::string full = core::Ext(source);
  auto dot = full.rfind('.');
  std::string last = dot == std::string::npos ? full : full.substr(dot + 1);
  return {last, full};
}

core::Result<TaskRow> TaskArgs(const core::Task* task, core::Time now) {
  if (task == nullptr || task->id.empty())
    return core::Fail(core::InvalidError("id", "task id is required"));
  core::Task copy = task->Clone();
  copy.secrets.reset();
  copy.segments.clear();
  copy.has_secrets = false;
  if (copy.created_at == core::Time{}) copy.created_at = now;
  if (copy.updated_at == core::Time{}) copy.updated_at = now;
  TaskRow row;
  row.id = copy.id;
  row.data = StoredJson::Of(copy);
  if (!task->segments.empty()) row.segments = core::JsonText(task->segments);
  row.status = std::string(core::ToString(copy.status));
  row.kind = std::string(core::ToString(copy.kind));
  row.queue_id = copy.queue_id;
  row.group_id = copy.group_id;
  row.category = copy.category;
  row.favorite = copy.favorite;
  row.archived = copy.archived;
  row.source = copy.source;
  row.name = copy.name;
  row.url = copy.url;
  for (size_t i = 0; i < copy.tags.size(); ++i) row.tags += (i ? " " : "") + copy.tags[i];
  row.size = copy.size;
  row.downloaded = copy.downloaded;
  if (copy.size > 0) {
    row.progress =
        std::min(1.0, static_cast<double>(copy.downloaded) / static_cast<double>(copy.size));
  } else {
    row.progress = copy.status == core::Status::kCompleted ? 1.0 : -1.0;
  }
  row.priority = copy.priority;
  row.created_at = copy.created_at.time_since_epoch().count();
  if (copy.completed_at && *copy.completed_at != core::Time{}) {
    row.completed_at = copy.completed_at->time_since_epoch().count();
  }
  row.updated_at = copy.updated_at.time_since_epoch().count();
  row.sha256 = core::AsciiLower(copy.sha256);
  row.has_error = copy.error != nullptr;
  return row;
}

namespace {

// The columns of a task row in the order TaskColumns gives their values; the id first.
constexpr std::array<std::string_view, kTaskColumnCount> kTaskColumnNames = {
    "id",           "status",     "status_rank", "kind",       "queue_id", "group_id",
    "category",     "favorite",   "archived",    "source",     "name",     "name_key",
    "url",          "url_norm",   "domain",      "domain_rev", "ext",      "ext_full",
    "tags",         "size",       "downloaded",  "progress",   "priority", "created_at",
    "completed_at", "updated_at", "sha256",      "has_error",  "data",     "segments"};

}  // namespace

TaskColumns::TaskColumns(const TaskRow& r)
    : name_key_(core::AsciiLower(r.name)), url_norm_(NormalizeURL(r.url)), host_(HostOf(r.url)) {
  domain_rev_ = ReverseDomain(host_);
  std::tie(ext_, ext_full_) = ExtsOf(r.name, r.url);
  values_ = {r.id,
             r.status,
             int64_t{StatusRank(r.status)},
             r.kind,
             r.queue_id,
             r.group_id,
             r.category,
             int64_t{r.favorite},
             int64_t{r.archived},
             r.source,
             r.name,
             name_key_,
             r.url,
             url_norm_,
             host_,
             domain_rev_,
             ext_,
             ext_full_,
             r.tags,
             r.size,
             r.downloaded,
             r.progress,
             int64_t{r.priority},
             r.created_at,
             r.completed_at ? ColumnValue(*r.completed_at) : ColumnValue(),
             r.updated_at,
             r.sha256,
             int64_t{r.has_error},
             r.data,
             r.segments ? ColumnValue(std::string_view(*r.segments)) : ColumnValue()};
}

namespace {

void BindColumn(Stmt& st, int i, const ColumnValue& v) {
  if (auto* n = std::get_if<int64_t>(&v)) {
    st.Bind(i, *n);
  } else if (auto* d = std::get_if<double>(&v)) {
    st.Bind(i, *d);
  } else if (auto* text = std::get_if<std::string_view>(&v)) {
    st.Bind(i, *text);
  } else {
    st.BindNull(i);
  }
}

// Whether column col of the current row holds v; a real stored as an integer counts.
bool HoldsColumn(const Stmt& st, int col, const ColumnValue& v) {
  if (auto* n = std::get_if<int64_t>(&v)) return st.IsInt(col) && st.Int(col) == *n;
  if (auto* d = std::get_if<double>(&v)) return st.IsNumber(col) && st.Real(col) == *d;
  if (auto* text = std::get_if<std::string_view>(&v)) {
    return st.IsText(col) && st.TextView(col) == *text;
  }
  return st.IsNull(col);
}

}  // namespace

void BindTaskRow(Stmt& st, const TaskRow& r) {
  st.Reset();
  const TaskColumns columns(r);
  const auto& values = columns.values();
  for (size_t i = 0; i < values.size(); ++i) BindColumn(st, static_cast<int>(i + 1), values[i]);
}

namespace {

// Rows per insert statement: powers of two up to this, so that a few statements stay compiled.
constexpr size_t kMaxRowsPerInsert = 64;

// The upsert of n rows.
std::string MakeUpsertSQL(size_t n) {
  std::string names, marks, sets;
  for (std::string_view name : kTaskColumnNames) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += name;
    marks += '?';
    if (name == "id") continue;
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{0} = excluded.{0}", name);
  }
  std::string rows;
  for (size_t i = 0; i < n; ++i) rows += fmt::format("{}({})", i ? ", " : "", marks);
  return fmt::format("INSERT INTO tasks({}) VALUES {} ON CONFLICT(id) DO UPDATE SET {}", names,
                     rows, sets);
}

// The upsert of n rows; n is a power of two up to kMaxRowsPerInsert.
const std::string& UpsertTaskRowsSQL(size_t n) {
  static const auto kSQL = [] {
    std::array<std::string, std::bit_width(kMaxRowsPerInsert)> sql;
    for (size_t k = 0; k < sql.size(); ++k) sql[k] = MakeUpsertSQL(size_t{1} << k);
    return sql;
  }();
  return kSQL[static_cast<size_t>(std::countr_zero(n))];
}

}  // namespace

const std::string& UpsertTaskSQL() { return UpsertTaskRowsSQL(1); }

const std::string& StoredTaskSQL() {
  static const std::string kSQL = [] {
    std::string names;
    for (std::string_view name : kTaskColumnNames) names += fmt::format(", {}", name);
    return fmt::format("SELECT seq{} FROM tasks WHERE id = ?", names);
  }();
  return kSQL;
}

core::Result<bool> UpdateTaskRow(Conn& tx, Stmt& stored, const TaskRow& row) {
  stored.Reset();
  auto found = stored.Bind(1, row.id).Step();
  if (!found) return core::Fail(found.error());
  if (!*found) return false;
  const TaskColumns columns(row);
  const auto& values = columns.values();
  // Only the columns that differ are set: an index or trigger over unchanged columns is then not
  // rewritten, which for a progress save is most of them.
  std::vector<size_t> changed;
  for (size_t i = 1; i < values.size(); ++i) {
    if (!HoldsColumn(stored, static_cast<int>(i + 1), values[i])) changed.push_back(i);
  }
  const int64_t seq = stored.Int(0);
  stored.Reset();
  if (changed.empty()) return true;
  std::string sql = "UPDATE tasks SET ";
  for (size_t k = 0; k < changed.size(); ++k) {
    sql += fmt::format("{}{} = ?{}", k ? ", " : "", kTaskColumnNames[changed[k]], k + 1);
  }
  sql += fmt::format(" WHERE seq = ?{}", changed.size() + 1);
  auto update = tx.Prepare(sql);
  if (!update) return core::Fail(update.error());
  for (size_t k = 0; k < changed.size(); ++k) {
    BindColumn(*update, static_cast<int>(k + 1), values[changed[k]]);
  }
  update->Bind(static_cast<int>(changed.size() + 1), seq);
  if (auto r = update->Run(); !r) return core::Fail(r.error());
  return true;
}

core::Result<void> InsertTaskRows(Conn& tx, std::span<const TaskRow* const> rows) {
  while (!rows.empty()) {
    const size_t n = std::bit_floor(std::min(rows.size(), kMaxRowsPerInsert));
    auto insert = tx.Prepare(UpsertTaskRowsSQL(n));
    if (!insert) return core::Fail(insert.error());
    int param = 1;
    for (const TaskRow* row : rows.first(n)) {
      const TaskColumns columns(*row);
      for (const ColumnValue& v : columns.values()) BindColumn(*insert, param++, v);
    }
    if (auto r = insert->Run(); !r) {
      return core::Fail(n == 1 ? core::Wrapf(r.error(), "store: save task {}", rows.front()->id)
                               : core::Wrapf(r.error(), "store: save tasks {} and {} more",
                                             rows.front()->id, n - 1));
    }
    rows = rows.subspan(n);
  }
  return {};
}

}  // namespace internal

namespace {

// A task's row and sealed secrets, made before its save's transaction begins.
struct Prepared {
  internal::TaskRow row;
  std::optional<core::Bytes> sealed;
  std::optional<core::StringMap> merge;
};

}  // namespace

core::Result<core::Bytes> internal::Secrets::SealSecrets(const core::TaskID& id,
                                                         const core::TaskSecrets* secrets) {
  if (core::IsEmpty(secrets)) return core::Bytes();
  if (!cipher_) return core::Fail(ErrNoCipher);
  auto text = Dump(core::ToJson(SealedSecrets{id, *secrets}));
  if (!text) return core::Fail(text.error());
  auto sealed = cipher_->Seal(core::Bytes(text->begin(), text->end()));
  if (!sealed) return core::Fail(core::Wrap(sealed.error(), "store: seal secrets"));
  return sealed;
}

core::Result<core::TaskSecrets> internal::Secrets::OpenSecrets(const core::TaskID& id,
                                                               const core::Bytes& sealed) {
  if (!cipher_) return core::Fail(ErrNoCipher);
  auto plain = cipher_->Open(sealed);
  if (!plain) return core::Fail(plain.error());
  auto j = core::ParseJson(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!j) return core::Fail(j.error());
  auto s = core::FromJson<SealedSecrets>(*j);
  if (!s) return core::Fail(s.error());
  if (s->task_id != id) {
    return core::Fail(core::Error::New("sealed secrets belong to another task"));
  }
  return std::move(s->secrets);
}

core::Result<void> internal::Secrets::UpsertSecrets(Tx& tx, Stmt* cached, const core::TaskID& id,
                                                    const core::Bytes& sealed, core::Time at) {
  std::optional<Stmt> own;
  if (cached == nullptr) {
    auto st = tx.Prepare(kUpsertSecrets);
    if (!st) return core::Fail(st.error());
    own = std::move(*st);
    cached = &*own;
  }
  cached->Reset();
  cached->Bind(1, id).Bind(2, sealed).Bind(3, at.time_since_epoch().count());
  auto r = cached->Run();
  // Told by the extended code, not the message: the secrets of a task that is not stored.
  if (!r && SqliteCode(r.error()) == kForeignKeyFailed) return core::Fail(NotFoundError(id));
  return r;
}

core::Result<void> internal::Secrets::MergeURLPasswords(Tx& tx, const core::TaskID& id,
                                                        const core::StringMap& moved) {
  auto st = tx.Prepare("SELECT sealed FROM task_secrets WHERE task_id = ?");
  if (!st) return core::Fail(st.error());
  auto row = st->Bind(1, id).Step();
  if (!row) return core::Fail(row.error());
  core::TaskSecrets secrets;
  if (*row) {
    auto opened = OpenSecrets(id, st->Blob(0));
    if (!opened) {
      db_.Logger().Warn(
          "store: cannot decrypt task secrets: the password written in its URL is dropped",
          {{"task", id}, {"error", opened.error()}});
      return {};
    }
    secrets = std::move(*opened);
  }
  for (const auto& [k, v] : moved) secrets.url_passwords[k] = v;
  auto sealed = SealSecrets(id, &secrets);
  if (!sealed) return core::Fail(sealed.error());
  return UpsertSecrets(tx, nullptr, id, *sealed, db_.Clock().Now());
}

core::Result<void> TaskStore::SaveTask(const core::Context& ctx, const core::Task& task) {
  return SaveTasks(ctx, std::vector<const core::Task*>{&task});
}

core::Result<void> TaskStore::SaveTasks(const core::Context& ctx,
                                        const std::vector<core::Task>& tasks) {
  std::vector<const core::Task*> ptrs;
  ptrs.reserve(tasks.size());
  for (const auto& t : tasks) ptrs.push_back(&t);
  return SaveTasks(ctx, ptrs);
}

core::Result<void> TaskStore::SaveTasks(const core::Context& ctx,
                                        const std::vector<const core::Task*>& tasks,
                                        const std::vector<core::TaskID>& drop_states) {
  if (tasks.empty() && drop_states.empty()) return {};
  auto now = db_.Clock().Now();
  std::vector<Prepared> prepared;
  prepared.reserve(tasks.size());
  for (const core::Task* given : tasks) {
    if (given == nullptr) return core::Fail(core::InvalidError("id", "task id is required"));
    Prepared p;
    const core::Task* task = given;
    std::optional<core::Task> stripped;
    if (HasURLPassword(*given)) {
      auto [copy, moved] = WithoutURLPasswords(*given);
      stripped = std::move(copy);
      task = &*stripped;
      if (!moved.empty()) {
        if (secrets_.HasCipher()) {
          if (!given->secrets) p.merge = std::move(moved);
        } else {
          db_.Logger().Warn(
              "store: no encryption key: the password written in the task URL is not stored",
              {{"task", given->id}});
        }
      }
    }
    auto row = internal::TaskArgs(task, now);
    if (!row) return core::Fail(row.error());
    p.row = std::move(*row);
    auto sealed = secrets_.SealSecrets(task->id, task->secrets.get());
    if (!sealed) return core::Fail(sealed.error());
    if (!sealed->empty()) p.sealed = std::move(*sealed);
    prepared.push_back(std::move(p));
  }
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto stored = tx.Prepare(internal::StoredTaskSQL());
    if (!stored) return core::Fail(stored.error());
    std::optional<Stmt> secrets;
    // Secrets name their task, which must be stored first.
    auto save_secrets = [&](const Prepared& p) -> core::Result<void> {
      if (p.merge) {
        if (auto r = secrets_.MergeURLPasswords(tx, p.row.id, *p.merge); !r) {
          return core::Fail(core::Wrapf(r.error(), "store: save secrets of {}", p.row.id));
        }
      }
      if (p.sealed) {
        if (!secrets) {
          auto st = tx.Prepare(kUpsertSecrets);
          if (!st)
            return core::Fail(core::Wrapf(st.error(), "store: save secrets of {}", p.row.id));
          secrets = std::move(*st);
        }
        if (auto r = secrets_.UpsertSecrets(tx, &*secrets, p.row.id, *p.sealed, now); !r) {
          return core::Fail(core::Wrapf(r.error(), "store: save secrets of {}", p.row.id));
        }
      }
      return {};
    };
    // Tasks not stored yet go in together once the others are written.
    std::vector<const Prepared*> fresh;
    for (const auto& p : prepared) {
      auto updated = internal::UpdateTaskRow(tx, *stored, p.row);
      if (!updated)
        return core::Fail(core::Wrapf(updated.error(), "store: save task {}", p.row.id));
      if (!*updated) {
        fresh.push_back(&p);
        continue;
      }
      if (auto r = save_secrets(p); !r) return r;
    }
    std::vector<const internal::TaskRow*> rows;
    rows.reserve(fresh.size());
    for (const Prepared* p : fresh) rows.push_back(&p->row);
    if (auto r = internal::InsertTaskRows(tx, rows); !r) return r;
    for (const Prepared* p : fresh) {
      if (auto r = save_secrets(*p); !r) return r;
    }
    if (drop_states.empty()) return {};
    auto drop = tx.Prepare("DELETE FROM task_state WHERE task_id = ?");
    if (!drop) return core::Fail(drop.error());
    for (const auto& id : drop_states) {
      drop->Reset();
      if (auto r = drop->Bind(1, id).Run(); !r) {
        return core::Fail(core::Wrapf(r.error(), "store: delete resume state of {}", id));
      }
    }
    return {};
  });
}

core::Result<void> TaskStore::SetSecrets(const core::Context& ctx, const core::TaskID& id,
                                         const core::TaskSecrets* secrets) {
  if (core::IsEmpty(secrets)) return ClearSecrets(ctx, id);
  auto sealed = secrets_.SealSecrets(id, secrets);
  if (!sealed) return core::Fail(sealed.error());
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare("SELECT 1 FROM tasks WHERE id = ?");
    if (!st) return core::Fail(st.error());
    auto row = st->Bind(1, id).Step();
    if (!row) return core::Fail(row.error());
    if (!*row) return core::Fail(NotFoundError(id));
    return secrets_.UpsertSecrets(tx, nullptr, id, *sealed, db_.Clock().Now());
  });
}

core::Result<void> TaskStore::ClearSecrets(const core::Context& ctx, const core::TaskID& id) {
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare("DELETE FROM task_secrets WHERE task_id = ?");
    if (!st) return core::Fail(st.error());
    return st->Bind(1, id).Run();
  });
}

core::Result<core::Task> TaskStore::ScanFullTask(const Stmt& row) {
  auto id = row.Text(0);
  // In one pass over the text, as the lists decode their rows: no tree is built.
  auto decoded = internal::DecodeJson<core::Task>(row.Text(1));
  if (!decoded) return core::Fail(core::Wrapf(decoded.error(), "store: decode task {}", id));
  core::Task task = std::move(*decoded);
  internal::ReadHeldColumns(row, 4, task);
  if (!row.IsNull(2)) {
    auto text = row.Text(2);
    if (!text.empty()) {
      auto segments = internal::DecodeJson<std::vector<core::Segment>>(text);
      if (!segments) {
        return core::Fail(core::Wrapf(segments.error(), "store: decode segments of {}", id));
      }
      task.segments = std::move(*segments);
    }
  }
  if (!row.IsNull(3)) {
    task.has_secrets = true;
    auto secrets = secrets_.OpenSecrets(task.id, row.Blob(3));
    if (secrets) {
      task.secrets = std::make_shared<core::TaskSecrets>(std::move(*secrets));
    } else {
      db_.Logger().Warn("store: cannot decrypt task secrets",
                        {{"task", task.id}, {"error", secrets.error()}});
    }
  }
  return task;
}

core::Result<core::Task> TaskStore::GetTask(const core::Context& ctx, const core::TaskID& id) {
  auto tasks = GetTasks(ctx, {id});
  if (!tasks) return core::Fail(tasks.error());
  if (tasks->empty()) return core::Fail(NotFoundError(id));
  return std::move(tasks->front());
}

core::Result<std::vector<core::Task>> TaskStore::GetTasks(const core::Context& ctx,
                                                          const std::vector<core::TaskID>& ids) {
  std::vector<core::Task> out;
  // Rows found by id, a few pages each: read without the map, so that loading many tasks (a
  // start-up, a bulk action) does not bring the whole table into the process's memory.
  auto r = db_.Lookup(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Prepare(SelectFull());
    if (!st) return core::Fail(st.error());
    for (const auto& id : ids) {
      st->Reset();
      auto row = st->Bind(1, id).Step();
      if (!row) return core::Fail(row.error());
      if (!*row) continue;
      auto task = ScanFullTask(*st);
      if (!task) return core::Fail(task.error());
      out.push_back(std::move(*task));
    }
    return {};
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<int64_t> TaskStore::DeleteTasks(const core::Context& ctx,
                                             const std::vector<core::TaskID>& ids) {
  if (ids.empty()) return 0;
  auto list = Dump(core::ToJson(ids));
  if (!list) return core::Fail(list.error());
  int64_t deleted = 0;
  auto r = db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto del = tx.Prepare("DELETE FROM tasks WHERE id IN (SELECT value FROM json_each(?))");
    if (!del) return core::Fail(del.error());
    if (auto r = del->Bind(1, *list).Run(); !r) return r;
    deleted = tx.Changes();
    auto logs =
        tx.Prepare("DELETE FROM task_logs WHERE task_id IN (SELECT value FROM json_each(?))");
    if (!logs) return core::Fail(logs.error());
    if (auto r = logs->Bind(1, *list).Run(); !r) return r;
    for (const auto& id : ids) db_.LogCounts().erase(id);
    return {};
  });
  if (!r) return core::Fail(r.error());
  return deleted;
}

core::Result<void> TaskStore::DeleteTask(const core::Context& ctx, const core::TaskID& id) {
  auto n = DeleteTasks(ctx, {id});
  if (!n) return core::Fail(n.error());
  if (*n == 0) return core::Fail(NotFoundError(id));
  return {};
}

core::Result<bool> Store::MigrateURLPasswords(const core::Context&, Tx& tx) {
  struct Row {
    std::string id;
    core::Task task;
    std::optional<std::string> segments;
  };
  std::vector<Row> rows;
  {
    auto st = tx.Prepare(fmt::format(
        "SELECT t.id, t.data, t.segments, {} FROM tasks t WHERE instr(t.data, '@') > 0 OR "
        "instr(t.url, '@') > 0",
        internal::kHeldColumns));
    if (!st) return core::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (!*row) break;
      auto decoded = internal::DecodeJson<core::Task>(st->TextView(1));
      if (!decoded) return core::Fail(core::Wrapf(decoded.error(), "decode task {}", st->Text(0)));
      internal::ReadHeldColumns(*st, 3, *decoded);
      rows.push_back({st->Text(0), std::move(*decoded),
                      st->IsNull(2) ? std::nullopt : std::optional<std::string>(st->Text(2))});
    }
  }
  int64_t rewritten = 0, dropped = 0;
  std::optional<Stmt> upsert;
  for (auto& r : rows) {
    core::Task task = std::move(r.task);
    if (!HasURLPassword(task)) continue;
    if (r.segments && !r.segments->empty()) {
      auto segments = internal::DecodeJson<std::vector<core::Segment>>(*r.segments);
      if (!segments) {
        return core::Fail(core::Wrapf(segments.error(), "decode segments of {}", r.id));
      }
      task.segments = std::move(*segments);
    }
    auto [copy, moved] = WithoutURLPasswords(task);
    auto row = internal::TaskArgs(&copy, db_.Clock().Now());
    if (!row) return core::Fail(row.error());
    if (!upsert) {
      auto st = tx.Prepare(internal::UpsertTaskSQL());
      if (!st) return core::Fail(st.error());
      upsert = std::move(*st);
    }
    internal::BindTaskRow(*upsert, *row);
    if (auto w = upsert->Run(); !w) return core::Fail(w.error());
    ++rewritten;
    if (!moved.empty()) {
      if (secrets_.HasCipher()) {
        if (auto m = secrets_.MergeURLPasswords(tx, copy.id, moved); !m) {
          return core::Fail(m.error());
        }
      } else {
        ++dropped;
      }
    }
  }
  if (rewritten == 0) return false;
  upsert.reset();
  if (auto r = tx.Exec("INSERT INTO tasks_fts(tasks_fts) VALUES('rebuild')"); !r) {
    return core::Fail(r.error());
  }
  if (dropped > 0) {
    db_.Logger().Warn(
        "store: passwords written in task URLs were removed: no encryption key is available to "
        "keep them; enter them again (or use a saved credential)",
        {{"tasks", dropped}});
  }
  db_.Logger().Info("store: passwords written in task URLs moved to the encrypted task secrets",
                    {{"tasks", rewritten - dropped}});
  return true;
}

}  // namespace dovrik::store
