// Reading an 8 MiB Metalink document (about 8,700 files of 8 mirrors each): Parse in this process,
// beside aria2c -S (which lists the files of a document) on the same file, in one run. The
// counters give the parser's peak resident set (and what one parse adds to it, with the document);
// aria2c's wall time and peak resident set come from its child process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "protocol/metalink/metalink.h"

namespace {

// Files with 8 mirrors each until the next one would pass 8 MiB.
const std::string& Document() {
  static const std::string doc = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
        "<generator>bench</generator>\n";
    out.reserve(dovrik::metalink::kMaxDocumentSize);
    const std::string tail = "</metalink>\n";
    for (int i = 0;; ++i) {
      std::string f = fmt::format(
          "<file name=\"release-2026/set/part-{:05}.bin\">\n<size>{}</size>\n"
          "<hash type=\"sha-256\">{:064x}</hash>\n",
          i, 1'000'000 + i, i);
      for (int m = 0; m < 8; ++m) {
        f += fmt::format(
            "<url location=\"de\" priority=\"{}\">https://mirror{:02}.downloads.example.org/pub/"
            "releases/2026/set/part-{:05}.bin</url>\n",
            m + 1, m, i);
      }
      f += "</file>\n";
      if (out.size() + f.size() + tail.size() > dovrik::metalink::kMaxDocumentSize) break;
      out += f;
    }
    return out + tail;
  }();
  return doc;
}

const std::string& DocumentFile() {
  static const std::string path = [] {
    std::string p = fmt::format("/tmp/dovrik-metalink-bench-{}.meta4", ::getpid());
    std::ofstream(p, std::ios::binary) << Document();
    std::atexit([] { std::remove(DocumentFile().c_str()); });
    return p;
  }();
  return path;
}

long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = Document();
  const long before = PeakKiB();  // the process with the document, before any parse
  size_t files = 0;
  for (auto _ : state) {
    auto m = dovrik::metalink::Parse(doc);
    if (!m) state.SkipWithError(m.error().Message().c_str());
    files = m ? m->files.size() : 0;
    benchmark::DoNotOptimize(m);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakKiB()) / 1024;
  // What a parse adds to the peak, plus the document it reads.
  state.counters["parse_and_doc_MiB"] =
      static_cast<double>(PeakKiB() - before) / 1024 + static_cast<double>(doc.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

// aria2c -S on the same document, as a whole process.
void BM_Aria2ShowFiles(benchmark::State& state) {
  const std::string& path = DocumentFile();
  long peak_kib = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    std::string prog = "aria2c", opt = "-S", file = path;
    char* argv[] = {prog.data(), opt.data(), file.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, "aria2c", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      state.SkipWithError("aria2c not found (scripts/setup installs aria2)");
      return;
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    peak_kib = std::max(peak_kib, ru.ru_maxrss);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(BM_Aria2ShowFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
