// Content type detection over a folder of files beside `file --mime-type` over the same files in
// one batch: the median time per file of each, their ratio, and our slowest files. Driven by
// content_type_compare.sh, which makes the corpus.
//
// Usage: dovrik_bench_content_type <folder> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "organize/sniff.h"

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's samples in their order. An even count yields the
// upper middle value: for 1, 2, 3, 4 it picks index 2, which is 3. No samples yield 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Timed {
  std::string name;
  std::string type;
  double ms;  // median of the runs
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [runs]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // Text that is not a number parses as 0 and is raised to 1, so each file has at least one
  // sample.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  }
  // Directory iteration order is unspecified; sorting makes the order of measurement repeatable.
  std::sort(paths.begin(), paths.end());
  // The code below relies on at least one file: it divides by paths.size() and reads ours.front().
  if (paths.empty()) {
    std::fprintf(stderr, "no files in %s\n", folder.c_str());
    return 1;
  }

  std::vector<Timed> ours;
  for (const std::string& path : paths) {
    std::vector<double> times;
    std::string type;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      auto got = dovrik::organize::SniffFile(path);
      // The clock stops before the result is checked, so only SniffFile is timed.
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!got) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), got.error().Message().c_str());
        return 1;
      }
      // A successful call can still hold no type, shown as "-".
      type = *got ? (*got)->name : "-";
    }
    ours.push_back({std::filesystem::path(path).filename().string(), type, Median(times)});
  }

  // file(1) in one batch over every file, as it is normally run.
  std::string command = "file --mime-type --";
  for (const std::string& path : paths) command += " '" + path + "'";
  command += " > /dev/null";
  std::vector<double> batches;
  // At most 7 batches, however many runs were asked for; each time includes starting the shell and
  // the process.
  for (int i = 0; i < std::min(runs, 7); ++i) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "file --mime-type failed\n");
      return 1;
    }
    batches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  std::vector<double> per_file;
  for (const Timed& t : ours) per_file.push_back(t.ms);
  const double our_median = Median(per_file);
  // Spreads the start-up cost over the files: a 50 ms batch over 100 files counts as 0.5 ms each.
  const double file_per_file = Median(batches) / static_cast<double>(paths.size());
  // Slowest first, which both ours.front() and the list of five below depend on.
  std::sort(ours.begin(), ours.end(), [](const Timed& a, const Timed& b) { return a.ms > b.ms; });
  fmt::print("{} files, {} runs each\n", paths.size(), runs);
  fmt::print("dovrik sniff: median {:.4f} ms per file\n", our_median);
  fmt::print("file --mime-type: {:.4f} ms per file (one batch)\n", file_per_file);
  // The target is tested on the unrounded medians: 0.1 ms against 0.4 ms prints 0.250 and is met,
  // since 0.3 <= 0.4.
  fmt::print("ratio dovrik/file: {:.3f} (target <= 0.333: {})\n", our_median / file_per_file,
             our_median * 3 <= file_per_file ? "met" : "missed");
  fmt::print("slowest files (target < 50 ms each: {}):\n", ours.front().ms < 50 ? "met" : "missed");
  for (size_t i = 0; i < std::min<size_t>(5, ours.size()); ++i) {
    fmt::print("  {:<24} {:<8} {:.3f} ms\n", ours[i].name, ours[i].type, ours[i].ms);
  }
  return 0;
}
