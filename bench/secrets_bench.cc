// The secret routines on the paths users wait on: sealing task secrets, and the Argon2id verify
// of a remote login, alone and in a burst that the derivation slots bound.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "security/cipher.h"
#include "security/password.h"

namespace dovrik::security {
namespace {

void BM_SealOpen(benchmark::State& state) {
  auto aead = Aead::New(std::string(32, 'k')).value();
  std::string plain(size_t(state.range(0)) * 1024, 'p');
  for (auto _ : state) {
    auto blob = aead.Seal(plain, kTaskSecretsLabel).value();
    benchmark::DoNotOptimize(aead.Open(blob, kTaskSecretsLabel).value());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_SealOpen)->Arg(1)->Arg(16)->Arg(256);

void BM_VerifyPassword(benchmark::State& state) {
  const std::string hash = HashPassword("correct horse").value();
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword("correct horse", hash).value());
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// Ten logins at once: the wall time is about ceil(10 / capacity) single verifies.
void BM_TenParallelVerifies(benchmark::State& state) {
  const std::string hash = HashPassword("correct horse").value();
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] { benchmark::DoNotOptimize(VerifyPassword("correct horse", hash)); });
    }
  }
  state.counters["slots"] = ProcessDerivationSlots().capacity();
  state.counters["peak"] = ProcessDerivationSlots().Peak();
}
BENCHMARK(BM_TenParallelVerifies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovrik::security
