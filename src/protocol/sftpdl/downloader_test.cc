// The SFTP downloader against OpenSSH's sshd (an encrypted Ed25519 key for the login) and the
// scripted paramiko server's virtual listings: host-key refusal and trust, probes, a run stopped
// part-way and resumed over several sessions, listings at their limits.
#include "protocol/sftpdl/downloader.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/sftpdl/auth.h"
#include "protocol/sftpdl/known_hosts.h"
#include "protocol/sftpdl/sftp_testing.h"
#include "protocol/sftpdl/verifier.h"
#include "protocol/xfer/state.h"
#include "security/credentials.h"
#include "security/vault.h"
#include "support/gate_limiter.h"
#include "support/generated_content.h"
#include "support/wait.h"

namespace dovrik::sftpdl {
namespace {

constexpr uint64_t kRunSeed = 21;
constexpr int64_t kRunSize = 8 * 1024 * 1024 + 5;
const char kKeyPass[] = "correct horse";

// What a run reports, in order where order matters.
class RunReporter final : public core::NullReporter {
 public:
  void Connections(int64_t n) override {
    std::lock_guard lock(mu);
    max_connections = std::max(max_connections, n);
  }
  void Log(int level, std::string_view message, const core::StringMap& attrs) override {
    std::lock_guard lock(mu);
    logs.push_back({level, std::string(message), attrs});
  }
  void Meta(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu);
    meta.emplace_back(key, value);
  }
  void Name(std::string_view n) override {
    std::lock_guard lock(mu);
    name = n;
  }
  core::Result<void> SaveState(const core::Bytes& state) override {
    std::lock_guard lock(mu);
    last_state.assign(state.begin(), state.end());
    return {};
  }
  void Warn(std::string_view code) override {
    std::lock_guard lock(mu);
    warnings.emplace_back(code);
  }

