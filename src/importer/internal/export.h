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
  std::string URL;  // without the password of its user information
  core::Kind Kind = core::Kind::kNone;
  std::string Name;
  std::string Dir;
  int64_t Size = 0;
  core::Status Status = core::Status::kQueued;
  std::string Category;
  std::string SHA256;
  std::optional<core::Checksum> Checksum;
  std::vector<std::string> Mirrors;
  core::Time CreatedAt{};
  std::optional<core::Time> CompletedAt;

  template <class V>
  void Fields(V& v) {
    v("url", URL);
    v("kind", Kind, core::kOmitEmpty);
    v("name", Name, core::kOmitEmpty);
    v("dir", Dir, core::kOmitEmpty);
    v("size", Size);
    v("status", Status);
    v("category", Category, core::kOmitEmpty);
    v("sha256", SHA256, core::kOmitEmpty);
    v("checksum", Checksum, core::kOmitEmpty);
    v("mirrors", Mirrors, core::kOmitEmpty);
    v("createdAt", CreatedAt);
    v("completedAt", CompletedAt, core::kOmitEmpty);
  }
};

// json (also for ""), csv or txt; else "unknown export format %q (expected json, csv or txt)" on
// the field "format".
core::Result<std::string> validExportFormat(std::string_view format);
// The content type of an export download.
std::string ExportContentType(std::string_view format);

ExportRecord recordOf(const core::Task& task);
// text with an apostrophe in front when its first byte is =, +, -, @, a tab or CR.
std::string csvSafe(std::string_view text);
// value as indented JSON (two spaces a level, each new line after prefix), <, > and & kept.
core::Result<std::string> marshalIndent(const core::Json& value, std::string_view prefix);

// Writes the tasks in format through a 4,096-byte buffer. The format is
// checked before anything is written; the first write error ends the export and is returned.
core::Result<void> Export(Writer& out, const std::vector<core::Task>& tasks,
                          std::string_view format);

// The filter of the export route's query; refusals are validation errors of the parameter.
core::Result<core::TaskFilter> parseTaskFilter(const apiutil::Request& request);
core::Result<std::optional<bool>> queryBool(std::string_view value, std::string_view name);
core::Result<int64_t> querySize(std::string_view value, std::string_view name);
core::Result<std::optional<core::Time>> queryTime(std::string_view value, std::string_view name);

}  // namespace dovrik::importer

DOVRIK_JSON_CODEC(dovrik::importer::ExportRecord);
