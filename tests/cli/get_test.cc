// `dovrik get` as a user runs it: the real executable against the loopback test server, with
// Ctrl-C sent as a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/dovrik_process.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/tmux.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;

// A dovrik process with its streams in files.
class GetProcess : public testsupport::DovrikProcess {
 public:
  GetProcess(const std::string& home, std::vector<std::string> args)
      : DovrikProcess(testsupport::DovrikExe(), home, std::move(args)) {}
};

class DovrikGet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testsupport::HTTPTestServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    // The settings folder under --home; no proxy between the test and its loopback server;
    // failures fail fast.
    const std::string config = home_.Path() + "/config";
    ASSERT_TRUE(platform::MakeDirs(config));
    ASSERT_TRUE(platform::WriteFileAtomic(config + "/settings.json",
                                          R"({"network": {"proxy": {"mode": "none"}},
             "downloads": {"retry": {"maxRetries": 1, "taskRetries": 0, "baseDelayMs": 100,
                                     "maxDelayMs": 200}}})", 0600));
    dir_ = home_.Path() + "/dl";
  }
  int64_t Sent(const std::string& path) {
    int64_t sent = 0;
    for (const auto& e : srv_->Log(path)) sent += e.bytes_sent;
    return sent;
  }

  platform::ScopedTempDir home_{"dovrik-get"};
  std::unique_ptr<testsupport::HTTPTestServer> srv_;
  std::string dir_;
};

TEST_F(DovrikGet, CtrlCKeepsTheStateAndTheSameCommandResumes) {
  constexpr int64_t kSize = 16 << 20;
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/file.iso"}, {"generate", {{"seed", 9}, {"size", kSize}}}, {"etag", "\"e1\""}}));
  const std::vector<std::string> args = {"get", srv_->Url("/file.iso"), "--dir", dir_};
  {
    // Slow enough that the refused second get, a sanitized process started on a loaded machine,
    // ends long before the first could finish (64 s at this rate).
    std::vector<std::string> slow = args;
    slow.insert(slow.end(), {"--speed-limit", "256K"});
    GetProcess first(home_.Path(), slow);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent("/file.iso") > (1 << 20); },
                                       std::chrono::seconds(60)));
    // Another get of the same URL into the same folder is refused at once.
    GetProcess second(home_.Path(), args);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.Err(), "dovrik: another \"dovrik get\" is already downloading this URL into " +
                                dir_ + "\n");
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 130) << first.Err();
    EXPECT_NE(first.Err().find("Interrupted at "), std::string::npos) << first.Err();
    EXPECT_EQ(first.Out(), "");
  }
  EXPECT_FALSE(fs::is_empty(home_.Path() + "/cache/get"));

  ASSERT_TRUE(srv_->ClearLog());
  // Without --speed-limit, the limit of the first run goes.
  GetProcess again(home_.Path(), args);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_EQ(again.Out(), dir_ + "/file.iso\n");
  EXPECT_EQ(*testsupport::FileSHA256(dir_ + "/file.iso"), testsupport::GeneratedSHA256(9, 0, kSize));
  bool ranged = false;
  for (const auto& e : srv_->Log("/file.iso")) {
    ranged |= !e.range.empty() && !e.range.starts_with("bytes=0-");
  }
  EXPECT_TRUE(ranged) << "the second run did not continue from the saved bytes";
  EXPECT_TRUE(fs::is_empty(home_.Path() + "/cache/get"));
}

// A server that sends no ranges cannot resume: the interrupted run says that the same command
// starts over, and the next run says so as it does.
TEST_F(DovrikGet, CtrlCOnAServerThatCannotResumeSaysTheNextRunStartsOver) {
  constexpr int64_t kSize = 8 << 20;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/plain.iso"},
                              {"generate", {{"seed", 3}, {"size", kSize}}},
                              {"ranges", false},
                              {"rate", 512 << 10}}));
  const std::vector<std::string> args = {"get", srv_->Url("/plain.iso"), "--dir", dir_};
  {
    GetProcess first(home_.Path(), args);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Sent("/plain.iso") > (1 << 20); },
                                       std::chrono::seconds(60)));
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 130) << first.Err();
    EXPECT_THAT(first.Err(),
                ::testing::ContainsRegex(
                    "Interrupted at [0-9]+% \\([0-9.]+ [KM]iB\\): the server cannot resume this "
                    "download, so the same command run again starts it over.\n$"));
    EXPECT_THAT(first.Err(), ::testing::Not(::testing::HasSubstr("to resume")));
  }
  ASSERT_TRUE(srv_->ClearLog());
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/plain.iso"}, {"generate", {{"seed", 3}, {"size", kSize}}}, {"ranges", false}}));
  GetProcess again(home_.Path(), args);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_TRUE(again.Err().starts_with("The server cannot resume this download: starting over.\n"))
      << again.Err();
  EXPECT_EQ(*testsupport::FileSHA256(dir_ + "/plain.iso"), testsupport::GeneratedSHA256(3, 0, kSize));
  EXPECT_GE(Sent("/plain.iso"), kSize) << "the second run sent for the whole file";
}