  struct Line {
    int level;
    std::string message;
    core::StringMap attrs;
  };
  std::mutex mu;  // guards everything below
  int64_t max_connections = 0;
  std::vector<Line> logs;
  std::vector<std::pair<std::string, std::string>> meta;
  std::string name;
  std::string last_state;
  std::vector<std::string> warnings;
};

// The fingerprint ssh-keygen -lf prints for a public-key line.
std::string KeygenFingerprint(const std::string& dir, const std::string& line) {
  const std::string path = dir + "/hostkey.pub";
  std::ofstream(path) << line << "\n";
  std::string out;
  if (FILE* p = ::popen(("ssh-keygen -lf " + path).c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  auto first = out.find(' ');
  auto second = out.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  return out.substr(first + 1, second - first - 1);
}

// Holds every transfer until ready() (bounded, so that a fault fails the test instead of hanging
// it), then lets everything pass to next (when given), counting the bytes.
class HoldLimiter final : public core::Limiter {
 public:
  explicit HoldLimiter(std::function<bool()> ready, std::shared_ptr<core::Limiter> next = nullptr)
      : ready_(std::move(ready)), next_(std::move(next)) {}
  core::Result<void> WaitN(const core::Context& ctx, int64_t count) override {
    if (!released_.load()) {
      testsupport::WaitUntil([&] { return ready_() || ctx.IsDone(); }, std::chrono::seconds(60));
      released_.store(true);
    }
    if (auto err = ctx.Err()) return core::Fail(err);
    if (next_) {
      if (auto r = next_->WaitN(ctx, count); !r) return r;
    }
    passed_.fetch_add(count);
    return {};
  }
  int64_t Passed() const { return passed_.load(); }

 private:
  std::function<bool()> ready_;
  std::shared_ptr<core::Limiter> next_;
  std::atomic<bool> released_{false};
  std::atomic<int64_t> passed_{0};
};

int64_t UnfinishedSegments(const std::string& state) {
  auto decoded = xfer::DecodeState(state);
  if (!decoded || !*decoded) return -1;
  int64_t n = 0;
  for (const auto& seg : (*decoded)->segments) {
    if (seg.end < 0 || seg.start + seg.done < seg.end) ++n;
  }
  return n;
}

int64_t SavedDone(const std::string& state) {
  auto decoded = xfer::DecodeState(state);
  if (!decoded || !*decoded) return -1;
  int64_t done = 0;
  for (const auto& seg : (*decoded)->segments) done += seg.done;
  return done;
}

class SftpDownloaderSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new platform::ScopedTempDir("dovrik-sftp-dl");
    key_ = testing::NewKey(dir_->Path("user"), "ed25519", kKeyPass);
    const std::string srv = dir_->Path("srv");
    std::filesystem::create_directories(srv + "/sub");
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/big.bin", kRunSeed, kRunSize));
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/empty.bin", 1, 0));
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/old.bin", 2, 10));
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/x y.txt", 3, 7));
    utimbuf epoch{0, 0};
    ::utime((srv + "/old.bin").c_str(), &epoch);
    auto server =
        testsupport::Sshd::Start({.host_keys = {"ed25519"},
                                  .authorized_keys = {testing::ReadAll(dir_->Path("user.pub"))},
                                  .start_dir = srv});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no sshd";
    t_.settings.downloads.retry.base_delay_ms = 1;
    t_.settings.downloads.retry.max_delay_ms = 1;
    t_.settings.downloads.state_save_interval_ms = 50;
    store_->by_id = testing::KeyCredential(key_, LocalUser(), kKeyPass);
    store_->by_host = store_->by_id;
    t_.env.credentials = store_;
    t_.env.logger = core::Logger(core::NewJSONHandler(log_, {}));
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string Link(std::string_view path) const {
    return fmt::format("sftp://{}@{}{}", LocalUser(), Addr(), path);
  }
  PublicKey HostKey() const { return ParseAuthorizedKey(server_->HostKey("ed25519")).value(); }
  void TrustServer() {
    ASSERT_TRUE(WriteKnownHost(DaemonKnownHosts(data_.Path()), Addr(), HostKey()));
  }
  core::Job NewJob(const std::string& url, std::shared_ptr<RunReporter> report,
                   std::string name = "") {
    core::Job job;
    job.task.id = "t1";
    job.task.url = url;
    job.task.name = std::move(name);
    job.task.options.credential_id = "k1";
    job.env = t_.env;
    job.temp_dir = temp_.Path();
    job.report = std::move(report);
    return job;
  }

  static platform::ScopedTempDir* dir_;
  static testsupport::Sshd* server_;
  static std::string key_;
  platform::ScopedTempDir data_{"dovrik-sftp-dl-data"};
  platform::ScopedTempDir temp_{"dovrik-sftp-dl-temp"};
  testing::SftpTestEnv t_{data_.Path()};
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  // No user file: the account's own ~/.ssh/known_hosts stays out of the tests.
  Downloader d_{Options{.user_known_hosts_files = std::vector<std::string>{}}};
};

platform::ScopedTempDir* SftpDownloaderSshd::dir_ = nullptr;
testsupport::Sshd* SftpDownloaderSshd::server_ = nullptr;
std::string SftpDownloaderSshd::key_;

TEST(SftpDownloaderRules, CanHandleAndRemoteName) {
  struct Case {
    core::Kind kind;
    std::string url;
    bool handled;
  };
  Downloader d;
  for (const Case& c : {
           Case{core::Kind::kHTTP, "sftp://example.com/a", false},
           Case{core::Kind::kNone, " SCP://example.com/a ", true},
           Case{core::Kind::kSFTP, "sftp://example.com/a", true},
           Case{core::Kind::kSFTP, "ftp://example.com/a", false},
           Case{core::Kind::kNone, "sftp://exa mple.com/%zz", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(d.CanHandle(core::Task{.kind = c.kind, .url = c.url}), c.handled);
  }
  EXPECT_EQ(d.Name(), "sftp");
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"/home/a/file.iso", "file.iso"}, {"/data/dir//", "dir"}, {"/", "/"}, {"//", "/"}}) {
    EXPECT_EQ(RemoteName(path), name) << path;
  }
}

// An unknown key fails the run at once with the key in the metadata; once trusted by its
// fingerprint, a run stopped part-way resumes from its saved state over four sessions and removes
// all but the fingerprint.
TEST_F(SftpDownloaderSshd, RefusedKeyThenTrustedRunResumes) {
  t_.settings.downloads.retry.max_retries = 8;
  const std::string fp = Fingerprint(HostKey());
  ASSERT_EQ(KeygenFingerprint(data_.Path(), server_->HostKey("ed25519")), fp);

  auto refused = std::make_shared<RunReporter>();
  auto first = d_.Run(core::Context::Background(), NewJob(Link("/~/big.bin"), refused));
  ASSERT_FALSE(first);
  auto te = core::As<core::TaskError>(first.error());
  ASSERT_TRUE(te) << first.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired);
  EXPECT_FALSE(te->retryable);
  EXPECT_EQ(t_.factory->dials.load(), 1);
  const std::string host = fmt::format("[127.0.0.1]:{}", server_->Port());
  EXPECT_EQ(refused->meta,
            (std::vector<std::pair<std::string, std::string>>{{"hostKeyFingerprint", fp},
                                                              {"hostKeyType", "ssh-ed25519"},
                                                              {"hostKeyHost", host},
                                                              {"hostKeyStatus", "unknown"}}));

