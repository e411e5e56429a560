// A 50 MiB FTP download over four explicit-TLS sessions to vsftpd, killed with SIGKILL half-way
// and run again in a new process: the file comes out whole, the second run restarts every
// unfinished segment at its saved offset (vsftpd's command log shows the REST offsets), and no
// byte range the state had saved is fetched again.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/xfer/state.h"
#include "support/child_process.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/test_certs.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

constexpr uint64_t kSeed = 50;
constexpr int64_t kSize = 50 * 1024 * 1024;

std::optional<xfer::State> ReadState(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto decoded = xfer::DecodeState(platform::testing::ReadFileText(path));
  if (!decoded || !*decoded) return std::nullopt;
  return **decoded;
}

int64_t DoneOf(const xfer::State& s) {
  int64_t done = 0;
  for (const auto& seg : s.segments) done += seg.done;
  return done;
}

std::vector<int64_t> RestOffsets(const std::string& log) {
  std::vector<int64_t> out;
  static const std::regex rest("\"REST ([0-9]+)\"");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), rest); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoll((*it)[1].str()));
  }
  return out;
}

size_t Logins(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("CONNECT: Client"); at != std::string::npos;
       at = log.find("CONNECT: Client", at + 1)) {
    ++n;
  }
  return n;
}

testsupport::ChildProcess StartChild(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::BuildPath(DOVRIK_FTP_CHILD)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = testsupport::ChildProcess::Start({.argv = argv, .pipe_stdout = true});
  EXPECT_TRUE(child) << child.error().Message();
  return std::move(*child);
}

TEST(FtpResume, KilledHalfWayResumesAtTheSavedOffsets) {
  platform::ScopedTempDir root("ftp-resume-root");
  platform::ScopedTempDir certs_dir("ftp-resume-certs");
  platform::ScopedTempDir temp("ftp-resume-temp");
  ::chmod(root.Path().c_str(), 0755);
  ASSERT_TRUE(testsupport::WriteGeneratedFile(root.Path() + "/big.bin", kSeed, kSize));
  ::chmod((root.Path() + "/big.bin").c_str(), 0644);
  auto certs = testsupport::MakeTestCertificates(certs_dir.Path());
  ASSERT_TRUE(certs) << certs.error().Message();
  auto server = testsupport::Vsftpd::Start({.root = root.Path(),
                                            .tls = "explicit",
                                            .cert_file = certs->cert_file,
                                            .key_file = certs->key_file,
                                            .log_protocol = true});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string url = (*server)->FtpUrl("/big.bin");
  const std::string state_file = temp.Path() + "/state.json";

  // The first run stops taking data at half the file and is killed once its four sessions are
  // logged in (besides the server's readiness probe) and its state shows most of that half saved.
  {
    auto child =
        StartChild({url, temp.Path(), state_file, certs->ca_file, std::to_string(kSize / 2)});
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          auto s = ReadState(state_file);
          return s && DoneOf(*s) >= kSize / 2 - 4 * 65536 && Logins((*server)->ErrorLog()) >= 5;
        },
        std::chrono::seconds(120)))
        << "the first run did not get half-way";
    ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !child.Running(); }));
  }
  auto saved = ReadState(state_file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->proto, "ftp");
  EXPECT_TRUE(saved->resumable);
  EXPECT_EQ(saved->size, kSize);
  int unfinished = 0;
  std::set<int64_t> resume_at;
  for (const auto& seg : saved->segments) {
    const int64_t end = seg.end < 0 ? kSize : seg.end;
    if (seg.start + seg.done < end) {
      ++unfinished;
      resume_at.insert(seg.start + seg.done);
    }
  }
  // Four sessions planned four segments; stealing may have split them further.
  EXPECT_GE(saved->segments.size(), 4u);
  EXPECT_GE(unfinished, 1);
  const std::string first_log = (*server)->ErrorLog();
  EXPECT_EQ(Logins(first_log), 5u);
  const size_t first_run_log = first_log.size();

  auto child = StartChild({url, temp.Path(), state_file, certs->ca_file, "-1"});
  auto line = child.ReadLine(std::chrono::seconds(120));
  ASSERT_TRUE(line) << line.error().Message();
  ASSERT_TRUE(line->starts_with("done ")) << *line;
  const std::string part = line->substr(5);
  auto sum = testsupport::FileSHA256(part);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(kSeed, 0, kSize));

  const std::string second = (*server)->ErrorLog().substr(first_run_log);
  const std::vector<int64_t> rests = RestOffsets(second);
  for (int64_t at : resume_at) {
    // A segment that saved nothing before the kill starts again at 0, which takes no REST (on a
    // loaded machine the first session may not have been given data yet).
    if (at == 0) continue;
    EXPECT_NE(std::find(rests.begin(), rests.end(), at), rests.end())
        << "no REST " << at << " in the second run";
  }
  for (int64_t n : rests) {
    if (n == kSize - 1) continue;  // the stat's restart probe reads the last byte only
    for (const auto& seg : saved->segments) {
      EXPECT_FALSE(n >= seg.start && n < seg.start + seg.done)
          << "REST " << n << " fetches again bytes saved in [" << seg.start << ", "
          << seg.start + seg.done << ")";
    }
  }
}

}  // namespace
}  // namespace dovrik
