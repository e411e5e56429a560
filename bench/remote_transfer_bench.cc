// One FTP, FTPS or SFTP download through the real downloaders, as a whole process, for
// bench/ftp_compare.sh and bench/sftp_compare.sh to time beside curl, aria2c, lftp, sftp and scp:
//
//   dovrik_bench_remote_transfer [-c CONNECTIONS] [--ca FILE] [--key FILE --passphrase TEXT]
//                                [--data DIR] URL OUTPUT
//
// --ca: the custom CA file of the settings (FTPS); --key: an SSH private key used for the link's
// host; --data: the data folder whose known_hosts the SFTP host key must be in. The part file is
// made in OUTPUT's folder and renamed to OUTPUT at the end, as the engine would. Exits 0 on
// success; on failure prints the error to stderr and exits 1 (2 for bad arguments). Not a Google
// Benchmark program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/contracts.h"
#include "core/credential.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "netx/factory.h"
#include "protocol/ftpdl/downloader.h"
#include "protocol/sftpdl/downloader.h"

namespace dovrik {
namespace {

// Serves one SSH key for every host.
class OneKeyStore final : public core::CredentialStore {
 public:
  explicit OneKeyStore(core::Credential cred) : cred_(std::move(cred)) {}
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view, const std::vector<core::CredentialType>& types) override {
    for (auto t : types) {
      if (t == cred_.type) return std::optional<core::Credential>(cred_);
    }
    return std::optional<core::Credential>();
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view) override {
    return core::Fail(core::ErrNotFound);
  }

 private:
  core::Credential cred_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: dovrik_bench_remote_transfer [-c CONNECTIONS] [--ca FILE] [--key FILE "
               "--passphrase TEXT] [--data DIR] URL OUTPUT\n");
  return 2;
}

}  // namespace
}  // namespace dovrik

int main(int argc, char** argv) {
  using namespace dovrik;
  int64_t connections = 0;
  std::string ca, key_file, passphrase, data_dir, url, output;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-c" && (v = value())) {
      connections = std::atoll(v);
    } else if (a == "--ca" && (v = value())) {
      ca = v;
    } else if (a == "--key" && (v = value())) {
      key_file = v;
    } else if (a == "--passphrase" && (v = value())) {
      passphrase = v;
    } else if (a == "--data" && (v = value())) {
      data_dir = v;
    } else if (url.empty() && !a.starts_with("-")) {
      url = a;
    } else if (output.empty() && !a.starts_with("-")) {
      output = a;
    } else {
      return Usage();
    }
  }
  if (url.empty() || output.empty()) return Usage();

  core::Settings settings = core::DefaultSettings("");
  settings.network.proxy.mode = "none";
  settings.network.custom_ca_file = ca;
  auto snapshot = [&] { return std::make_shared<const core::Settings>(settings); };
  core::Job job;
  job.task.id = "bench";
  job.task.url = url;
  job.task.options.connections = connections;
  job.env.settings = snapshot;
  job.env.data_dir = data_dir;
  job.env.http = netx::NewFactory(
      {.settings = snapshot, .version = "bench", .load_system_proxy = netx::NoSystemProxy});
  if (!key_file.empty()) {
    std::ifstream in(key_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    core::Credential cred{.id = "bench", .type = core::CredentialType::kSSHKey,
                          .secret = ss.str()};
    if (!passphrase.empty()) cred.extra["passphrase"] = passphrase;
    job.env.credentials = std::make_shared<OneKeyStore>(std::move(cred));
  }
  const std::filesystem::path out(output);
  const std::filesystem::path temp = out.parent_path() / (".part-" + out.filename().string());
  std::filesystem::create_directories(temp);
  job.temp_dir = temp.string();
  job.report = std::make_shared<core::NullReporter>();

  std::unique_ptr<core::Downloader> d;
  const std::string lower = core::AsciiLower(url);
  if (lower.starts_with("sftp:") || lower.starts_with("scp:")) {
    d = std::make_unique<sftpdl::Downloader>(
        sftpdl::Options{.user_known_hosts_files = std::vector<std::string>{}});
  } else {
    d = std::make_unique<ftpdl::Downloader>();
  }
  auto got = d->Run(core::Context::Background(), job);
  if (!got || got->files.empty()) {
    std::fprintf(stderr, "remote_transfer: %s\n",
                 got ? "no file" : got.error().Message().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::rename(got->files[0], out, ec);
  std::filesystem::remove_all(temp);
  if (ec) {
    std::fprintf(stderr, "remote_transfer: rename: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