  auto trusted = d_.TrustHostKey(core::Context::Background(), t_.env, Addr(), fp, false);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, fp);

  auto stopped = std::make_shared<RunReporter>();
  core::Job job = NewJob(Link("/~/big.bin"), stopped);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Four sessions stream before any byte passes; the run is cancelled at half the file.
  job.limiter = std::make_shared<HoldLimiter>(
      [&] {
        std::lock_guard lock(stopped->mu);
        return stopped->max_connections >= 4;
      },
      std::make_shared<testsupport::GateLimiter>(kRunSize / 2, cancel));
  auto part = d_.Run(ctx, job);
  ASSERT_FALSE(part);
  EXPECT_TRUE(core::Is(part.error(), core::ErrCanceled)) << part.error().Message();
  const int64_t saved = SavedDone(stopped->last_state);
  ASSERT_GT(saved, 0) << stopped->last_state;
  ASSERT_LT(saved, kRunSize);

  auto resumed = std::make_shared<RunReporter>();
  job = NewJob(Link("/~/big.bin"), resumed);
  job.state = core::Bytes(stopped->last_state.begin(), stopped->last_state.end());
  EXPECT_EQ(stopped->max_connections, 4);
  // Each unfinished segment gets a session of its own; held until they all stream.
  const int64_t unfinished = std::min<int64_t>(UnfinishedSegments(stopped->last_state), 4);
  ASSERT_GE(unfinished, 1);
  auto gate = std::make_shared<HoldLimiter>([&] {
    std::lock_guard lock(resumed->mu);
    return resumed->max_connections >= unfinished;
  });
  job.limiter = gate;
  auto done = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(done->files.size(), 1u);
  EXPECT_EQ(testsupport::SHA256Hex(platform::testing::ReadFileText(done->files[0])),
            testsupport::GeneratedSHA256(kRunSeed, 0, kRunSize));
  // The saved part and the new one hashed as the run went: the completion reads nothing.
  EXPECT_EQ(done->checksums,
            (core::StringMap{{"sha256", testsupport::GeneratedSHA256(kRunSeed, 0, kRunSize)}}));
  EXPECT_EQ(gate->Passed(), kRunSize - saved) << "a saved range was fetched again";
  EXPECT_EQ(resumed->max_connections, unfinished);
  EXPECT_EQ(resumed->name, "big.bin");
  std::map<std::string, std::string> last;
  for (const auto& [k, v] : resumed->meta) last[k] = v;
  EXPECT_EQ(last, (std::map<std::string, std::string>{{"hostKeyFingerprint", fp},
                                                      {"hostKeyHost", ""},
                                                      {"hostKeyStatus", ""},
                                                      {"hostKeyType", ""},
                                                      {"lastModified", last["lastModified"]}}));
  EXPECT_FALSE(last["lastModified"].empty());
  EXPECT_EQ(done->meta["hostKeyFingerprint"], fp);
  bool established = false;
  for (const auto& l : resumed->logs) {
    if (l.message == "sftp session established") {
      established = true;
      EXPECT_EQ(l.attrs.at("auth"), "key");
    }
  }
  EXPECT_TRUE(established);
  EXPECT_EQ(t_.factory->held.load(), 0);
}

