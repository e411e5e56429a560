// S3 and WebDAV links added to a real daemon, as a user adds them: an s3:// object from the S3
// emulator (botocore checks each signature) with a credential stored through the API, and a
// davs:// file from lighttpd's WebDAV over TLS with the login in the link. Each completes with the
// object's bytes; a wrong secret fails the task with the protocol's own explanation.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/text.h"
#include "daemon/health.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/tree_paths.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/s3_emulator.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace dovrik {
namespace {

using testsupport::DovrikProcess;
using testsupport::WaitUntil;

// One bound serves the daemon's start, each command, a task's end and the shutdown. The waits poll
// or end early, so its size costs time only when something hangs.
constexpr auto kRemoteBound = std::chrono::seconds(120);
constexpr std::string_view kS3Secret = "s3-secret-Qp41";
constexpr std::string_view kDavPassword = "dav-pass-Hx72";
// 3 << 20 is 3 × 1,048,576 = 3,145,728 bytes.
constexpr int64_t kRemoteFileSize = 3 << 20;

// Opened in binary mode so that the comparison is byte for byte. A file that cannot be opened
// reads as an empty string, not as an error.
std::string RemoteFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RemoteFeatures : public ::testing::Test {
 protected:
  // The order matters: the settings name the probe's URL and the CA file, so the certificates and
  // the probe server come first, and the daemon starts last, when the settings and the served file
  // are in place.
  void SetUp() override {
    // The folders the executable uses under --home.
    auto paths = config::ResolvePathsFrom(
        [&](const std::string& name) { return name == "DOVRIK_HOME" ? home_.Path() : ""; }, "");
    // A failed ASSERT leaves SetUp early. GoogleTest then skips the test body but still runs
    // TearDown, which has to cope with members that were not set.
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(served_));
    ASSERT_TRUE(platform::MakeDirs(downloads_));
    ASSERT_TRUE(platform::MakeDirs(home_.Path() + "/certs"));
    auto certs = testsupport::MakeTestCertificates(home_.Path() + "/certs");
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = *certs;
    // The probe location is answered by the server configuration itself, so /probe needs no file
    // under served_.
    auto probe = testsupport::Nginx::Start(
        {.root = served_, .extra_server_config = "location = /probe { return 204; }"});
    ASSERT_TRUE(probe) << probe.error().Message();
    probe_ = std::move(*probe);
    // Nothing leaves loopback, and the connectivity probe succeeds (else downloads wait for a
    // network). The emulator speaks plain http on loopback, so signed requests over it must be
    // allowed; the second link of a test names the first one's file again.
    ASSERT_TRUE(
        platform::WriteFileAtomic(paths_.SettingsFile(),
                                  core::Json{{"network",
                                              {{"proxy", {{"mode", "none"}}},
                                               {"connectivityCheckUrl", probe_->Url("/probe")},
                                               {"customCaFile", certs_.ca_file}}},
                                             {"security", {{"requireHttpsForCredentials", false}}},
                                             {"downloads",
                                              {{"defaultDir", downloads_},
                                               {"duplicatePolicy", "allow"},
                                               {"retry", {{"maxRetries", 0}}}}},
                                             {"api", {{"port", testsupport::FreeLoopbackPort()}}}}
                                      .dump(),
                                  0600));
    // This file is both what the servers hand out and the reference: the tests read it back from
    // disk to compare it with the download.
    ASSERT_TRUE(testsupport::WriteGeneratedFile(served_ + "/data.bin", 29, kRemoteFileSize));

    daemon_ = std::make_unique<DovrikProcess>(testsupport::DovrikExe(), home_.Path(),
                                              std::vector<std::string>{"daemon"});
    ASSERT_TRUE(daemon_->Started());
    // Ready means two things: the daemon has published its info, and the port named there answers
    // the health check. port_ is taken only then, so Call must not be used earlier.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto read = config::ReadDaemonInfo(paths_);
          if (!read || !daemon::CheckHealth(read->port)) return false;
          port_ = static_cast<int>(read->port);
          return true;
        },
        kRemoteBound))
        << daemon_->Err();
  }
  void TearDown() override {
    // daemon_ is null when SetUp failed before starting it. Waiting after SIGTERM lets the daemon
    // finish its work in the home folder before the members, and with them that folder, are
    // destroyed.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitFor(kRemoteBound);
    }
  }

  // A request to the daemon's API with its token, through curl; the answer's body ("" on failure).
  std::string Call(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    // The token is read from the daemon's file at each call. Trimming matters because a trailing
    // newline would end up inside the Authorization header.
    std::ifstream in(paths_.TokenFile());
    std::stringstream token;
    token << in.rdbuf();
    // With -f curl exits non-zero for an HTTP status of 400 or above, so a 401, for example, comes
    // back as "". A success without a body gives "" too, so a caller that checks for a non-empty
    // answer needs an endpoint that returns one.
    std::vector<std::string> argv = {
        "/usr/bin/curl",
        "-sf",
        "-X",
        method,
        "-H",
        "Authorization: Bearer " + std::string(core::TrimSpace(token.str())),
        fmt::format("http://127.0.0.1:{}/api/v1{}", port_, path)};
    // --data-binary sends the text unchanged, but curl takes a value starting with @ as a file
    // name. The JSON objects passed here start with a brace.
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    platform::LimitedBuffer out(1 << 20);
    auto exit = platform::RunProcess(core::Context::Background(), {.argv = argv, .out = &out});
    return exit && exit->exit_code == 0 ? out.String() : std::string();
  }

  // `dovrik add` of url; the new task's id, or "" when the add failed.
  std::string Add(const std::string& url) {
    // ASSERT macros need a void function, so problems here are recorded without stopping the test.
    // Callers must check the returned id with ASSERT before using it.
    DovrikProcess add(testsupport::DovrikExe(), home_.Path(), {"--json", "add", url});
    EXPECT_EQ(add.WaitFor(kRemoteBound), 0) << add.Err();
    auto doc = core::ParseJson(add.Out());
    // One link must give a list of exactly one entry, and that entry must hold a task. Anything
    // else is reported with the command's whole output.
    if (!doc || doc->size() != 1 || !(*doc)[0].contains("task")) {
      ADD_FAILURE() << add.Out() << add.Err();
      return "";
    }
    return (*doc)[0]["task"]["id"].get<std::string>();
  }

  // The task once it has completed or failed, as `dovrik info` shows it.
  core::Json Finished(const std::string& id) {
    core::Json task;
    // Each poll runs a new info command, and a command that fails or prints no JSON counts as "not
    // yet". On a timeout the last state seen is still returned, so the caller's check of the
    // status fails as well.
    EXPECT_TRUE(WaitUntil(
        [&] {
          DovrikProcess info(testsupport::DovrikExe(), home_.Path(), {"--json", "info", id});
          if (info.WaitFor(kRemoteBound) != 0) return false;
          auto doc = core::ParseJson(info.Out());
          if (!doc) return false;
          task = *doc;
          return task["status"] == "completed" || task["status"] == "failed";
        },
        kRemoteBound))
        << task.dump();
    return task;
  }

  // home_ comes first because served_ and downloads_ are initialized from its path. Members are
  // destroyed in reverse order, so the daemon and the probe server go before the folder they use.
  platform::ScopedTempDir home_{"dovrik-remote-e2e"};
  config::Paths paths_;
  std::string served_ = home_.Path() + "/served";
  std::string downloads_ = home_.Path() + "/downloads";
  testsupport::TestCertificates certs_;
  std::unique_ptr<testsupport::Nginx> probe_;
  std::unique_ptr<DovrikProcess> daemon_;
  int port_ = 0;
};

