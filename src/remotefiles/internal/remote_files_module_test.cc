// The remote-files routes mounted on a real API server, over a real engine running the SFTP and
// FTP downloaders against sshd, vsftpd and pyftpdlib on loopback: a task refused for an unknown
// host key, trusted by task and restarted; a changed key refused; folders listed.
#include "remotefiles/internal/remote_files_module.h"

#include <gtest/gtest.h>

#include "api/server_testing.h"
#include "core/json.h"
#include "core/url.h"
#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "protocol/sftpdl/auth.h"
#include "protocol/sftpdl/host_key.h"
#include "protocol/sftpdl/known_hosts.h"
#include "protocol/sftpdl/sftp_testing.h"
#include "protocol/sftpdl/verifier.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace dovrik::remotefiles {
namespace {

constexpr uint64_t kFileSeed = 31;
// 5 MiB and 3 bytes, 5242883 in all: an odd size, so a transfer in pieces of any even size ends
// with a partial one.
constexpr int64_t kFileSize = 5 * 1024 * 1024 + 3;
const char kPass[] = "open sesame";

// Parses a response body. One that is not JSON marks the test as failed and gives a default Json,
// because a helper that returns a value cannot use ASSERT_TRUE.
core::Json Body(const api::FetchResult& r) {
  auto j = core::ParseJson(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : core::Json();
}

// A daemon's parts around the module: engine (real store and settings), both downloaders, the API
// server with the module mounted.
class RemoteFilesDaemon : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one sshd, its files and the user key, while engine,
  // settings and recorded host keys belong to each test's own home_. A key trusted in one test is
  // therefore not looked for by another.
  static void SetUpTestSuite() {
    dir_ = new platform::ScopedTempDir("dovrik-remote-files");
    key_ = sftpdl::testing::NewKey(dir_->Path("user"), "ed25519", kPass);
    const std::string srv = dir_->Path("srv");
    // This folder and file.bin are the two entries that the listing of the start folder expects
    // later.
    std::filesystem::create_directories(srv + "/sub");
    ::chmod(srv.c_str(), 0755);
    ASSERT_TRUE(testsupport::WriteGeneratedFile(srv + "/file.bin", kFileSeed, kFileSize));
    ::chmod((srv + "/file.bin").c_str(), 0644);
    auto sshd = testsupport::Sshd::Start(
        {.host_keys = {"ed25519"},
         .authorized_keys = {sftpdl::testing::ReadAll(dir_->Path("user.pub"))},
         .start_dir = srv});
    // A failed assertion returns from this function at once, leaving sshd_ null; SetUp takes that
    // as its sign to skip.
    ASSERT_TRUE(sshd) << sshd.error().Message();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it.
    sshd_ = sshd->release();
  }
  static void TearDownTestSuite() {
    // The server is stopped before the directory it serves from is removed. Deleting a null sshd_
    // does nothing, so this also holds when it never started.
    delete sshd_;
    delete dir_;
    sshd_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    // The skip returns from SetUp here, so engine_ and server_ stay null and TearDown has to cope
    // with that.
    if (!sshd_) GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      s.downloads.auto_start = true;
      // Delays of one millisecond keep retries from eating into the 60 seconds that WaitDone
      // allows.
      s.downloads.retry.base_delay_ms = 1;
      s.downloads.retry.max_delay_ms = 1;
      // List validates a link against these schemes before it chooses a downloader, so the scp
      // listing depends on this entry.
      s.security.allowed_schemes.push_back("scp");
      return {};
    }));
    // Each call returns a new copy of the current settings, so updates made during a test are
    // seen. The raw pointer stays valid because home_ is declared before the members that keep
    // this function and is destroyed after them.
    auto settings = [m = home_.settings.get()] {
      return std::make_shared<const core::Settings>(m->Get());
    };
    // The user key made for the suite is offered for the local user, so once the host key is
    // trusted the login can succeed without a prompt.
    store_->by_host = sftpdl::testing::KeyCredential(key_, sftpdl::LocalUser(), kPass);
    env_ = core::Env{.credentials = store_, .data_dir = home_.paths.data, .version = "test"};
    env_.settings = settings;
    env_.http = netx::NewFactory(
        {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    engine_ = home_.NewEngine({.env = env_});
    // Both downloaders are registered before Start, so they are in place when the engine begins to
    // run tasks.
    engine_->Hooks().RegisterDownloader(ftp_run_);
    engine_->Hooks().RegisterDownloader(sftp_);
    ASSERT_TRUE(engine_->Start(core::Context::Background()));
    // The module shares sftp_ with the engine, so a key it records is seen by the next download.
    // Its FTP downloader is a separate one, as in SetupFeature.
    module_ = std::make_unique<RemoteFilesModule>(env_, &engine_->Tasks(), ftp_list_, sftp_);
    server_ = std::make_unique<api::ServerHome>(api::Options{.modules = {module_.get()}});
  }
  void TearDown() override {
    // The server goes first, since its handlers call into the module, which in turn holds a
    // pointer to the engine's tasks. Only then is the engine closed.
    server_.reset();
    if (engine_) (void)engine_->Close();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(sshd_->Port()); }
  std::string SftpLink(std::string_view path) const {
    return fmt::format("sftp://{}@{}{}", sftpdl::LocalUser(), Addr(), path);
  }
  // The expected fingerprint is worked out from sshd's own host key and not from anything a task
  // reports, so comparing the two proves something.
  std::string Fp() const {
    return sftpdl::Fingerprint(sftpdl::ParseAuthorizedKey(sshd_->HostKey("ed25519")).value());
  }

  // Adds url and waits until the task completes or fails.
  core::Task Download(const std::string& url) {
    core::AddRequest req{.url = url, .start = true};
    auto added = engine_->Tasks().AddTask(core::Context::Background(), req);
    EXPECT_TRUE(added) << added.error().Message();
    return added ? WaitDone(added->id) : core::Task{};
  }
  // Polls until the task is completed or failed; a lookup that fails just counts as not done yet.
  // On a timeout the test is marked as failed and the last state seen is returned, so callers
  // still assert on the status.
  core::Task WaitDone(const core::TaskID& id) {
    core::Task done;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          auto t = engine_->Tasks().GetTask(id);
          if (!t) return false;
          done = *t;
          return done.status == core::Status::kCompleted || done.status == core::Status::kFailed;
        },
        std::chrono::seconds(60)));
    return done;
  }
  api::FetchResult Post(const std::string& path, const std::string& body) {
    return server_->Call("POST", path, body, {"Content-Type: application/json"});
  }

  // Static because SetUpTestSuite fills these before any fixture object exists.
  static platform::ScopedTempDir* dir_;
  static testsupport::Sshd* sshd_;
  static std::string key_;
  engine::EngineHome home_;
  std::shared_ptr<sftpdl::testing::FakeStore> store_ =
      std::make_shared<sftpdl::testing::FakeStore>();
  core::Env env_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<ftpdl::Downloader> ftp_run_ = std::make_shared<ftpdl::Downloader>();
  std::shared_ptr<ftpdl::Downloader> ftp_list_ = std::make_shared<ftpdl::Downloader>();
  // The list of user known-hosts files is given as empty, so that keys recorded for the account
  // running the tests do not decide whether sshd counts as unknown.
  std::shared_ptr<sftpdl::Downloader> sftp_ = std::make_shared<sftpdl::Downloader>(
      sftpdl::Options{.user_known_hosts_files = std::vector<std::string>{}});
  std::unique_ptr<RemoteFilesModule> module_;
  std::unique_ptr<api::ServerHome> server_;
};