// The rows of a captured screen; a row the terminal wrapped comes back whole (Tmux::Screen).
std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  size_t at = 0;
  while (at <= screen.size()) {
    size_t nl = screen.find('\n', at);
    if (nl == std::string::npos) nl = screen.size();
    rows.push_back(screen.substr(at, nl - at));
    at = nl + 1;
  }
  return rows;
}

size_t Columns(const std::string& row) {
  return std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// The bar in a real terminal of 80 columns: every frame as long as the others with its bar in
// the same place, leaving room for the ^C that the terminal echoes, and the last frame at 100%.
TEST_F(DovrikGet, TheBarKeepsItsPlaceAndEndsAtTheEndInARealTerminal) {
  if (!testsupport::Tmux::Installed()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/movie.mkv"}, {"generate", {{"seed", 6}, {"size", 6 << 20}}}, {"rate", 1 << 20}}));
  ASSERT_TRUE(srv_->SetRoute({{"path", "/slow.mkv"},
                              {"generate", {{"seed", 7}, {"size", 64 << 20}}},
                              {"rate", 256 << 10}}));
  testsupport::Tmux tmux("dovrik-get-" + fs::path(home_.Path()).filename().string());
  ASSERT_EQ(tmux.Run({"new-session", "-d", "-x", "80", "-y", "50", "bash --norc --noprofile"}), 0);
  auto get = [&](const std::string& path) {
    return fmt::format("{} --home {} get {} --dir {}; echo __done__", testsupport::DovrikExe(),
                       home_.Path(), srv_->Url(path), dir_);
  };
  ASSERT_EQ(tmux.Run({"send-keys", "clear; " + get("/movie.mkv"), "Enter"}), 0);
  std::set<std::string> frames;
  std::string screen;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        screen = tmux.Screen();
        for (const std::string& row : Rows(screen)) {
          if (row.starts_with("movie.mkv ") && row.find("ETA") != std::string::npos) {
            frames.insert(row);
          }
        }
        return screen.find("\n__done__") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << screen;
  ASSERT_GE(frames.size(), 2u) << screen;
  const std::string& first = *frames.begin();
  for (const std::string& frame : frames) {
    // The pane keeps the spaces a shorter frame wrote over a longer one: the text is what counts.
    std::string text = frame.substr(0, frame.find_last_not_of(' ') + 1);
    EXPECT_LE(Columns(text), 77u) << frame;
    EXPECT_EQ(text.find(']'), first.find(']')) << frame << "\n" << first;
    EXPECT_EQ(text.find("ETA"), first.find("ETA")) << frame << "\n" << first;
  }
  const std::vector<std::string> rows = Rows(screen);
  auto report = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
    return r.starts_with("Downloaded movie.mkv (6.0 MiB in ");
  });
  ASSERT_NE(report, rows.end()) << screen;
  ASSERT_NE(report, rows.begin()) << screen;
  const std::string& last = report[-1];
  EXPECT_TRUE(last.starts_with("movie.mkv 100% [====")) << screen;
  EXPECT_NE(last.find("6.0 MiB / 6.0 MiB"), std::string::npos) << screen;
  EXPECT_EQ(last.find('>'), std::string::npos) << screen;

  // Ctrl-C: the terminal's ^C lands on the bar's row, which it does not wrap.
  ASSERT_EQ(tmux.Run({"send-keys", "clear; " + get("/slow.mkv"), "Enter"}), 0);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        screen = tmux.Screen();
        return screen.find("slow.mkv ") != std::string::npos && Sent("/slow.mkv") > (1 << 20);
      },
      std::chrono::seconds(120)))
      << screen;
  ASSERT_EQ(tmux.Run({"send-keys", "C-c"}), 0);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        screen = tmux.Screen();
        return screen.find("\n__done__") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << screen;
  const std::vector<std::string> after = Rows(screen);
  auto interrupted = std::find_if(after.begin(), after.end(), [](const std::string& r) {
    return r.find("^C") != std::string::npos;
  });
  ASSERT_NE(interrupted, after.end()) << screen;
  EXPECT_TRUE(interrupted->starts_with("slow.mkv ")) << screen;
  EXPECT_LT(Columns(*interrupted), 80u) << screen;
  ASSERT_NE(interrupted + 1, after.end()) << screen;
  EXPECT_TRUE(interrupted[1].starts_with("Interrupted at ")) << screen;
}