TEST_F(SftpDownloaderSshd, Probes) {
  TrustServer();
  struct Case {
    std::string path;
    int64_t size;
    bool segmentable;
    bool last_modified;
    std::string content_type;
  };
  for (const Case& c : {Case{"/~/big.bin", kRunSize, true, true, "application/octet-stream"},
                        Case{"/~/empty.bin", 0, false, true, "application/octet-stream"},
                        Case{"/~/old.bin", 10, true, false, "application/octet-stream"},
                        Case{"/~/x%20y.txt", 7, true, true, "text/plain"}}) {
    SCOPED_TRACE(c.path);
    core::ProbeRequest req{.url = Link(c.path)};
    auto got = d_.Probe(core::Context::Background(), t_.env, req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->url, req.url);
    EXPECT_EQ(got->kind, core::Kind::kSFTP);
    EXPECT_EQ(got->size, c.size);
    EXPECT_TRUE(got->resumable);
    EXPECT_EQ(got->segmentable, c.segmentable);
    EXPECT_EQ(!got->last_modified.empty(), c.last_modified) << got->last_modified;
    EXPECT_EQ(got->content_type, c.content_type);
    EXPECT_EQ(got->meta["hostKeyFingerprint"], Fingerprint(HostKey()));
  }
  auto dir =
      d_.Probe(core::Context::Background(), t_.env, core::ProbeRequest{.url = Link("/~/sub/")});
  ASSERT_FALSE(dir);
  auto te = core::As<core::TaskError>(dir.error());
  ASSERT_TRUE(te) << dir.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->message, "directory: use ListDir");
  EXPECT_EQ(te->host, "127.0.0.1");
  EXPECT_EQ(t_.factory->held.load(), 0);
}

// Two stored credentials for the host, a password for another account created first and the
// key of the account the link names: the link's account logs in with its own.
TEST_F(SftpDownloaderSshd, TheLinksUserGetsItsOwnCredentialOfTheHost) {
  TrustServer();
  security::VaultOptions options;
  options.force_file = true;
  auto vault = security::Vault::New("Dovrik", data_.Path("vault"), options);
  ASSERT_TRUE(vault) << vault.error().Message();
  std::filesystem::create_directories(data_.Path("config"));
  auto store = security::CredentialStore::New(data_.Path("config"),
                                              std::shared_ptr<security::Vault>(std::move(*vault)));
  ASSERT_TRUE(store) << store.error().Message();
  core::Credential other{.name = "other account",
                         .type = core::CredentialType::kSSHPassword,
                         .host_pattern = "127.0.0.1",
                         .username = "someone-else"};
  ASSERT_TRUE((*store)->Create(core::Context::Background(), other, "not this one"));
  core::Credential own = testing::KeyCredential(key_, LocalUser(), kKeyPass);
  own.name = "own key";
  own.host_pattern = "127.0.0.1";
  ASSERT_TRUE((*store)->Create(core::Context::Background(), own, own.secret));
  t_.env.credentials = std::shared_ptr<security::CredentialStore>(std::move(*store));

  auto got = d_.Probe(core::Context::Background(), t_.env,
                      core::ProbeRequest{.url = Link("/~/old.bin")});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, 10);
  auto report = std::make_shared<RunReporter>();
  core::Job job = NewJob(Link("/~/old.bin"), report);
  job.task.options.credential_id.clear();
  auto run = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(platform::testing::ReadFileText(run->files[0]), testsupport::GeneratedBytes(2, 0, 10));
}

