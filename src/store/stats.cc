// Daily statistics keyed by local calendar day, and the recent network failures. A history is a
// series of calendar days counted back from today's local date, so a daylight-saving change can
// neither skip nor repeat a day; the network errors keep the newest records by id.
#include <time.h>

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "security/redact.h"
#include "store/internal/rows.h"
#include "store/store.h"

namespace dovrik::store {

namespace {

constexpr int kDefaultDays = 30;
constexpr int kMaxDays = 3660;
constexpr int kDomainsPerDay = 50;
constexpr size_t kMaxErrorMessage = 2048;
constexpr size_t kMaxErrorHost = 255;
constexpr int kDefaultErrors = 100;

// Checks the fixed shape first and then the calendar: "2024-02-29" passes, while "2023-02-29" has
// the right shape but fails ymd.ok().
bool ValidDayKey(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  // Subtracts '0' without a check, so it relies on the digit test above. "07" gives 0, then 0 * 10
  // + 7 = 7.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                  std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  return ymd.ok();
}

// Zero padding makes text order equal date order, which History's range conditions on the date
// column depend on.
std::string DayKey(std::chrono::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Today's local calendar date: the date at local noon of now's local day.
std::chrono::year_month_day LocalToday(core::Time now) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become March 2024 below.
  struct tm local {};
  localtime_r(&secs, &local);
  return std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

}  // namespace

// The counters are amounts to add, not new totals. The day row is written on every valid call; the
// category and domain rows only share out downloaded bytes, so their sums can be lower than the
// day's.
core::Result<void> StatsStore::AddDayStats(const core::Context& ctx, std::string_view date,
                                           int64_t downloaded, int64_t uploaded, int64_t completed,
                                           int64_t failed, std::string_view category,
                                           std::string_view domain) {
  if (!ValidDayKey(date)) {
    return core::Fail(core::InvalidError("date", "date must be formatted as YYYY-MM-DD"));
  }
  // The upserts add whatever they are given, so a negative amount would lower a stored total.
  if (downloaded < 0 || uploaded < 0 || completed < 0 || failed < 0) {
    return core::Fail(core::InvalidError("stats", "counters must not be negative"));
  }
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    // In the update a bare column is the stored value and excluded holds the new one: a day at 500
    // downloaded bytes that gets 200 more ends at 700.
    auto day = tx.Run(
        "INSERT INTO day_stats(date, downloaded, uploaded, completed, failed) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(date) DO UPDATE SET "
        "downloaded = downloaded + excluded.downloaded, uploaded = uploaded + excluded.uploaded, "
        "completed = completed + excluded.completed, failed = failed + excluded.failed",
        date, downloaded, uploaded, completed, failed);
    if (!day) return core::Fail(day.error());
    // Uploads are not split by category or domain, and a zero download would only leave an empty
    // row.
    if (downloaded > 0 && !category.empty()) {
      auto n = tx.Run(
          "INSERT INTO day_stats_category(date, category, bytes) VALUES (?, ?, ?) "
          "ON CONFLICT(date, category) DO UPDATE SET bytes = bytes + excluded.bytes",
          date, category, downloaded);
      if (!n) return core::Fail(n.error());
    }
    if (downloaded > 0 && !domain.empty()) {
      auto n = tx.Run(
          "INSERT INTO day_stats_domain(date, domain, bytes) VALUES (?, ?, ?) "
          "ON CONFLICT(date, domain) DO UPDATE SET bytes = bytes + excluded.bytes",
          date, domain, downloaded);
      if (!n) return core::Fail(n.error());
    }
    return {};
  });
}

// Returns one entry per day, oldest first and today last, including days that have no row. A
// request for 0 days gives 30 and one for 5000 gives 3660.
core::Result<std::vector<core::DayStats>> StatsStore::History(const core::Context& ctx, int days) {
  if (days <= 0) days = kDefaultDays;
  days = std::min(days, kMaxDays);
  // As sys_days the date is a plain day number, so subtracting days crosses month and year ends
  // correctly.
  std::chrono::sys_days today{LocalToday(db_.Clock().Now())};
  std::vector<core::DayStats> out(static_cast<size_t>(days));
  std::unordered_map<std::string, size_t> at;
  for (int i = 0; i < days; ++i) {
    // With 3 days and today 2024-03-01, i = 0 goes back two days to 2024-02-28, i = 1 gives
    // 2024-02-29 and i = 2 gives today.
    out[i].date = DayKey(today - std::chrono::days(days - 1 - i));
    at[out[i].date] = static_cast<size_t>(i);
  }
  // The pointers lead into out, which must not be resized while the queries run. A row whose date
  // is not one of the series' keys gives null and is skipped.
  auto entry = [&](const std::string& date) -> core::DayStats* {
    auto it = at.find(date);
    return it == at.end() ? nullptr : &out[it->second];
  };
  const std::string& first = out.front().date;
  const std::string& last = out.back().date;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(
        "SELECT date, downloaded, uploaded, completed, failed FROM day_stats "
        "WHERE date >= ? AND date <= ?",
        first, last);
    if (!st) return core::Fail(st.error());
    auto rows = st->Each([&](const Stmt& row) -> core::Result<void> {
      if (auto* d = entry(row.Text(0))) {
        d->downloaded = row.Int(1);
        d->uploaded = row.Int(2);
        d->completed = row.Int(3);
        d->failed = row.Int(4);
      }
      return {};
    });
    if (!rows) return rows;
    st = tx.Query(
        "SELECT date, category, bytes FROM day_stats_category WHERE date >= ? AND date <= ?", first,
        last);
    if (!st) return core::Fail(st.error());
    rows = st->Each([&](const Stmt& row) -> core::Result<void> {
      if (auto* d = entry(row.Text(0))) d->by_category[row.Text(1)] = row.Int(2);
      return {};
    });
    if (!rows) return rows;
    // Domains are ranked within each day by bytes, with the name breaking ties so that the cut is
    // repeatable. Of 60 domains on a day, ranks 51 to 60 are left out, so by_domain may not add up
    // to the day's downloads.
    st = tx.Query(
        "SELECT date, domain, bytes FROM (SELECT date, domain, bytes, ROW_NUMBER() OVER "
        "(PARTITION BY date ORDER BY bytes DESC, domain ASC) AS n FROM day_stats_domain "
        "WHERE date >= ? AND date <= ?) WHERE n <= ?",
        first, last, int64_t{kDomainsPerDay});
    if (!st) return core::Fail(st.error());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      if (auto* d = entry(row.Text(0))) d->by_domain[row.Text(1)] = row.Int(2);
      return {};
    });
  });
  if (!r) return core::Fail(r.error());
  return out;
}