TEST_F(DovrikGet, RefusalsAndFailuresEndWithTheirStatus) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/missing"}, {"status", 404}}));
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } rows[] = {
      {{"get", "ftp://127.0.0.1/x"}, 2,
       "dovrik: url: scheme \"ftp\" is not allowed (dovrik get downloads http and https URLs; "
       "use \"dovrik add\" for the other protocols)\n"},
      {{"get", srv_->Url("/missing"), "--dir", dir_}, 1, "dovrik: download failed: "},
      {{"get", srv_->Url("/missing"), "-q", "-v"}, 2,
       "dovrik: --quiet and --verbose cannot be combined\n"},
      // Nothing listens on port 9 of loopback: nothing came, so no progress is kept.
      {{"get", "http://127.0.0.1:9/x", "--dir", dir_}, 1, "dovrik: download failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    GetProcess p(home_.Path(), row.args);
    EXPECT_EQ(p.Wait(), row.code) << p.Err();
    // A task held for a while (low disk space, say) prints its progress lines first.
    EXPECT_NE(("\n" + p.Err()).find("\n" + row.err_start), std::string::npos) << p.Err();
    EXPECT_EQ(p.Out(), "");
    if (row.code == 1) {
      EXPECT_THAT(p.Err(), ::testing::Not(::testing::HasSubstr("progress is kept"))) << p.Err();
    }
  }
  GetProcess refused(home_.Path(), {"get", "http://127.0.0.1:9/x", "--dir", dir_});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(refused.Err().ends_with("\nRun the same command again to retry.\n")) << refused.Err();
}

// A download the disk's reserve leaves no room for says what it needs and which setting keeps the
// rest, and ends instead of waiting for space that nothing here will free.
TEST_F(DovrikGet, TheDiskReserveIsNamedAndEndsTheDownload) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/small.bin"}, {"body", std::string(1024, 'x')}}));
  ASSERT_TRUE(platform::WriteFileAtomic(home_.Path() + "/config/settings.json",
                                        R"({"network": {"proxy": {"mode": "none"}},
                                            "downloads": {"minFreeDiskMb": 1099511627776}})",
                                        0600));
  GetProcess p(home_.Path(), {"get", srv_->Url("/small.bin"), "--dir", dir_});
  EXPECT_EQ(p.Wait(), 1) << p.Err();
  // The size is not known yet when the space is first checked: only the reserve is asked for.
  EXPECT_THAT(p.Err(), ::testing::MatchesRegex(
                           "dovrik: download failed: not enough free disk space in " + dir_ +
                           ": the setting downloads.minFreeDiskMb keeps 1.0 EiB free, but [0-9.]+ "
                           "[KMGT]iB are free \\(lower the setting to use more of the disk\\)\n"
                           "Run the same command again once there is room on the disk.\n"));
  EXPECT_EQ(p.Out(), "");
}

// The reserve and the size together: a file that fits the disk but not beside the reserve is
// refused once its size is known, before its first byte is written, and the message says how much
// the download needs. The reserve is set to what is free less half the file, so that it alone fits.
TEST_F(DovrikGet, TheReservePlusTheSizeIsCheckedBeforeTheFirstByte) {
  constexpr int64_t kSize = int64_t{512} << 20;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/big.bin"}, {"generate", {{"seed", 3}, {"size", kSize}}}}));
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(home_.Path().c_str(), &vfs), 0);
  const int64_t free_bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  const int64_t reserve_mb = (free_bytes - kSize / 2) >> 20;
  if (reserve_mb <= 0) GTEST_SKIP() << "less than 256 MiB free beside the test's home";
  ASSERT_TRUE(platform::WriteFileAtomic(
      home_.Path() + "/config/settings.json",
      fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}}}},
                       "downloads": {{"minFreeDiskMb": {}}}}})",
                  reserve_mb),
      0600));
  GetProcess p(home_.Path(), {"get", srv_->Url("/big.bin"), "--dir", dir_});
  EXPECT_EQ(p.Wait(), 1) << p.Err();
  EXPECT_THAT(p.Err(), ::testing::MatchesRegex(
                           "dovrik: download failed: not enough free disk space in " + dir_ +
                           ": the download needs 512 MiB and the setting downloads.minFreeDiskMb "
                           "keeps [0-9.]+ [KMGT]iB free, but [0-9.]+ [KMGT]iB are free \\(lower "
                           "the setting to use more of the disk\\)\n"
                           "Run the same command again once there is room on the disk.\n"));
  EXPECT_FALSE(fs::exists(dir_ + "/big.bin"));
  EXPECT_LT(Sent("/big.bin"), kSize / 2) << "the file was transferred";
}