TEST_F(SftpDownloaderSshd, TaskNameWinsSanitized) {
  TrustServer();
  auto report = std::make_shared<RunReporter>();
  auto got =
      d_.Run(core::Context::Background(), NewJob(Link("/~/old.bin"), report, "my:report?.bin"));
  ASSERT_TRUE(got) << got.error().Message();
  const std::string file = std::filesystem::path(got->files[0]).filename().string();
  EXPECT_EQ(file.find('/'), std::string::npos);
  EXPECT_EQ(file.find(':'), std::string::npos);
  EXPECT_EQ(file.find("my"), 0u) << file;
  EXPECT_EQ(platform::testing::ReadFileText(got->files[0]), testsupport::GeneratedBytes(2, 0, 10));
  EXPECT_EQ(report->name, "old.bin");
}

TEST_F(SftpDownloaderSshd, ListingOfTheLoginDirectory) {
  TrustServer();
  auto got = d_.ListDir(core::Context::Background(), t_.env,
                        fmt::format("sftp://{}:pw@{}", LocalUser(), Addr()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->truncated);
  std::map<std::string, xfer::Entry> by_name;
  for (const auto& e : got->entries) by_name[e.name] = e;
  EXPECT_EQ(by_name.size(), 5u);
  EXPECT_EQ(by_name.count("."), 0u);
  EXPECT_EQ(by_name.count(".."), 0u);
  const std::string base = fmt::format("sftp://{}@{}/~/", LocalUser(), Addr());
  EXPECT_EQ(by_name["x y.txt"].url, base + "x%20y.txt");
  EXPECT_EQ(by_name["x y.txt"].size, 7);
  EXPECT_EQ(by_name["sub"].url, base + "sub/");
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_EQ(by_name["sub"].size, 0);
  EXPECT_EQ(by_name["old.bin"].mod_time, core::Time{});
  EXPECT_NE(by_name["big.bin"].mod_time, core::Time{});
  EXPECT_EQ(t_.factory->held.load(), 0);
}

// The scripted server's virtual folders: 150,000 entries stop at the entry limit, 68 MB of names
// at the byte limit; both come back without error and marked as cut.
TEST(SftpDownloaderListing, VirtualListingsAtTheirLimits) {
  platform::ScopedTempDir dir("dovrik-sftp-list");
  auto host_key = testing::NewHostKey(dir.Path("host"));
  ASSERT_TRUE(host_key) << host_key.error().Message();
  struct Case {
    std::string mode;
    size_t min_entries, max_entries;
  };
  for (const Case& c : {Case{"biglist", xfer::kMaxListEntries, xfer::kMaxListEntries},
                        Case{"hugelist", 1500, 1690}}) {
    SCOPED_TRACE(c.mode);
    auto server = testing::ScriptedServer::Start(c.mode, dir.Path("host"));
    ASSERT_TRUE(server) << server.error().Message();
    testing::SftpTestEnv t(dir.Path());
    auto log = std::make_shared<core::MemoryWriter>();
    t.env.logger = core::Logger(core::NewJSONHandler(log, {}));
    const std::string addr = fmt::format("127.0.0.1:{}", server->port());
    ASSERT_TRUE(WriteKnownHost(DaemonKnownHosts(dir.Path()), addr, *host_key));
    Downloader d(Options{.user_known_hosts_files = std::vector<std::string>{}});
    auto got = d.ListDir(core::Context::Background(), t.env,
                         fmt::format("sftp://alice:secret@{}/data/", addr));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->truncated);
    EXPECT_GE(got->entries.size(), c.min_entries);
    EXPECT_LE(got->entries.size(), c.max_entries);
    if (c.mode == "biglist") {
      EXPECT_EQ(got->entries.front().name, "f000000.bin");
      EXPECT_EQ(got->entries.front().url, fmt::format("sftp://alice@{}/data/f000000.bin", addr));
      EXPECT_EQ(got->entries.back().name, "f099999.bin");
    }
    size_t warned = 0;
    for (const auto& l : log->Lines()) {
      warned += l.find("SFTP directory listing truncated (too many entries)") != std::string::npos;
    }
    EXPECT_EQ(warned, 1u);
    EXPECT_EQ(t.factory->held.load(), 0);
  }
}

}  // namespace
}  // namespace dovrik::sftpdl
