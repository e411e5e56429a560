// Task export: the tasks as a JSON document, a CSV table or a list of URLs, meant for sharing (no
// URL carries a password; CSV cells a spreadsheet would run as a formula are defused), and the
// task filter the export route reads from its query. Pure functions over their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/http.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "core/requests.h"
#include "core/task.h"
#include "importer/internal/writer.h"

namespace dovrik::importer {

struct ExportRecord {
  std::string url;  // without the password of its user information
  core::Kind kind = core::Kind::kNone;
  std::string name;
  std::string dir;
  int64_t size = 0;
  core::Status status = core::Status::kQueued;
  std::string category;
  std::string sha256;
  std::optional<core::Checksum> checksum;
  std::vector<std::string> mirrors;
  core::Time created_at{};
  std::optional<core::Time> completed_at;

  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("kind", kind, core::kOmitEmpty);
    v("name", name, core::kOmitEmpty);
    v("dir", dir, core::kOmitEmpty);
    v("size", size);
    v("status", status);
    v("category", category, core::kOmitEmpty);
    v("sha256", sha256, core::kOmitEmpty);
    v("checksum", checksum, core::kOmitEmpty);
    v("mirrors", mirrors, core::kOmitEmpty);
    v("createdAt", created_at);
    v("completedAt", completed_at, core::kOmitEmpty);
  }
};

// json (also for ""), csv or txt; else "unknown export format %q (expected json, csv or txt)" on
// the field "format".
core::Result<std::string> ValidExportFormat(std::string_view format);
// The content type of an export download.
std::string ExportContentType(std::string_view format);

ExportRecord RecordOf(const core::Task& task);
// text with an apostrophe in front when its first byte is =, +, -, @, a tab or CR.
std::string CsvSafe(std::string_view text);
// value as indented JSON (two spaces a level, each new line after prefix), <, > and & kept.
core::Result<std::string> MarshalIndent(const core::Json& value, std::string_view prefix);

// Writes the tasks in format through a 4,096-byte buffer. The format is
// checked before anything is written; the first write error ends the export and is returned.
core::Result<void> Export(Writer& out, const std::vector<core::Task>& tasks,
                          std::string_view format);

// The filter of the export route's query; refusals are validation errors of the parameter.
core::Result<core::TaskFilter> ParseTaskFilter(const apiutil::Request& request);
core::Result<std::optional<bool>> QueryBool(std::string_view value, std::string_view name);
core::Result<int64_t> QuerySize(std::string_view value, std::string_view name);
core::Result<std::optional<core::Time>> QueryTime(std::string_view value, std::string_view name);

}  // namespace dovrik::importer

DOVRIK_JSON_CODEC(dovrik::importer::ExportRecord);
