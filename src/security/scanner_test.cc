#include "security/scanner.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "platform/unique_fd.h"
#include "support/wait.h"

namespace dovrik::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The content of a file that the test signature below names, and that signature: ClamAV's hash
// database line "<md5>:<size>:<name>" with the MD5 of the content.
constexpr std::string_view kBadContent = "dovrik test payload\n";
constexpr std::string_view kSignatureLine = "dc525e6c441326342f02f6b81648d5ea:20:Dovrik.Test.Sig\n";
constexpr std::string_view kSignature = "Dovrik.Test.Sig.UNOFFICIAL";

// Answers with the paths it was given and counts the questions.
class FakeLocator final : public core::ToolLocator {
 public:
  explicit FakeLocator(std::map<std::string, std::string> paths) : paths_(std::move(paths)) {}
  core::Result<std::string> Path(std::string_view name) override {
    ++calls;
    auto it = paths_.find(std::string(name));
    if (it == paths_.end()) return core::Fail(core::Errorf("{}: not found", name));
    return it->second;
  }
  std::atomic<int> calls = 0;

 private:
  std::map<std::string, std::string> paths_;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(Path("emptybin"));
    fs::create_directories(Path("db"));
    Write("db/test.hdb", kSignatureLine);
    Write("bad.txt", kBadContent);
    Write("good.txt", "nothing to see\n");
    log_ = std::make_shared<core::MemoryWriter>();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, std::string_view text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // An executable shell script; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    Write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(Path(name), fs::perms::owner_all);
    return Path(name);
  }
  // Real clamscan reading only the test signature.
  std::string ClamscanWrapper() {
    return Script("clamscan", "exec /usr/bin/clamscan --database='" + Path("db") + "' \"$@\"");
  }
  std::unique_ptr<Scanner> Make(core::AVSettings settings,
                                std::shared_ptr<core::ToolLocator> tools = nullptr,
                                std::vector<Scanner::Option> extra = {}) {
    std::string empty_path = Path("emptybin");
    std::vector<Scanner::Option> options = {
        WithToolLocator(std::move(tools)),
        WithLogger(core::Logger(core::NewTextHandler(log_, {.level = core::Level::kDebug}))),
        [empty_path](Scanner::Config& c) {
          c.getenv = [empty_path](const char*) { return empty_path; };
        }};
    options.insert(options.end(), extra.begin(), extra.end());
    return NewScanner(std::move(settings), options);
  }
  static core::AVSettings Custom(std::string command, std::vector<std::string> args = {}) {
    core::AVSettings s;
    s.mode = "custom";
    s.command = std::move(command);
    s.args = std::move(args);
    return s;
  }
  platform::ScopedTempDir tmp_{"dovrik-scanner"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<core::MemoryWriter> log_;
};

bool HasClamscan() { return ::access("/usr/bin/clamscan", X_OK) == 0; }

TEST_F(ScannerTest, ModeOffScansNothing) {
  core::AVSettings off;
  off.mode = "off";
  off.scan_executables_only = false;
  auto scanner = Make(off);
  auto r = scanner->Scan(core::Context::Background(), Path("bad.txt"));
  EXPECT_EQ(r.error, "antivirus scanning is disabled");
  EXPECT_EQ(r.engine, "");
  EXPECT_FALSE(r.clean || r.infected);
  EXPECT_EQ(scanner->Detect(), std::nullopt);
  EXPECT_FALSE(scanner->ShouldScan({"executable"}));

  core::AVSettings only_exe;  // auto, executables only
  EXPECT_TRUE(Make(only_exe)->ShouldScan({"double-extension", "executable"}));
  EXPECT_FALSE(Make(only_exe)->ShouldScan({"double-extension"}));
  only_exe.scan_executables_only = false;
  EXPECT_TRUE(Make(only_exe)->ShouldScan({}));
}

TEST_F(ScannerTest, CustomCommandThatIsNoAbsoluteFileFindsNoEngine) {
  auto tools = std::make_shared<FakeLocator>(
      std::map<std::string, std::string>{{"clamscan", Script("fake-clamscan", "exit 0")}});
  for (const std::string& command : {std::string("clamscan"), dir_, Path("missing")}) {
    SCOPED_TRACE(command);
    auto scanner = Make(Custom(command), tools);
    EXPECT_EQ(scanner->Detect(), std::nullopt);
    EXPECT_EQ(scanner->Scan(core::Context::Background(), Path("good.txt")).error,
              "no antivirus engine available");
  }
  EXPECT_EQ(tools->calls, 0);
}