platform::ScopedTempDir* RemoteFilesDaemon::dir_ = nullptr;
testsupport::Sshd* RemoteFilesDaemon::sshd_ = nullptr;
std::string RemoteFilesDaemon::key_;

// The strings of 64 and 65 characters stand on both sides of the length limit. "abc==" against
// "a=b" shows that "=" is accepted only at the end, and the lower-case prefix that case matters.
TEST(RemoteFilesRules, Fingerprints) {
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"SHA256:abc+/09XYZ", true},
           {"SHA256:abc==", true},
           {"SHA256:" + std::string(64, 'a'), true},
           {"SHA256:" + std::string(65, 'a'), false},
           {"SHA256:", false},
           {"sha256:abc", false},
           {"SHA256:ab-c", false},
           {"SHA256:a=b", false},
       }) {
    EXPECT_EQ(IsSHA256Fingerprint(text), ok) << text;
  }
}

// Both routes are registered for the local listener only (the remote one answers them 403).
TEST(RemoteFilesRules, RoutesAreLocalOnly) {
  // A router that only notes which of the two registration methods was used, so a route opened to
  // the remote listener would show up as "remote too".
  struct Recorder final : apiutil::Router {
    void Handle(std::string_view m, std::string_view p, apiutil::Handler) override {
      routes.push_back(fmt::format("{} {} remote too", m, p));
    }
    void HandleLocal(std::string_view m, std::string_view p, apiutil::Handler) override {
      routes.push_back(fmt::format("{} {} local", m, p));
    }
    std::vector<std::string> routes;
  } recorder;
  // The null manager is never used here: registering stores the handlers and none of them is
  // called.
  RemoteFilesModule module({}, nullptr, std::make_shared<ftpdl::Downloader>(),
                           std::make_shared<sftpdl::Downloader>());
  module.RegisterRoutes(recorder);
  // The whole vector is compared, so a new, missing or reordered route fails the test until this
  // list is changed with it.
  EXPECT_EQ(recorder.routes, (std::vector<std::string>{"POST /api/v1/sftp/known-hosts local",
                                                       "GET /api/v1/sftp/known-hosts local",
                                                       "DELETE /api/v1/sftp/known-hosts local",
                                                       "POST /api/v1/remote/list local"}));
}

