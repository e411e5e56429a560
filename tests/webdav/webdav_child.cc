// A WebDAV download in a process of its own, for tests that kill a run: webdav_child <url>
// <temp dir> <task id> <connections>. Exits 0 after a finished run, 1 with the error on standard
// error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/contracts.h"
#include "core/errors.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/webdav/downloader.h"

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc != 5) {
    std::fprintf(stderr, "usage: webdav_child <url> <temp dir> <task id> <connections>\n");
    return 2;
  }
  httpdl::testing::LoopbackStack stack;
  stack.Change([](core::Settings& s) { s.downloads.min_segment_size = 1 << 20; });
  core::Job job;
  job.task.id = argv[3];
  job.task.url = argv[1];
  job.task.options.connections = std::atoi(argv[4]);
  job.env = stack.env();
  job.dir = std::string(argv[2]) + "/out";
  job.temp_dir = argv[2];
  job.report = std::make_shared<core::NullReporter>();
  webdav::Downloader d{webdav::Options{.http = httpdl::New()}};
  auto got = d.Run(core::Context::Background(), job);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  return 0;
}
