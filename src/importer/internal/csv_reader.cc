#include "importer/internal/csv_reader.h"

#include "core/text.h"

namespace dovrik::importer {
namespace {

bool ValidDelim(std::string_view d) {
  if (d.empty() || d == "\"" || d == std::string_view("\0", 1) || d == "\r" || d == "\n" ||
      d == "\xEF\xBF\xBD") {
    return false;
  }
  char32_t r = 0;
  return core::DecodeRune(d, 0, r) == d.size();
}

// line without its leading Unicode white space (the line end counts as white space).
std::string_view SkipSpace(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    char32_t r = 0;
    size_t n = core::DecodeRune(line, i, r);
    if (n == 0 || !(r == '\n' || core::IsUnicodeSpace(r))) break;
    i += n;
  }
  return line.substr(i);
}

std::string_view WithoutNL(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

CSVReader::CSVReader(std::string_view text, std::string_view delim) : text_(text), delim_(delim) {}

std::string_view CSVReader::ReadLine() {
  if (pos_ >= text_.size()) return {};
  size_t end = text_.find('\n', pos_);
  end = end == std::string_view::npos ? text_.size() : end + 1;
  std::string_view line = text_.substr(pos_, end - pos_);
  pos_ = end;
  ++line_;
  return line;
}

core::Result<bool> CSVReader::Next(std::vector<std::string>& cells) {
  if (!ValidDelim(delim_)) {
    return core::Fail(
        core::InvalidError("file", "csv: invalid field delimiter {}", core::Quote(delim_)));
  }
  cells.clear();
  std::string_view line;
  do {
    line = ReadLine();
    if (line.empty()) return false;
  } while (line == "\n");
  record_line_ = line_;
  while (true) {
    line = SkipSpace(line);
    if (line.empty() || line.front() != '"') {
      size_t at = line.find(delim_);
      if (at == std::string_view::npos) {
        cells.emplace_back(WithoutNL(line));
        return true;
      }
      cells.emplace_back(line.substr(0, at));
      line.remove_prefix(at + delim_.size());
      continue;
    }
    line.remove_prefix(1);
    std::string field;
    while (true) {
      size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        field.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        if (line.starts_with('"')) {
          field += '"';
          line.remove_prefix(1);
        } else if (line.starts_with(delim_)) {
          line.remove_prefix(delim_.size());
          cells.push_back(std::move(field));
          break;
        } else if (line.empty() || line == "\n") {
          cells.push_back(std::move(field));
          return true;
        } else {
          field += '"';
        }
      } else if (!line.empty()) {
        field.append(line);
        line = ReadLine();
        if (line.empty()) {
          cells.push_back(std::move(field));
          return true;
        }
      } else {
        cells.push_back(std::move(field));
        return true;
      }
    }
  }
}

core::Result<std::vector<std::string>> ReadOneRecord(std::string_view line,
                                                     std::string_view delim) {
  CSVReader reader(line, delim);
  std::vector<std::string> cells;
  auto got = reader.Next(cells);
  if (!got) return core::Fail(got.error());
  return cells;
}

}  // namespace dovrik::importer
