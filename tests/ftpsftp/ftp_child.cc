// One FTP download through the FTP downloader in a process of its own, for tests that kill a run:
// ftp_child <url> <temp dir> <state file> <CA file> <hold after bytes>. The resume state goes to
// the state file at every save (whole files only) and is read back from it at the start. With a
// hold of 0 or more, every transfer stops once that many bytes went through, until the process is
// killed. Prints "done <part file>" after a finished run, or "failed <error>".
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/contracts.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "protocol/ftpdl/downloader.h"
#include "support/gate_limiter.h"

namespace {

class FileStateReporter final : public dovrik::core::NullReporter {
 public:
  explicit FileStateReporter(std::string path) : path_(std::move(path)) {}
  // The task log goes to standard error, where the test shows it.
  void Log(int level, std::string_view message, const dovrik::core::StringMap& attrs) override {
    std::string line(message);
    for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
    std::fprintf(stderr, "ftp_child: %d %s\n", level, line.c_str());
  }
  dovrik::core::Result<void> SaveState(const dovrik::core::Bytes& state) override {
    std::lock_guard lock(mu_);
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(state.data()),
                static_cast<std::streamsize>(state.size()));
      if (!out) return dovrik::core::Fail(dovrik::core::Error::New("write the state"));
    }
    std::filesystem::rename(tmp, path_);
    return {};
  }

 private:
  std::mutex mu_;  // one save at a time
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace dovrik;
  if (argc != 6) {
    std::fprintf(stderr, "usage: ftp_child <url> <temp dir> <state file> <CA file> <hold>\n");
    return 2;
  }
  core::Settings settings = core::DefaultSettings("");
  settings.network.proxy.mode = "none";
  settings.network.custom_ca_file = argv[4];
  settings.downloads.state_save_interval_ms = 100;
  auto snapshot = [&] { return std::make_shared<const core::Settings>(settings); };
  core::Job job;
  job.task.id = "ftp-child";
  job.task.url = argv[1];
  job.env.settings = snapshot;
  job.env.http = netx::NewFactory(
      {.settings = snapshot, .version = "test", .load_system_proxy = netx::NoSystemProxy});
  job.temp_dir = argv[2];
  job.report = std::make_shared<FileStateReporter>(argv[3]);
  if (std::ifstream in(argv[3], std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    job.state.assign(text.begin(), text.end());
  }
  const long long hold = std::atoll(argv[5]);
  if (hold >= 0) job.limiter = std::make_shared<testsupport::GateLimiter>(hold);
  ftpdl::Downloader d;
  auto got = d.Run(core::Context::Background(), job);
  if (!got) {
    std::printf("failed %s\n", got.error().Message().c_str());
  } else {
    std::printf("done %s\n", got->files.empty() ? "" : got->files[0].c_str());
  }
  std::fflush(stdout);
  return got ? 0 : 1;
}