// Each body is refused while decoding or inside Trust, before TrustHostKey is called. The test
// starts with a really refused task, because the mismatch case needs a recorded fingerprint to
// differ from.
TEST_F(RemoteFilesDaemon, TrustRequestsThatAreRefused) {
  core::Task done = Download(SftpLink("/~/file.bin"));
  ASSERT_EQ(done.status, core::Status::kFailed);
  struct Case {
    std::string body;
    int status;
    std::string field;
    std::string message;  // a part of it
  };
  // The made-up id "x" gives 400 and not 404, because the form of the request is checked before
  // the task is looked up; only "nope", sent in a well-formed request, gets as far as the lookup.
  // A host of one blank counts as missing after trimming, and the last body already fails in
  // decoding because of its extra field.
  for (const Case& c : {
           Case{R"({"taskId":"x","host":"h"})", 400, "taskId",
                "give either taskId and fingerprint, or host and key"},
           Case{R"({"taskId":"x","fingerprint":"SHA256:abc","replace":true})", 400, "replace",
                "a changed key is replaced with host and key only"},
           Case{R"({"fingerprint":"SHA256:abc"})", 400, "taskId", "required with fingerprint"},
           Case{R"({"taskId":"x"})", 400, "fingerprint",
                "required: the SHA256 fingerprint the user checked"},
           Case{R"({"taskId":"x","fingerprint":"MD5:ab"})", 400, "fingerprint",
                "expected a SHA256:... fingerprint"},
           Case{R"({"taskId":"nope","fingerprint":"SHA256:abc"})", 404, "", "task not found"},
           Case{R"({"taskId":")" + done.id + R"(","fingerprint":"SHA256:abc"})", 409, "",
                "the task was presented another key (" + Fp() +
                    ") than the one checked "
                    "(SHA256:abc): check it again"},
           Case{R"({"host":" "})", 400, "host", "required"},
           Case{R"({"host":"h"})", 400, "key", "required (SHA256 fingerprint or public key)"},
           Case{R"({"host":"h","key":"k","extra":1})", 400, "body", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto r = Post("/api/v1/sftp/known-hosts", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = Body(r);
    // An empty field in a case means it is not compared, as with the 404 and 409 answers, which
    // concern the task and not one input.
    if (!c.field.empty()) {
      EXPECT_EQ(j.value("field", ""), c.field);
    }
    EXPECT_NE(j.value("message", "").find(c.message), std::string::npos) << r.body;
  }
}

// The whole path of an unknown key: the task fails once with the key, the user trusts it by the
// task (padding ignored), the restarted task completes; a key that changed later is refused and
// cannot be trusted by task.
TEST_F(RemoteFilesDaemon, UnknownHostKeyTrustedByTask) {
  const std::string fp = Fp();
  core::Task refused = Download(SftpLink("/~/file.bin"));
  ASSERT_EQ(refused.status, core::Status::kFailed);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, core::ErrorKind::kAuthRequired);
  // With a port of its own, the host takes the bracketed "[host]:port" form used in known_hosts
  // files.
  const std::string host = fmt::format("[127.0.0.1]:{}", sshd_->Port());
  EXPECT_EQ(refused.meta["hostKeyStatus"], "unknown");
  EXPECT_EQ(refused.meta["hostKeyHost"], host);
  EXPECT_EQ(refused.meta["hostKeyType"], "ssh-ed25519");
  EXPECT_EQ(refused.meta["hostKeyFingerprint"], fp);

  // The "=" after the fingerprint makes it a padded copy. It is still accepted, and the answer
  // below carries the fingerprint as the task recorded it.
  auto trusted = Post("/api/v1/sftp/known-hosts",
                      fmt::format(R"({{"taskId":"{}","fingerprint":"{}="}})", refused.id, fp));
  ASSERT_EQ(trusted.status, 200) << trusted.body;
  EXPECT_EQ(Body(trusted), (core::Json{{"host", host}, {"fingerprint", fp}}));

  // The same task is run again, not a new one, so this also shows that a refusal for a host key is
  // not final.
  ASSERT_TRUE(engine_->Tasks().RestartTask(refused.id));
  core::Task done = WaitDone(refused.id);
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  ASSERT_EQ(done.files.size(), 1u);
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(kFileSeed, 0, kFileSize));
  // Success clears the status, host and type of the refusal but keeps the fingerprint. With no
  // status left, Trust would answer that this task was not refused for its host key.
  EXPECT_EQ(done.meta.count("hostKeyStatus"), 0u);
  EXPECT_EQ(done.meta.count("hostKeyHost"), 0u);
  EXPECT_EQ(done.meta.count("hostKeyType"), 0u);
  EXPECT_EQ(done.meta["hostKeyFingerprint"], fp);

  // Listings of sftp and scp links go to the SFTP downloader.
  for (const std::string scheme : {"sftp", "scp"}) {
    auto listed = Post("/api/v1/remote/list", fmt::format(R"({{"url":"{}://{}@{}/~/"}})", scheme,
                                                          sftpdl::LocalUser(), Addr()));
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto entries = Body(listed)["entries"];
    // The entries are file.bin and sub, created in SetUpTestSuite.
    ASSERT_EQ(entries.size(), 2u) << listed.body;
    // A complete listing leaves the member out instead of sending false.
    EXPECT_FALSE(Body(listed).contains("truncated"));
  }

  // The server's key changes: the task is refused as changed and cannot be trusted by task.
  ASSERT_TRUE(std::filesystem::remove(sftpdl::DaemonKnownHosts(home_.paths.data)));
  // The server itself keeps its key. Recording a different one for its address, after the old
  // record is removed, makes the real key look changed.
  ASSERT_TRUE(sftpdl::WriteKnownHost(sftpdl::DaemonKnownHosts(home_.paths.data), Addr(),
                                     sftpdl::testing::FakeKey("ssh-ed25519", 'z')));
  core::Task changed = Download(SftpLink("/~/file.bin?again"));
  ASSERT_EQ(changed.status, core::Status::kFailed);
  EXPECT_EQ(changed.meta["hostKeyStatus"], "changed");
  // The fingerprint sent is the right one and the answer is still 409, because the status is
  // checked before the fingerprints are compared.
  auto conflict = Post("/api/v1/sftp/known-hosts",
                       fmt::format(R"({{"taskId":"{}","fingerprint":"{}"}})", changed.id, fp));
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_NE(
      Body(conflict)
          .value("message", "")
          .find("not unknown (possible man-in-the-middle): after checking it, replace the recorded "
                "key explicitly with host, key and replace"),
      std::string::npos)
      << conflict.body;
  // By host, key and replace the user takes the new key.
  auto replaced = Post("/api/v1/sftp/known-hosts",
                       fmt::format(R"({{"host":"{}","key":"{}","replace":true}})", Addr(), fp));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(Body(replaced)["fingerprint"], fp);

  // The recorded key is listed, and forgetting it makes the host unknown again.
  auto listed = server_->Call("GET", "/api/v1/sftp/known-hosts", "", {});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Body(listed),
            (core::Json{{"hosts", core::Json::array({core::Json{{"host", host},
                                                                 {"keyType", "ssh-ed25519"},
                                                                 {"fingerprint", fp}}})}}));
  // The host holds brackets and a colon, so it is escaped before it goes into the query.
  const std::string query = "/api/v1/sftp/known-hosts?host=" + core::QueryEscape(host);
  auto forgotten = server_->Call("DELETE", query, "", {});
  EXPECT_EQ(forgotten.status, 204) << forgotten.body;
  EXPECT_EQ(Body(server_->Call("GET", "/api/v1/sftp/known-hosts", "", {})),
            (core::Json{{"hosts", core::Json::array()}}));
  // Forgetting a host twice is an error, not a silent success: the first call answers 204 and the
  // second 404.
  auto again = server_->Call("DELETE", query, "", {});
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(Body(again).value("message", ""), "not found: no key is recorded for " + host);
  // Without a host the handler refuses the request itself, so a bare DELETE cannot clear the whole
  // list.
  auto unnamed = server_->Call("DELETE", "/api/v1/sftp/known-hosts", "", {});
  EXPECT_EQ(unnamed.status, 400) << unnamed.body;
  EXPECT_EQ(Body(unnamed).value("field", ""), "host");
  // The status is "unknown" again and not "changed", so no record of the host was left behind.
  core::Task unknown = Download(SftpLink("/~/file.bin?forgotten"));
  ASSERT_EQ(unknown.status, core::Status::kFailed);
  EXPECT_EQ(unknown.meta["hostKeyStatus"], "unknown");
}

