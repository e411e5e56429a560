// Pieces of the csv format that tests reach directly.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrik::importer {

enum class Column { kURL, kName, kDir, kChecksum, kReferer, kMirrors };

// The column of each kind (-1 when none) and the algorithm columns.
struct ColumnMap {
  std::array<int, 6> index{-1, -1, -1, -1, -1, -1};
  std::vector<std::pair<int, std::string>> algos;  // column, canonical algorithm

  int& operator[](Column kind) { return index[static_cast<size_t>(kind)]; }
  int at(Column kind) const { return index[static_cast<size_t>(kind)]; }
};

char DetectDelimiter(std::string_view line);
// The map of a header record and whether it names a URL column.
std::pair<ColumnMap, bool> HeaderColumns(const std::vector<std::string>& cells);
ColumnMap GuessColumns(const std::vector<std::string>& cells);
std::string UnescapeCell(std::string_view cell);
std::string NormalizeHeader(std::string_view cell);

}  // namespace dovrik::importer