TEST_F(ScannerTest, CustomCommandVerdicts) {
  struct Row {
    const char* name;
    std::string body;
    bool clean, infected;
    std::string signature, error;
  } rows[] = {
      {"exit 0", "exit 0", true, false, "", ""},
      {"clam line", "echo \"$2: Eicar-Sig FOUND\"; exit 1", false, true, "Eicar-Sig", ""},
      {"infected without a name", "exit 1", false, true, "", ""},
      {"defender line", "echo 'Threat   : Trojan:Win32/Fake!ml'; exit 1", false, true,
       "Trojan:Win32/Fake!ml", ""},
      {"first line as name", "echo; echo '  nasty thing  '; exit 1", false, true, "nasty thing",
       ""},
      {"engine error, redacted",
       "echo 'fetch https://bob:hunter2@example.com/db failed' >&2; exit 2", false, false, "",
       "scanner exited with code 2: fetch https://bob:***@example.com/db failed"},
      {"engine error, no output", "exit 7", false, false, "", "scanner exited with code 7"},
      {"killed by a signal", "kill -TERM $$", false, false, "", "scanner exited with code -1"},
      {"output past 64 KiB", "head -c 200000 /dev/zero | tr '\\0' x; exit 0", true, false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto scanner = Make(Custom(Script("stub", row.body), {"--report", "--target={file}"}));
    auto r = scanner->Scan(core::Context::Background(), Path("bad.txt"));
    EXPECT_EQ(r.engine, "custom");
    EXPECT_EQ(r.clean, row.clean);
    EXPECT_EQ(r.infected, row.infected);
    EXPECT_EQ(r.signature, row.signature);
    EXPECT_EQ(r.error, row.error);
  }
}

TEST_F(ScannerTest, CustomCommandGetsItsArgumentsWithoutAShell) {
  std::string args_file = Path("args");
  std::string stub = Script("stub", "printf '%s\\n' \"$@\" > '" + args_file + "'; exit 0");
  Write("we$(touch pwned) ird.txt", "x");
  auto scanner = Make(Custom(stub, {"--report", "--target={file}"}));
  auto r = scanner->Scan(core::Context::Background(), Path("we$(touch pwned) ird.txt"));
  EXPECT_TRUE(r.clean) << r.error;
  std::ifstream in(args_file);
  std::string all(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(all, "--report\n--target=" + Path("we$(touch pwned) ird.txt") + "\n");
  EXPECT_FALSE(fs::exists(Path("pwned")));

  // A relative path is made absolute; no arguments give the path alone.
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto bare = Make(Custom(stub))->Scan(core::Context::Background(), "./good.txt");
  fs::current_path(cwd);
  EXPECT_TRUE(bare.clean) << bare.error;
  std::ifstream again(args_file);
  std::string one(std::istreambuf_iterator<char>(again), {});
  EXPECT_EQ(one, Path("good.txt") + "\n");
}

TEST_F(ScannerTest, FileErrorsComeBeforeTheEngine) {
  auto scanner = Make(Custom(Script("stub", "exit 0")));
  auto missing = scanner->Scan(core::Context::Background(), Path("missing"));
  EXPECT_EQ(missing.error,
            "cannot access file: stat " + Path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.engine, "");
  EXPECT_EQ(scanner->Scan(core::Context::Background(), "").error, "invalid path");
  EXPECT_NE(log_->Contents().find("msg=\"antivirus: scan failed\""), std::string::npos);
}

TEST_F(ScannerTest, AHangingScanIsKilledWithItsChildren) {
  std::string pidfile = Path("child.pid");
  auto stub = Script("hang", "sleep 300 & echo $! > '" + pidfile + "'; wait");
  auto scanner = Make(Custom(stub), nullptr, {[](Scanner::Config& c) { c.timeout = 300ms; }});
  auto r = scanner->Scan(core::Context::Background(), Path("good.txt"));
  EXPECT_EQ(r.error, "scan timed out after 300ms");
  EXPECT_EQ(r.engine, "custom");
  EXPECT_GT(r.duration_ns, 0);
  pid_t child = 0;
  std::ifstream(pidfile) >> child;
  ASSERT_GT(child, 0);
  bool gone = testsupport::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  });
  EXPECT_TRUE(gone) << "the scanner's child " << child << " is still running";

  // Cancelled once the stub has started its child, so the scan is waiting on it.
  fs::remove(pidfile);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel, &pidfile] {
    (void)testsupport::WaitUntil([&] { return fs::exists(pidfile); });
    cancel();
  });
  EXPECT_EQ(Make(Custom(stub))->Scan(ctx, Path("good.txt")).error, "scan canceled");
}

