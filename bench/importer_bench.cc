// Parse of 16 MiB link lists (prose with links, CSV, JSON, HTML), the item limit raised so all is
// read, beside grep -oE 'https?://[^ ]+' over the same prose, in one run. The counters give the
// items found and the peak resident set; run one format at a time (--benchmark_filter) to read
// that format's own peak.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/context.h"
#include "importer/parse.h"
#include "importer/session.h"

namespace {

constexpr size_t kSize = 16'777'216;

// Records made by next(i) until the next one would pass 16 MiB.
std::string Fill(std::string head, const std::function<std::string(int)>& next, std::string tail) {
  std::string out = std::move(head);
  out.reserve(kSize);
  for (int i = 0;; ++i) {
    std::string r = next(i);
    if (out.size() + r.size() + tail.size() > kSize) break;
    out += r;
  }
  return out + tail;
}

std::string Make(const std::string& format) {
  if (format == "csv") {
    return Fill(
        "url,name,dir,sha256\n",
        [](int i) {
          return fmt::format(
              "https://downloads.example.org/rel/{}/pkg-{}.tar.xz,pkg-{}.tar.xz,rel/{},{:064x}\n",
              i % 97, i, i, i % 97, i);
        },
        "");
  }
  if (format == "json") {
    return Fill(
        "[\n",
        [](int i) {
          return fmt::format(
              "{{\"url\": \"https://downloads.example.org/rel/{}/pkg-{}.tar.xz\", "
              "\"name\": \"pkg-{}.tar.xz\", \"sha256\": \"{:064x}\"}},\n",
              i % 97, i, i, i);
        },
        "\"https://downloads.example.org/last\"]\n");
  }
  if (format == "html") {
    return Fill(
        "<html><body>\n",
        [](int i) {
          return fmt::format(
              "<p>Package {} <a href=\"https://downloads.example.org/rel/{}/pkg-{}.tar.xz\" "
              "download=\"pkg-{}.tar.xz\">get it</a></p>\n",
              i, i % 97, i, i);
        },
        "</body></html>\n");
  }
  return Fill(
      "",
      [](int i) {
        return fmt::format(
            "Release notes {} are out: the build is at https://downloads.example.org/rel/{}/"
            "pkg-{}.tar.xz and the sources sit beside it, see the list for details.\n",
            i, i % 97, i);
      },
      "");
}

// One input at a time, so a format's peak is not inflated by the others' inputs.
const std::string& Input(const std::string& format) {
  static std::string current_format, current;
  if (current_format != format) {
    current.clear();
    current.shrink_to_fit();
    current = Make(format);
    current_format = format;
  }
  return current;
}

long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_Parse(benchmark::State& state, const std::string& format) {
  const std::string& input = Input(format);
  const long before = PeakKiB();  // the process with the input, before any parse
  size_t items = 0;
  for (auto _ : state) {
    dovrik::importer::BytesReader reader(input);
    auto r = dovrik::importer::Parse(dovrik::core::Context::Background(), &reader, format,
                                     {.max_items = 1'000'000});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    items = r->items.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["input_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakKiB()) / 1024;
  // What a parse adds to the peak, plus the input it reads (the figure held against 4x the input).
  state.counters["parse_and_input_MiB"] = static_cast<double>(PeakKiB() - before) / 1024 +
                                          static_cast<double>(input.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK_CAPTURE(BM_Parse, txt, std::string("txt"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Parse, csv, std::string("csv"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Parse, json, std::string("json"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Parse, html, std::string("html"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A session document of 200,000 tasks, the most a session may hold, encoded whole in memory as
// the session export route does: what the document and the process's peak come to.
void BM_SessionDocument(benchmark::State& state) {
  std::vector<dovrik::core::Task> tasks(200'000);
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto& t = tasks[i];
    t.id = fmt::format("t{:012}", i);
    t.kind = dovrik::core::Kind::kHTTP;
    t.url = fmt::format("https://downloads.example.org/rel/{}/pkg-{}.tar.xz", i % 97, i);
    t.name = fmt::format("pkg-{}.tar.xz", i);
    t.dir = "/home/user/Downloads/releases";
    t.size = 1'000'000 + static_cast<int64_t>(i);
    t.downloaded = t.size;
    t.status = dovrik::core::Status::kCompleted;
    t.queue_id = "main";
    t.category = "archives";
    t.source = "browser";
    t.sha256 = fmt::format("{:064x}", i);
  }
  const long before = PeakKiB();  // the engine's own tasks, which the route does not count
  size_t bytes = 0;
  for (auto _ : state) {
    // As the route does: the listed tasks are handed over, not copied.
    dovrik::importer::Session s = dovrik::importer::NewSession(
        std::vector<dovrik::core::Task>(tasks), {}, {}, nullptr, dovrik::core::Time{});
    dovrik::importer::StringWriter out;
    if (!dovrik::importer::WriteSession(out, s)) state.SkipWithError("write failed");
    bytes = out.str().size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["doc_MiB"] = static_cast<double>(bytes) / (1 << 20);
  // The listed copy of the tasks, the document and the encoding's working memory.
  state.counters["route_peak_MiB"] = static_cast<double>(PeakKiB() - before) / 1024;
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakKiB()) / 1024;
}
BENCHMARK(BM_SessionDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// grep -oE over the prose, as a whole process.
void BM_GrepProse(benchmark::State& state) {
  static const std::string path = [] {
    std::string p = fmt::format("/tmp/dovrik-import-bench-{}.txt", ::getpid());
    std::ofstream(p, std::ios::binary) << Input("txt");
    return p;
  }();
  for (auto _ : state) {
    pid_t pid = 0;
    std::string prog = "grep", opt = "-oE", pattern = "https?://[^ ]+", file = path;
    char* argv[] = {prog.data(), opt.data(), pattern.data(), file.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A real file: GNU grep stops at the first match when its output is /dev/null.
    posix_spawn_file_actions_addopen(&fa, 1, (path + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int rc = posix_spawnp(&pid, "grep", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      state.SkipWithError("grep not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::remove(path.c_str());
  std::remove((path + ".out").c_str());
}
BENCHMARK(BM_GrepProse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
