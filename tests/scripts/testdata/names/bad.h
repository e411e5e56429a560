// Every declaration here breaks the naming rules once; check_names_test.sh expects each line.
#pragma once

#include <string>

namespace dovrik::sample {

enum class Mode { kFast, Slow };

struct Record {
  std::string Name;
  int size_limit = 0;
};

class parser {
 public:
  bool parseLine(const std::string& Line);
  int Count_lines() const;

 private:
  int line_count_ = 0;
};

// Twice(3) gives 13: Result is 6, first and Second are 3 each, and add(0) is 1.
inline int Twice(int n) {
  int Result = n * 2;
  auto [first, Second] = std::pair<int, int>{n, n};
  auto add = [](int Step) { return Step + 1; };
  return Result + first + Second + add(0);
}

const int limitOfLines = 10;
std::string Greeting;

core::Error SaveRecord(const Record& record);
// The flag and the error travel as a pair here, where LoadOptions in good.cc returns one
// core::Result<bool>.
std::pair<bool, core::Error> LoadRecord(Record& out);
auto Flush() -> core::Error;
inline dovrik::core::Error Record::Check() const { return {}; }

}  // namespace dovrik::sample
