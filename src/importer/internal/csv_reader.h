// A CSV record reader with the settings link lists need: any delimiter character, no comments, a
// variable number of fields, lenient quotes (a quote inside an unquoted field, an undoubled quote
// inside a quoted one), leading white space of every field skipped, quoted fields across lines and
// empty lines skipped. Each record knows the line it starts on. Written here because the lenient
// rules and the line positions are what the import promises; no Debian library offers both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dovrik::importer {

class CSVReader {
 public:
  // Reads text (LF line ends) with delim, one UTF-8 character.
  CSVReader(std::string_view text, std::string_view delim);

  // The next record into cells; false at the end of the text. An error only for a delimiter the
  // reader cannot use (a quote, NUL, CR, LF or U+FFFD).
  core::Result<bool> Next(std::vector<std::string>& cells);
  // The 1-based line the last record started on.
  int64_t Line() const { return record_line_; }

 private:
  // The next line with its LF, or empty at the end.
  std::string_view ReadLine();

  std::string_view text_;
  std::string delim_;
  size_t pos_ = 0;
  int64_t line_ = 0;  // lines read so far
  int64_t record_line_ = 0;
};

// The first record of line, or none for a line the reader refuses.
core::Result<std::vector<std::string>> ReadOneRecord(std::string_view line, std::string_view delim);

}  // namespace dovrik::importer