// The query must take no parameters and yield one row with a number in its first column.
core::Result<int64_t> StatsStore::SumDays(const core::Context& ctx, std::string_view sql) {
  int64_t total = 0;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(sql);
    if (!st) return core::Fail(st.error());
    auto row = st->Step();
    if (!row) return core::Fail(row.error());
    // Read without looking at whether a row came: an aggregate without GROUP BY yields one even
    // for an empty table, where SUM is NULL and COALESCE makes it 0.
    total = st->Int(0);
    return {};
  });
  if (!r) return core::Fail(r.error());
  return total;
}

core::Result<int64_t> StatsStore::TotalDownloaded(const core::Context& ctx) {
  return SumDays(ctx, "SELECT COALESCE(SUM(downloaded), 0) FROM day_stats");
}

core::Result<int64_t> StatsStore::TotalUploaded(const core::Context& ctx) {
  return SumDays(ctx, "SELECT COALESCE(SUM(uploaded), 0) FROM day_stats");
}

core::Result<void> StatsStore::AddNetworkError(const core::Context& ctx,
                                               const core::NetworkErrorRecord& record) {
  // A default-constructed time means the caller set none, and the store's clock fills it in.
  auto at = record.time == core::Time{} ? db_.Clock().Now() : record.time;
  // Redaction comes before the cut; the other way round, a secret crossing the limit could lose
  // the part it is recognised by.
  auto message = core::CutUtf8(security::RedactString(record.message), kMaxErrorMessage);
  return db_.WriteTx(ctx, [&](Tx& tx) -> core::Result<void> {
    auto host = core::CutUtf8(record.host, kMaxErrorHost);
    // record.id is not used, since the table assigns the id. The kind is stored as its text, which
    // NetworkErrors parses back.
    auto n = tx.Run(
        "INSERT INTO network_errors(time, task_id, host, kind, code, message) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        core::UnixNanos(at), record.task_id, host, core::ToString(record.kind), record.code,
        message);
    if (!n) return core::Fail(n.error());
    // Ids only grow (AUTOINCREMENT), so the newest records are the highest ids.
    int64_t id = tx.LastInsertRowid();
    if (id > kMaxNetworkErrors) {
      // With a cap of 1000, say, id 1005 deletes ids up to 5 and leaves 6 to 1005. The cap counts
      // ids rather than rows, so gaps in the ids mean fewer records are kept.
      auto old = tx.Run("DELETE FROM network_errors WHERE id <= ?", id - kMaxNetworkErrors);
      if (!old) return core::Fail(old.error());
    }
    return {};
  });
}

core::Result<std::vector<core::NetworkErrorRecord>> StatsStore::NetworkErrors(
    const core::Context& ctx, int limit) {
  if (limit <= 0) limit = kDefaultErrors;
  // Asking for more than the cap is no error; the limit is lowered to it.
  int64_t n = std::min<int64_t>(limit, kMaxNetworkErrors);
  std::vector<core::NetworkErrorRecord> out;
  auto r = db_.Read(ctx, [&](Tx& tx) -> core::Result<void> {
    auto st = tx.Query(
        "SELECT id, time, task_id, host, kind, code, message FROM network_errors "
        "ORDER BY id DESC LIMIT ?",
        n);
    if (!st) return core::Fail(st.error());
    return st->Each([&](const Stmt& row) -> core::Result<void> {
      core::NetworkErrorRecord rec;
      rec.id = row.Int(0);
      rec.time = core::FromUnixNanos(row.Int(1));
      rec.task_id = row.Text(2);
      rec.host = row.Text(3);
      // A kind text that does not parse becomes kNone, so one unknown record does not fail the
      // whole list.
      rec.kind = core::ParseEnum<core::ErrorKind>(row.Text(4)).value_or(core::ErrorKind::kNone);
      rec.code = row.Int(5);
      rec.message = row.Text(6);
      out.push_back(std::move(rec));
      return {};
    });
  });
  // Rows gathered before a failure are dropped; the caller gets the error, not a partial list.
  if (!r) return core::Fail(r.error());
  return out;
}

}  // namespace dovrik::store