// Follows the choice by scheme in List: http passes validation but has no downloader to list it,
// javascript is refused, and ftp reaches the FTP downloader.
TEST_F(RemoteFilesDaemon, ListingsOfOtherSchemesAndFtp) {
  auto http = Post("/api/v1/remote/list", R"({"url":"http://user:pw@127.0.0.1:1/dir/?q=1"})");
  EXPECT_EQ(http.status, 400);
  EXPECT_EQ(Body(http).value("field", ""), "url");
  // Of the link only scheme, host and port come back; "user:pw", the path and the query must not
  // appear.
  EXPECT_EQ(Body(http).value("message", ""),
            "only ftp://, ftps:// and sftp:// directories can be listed (got http://127.0.0.1:1)");
  // The raw string needs the delimiter j because its text contains a parenthesis followed by a
  // quote, which would end a plain one.
  auto bad = Post("/api/v1/remote/list", R"j({"url":"javascript:alert(1)"})j");
  EXPECT_EQ(bad.status, 400) << bad.body;

  platform::ScopedTempDir root("dovrik-remote-ftp");
  ::chmod(root.Path().c_str(), 0755);
  std::filesystem::create_directories(root.Path() + "/pub");
  // The scripted server offers more entries than one listing may hold, so the answer is cut at
  // kMaxListEntries and marked as truncated.
  auto ftp =
      testsupport::FtpScript::Start({.root = root.Path(), .faults = {"feat-mlsd", "list-150k"}});
  ASSERT_TRUE(ftp) << ftp.error().Message();
  auto listed =
      Post("/api/v1/remote/list", fmt::format(R"({{"url":"{}"}})", (*ftp)->FtpUrl("/pub/")));
  // Only the first 500 characters are printed on failure, as the body can hold a very long
  // listing.
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 500);
  auto j = Body(listed);
  EXPECT_EQ(j["entries"].size(), xfer::kMaxListEntries);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["entries"][1]["name"], "f000000.bin");
  // An entry's url is a full link with the server's port, so a client can add it as a download
  // unchanged.
  EXPECT_EQ(j["entries"][1]["url"],
            fmt::format("ftp://127.0.0.1:{}/pub/f000000.bin", (*ftp)->Port()));
}

