// A download in a process of its own, for tests that kill a run: transfer_child <url> <temp dir>
// <task id> <connections>. Exits 0 after a finished run, 1 with the error on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/contracts.h"
#include "core/errors.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/stack_testing.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc != 5) {
    std::fprintf(stderr, "usage: transfer_child <url> <temp dir> <task id> <connections>\n");
    return 2;
  }
  httpdl::testing::LoopbackStack stack;
  core::Job job;
  job.task.id = argv[3];
  job.task.kind = core::Kind::kHTTP;
  job.task.url = argv[1];
  job.task.options.connections = std::atoi(argv[4]);
  job.env = stack.env();
  job.temp_dir = argv[2];
  job.report = std::make_shared<core::NullReporter>();
  httpdl::Downloader d;
  auto got = d.Run(core::Context::Background(), job);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  return 0;
}