// A server on loopback that writes its banner to every connection at once, whatever it is asked
// (an FTP server's greeting, a plain HTTP server's refusal), and counts them.
class BannerServer {
 public:
  explicit BannerServer(std::string banner) : banner_(std::move(banner)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // closed
        ++accepted_;
        (void)!::write(c, banner_.data(), banner_.size());
        ::shutdown(c, SHUT_WR);
        char buf[256];
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
      }
    });
  }
  ~BannerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  std::string banner_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A server that answers in another protocol than asked is told in words, once, and not asked
// again: an https:// link to a plain HTTP port, an http:// link to an FTP port.
TEST_F(DovrikGet, AServerOfAnotherProtocolIsNamedOnceAndNotRetried) {
  // A plain HTTP server refuses the TLS greeting as a request it cannot read; this one does so
  // before it reads anything, so that no wait of either side decides what the client meets.
  BannerServer plain(
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string host = fmt::format("127.0.0.1:{}", plain.Port());
  GetProcess tls(home_.Path(), {"get", "https://" + host + "/plain.bin", "--dir", dir_});
  EXPECT_EQ(tls.Wait(), 1);
  EXPECT_EQ(tls.Err(), "dovrik: download failed: the server at " + host +
                           " does not speak TLS (an http:// link may reach it)\n");

  BannerServer ftp("220 FTP server ready\r\n");
  const std::string at = fmt::format("127.0.0.1:{}", ftp.Port());
  GetProcess banner(home_.Path(), {"get", "http://" + at + "/file.bin", "--dir", dir_});
  EXPECT_EQ(banner.Wait(), 1);
  EXPECT_EQ(banner.Err(),
            "dovrik: download failed: the server at " + at + " does not answer in HTTP\n");
  // The probe's HEAD, which a server may refuse, then its GET, each once.
  EXPECT_EQ(ftp.Accepted(), 2) << "an answer that is not HTTP was asked for again";
}

// A server that answers one request at a time and refuses any other at once (503): `--connections
// 1` keeps to one connection, while the adaptive count (first evaluated after 2 s) would add more.
TEST_F(DovrikGet, OneConnectionAskedIsOneConnection) {
  constexpr int64_t kSize = 5 << 20;
  ASSERT_TRUE(srv_->SetRoute({{"path", "/one.bin"},
                              {"generate", {{"seed", 9}, {"size", kSize}}},
                              {"rate", 1 << 20},
                              {"max_concurrent", 1}}));
  GetProcess p(home_.Path(), {"get", srv_->Url("/one.bin"), "--dir", dir_, "--connections", "1"});
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(*testsupport::FileSHA256(dir_ + "/one.bin"), testsupport::GeneratedSHA256(9, 0, kSize));
  for (const auto& e : srv_->Log("/one.bin")) {
    SCOPED_TRACE(e.range);
    EXPECT_NE(e.status, 503) << "a second connection while one was asked for";
  }
}

// A server that cuts every answer after half its body: the progress line says what happens
// ("retrying in N s: <error>") instead of freezing, and the run ends, failed, within the retry
// budget of the settings: two runs (the first and one task retry) of one request and two retries.
TEST_F(DovrikGet, AServerCuttingEveryAnswerIsRetriedInViewThenGivenUp) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/half.bin"},
                              {"generate", {{"seed", 5}, {"size", 1 << 20}}},
                              {"truncate_half", true}}));
  // Waits of 1 to 4 s per retry and 4 s between the runs: a plain progress line (every 5 s) falls
  // into one of them.
  ASSERT_TRUE(platform::WriteFileAtomic(home_.Path() + "/config/settings.json",
                                        R"({"network": {"proxy": {"mode": "none"}},
             "downloads": {"retry": {"maxRetries": 2, "taskRetries": 1, "baseDelayMs": 4000,
                                     "maxDelayMs": 8000}}})",
                                        0600));
  GetProcess p(home_.Path(), {"get", srv_->Url("/half.bin"), "--dir", dir_, "--connections", "1"});
  auto code = p.WaitFor(std::chrono::minutes(2));
  ASSERT_TRUE(code) << p.Err();
  EXPECT_EQ(*code, 1) << p.Err();
  EXPECT_THAT(p.Err(), ::testing::ContainsRegex(
                           "half\\.bin: [0-9]+% .*, retrying in [0-9]+ s: network: connection "
                           "closed after [0-9]+ of [0-9]+ bytes\n"));
  EXPECT_THAT(p.Err(), ::testing::HasSubstr("dovrik: download failed: network: connection closed"));
  int ranged = 0;
  for (const auto& e : srv_->Log("/half.bin"))
    ranged += e.method == "GET" && e.range != "bytes=0-0";
  EXPECT_EQ(ranged, 2 * 3) << p.Err();
}

}  // namespace
}  // namespace dovrik