TEST_F(ScannerTest, DetectionIsCachedForFiveMinutesAlsoWhenNothingWasFound) {
  core::FakeClock clock;
  auto tools = std::make_shared<FakeLocator>(std::map<std::string, std::string>{});
  auto scanner = Make(core::AVSettings{}, tools, {[&](Scanner::Config& c) { c.clock = &clock; }});
  EXPECT_EQ(scanner->Scan(core::Context::Background(), Path("good.txt")).error,
            "no antivirus engine available");
  int searched = tools->calls;
  EXPECT_EQ(searched, 2);  // clamdscan, clamscan
  clock.Advance(4min);
  EXPECT_EQ(scanner->Scan(core::Context::Background(), Path("good.txt")).error,
            "no antivirus engine available");
  EXPECT_EQ(scanner->Detect(), std::nullopt);
  EXPECT_EQ(tools->calls, searched);
  clock.Advance(1min);
  EXPECT_EQ(scanner->Detect(), std::nullopt);
  EXPECT_EQ(tools->calls, 2 * searched);
}

TEST_F(ScannerTest, RealClamscanFindsTheSignature) {
  if (!HasClamscan()) GTEST_SKIP() << "clamscan is not installed";
  auto tools = std::make_shared<FakeLocator>(
      std::map<std::string, std::string>{{"clamscan", ClamscanWrapper()}});
  auto scanner = Make(core::AVSettings{}, tools);
  EXPECT_EQ(scanner->Detect(), "clamscan");
  auto bad = scanner->Scan(core::Context::Background(), Path("bad.txt"));
  EXPECT_TRUE(bad.infected) << bad.error;
  EXPECT_FALSE(bad.clean);
  EXPECT_EQ(bad.signature, kSignature);
  EXPECT_EQ(bad.engine, "clamscan");
  auto good = scanner->Scan(core::Context::Background(), Path("good.txt"));
  EXPECT_TRUE(good.clean) << good.error;
  EXPECT_FALSE(good.infected);
  std::string log = log_->Contents();
  EXPECT_NE(log.find("msg=\"antivirus: threat found\""), std::string::npos) << log;
  EXPECT_NE(log.find("signature=" + std::string(kSignature)), std::string::npos) << log;
  EXPECT_NE(log.find("file=bad.txt"), std::string::npos) << log;

  // The same engine as a custom command.
  auto custom =
      Make(Custom("/usr/bin/clamscan", {"--no-summary", "--database=" + Path("db"), "{file}"}));
  auto r = custom->Scan(core::Context::Background(), Path("bad.txt"));
  EXPECT_TRUE(r.infected) << r.error;
  EXPECT_EQ(r.signature, kSignature);
}

TEST_F(ScannerTest, ClamdscanWithoutADaemonIsPassedOver) {
  if (::access("/usr/bin/clamdscan", X_OK) != 0) GTEST_SKIP() << "clamdscan is not installed";
  Write("clamd.conf", "LocalSocket " + Path("nobody-listens.sock") + "\n");
  std::string clamdscan = Script(
      "clamdscan", "exec /usr/bin/clamdscan --config-file='" + Path("clamd.conf") + "' \"$@\"");
  std::string clamscan = Script("fake-clamscan", "exit 0");
  auto both = std::make_shared<FakeLocator>(
      std::map<std::string, std::string>{{"clamdscan", clamdscan}, {"clamscan", clamscan}});
  EXPECT_EQ(Make(core::AVSettings{}, both)->Detect(), "clamscan");
  auto alone =
      std::make_shared<FakeLocator>(std::map<std::string, std::string>{{"clamdscan", clamdscan}});
  EXPECT_EQ(Make(core::AVSettings{}, alone)->Detect(), std::nullopt);
}

