// Digest throughput per algorithm on one 256 MiB buffer: what a verification after download costs.
#include <benchmark/benchmark.h>

#include <string>

#include "integrity/algo.h"
#include "integrity/crc32c.h"
#include "integrity/hasher.h"

namespace dovrik::integrity {
namespace {

const std::string& Buffer() {
  static const std::string* buf = [] {
    auto* s = new std::string(size_t{256} << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : *s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return *buf;
}

void BM_Digest(benchmark::State& state) {
  const std::string algo = Supported()[static_cast<size_t>(state.range(0))];
  state.SetLabel(algo);
  const std::string& buf = Buffer();
  auto h = NewHasher(algo);
  for (auto _ : state) {
    (*h)->Reset();
    (*h)->Write(buf);
    benchmark::DoNotOptimize((*h)->Sum());
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(buf.size());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Digest)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();

// The table form of CRC-32C, for comparison with the SSE4.2 instruction the hasher uses.
void BM_Crc32cPortable(benchmark::State& state) {
  const std::string& buf = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(Crc32cPortable(0, buf));
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(buf.size());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Crc32cPortable)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hashing with several algorithms in one pass, as a verification with announced digests does.
void BM_MultiHasher(benchmark::State& state) {
  const std::string& buf = Buffer();
  auto m = NewMultiHasher({"sha256", "md5", "crc32c"});
  for (auto _ : state) {
    m->Reset();
    benchmark::DoNotOptimize(m->Write(buf));
    benchmark::DoNotOptimize(m->Sums());
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(buf.size());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MultiHasher)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovrik::integrity