TEST_F(RemoteFeatures, TheDaemonOffersS3AndWebDAV) {
  auto info = core::ParseJson(Call("GET", "/info"));
  // A failed call yields an empty text, which is not valid JSON, so the test stops here instead of
  // looking up capabilities.
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["capabilities"]["s3"], true) << info->dump();
  EXPECT_EQ((*info)["capabilities"]["webdav"], true) << info->dump();
}

TEST_F(RemoteFeatures, AnS3ObjectCompletesAndAWrongSecretFailsTheTask) {
  auto emu = testsupport::S3Emulator::Start();
  ASSERT_TRUE(emu) << emu.error().Message();
  (*emu)->Configure(
      {{"keys", {{"AKIDGOOD", std::string(kS3Secret)}, {"AKIDBAD", "other-secret"}}},
       {"objects",
        {{"/bucket1/data.bin", {{"file", served_ + "/data.bin"}, {"etag", "\"e1\""}}},
         {"/bucket2/data.bin", {{"file", served_ + "/data.bin"}, {"etag", "\"e2\""}}}}}});
  // The explicit std::pair fixes the element type of the list, which lets the second entry be
  // written as bare braces. Both credentials store kS3Secret, but the emulator knows AKIDBAD under
  // "other-secret", so signatures for bucket2 cannot match.
  for (auto [bucket, access] : {std::pair{"bucket1", "AKIDGOOD"}, {"bucket2", "AKIDBAD"}}) {
    ASSERT_NE(Call("POST", "/credentials",
                   core::Json{{"name", bucket},
                              {"type", "s3"},
                              {"hostPattern", bucket},
                              {"username", access},
                              {"secret", std::string(kS3Secret)},
                              {"extra", {{"endpoint", (*emu)->Endpoint()}}}}
                       .dump()),
              "");
  }

  const std::string good = Add("s3://bucket1/data.bin");
  ASSERT_FALSE(good.empty());
  core::Json done = Finished(good);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  // Organized downloads land in their category's folder: the task says where.
  EXPECT_EQ(RemoteFileBytes(done["path"].get<std::string>()),
            RemoteFileBytes(served_ + "/data.bin"));
  auto gets = (*emu)->Requests("GET");
  // Without this check the loop below would pass on an empty list. The requests are read before
  // the bucket2 link is added, because that one is meant to carry bad signatures.
  ASSERT_FALSE(gets.empty());
  for (const auto& r : gets) EXPECT_EQ(r["sig_ok"], true) << r.dump();

  // The add itself must succeed even with the wrong secret: the refusal has to show up on the
  // task, not on the command.
  const std::string bad = Add("s3://bucket2/data.bin");
  ASSERT_FALSE(bad.empty());
  core::Json failed = Finished(bad);
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["error"]["kind"], "auth_required") << failed.dump();
  EXPECT_EQ(failed["error"]["message"],
            "S3 SignatureDoesNotMatch: the request signature does not match: check the secret "
            "access key of the S3 credential")
      << failed.dump();
}