TEST_F(ScannerTest, AFailedClamdscanRunFallsBackOnce) {
  if (!HasClamscan()) GTEST_SKIP() << "clamscan is not installed";
  // Answers the ping while the marker exists; its scan removes the marker and fails.
  std::string alive = Path("alive");
  std::string stub =
      Script("clamdscan", "if [ \"$1\" = --ping ]; then [ -e '" + alive +
                              "' ]; exit $?; fi\n"
                              "rm -f '" +
                              alive + "'; echo 'ERROR: Could not connect to clamd'; exit 2");
  std::string sticky = Script("sticky-clamdscan",
                              "[ \"$1\" = --ping ] && exit 0; echo 'ERROR: scan failed'; exit 2");
  Write("alive", "");
  auto tools = std::make_shared<FakeLocator>(
      std::map<std::string, std::string>{{"clamdscan", stub}, {"clamscan", ClamscanWrapper()}});
  auto scanner = Make(core::AVSettings{}, tools);
  auto r = scanner->Scan(core::Context::Background(), Path("bad.txt"));
  EXPECT_EQ(r.engine, "clamscan");
  EXPECT_TRUE(r.infected) << r.error;
  EXPECT_EQ(r.signature, kSignature);
  std::string log = log_->Contents();
  EXPECT_NE(log.find("msg=\"antivirus: clamd is not answering, falling back\" engine=clamscan"),
            std::string::npos)
      << log;

  auto stays = std::make_shared<FakeLocator>(
      std::map<std::string, std::string>{{"clamdscan", sticky}, {"clamscan", ClamscanWrapper()}});
  auto again = Make(core::AVSettings{}, stays)->Scan(core::Context::Background(), Path("bad.txt"));
  EXPECT_EQ(again.engine, "clamdscan");
  EXPECT_EQ(again.error, "scanner exited with code 2: ERROR: scan failed");
}

TEST_F(ScannerTest, RealClamdThroughClamdscan) {
  if (::access("/usr/sbin/clamd", X_OK) != 0 || ::access("/usr/bin/clamdscan", X_OK) != 0) {
    GTEST_SKIP() << "clamd or clamdscan is not installed";
  }
  std::string socket = Path("clamd.sock");
  Write("clamd.conf", "LocalSocket " + socket + "\nForeground yes\nDatabaseDirectory " +
                          Path("db") + "\nLogFile " + Path("clamd.log") + "\n");
  auto [daemon_ctx, stop] = core::WithCancel(core::Context::Background());
  std::atomic<bool> exited = false;
  std::jthread daemon([ctx = daemon_ctx, conf = Path("clamd.conf"), &exited] {
    (void)platform::RunProcess(
        ctx, {.argv = {"/usr/sbin/clamd", "--config-file=" + conf}, .wait_delay = 2s});
    exited = true;
  });
  struct Stop {
    core::CancelFunc fn;
    ~Stop() { fn(); }
  } stop_daemon{stop};
  // The socket's file appears at its bind, before clamd listens: only a connection tells it serves.
  auto serving = [&] {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (socket.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, socket.c_str(), socket.size() + 1);
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return exited || serving(); }, 300s))
      << "clamd did not serve within the bound";
  if (exited) {
    std::ifstream log_file(Path("clamd.log"));
    GTEST_SKIP() << "clamd cannot run here:\n" << log_file.rdbuf();
  }

  std::string clamdscan = Script(
      "clamdscan", "exec /usr/bin/clamdscan --config-file='" + Path("clamd.conf") + "' \"$@\"");
  auto tools =
      std::make_shared<FakeLocator>(std::map<std::string, std::string>{{"clamdscan", clamdscan}});
  auto scanner = Make(core::AVSettings{}, tools);
  EXPECT_EQ(scanner->Detect(), "clamdscan");
  auto bad = scanner->Scan(core::Context::Background(), Path("bad.txt"));
  EXPECT_TRUE(bad.infected) << bad.error;
  EXPECT_EQ(bad.engine, "clamdscan");
  EXPECT_EQ(bad.signature, kSignature);
  auto good = scanner->Scan(core::Context::Background(), Path("good.txt"));
  EXPECT_TRUE(good.clean) << good.error;
}

TEST(ScanResult, JsonOmitsEmptyMembers) {
  ScanResult r{.engine = "clamscan", .clean = true};
  EXPECT_EQ(core::DumpJson(core::ToJson(r)),
            R"({"engine":"clamscan","clean":true,"infected":false})");
}

}  // namespace
}  // namespace dovrik::security
