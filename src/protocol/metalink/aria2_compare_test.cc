// Names and sizes read from documents compared with what aria2c --show-files lists for them.
#include <cstdio>

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"
#include "protocol/metalink/internal/metalink_testing.h"
#include "protocol/metalink/metalink.h"

namespace dovrik::metalink {
namespace {

// One file as either side sees it; size stays 0 when no size row follows the path.
struct Listed {
  std::string path;
  int64_t size = 0;
  bool operator==(const Listed&) const = default;
};

// The files aria2c lists for the document at path; nullopt when aria2c cannot be run.
std::optional<std::vector<Listed>> Aria2Files(const std::string& path) {
  // The path stands between single quotes in the shell command, so it must not contain one itself.
  // Error output is discarded.
  FILE* p = ::popen(("aria2c --show-files '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0 || out.find("Files:") == std::string::npos) return std::nullopt;
  std::vector<Listed> files;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    size_t bar = line.find('|');
    // Only table rows have their first bar at column 3, after a three-character index; other lines
    // are passed over.
    if (bar == std::string::npos || bar != 3) continue;
    std::string idx = line.substr(0, 3), rest = line.substr(4);
    // A row with a number starts a file, as in "  1|./a.iso". The row with a blank index that
    // follows carries its size.
    if (idx.find_first_of("0123456789") != std::string::npos) {
      files.push_back(Listed{.path = rest});
    } else if (idx == "   " && !files.empty() && rest.find('(') != std::string::npos) {
      std::string digits;
      // Takes the exact byte count in the parentheses without its separators: "1.0KiB (1,024)"
      // gives 1024.
      for (char c : rest.substr(rest.find('('))) {
        if (c >= '0' && c <= '9') digits += c;
      }
      files.back().size = std::stoll(digits);
    }
  }
  return files;
}

TEST(MetalinkAria2, SameNamesAndSizesAsAria2ShowFiles) {
  platform::ScopedTempDir dir("dovrik-metalink-aria2");
  std::vector<std::pair<std::string, std::string>> docs = {
      {"basic4.meta4", testing::Fixture("basic4.meta4")},
      {"basic3.metalink", testing::Fixture("basic3.metalink")},
      {"generated.meta4", testing::GeneratedDoc(300, 3)},
  };
  for (const auto& [name, data] : docs) {
    SCOPED_TRACE(name);
    std::string path = dir.Path(name);
    // The temporary stream is closed at the end of this statement, so the whole document is on
    // disk before aria2c opens it.
    std::ofstream(path, std::ios::binary) << data;
    auto listed = Aria2Files(path);
    // Skipping ends the test here, with the remaining documents too.
    if (!listed) GTEST_SKIP() << "aria2c is not available (scripts/setup installs aria2)";
    auto doc = Parse(data);
    ASSERT_TRUE(doc) << doc.error().Message();
    std::vector<Listed> ours;
    for (const auto& f : doc->files)
      ours.push_back(Listed{.path = f.name, .size = std::max<int64_t>(f.size, 0)});
    EXPECT_EQ(ours.size(), listed->size());
    // Compares in order, so the files must also be listed in the same sequence.
    EXPECT_TRUE(ours == *listed);
  }
}

}  // namespace
}  // namespace dovrik::metalink