TEST_F(RemoteFeatures, ADavsFileCompletesAndAWrongPasswordFailsTheTask) {
  ASSERT_TRUE(platform::MakeDirs(served_ + "/private"));
  // The digest login covers /private/ alone, so the file moves there. From here on the reference
  // copy is at the new path too.
  std::filesystem::rename(served_ + "/data.bin", served_ + "/private/data.bin");
  // The server's certificate comes from the same set as the CA file that the settings name as
  // customCaFile, which the daemon has had since its start.
  auto lt = testsupport::Lighttpd::Start({.root = served_,
                                          .digest = {{.path = "/private/",
                                                      .realm = "R",
                                                      .algorithm = "SHA-256",
                                                      .user = "alice",
                                                      .password = std::string(kDavPassword)}},
                                          .webdav = true,
                                          .cert_file = certs_.cert_file,
                                          .key_file = certs_.key_file});
  ASSERT_TRUE(lt) << lt.error().Message();
  // The password goes into the link without escaping. That works for the two used here, since
  // letters, digits and hyphens may stand as they are in the login part of a URL.
  auto url = [&](std::string_view password) {
    return fmt::format("davs://alice:{}@127.0.0.1:{}/private/data.bin", password, (*lt)->Port());
  };

  const std::string good = Add(url(kDavPassword));
  ASSERT_FALSE(good.empty());
  core::Json done = Finished(good);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(RemoteFileBytes(done["path"].get<std::string>()),
            RemoteFileBytes(served_ + "/private/data.bin"));

  // Only the password differs from the link that completed, so the failure can be put down to the
  // login.
  const std::string bad = Add(url("wrong-password"));
  ASSERT_FALSE(bad.empty());
  core::Json failed = Finished(bad);
  ASSERT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["error"]["message"], "401 Unauthorized: the server rejected the credential")
      << failed.dump();
}

}  // namespace
}  // namespace dovrik
