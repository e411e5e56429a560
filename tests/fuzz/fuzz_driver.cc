// A stand-in for libFuzzer's main where libFuzzer is not available: runs the target on every file
// given (folders are read whole), then on random mutations of those inputs (byte flips, inserts,
// cuts, splices) until the time budget ends. A crash or sanitizer report ends the process as it
// would under libFuzzer. Usage: <program> [--seconds=N | --runs=N] [--seed=N] file-or-folder...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void RunOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Mutate(std::string input, const std::vector<std::string>& pool, std::mt19937_64& rng) {
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    size_t pos = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 6) {
      case 0:
        if (!input.empty()) input[pos] = static_cast<char>(rng());
        break;
      case 1:
        if (!input.empty()) input[pos] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 2:
        input.insert(pos, 1 + rng() % 8, static_cast<char>(rng()));
        break;
      case 3:
        if (!input.empty()) input.erase(pos, 1 + rng() % std::min<size_t>(input.size() - pos, 512));
        break;
      case 4:
        input.resize(pos);
        break;
      default: {
        const std::string& other = pool[rng() % pool.size()];
        if (!other.empty()) {
          size_t from = rng() % other.size();
          input.replace(pos, rng() % 64, other.substr(from, 1 + rng() % 512));
        }
        break;
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  uint64_t max_runs = 0;  // 0: bounded by time only
  uint64_t seed = std::random_device{}();
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(arg.c_str() + 10);
    } else if (arg.rfind("--runs=", 0) == 0) {
      max_runs = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) pool.push_back(Slurp(e.path()));
    } else {
      pool.push_back(Slurp(arg));
    }
  }
  if (pool.empty()) pool.emplace_back();
  for (const std::string& input : pool) RunOne(input);
  std::mt19937_64 rng(seed);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (max_runs > 0 ? runs < max_runs : std::chrono::steady_clock::now() < until) {
    RunOne(Mutate(pool[rng() % pool.size()], pool, rng));
    ++runs;
  }
  std::fprintf(stderr, "fuzz driver: %llu mutated inputs, seed %llu, no failure\n",
               static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