// An ftps task through the engine: explicit TLS, several sessions, placed under its name.
TEST_F(RemoteFilesDaemon, FtpTaskCompletesThroughTheEngine) {
  platform::ScopedTempDir root("dovrik-remote-ftps");
  platform::ScopedTempDir certs_dir("dovrik-remote-certs");
  ::chmod(root.Path().c_str(), 0755);
  ASSERT_TRUE(testsupport::WriteGeneratedFile(root.Path() + "/file.bin", kFileSeed, kFileSize));
  ::chmod((root.Path() + "/file.bin").c_str(), 0644);
  auto certs = testsupport::MakeTestCertificates(certs_dir.Path());
  ASSERT_TRUE(certs) << certs.error().Message();
  auto server = testsupport::Vsftpd::Start({.root = root.Path(),
                                            .tls = "explicit",
                                            .cert_file = certs->cert_file,
                                            .key_file = certs->key_file});
  ASSERT_TRUE(server) << server.error().Message();
  // The engine is already running since SetUp, so the test's own CA is added to its settings here,
  // before the download, for the server's certificate to be verified against.
  engine::EngineTesting::UpdateSettings(*engine_, *home_.settings, [&](core::Settings& s) {
    s.network.custom_ca_file = certs->ca_file;
  });
  core::Task done = Download((*server)->FtpUrl("/file.bin"));
  ASSERT_EQ(done.status, core::Status::kCompleted) << core::ErrorText(done.error);
  EXPECT_EQ(done.name, "file.bin");
  EXPECT_EQ(done.meta["tls"], "explicit");
  ASSERT_EQ(done.files.size(), 1u);
  auto sum = testsupport::FileSHA256(done.files[0]);
  ASSERT_TRUE(sum) << sum.error().Message();
  // The hash is computed from the seed and size alone, so a piece that is missing, repeated or
  // written at the wrong offset would change the result.
  EXPECT_EQ(*sum, testsupport::GeneratedSHA256(kFileSeed, 0, kFileSize));
}

}  // namespace
}  // namespace dovrik::remotefiles
