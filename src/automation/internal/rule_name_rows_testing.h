// The names the rules' own rename templates give, as one table for the renderer's test and for the
// test of rules that come through the settings routes: a task t42 of
// https://www.files.example.co.uk:8443/x in the category documents, rendered at 09:05:07 on 1 May
// 2024 on a wall clock two hours east of UTC (Paris). Only tests include this file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrik::automation {

inline constexpr std::string_view kRowsInstant = "2024-05-01T07:05:07Z";
inline constexpr std::string_view kRowsURL = "https://www.files.example.co.uk:8443/x";
inline constexpr std::string_view kRowsTask = "t42";
inline constexpr std::string_view kRowsCategory = "documents";

struct RuleNameRow {
  std::string tmpl, name;
  std::string want;      // the rules' own renderer
  std::string organize;  // organize's naming templates, for a rule saved marked "organize"
};

// Organize's dialect differs in the tokens below, and even a template without tokens ends in
// another extension for some names.
inline std::vector<RuleNameRow> RuleNameRows() {
  return {
      {"{name}-{date}", "report.pdf", "report-2024-05-01.pdf", "report-2024-05-01.pdf"},
      {"{name}.{ext}", "Movie.MKV", "Movie.MKV", "Movie.MKV"},
      {"{id}_{time}", "f", "t42_09-05-07", "t42_09-05-07"},
      {"{name}-{counter}", "f.txt", "f-1.txt", "f-1.txt"},
      {"{name}-{ext}", "a.pdf", "a-pdf", "a-pdf.pdf"},
      {"{domain}", "f.bin", "files.example.co.uk.bin", "example.co.uk.bin"},
      {"{category}-{name}", "f.txt", "documents-f.txt", "Documents-f.txt"},
      {"{yyyy}{mm}{dd}-{name}", "f.txt", "{yyyy}{mm}{dd}-f.txt", "20240501-f.txt"},
      {"{name}-{counter:3}", "f.txt", "f-{counter_3}.txt", "f-001.txt"},
      {"{name}.PDF", "a.pdf", "a.PDF", "a.pdf"},
      {"fixed", "report.2024", "fixed.2024", "fixed"},
      {"--", "f.txt", "_--.txt", ""},
  };
}

}  // namespace dovrik::automation
