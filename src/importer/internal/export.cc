#include "importer/internal/export.h"

#include <array>
#include <charconv>

#include "apiutil/request.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "importer/internal/item.h"
#include "importer/internal/normalize.h"
#include "platform/zone.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::importer::ExportRecord);

namespace dovrik::importer {
namespace {

constexpr size_t kExportBuffer = 4096;
constexpr size_t kMaxFilterText = 1024;

// A CSV cell as the writer puts it: quoted when it holds a comma, a quote, CR or LF or begins with
// white space, quotes inside doubled.
void AppendCell(std::string& out, std::string_view cell) {
  char32_t first = 0;
  bool quote =
      !cell.empty() && (cell.find_first_of(",\"\r\n") != std::string_view::npos ||
                        (core::DecodeRune(cell, 0, first) > 0 && core::IsUnicodeSpace(first)));
  if (!quote) {
    out.append(cell);
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string CsvTime(const core::Time& t) {
  if (t == core::Time{}) return {};
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return core::FormatRFC3339(core::Time(whole));
}

core::Result<void> WriteRecord(Writer& out, std::initializer_list<std::string_view> cells) {
  std::string line;
  bool first = true;
  for (std::string_view cell : cells) {
    if (!first) line += ',';
    first = false;
    AppendCell(line, cell);
  }
  line += '\n';
  return out.Write(line);
}

std::string FirstValue(const apiutil::Request& request, std::string_view name) {
  auto values = request.QueryValues(name);
  return values.empty() ? std::string() : values.front();
}

// Every value of the parameter split at commas, trimmed, empty pieces dropped.
std::vector<std::string> pieces(const apiutil::Request& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& value : request.QueryValues(name)) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string_view piece =
          core::TrimSpace(std::string_view(value).substr(start, comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
  }
  return out;
}

core::Result<std::string> ShortText(const apiutil::Request& request, std::string_view name) {
  std::string value(core::TrimSpace(FirstValue(request, name)));
  if (value.size() > kMaxFilterText)
    return core::Fail(core::InvalidError(std::string(name), "too long"));
  return value;
}

template <class E>
core::Result<std::vector<E>> EnumList(const apiutil::Request& request, std::string_view name,
                                      std::string_view what) {
  std::vector<E> out;
  for (const auto& piece : pieces(request, name)) {
    auto value = core::ParseEnum<E>(core::AsciiLower(piece));
    if (!value || (std::is_same_v<E, core::Kind> && *value == E{})) {
      return core::Fail(core::InvalidError(std::string(name), "unknown {} {}", what,
                                           core::Quote(TruncateText(piece, 32))));
    }
    out.push_back(*value);
  }
  return out;
}

constexpr std::array<std::string_view, 10> kSortKeys = {
    "createdAt", "completedAt", "updatedAt", "name",     "size",
    "progress",  "speed",       "status",    "priority", "eta"};

}  // namespace

core::Result<std::string> ValidExportFormat(std::string_view format) {
  std::string_view trimmed = core::TrimSpace(format);
  std::string lower = core::AsciiLower(trimmed);
  if (lower.empty()) return std::string("json");
  if (lower == "json" || lower == "csv" || lower == "txt") return lower;
  return core::Fail(core::InvalidError("format",
                                       "unknown export format {} (expected json, csv or txt)",
                                       core::Quote(TruncateText(trimmed, 32))));
}

std::string ExportContentType(std::string_view format) {
  if (format == "csv") return "text/csv; charset=utf-8";
  if (format == "txt") return "text/plain; charset=utf-8";
  return "application/json; charset=utf-8";
}

ExportRecord RecordOf(const core::Task& task) {
  ExportRecord r{.url = StripUserPassword(task.url),
                 .kind = task.kind,
                 .name = task.name,
                 .dir = task.dir,
                 .size = task.size,
                 .status = task.status,
                 .category = task.category,
                 .sha256 = task.sha256,
                 .checksum = task.options.checksum,
                 .created_at = task.created_at,
                 .completed_at = task.completed_at};
  for (const auto& mirror : task.mirrors) r.mirrors.push_back(StripUserPassword(mirror));
  return r;
}

std::string CsvSafe(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

core::Result<std::string> MarshalIndent(const core::Json& value, std::string_view prefix) {
  std::string text;
  try {
    // Bytes that are no UTF-8 become U+FFFD rather than failing the whole document.
    text = value.dump(2, ' ', false, core::Json::error_handler_t::replace);
  } catch (const core::Json::exception& e) {
    return core::Fail(core::Errorf("encode JSON: {}", e.what()));
  }
  while (text.ends_with('\n')) text.pop_back();
  if (prefix.empty()) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(prefix);
  }
  return out;
}

core::Result<void> Export(Writer& sink, const std::vector<core::Task>& tasks,
                          std::string_view format) {
  auto chosen = ValidExportFormat(format);
  if (!chosen) return core::Fail(chosen.error());
  BufferedWriter out(sink, kExportBuffer);
  if (*chosen == "json") {
    if (auto w = out.Write("["); !w) return w;
    bool first = true;
    for (const auto& task : tasks) {
      auto encoded = MarshalIndent(core::ToJson(RecordOf(task)), "  ");
      if (!encoded) return core::Fail(encoded.error());
      if (auto w = out.Write(first ? "\n  " : ",\n  "); !w) return w;
      if (auto w = out.Write(*encoded); !w) return w;
      first = false;
    }
    if (!tasks.empty()) {
      if (auto w = out.Write("\n"); !w) return w;
    }
    if (auto w = out.Write("]\n"); !w) return w;
  } else if (*chosen == "csv") {
    auto header = WriteRecord(out, {"url", "name", "dir", "size", "status", "category", "sha256",
                                    "createdAt", "completedAt"});
    if (!header) return header;
    for (const auto& task : tasks) {
      ExportRecord r = RecordOf(task);
      auto w = WriteRecord(
          out, {r.url, CsvSafe(r.name), CsvSafe(r.dir),
                r.size < 0 ? std::string() : std::to_string(r.size), core::ToString(r.status),
                CsvSafe(r.category), r.sha256, CsvTime(r.created_at),
                r.completed_at ? CsvTime(*r.completed_at) : std::string()});
      if (!w) return w;
    }
  } else {
    for (const auto& task : tasks) {
      if (task.url.empty()) continue;
      if (auto w = out.Write(StripUserPassword(task.url) + "\n"); !w) return w;
    }
  }
  return out.Flush();
}

core::Result<std::optional<bool>> QueryBool(std::string_view value, std::string_view name) {
  std::string v = core::AsciiLower(core::TrimSpace(value));
  if (v.empty()) return std::optional<bool>();
  if (v == "1" || v == "true" || v == "yes" || v == "on") return std::optional<bool>(true);
  if (v == "0" || v == "false" || v == "no" || v == "off") return std::optional<bool>(false);
  return core::Fail(core::InvalidError(std::string(name), "must be true or false"));
}

core::Result<int64_t> QuerySize(std::string_view value, std::string_view name) {
  std::string_view v = core::TrimSpace(value);
  if (v.empty()) return int64_t{0};
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0 ||
      digits.front() == '-') {
    return core::Fail(core::InvalidError(std::string(name), "must be a non-negative integer"));
  }
  return n;
}

core::Result<std::optional<core::Time>> QueryTime(std::string_view value, std::string_view name) {
  std::string_view v = core::TrimSpace(value);
  if (v.empty()) return std::optional<core::Time>();
  if (auto t = core::ParseRFC3339(v)) return std::optional<core::Time>(*t);
  auto refused = [&] {
    return core::Fail(
        core::InvalidError(std::string(name), "expected an RFC 3339 time or YYYY-MM-DD"));
  };
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return refused();
  auto num = [&](size_t at, size_t len, int& out) {
    auto [end, ec] = std::from_chars(v.data() + at, v.data() + at + len, out);
    return ec == std::errc() && end == v.data() + at + len;
  };
  int year = 0, month = 0, day = 0;
  if (!num(0, 4, year) || !num(5, 2, month) || !num(8, 2, day)) return refused();
  auto t = platform::LocalZone().FromCivil(core::CivilTime{
      .year = year, .month = static_cast<unsigned>(month), .day = static_cast<unsigned>(day)});
  if (!t) return refused();
  return std::optional<core::Time>(*t);
}

core::Result<core::TaskFilter> ParseTaskFilter(const apiutil::Request& request) {
  core::TaskFilter f;
  auto statuses = EnumList<core::Status>(request, "status", "status");
  if (!statuses) return core::Fail(statuses.error());
  f.statuses = *statuses;
  auto kinds = EnumList<core::Kind>(request, "kind", "kind");
  if (!kinds) return core::Fail(kinds.error());
  f.kinds = *kinds;
  for (auto [name, member] : {std::pair{"queue", &core::TaskFilter::queue_id},
                              {"group", &core::TaskFilter::group_id},
                              {"category", &core::TaskFilter::category},
                              {"q", &core::TaskFilter::query},
                              {"domain", &core::TaskFilter::domain},
                              {"source", &core::TaskFilter::source}}) {
    auto text = ShortText(request, name);
    if (!text) return core::Fail(text.error());
    f.*member = *text;
  }
  f.domain = core::AsciiLower(f.domain);
  if (f.domain.ends_with('.')) f.domain.pop_back();
  auto favorite = QueryBool(FirstValue(request, "favorite"), "favorite");
  if (!favorite) return core::Fail(favorite.error());
  f.favorite = *favorite;
  auto has_error = QueryBool(FirstValue(request, "hasError"), "hasError");
  if (!has_error) return core::Fail(has_error.error());
  f.has_error = *has_error;
  std::string archived = core::AsciiLower(core::TrimSpace(FirstValue(request, "archived")));
  if (archived.empty()) {
    f.archived = false;
  } else if (archived != "all" && archived != "any") {
    auto flag = QueryBool(archived, "archived");
    if (!flag) return core::Fail(core::InvalidError("archived", "expected true, false or all"));
    f.archived = *flag;
  }
  for (const auto& piece : pieces(request, "ext")) {
    std::string ext = core::AsciiLower(piece.starts_with('.') ? piece.substr(1) : piece);
    if (ext.empty() || ext.size() > 32 || ext.find_first_of("/\\ ") != std::string::npos) {
      return core::Fail(
          core::InvalidError("ext", "invalid extension {}", core::Quote(TruncateText(ext, 32))));
    }
    f.exts.push_back(ext);
  }
  auto min_size = QuerySize(FirstValue(request, "minSize"), "minSize");
  if (!min_size) return core::Fail(min_size.error());
  f.min_size = *min_size;
  auto max_size = QuerySize(FirstValue(request, "maxSize"), "maxSize");
  if (!max_size) return core::Fail(max_size.error());
  f.max_size = *max_size;
  if (f.min_size > 0 && f.max_size > 0 && f.max_size < f.min_size) {
    return core::Fail(core::InvalidError("maxSize", "must not be smaller than minSize"));
  }
  auto since = QueryTime(FirstValue(request, "since"), "since");
  if (!since) return core::Fail(since.error());
  f.since = *since;
  auto until = QueryTime(FirstValue(request, "until"), "until");
  if (!until) return core::Fail(until.error());
  f.until = *until;
  if (f.since && f.until && !(*f.since < *f.until)) {
    return core::Fail(core::InvalidError("until", "must be after since"));
  }
  std::string sort(core::TrimSpace(FirstValue(request, "sort")));
  if (!sort.empty() && std::find(kSortKeys.begin(), kSortKeys.end(), sort) == kSortKeys.end()) {
    return core::Fail(core::InvalidError("sort", "unknown sort field {}", core::Quote(sort)));
  }
  f.sort = sort;
  std::string order = core::AsciiLower(core::TrimSpace(FirstValue(request, "order")));
  if (!order.empty() && order != "asc" && order != "desc") {
    return core::Fail(core::InvalidError("order", "expected asc or desc"));
  }
  f.order = order;
  auto offset = apiutil::QueryInt(request, "offset", 0);
  if (!offset) return core::Fail(offset.error());
  auto limit = apiutil::QueryInt(request, "limit", 0);
  if (!limit) return core::Fail(limit.error());
  if (*offset < 0 || *limit < 0) {
    return core::Fail(core::InvalidError("offset", "offset and limit must not be negative"));
  }
  f.offset = *offset;
  f.limit = *limit;
  return f;
}

}  // namespace dovrik::importer
