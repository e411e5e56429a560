// Secure deletion of one file, for secure_delete_compare.sh: writes a file of the given size in
// the given folder, flushes it, then deletes it with the given number of overwrite passes and
// prints "<wall seconds> <cpu seconds>".
//
// Usage: dovrik_bench_secure_delete <folder> <MiB> <passes>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/context.h"
#include "organize/service.h"
#include "store/store.h"

namespace {

double CPUSeconds() {
  struct rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <MiB> <passes>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t mib = std::atoll(argv[2]);
  const int passes = std::atoi(argv[3]);
  const core::Context ctx = core::Context::Background();
  auto db = store::Store::Open(ctx, dir + "/bench.db", {.logger = core::Logger()});
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  auto svc =
      organize::Service::New({.settings = [] { return std::make_shared<const core::Settings>(); },
                              .store = db->get(),
                              .paths = {.data = dir}});
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().Message().c_str());
    return 1;
  }
  const std::string file = dir + "/victim.bin";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string chunk(1 << 20, 'v');
    for (int64_t i = 0; i < mib; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 1;
    }
    ::fsync(fd);
    ::close(fd);
  }
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto done = (*svc)->Bin().RemovePath(ctx, file, passes);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", fmt::format("{:.3f} {:.3f}", wall, CPUSeconds() - cpu0).c_str());
  return 0;
}
