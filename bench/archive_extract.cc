// One extraction through the archive package, as a whole process, for bench/archive_compare.sh to
// time beside GNU tar, bsdtar and 7-Zip:
//
//   dovrik_bench_archive_extract SOURCE DEST [--password-stdin] [--max-bytes N] [--max-files N]
//                                [--overwrite]
//
// Prints the result as one JSON object (format, files, bytes, volumes, skipped) and exits 0; on
// failure prints the error to stderr and exits 1 (2 for bad arguments). The password, when asked
// for, is the first line of standard input, so it never shows in the process list.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "archive/archive.h"

namespace {

int Usage() {
  std::fputs(
      "usage: dovrik_bench_archive_extract SOURCE DEST [--password-stdin] [--max-bytes N] "
      "[--max-files N] [--overwrite]\n",
      stderr);
  return 2;
}

bool ParseCount(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovrik;
  std::vector<std::string> positional;
  archive::Options opts;
  bool password_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--password-stdin") {
      password_stdin = true;
    } else if (arg == "--overwrite") {
      opts.overwrite = true;
    } else if (arg == "--max-bytes" || arg == "--max-files") {
      int64_t value = 0;
      if (i + 1 >= argc || !ParseCount(argv[++i], value)) return Usage();
      (arg == "--max-bytes" ? opts.max_total_bytes : opts.max_files) = value;
    } else if (arg.starts_with("--")) {
      return Usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return Usage();
  if (password_stdin) std::getline(std::cin, opts.password);

  auto result = archive::Extract(core::Context::Background(), positional[0], positional[1], opts);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().Message().c_str());
    return 1;
  }
  nlohmann::json out = {{"format", result->format},
                        {"files", result->files.size()},
                        {"bytes", result->bytes},
                        {"volumes", result->volumes},
                        {"skipped", result->skipped}};
  std::cout << out.dump() << "\n";
  return 0;
}
