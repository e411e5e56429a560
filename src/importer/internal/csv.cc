// The csv format: spreadsheets saved as text, with the delimiter found from the first line, header
// rows recognised by their column names, or else the URL column guessed.
#include <array>
#include <map>

#include "core/text.h"
#include "importer/internal/csv.h"
#include "importer/internal/csv_reader.h"
#include "importer/internal/formats.h"
#include "importer/internal/normalize.h"
#include "integrity/algo.h"

namespace dovrik::importer {
namespace {

// Keys must be written as NormalizeHeader leaves them, in lower case without spaces, underscores,
// hyphens or dots; another spelling would not be found. The table is built on first use, and
// emplace keeps the first kind if a name is listed twice.
const std::map<std::string, Column, std::less<>>& ColumnNames() {
  static const std::map<std::string, Column, std::less<>> table = [] {
    std::map<std::string, Column, std::less<>> t;
    auto add = [&](Column kind, std::initializer_list<const char*> names) {
      for (const char* name : names) t.emplace(name, kind);
    };
    add(Column::kURL,
        {"url", "link", "href", "uri", "address", "downloadurl", "fileurl", "downloadlink"});
    add(Column::kName, {"name", "filename", "file", "title", "output", "out", "saveas"});
    add(Column::kDir, {"dir", "folder", "directory", "path", "destination", "savedir", "savepath",
                       "savefolder", "downloaddir"});
    add(Column::kChecksum, {"checksum", "hash", "digest"});
    add(Column::kReferer, {"referer", "referrer"});
    add(Column::kMirrors, {"mirrors", "mirror"});
    return t;
  }();
  return table;
}

}  // namespace

// Brings spellings of a column name together: "Download_URL" and "download url" both become
// "downloadurl".
std::string NormalizeHeader(std::string_view cell) {
  std::string out;
  for (char c : core::AsciiLower(core::TrimSpace(cell))) {
    if (c != ' ' && c != '_' && c != '-' && c != '.') out += c;
  }
  return out;
}

// Drops a leading apostrophe when one of the listed characters follows, the form spreadsheets use
// to keep a cell from being read as a formula: '=x becomes =x, while 'abc stays as it is.
std::string UnescapeCell(std::string_view cell) {
  cell = core::TrimSpace(cell);
  if (cell.size() >= 2 && cell[0] == '\'' &&
      std::string_view("=+-@\t\r").find(cell[1]) != std::string_view::npos) {
    cell.remove_prefix(1);
  }
  return std::string(cell);
}

char DetectDelimiter(std::string_view line) {
  size_t commas = 0, semicolons = 0, tabs = 0, bars = 0;
  bool quoted = false;
  for (char c : line) {
    // A doubled quote inside a quoted cell flips the state twice and so leaves it unchanged.
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      commas += c == ',';
      semicolons += c == ';';
      tabs += c == '\t';
      bars += c == '|';
    }
  }
  char best = ',';
  size_t most = commas;
  for (auto [delim, count] : {std::pair{';', semicolons}, {'\t', tabs}, {'|', bars}}) {
    // The strict comparison settles ties in favour of the earlier candidate, comma first: a;b,c
    // has one of each and gives a comma, as does a line with no delimiter.
    if (count > most) {
      best = delim;
      most = count;
    }
  }
  return best;
}

// The flag tells whether this is a header row at all, which takes a URL column; without it the map
// means nothing to the callers. A negative index marks an absent column.
std::pair<ColumnMap, bool> HeaderColumns(const std::vector<std::string>& cells) {
  ColumnMap map;
  const auto& names = ColumnNames();
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string key = NormalizeHeader(cells[i]);
    if (auto it = names.find(key); it != names.end()) {
      // The first column of a kind wins: with URL, Name, Link the URL column is 0 and Link is
      // ignored.
      if (map[it->second] < 0) map[it->second] = static_cast<int>(i);
      continue;
    }
    if (key.empty()) continue;
    auto [algo, known] = integrity::NormalizeAlgo(key);
    if (known) map.algos.emplace_back(static_cast<int>(i), algo);
  }
  return {map, map.at(Column::kURL) >= 0};
}

ColumnMap GuessColumns(const std::vector<std::string>& cells) {
  ColumnMap map;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!LooksLikeURL(UnescapeCell(cells[i]))) continue;
    map[Column::kURL] = static_cast<int>(i);
    if (i + 1 < cells.size() && !LooksLikeURL(UnescapeCell(cells[i + 1]))) {
      map[Column::kName] = static_cast<int>(i + 1);
    }
    return map;
  }
  map[Column::kURL] = 0;
  return map;
}

// An index equal to the number of lines means that every line is blank; callers test the index,
// not the view.
std::pair<std::string_view, size_t> FirstDataLine(const std::vector<std::string_view>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!core::TrimSpace(lines[i]).empty()) return {lines[i], i};
  }
  return {{}, lines.size()};
}

bool CsvLike(std::string_view text) {
  std::string storage;
  auto lines = SplitLines(text, storage);
  auto [first, at] = FirstDataLine(lines);
  if (at == lines.size()) return false;
  if (StartsWithFold(first, "sep=")) return true;
  std::string delim(1, DetectDelimiter(first));
  if (auto cells = ReadOneRecord(first, delim); cells && HeaderColumns(*cells).second) return true;
  // Tabs and bars count as CSV just with a header row or a sep= line. For commas and semicolons up
  // to five non-blank lines are sampled, and two must start with a link cell, or one when it is
  // the sole non-blank line.
  if (delim != "," && delim != ";") return false;
  int looked = 0, linked = 0;
  for (size_t i = at; i < lines.size() && looked < 5; ++i) {
    if (core::TrimSpace(lines[i]).empty()) continue;
    ++looked;
    auto cells = ReadOneRecord(lines[i], delim);
    if (!cells || cells->size() < 2) continue;
    std::string_view cell = core::TrimSpace((*cells)[0]);
    if (LooksLikeURL(cell) && cell.find_first_of(" \t") == std::string_view::npos) ++linked;
  }
  return linked >= 2 || (linked == 1 && looked == 1);
}

// Blank input and a full builder both end in success; failures come from cancellation or from the
// record reader.
core::Result<void> ParseCSV(Builder& b, std::string_view input) {
  std::string storage;
  auto lines = SplitLines(input, storage);
  auto [first, at] = FirstDataLine(lines);
  if (at == lines.size()) return {};
  std::string delim(1, DetectDelimiter(first));
  std::string_view declared = core::TrimSpace(first);
  bool sep_line = false;
  if (StartsWithFold(declared, "sep=")) {
    // Five characters, not bytes: the declared delimiter may be any one character.
    size_t chars = 0, fifth = 0, fifth_len = 0;
    for (size_t i = 0; i < declared.size();) {
      char32_t r = 0;
      // At least one byte is consumed per round, so the loop ends even if decoding reports a
      // length of 0.
      size_t n = std::max<size_t>(core::DecodeRune(declared, i, r), 1);
      if (chars == 4) {
        fifth = i;
        fifth_len = n;
      }
      ++chars;
      i += n;
    }
    // Exactly five characters make a declaration: sep=; switches the delimiter to a semicolon,
    // while sep=;; is read as an ordinary record with the detected one.
    if (chars == 5) {
      delim = std::string(declared.substr(fifth, fifth_len));
      sep_line = true;
    }
  }
  // The text again with LF line ends and the declaration blanked; lines keep their numbers.
  std::string joined;
  // A view of input, storage or joined, so these must stay unchanged while the records are read.
  std::string_view records = storage.empty() ? input : std::string_view(storage);
  if (sep_line) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      if (i != at) joined.append(lines[i]);
    }
    records = joined;
  }
  b.reserve(lines.size());
  CSVReader reader(records, delim);
  std::vector<std::string> cells;
  std::optional<ColumnMap> columns;
  while (true) {
    if (auto r = b.tick(); !r) return core::Fail(r.error());
    auto more = reader.Next(cells);
    if (!more) return core::Fail(more.error());
    if (!*more) return {};
    int64_t line = reader.Line();
    // Columns are settled once, on the first record. A header row is consumed here, but after a
    // guess the same record goes on below as data.
    if (!columns) {
      auto [header, has_url] = HeaderColumns(cells);
      if (has_url) {
        columns = header;
        continue;
      }
      columns = GuessColumns(cells);
    }
    auto cell = [&](Column kind) {
      int i = columns->at(kind);
      // A record shorter than the header gives an empty cell instead of an index past its end.
      return i >= 0 && static_cast<size_t>(i) < cells.size() ? UnescapeCell(cells[i])
                                                             : std::string();
    };
    RawItem item{.line = line, .url = cell(Column::kURL)};
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) item.text += delim;
      item.text += cells[i];
    }
    if (item.url.empty()) {
      // A row of nothing but delimiters and spaces is passed over silently; any other row without
      // a URL is reported.
      bool blank = true;
      for (const auto& c : cells) blank = blank && core::TrimSpace(c).empty();
      if (!blank) b.fail(line, item.text, "no URL in this record");
      continue;
    }
    item.name = cell(Column::kName);
    item.dir = cell(Column::kDir);
    item.checksum = cell(Column::kChecksum);
    if (std::string referer = cell(Column::kReferer); !referer.empty()) {
      item.headers.emplace_back("Referer", std::move(referer));
    }
    if (std::string mirrors = cell(Column::kMirrors); !mirrors.empty()) {
      // A comma separates mirrors unless it is also the column delimiter; then a comma inside a
      // quoted cell stays part of the address. Empty pieces between separators are skipped.
      std::string_view seps = delim == "," ? "\n |" : "\n |,";
      size_t start = 0;
      while (start <= mirrors.size()) {
        size_t end = mirrors.find_first_of(seps, start);
        if (end == std::string::npos) end = mirrors.size();
        if (end > start) item.mirrors.push_back(mirrors.substr(start, end - start));
        start = end + 1;
      }
    }
    // A filled checksum column wins. Otherwise the first algorithm column with a digest is used,
    // from left to right: with sha256 empty and md5 filled, the md5 digest is taken along with its
    // algorithm.
    if (item.checksum.empty()) {
      for (const auto& [column, algo] : columns->algos) {
        if (static_cast<size_t>(column) >= cells.size()) continue;
        std::string_view digest = core::TrimSpace(cells[column]);
        if (digest.empty()) continue;
        item.checksum = std::string(digest);
        item.algo = algo;
        break;
      }
    }
    if (!b.add(item)) return {};
  }
}

}  // namespace dovrik::importer
