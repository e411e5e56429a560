/*
 * Tests the report wording directly and the commands as child processes against a local TLS feed
 * server. The UpdateCommand fixture gives each test its own program copy, home and server; Offer
 * publishes a signed feed with an archive, and Dovrik runs the program and collects its exit code
 * and output. Tests then compare the files in the program's folder with the bytes read before the
 * update. LockFree shows that a finished command gave the daemon lock back, so it belongs after
 * the child has exited.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli/update/report.h"
#include "client/client.h"
#include "client/daemon_start.h"
#include "config/instance.h"
#include "config/manager.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/version.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"
#include "support/wait.h"
#include "updater/sign.h"

namespace dovrik::update {
namespace {

namespace fs = std::filesystem;

// The versions are fixed, 1.2.0 to 1.3.0, even for rows where nothing is available, so the
// expected sentences can name both.
updater::CheckResult Result(bool available, bool can_apply, std::string reason,
                            std::string kind = "standalone") {
  return updater::CheckResult{.current = "1.2.0",
                              .latest = "1.3.0",
                              .available = available,
                              .can_apply = can_apply,
                              .reason = std::move(reason),
                              .install_kind = std::move(kind)};
}

// The sentence depends on more than the reason: an installable update reads differently for the
// desktop kind, and no_update_key differs between a package and a standalone installation. A new
// reason needs a row here.
TEST(CheckSummary, SaysWhatTheCheckFound) {
  struct Row {
    updater::CheckResult r;
    std::string want;
  } rows[] = {
      {Result(true, true, "", "desktop"),
       "Dovrik 1.3.0 is available: \"dovrik update apply\" downloads and verifies its installer."},
      {Result(true, true, ""),
       "Dovrik 1.3.0 is available: run \"dovrik update apply\" to install it."},
      {Result(true, false, "package_managed", "package"),
       "Dovrik 1.3.0 is available: Dovrik was installed by a package manager, update it with that "
       "package manager."},
      {Result(true, false, "no_asset"),
       "Dovrik 1.3.0 is available, but the release has no standalone package for this system: "
       "download it from the release page."},
      {Result(false, false, "no_update_key"),
       "This build takes no updates: it has no key to verify the update feed with."},
      {Result(false, false, "no_update_key", "package"),
       "This copy of Dovrik was installed by a package manager, which updates it (apt, for the "
       "Debian package): it takes no updates from the update feed."},
      {Result(false, false, "restart_required"),
       "Dovrik 1.3.0 is already installed: restart Dovrik to run it."},
      {Result(false, false, "development_build"),
       "This is a development build (1.2.0): it is not updated through the update feed."},
      {Result(false, false, "older_than_current"),
       "Dovrik 1.2.0 is up to date (the update feed announces 1.3.0)."},
      {Result(false, false, "prerelease_ignored"),
       "Dovrik 1.2.0 is up to date (the pre-release 1.3.0 is ignored on the stable channel, see "
       "updates.channel)."},
      {Result(false, false, "up_to_date"), "Dovrik 1.2.0 is up to date."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(CheckSummary(row.r), row.want);
  }
}

// The rows fix the order LC_ALL, LC_MESSAGES, LANG. A C locale in LC_ALL settles on English
// although LANG asks for French, while the value x matches no notes and lets DE_de through,
// whatever its case. Without a language, English is taken; without English, de comes before ja,
// the first key in map order; without notes, the result is empty.
TEST(ReleaseNotes, FollowTheUsersLanguage) {
  const std::map<std::string, std::string> notes = {
      {"de", "Deutsch"}, {"en", "English"}, {"fr", "Français"}};
  struct Row {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> notes;
    std::string want;
  } rows[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, notes, "Français"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, notes, "English"},
      {{{"LC_ALL", "x"}, {"LC_MESSAGES", "DE_de"}}, notes, "Deutsch"},
      {{}, notes, "English"},
      {{}, {{"ja", "日本語"}, {"de", "Deutsch"}}, "Deutsch"},
      {{}, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(ReleaseNotes(row.notes,
                           [&](const std::string& name) {
                             auto it = row.env.find(name);
                             return it == row.env.end() ? std::string() : it->second;
                           }),
              row.want);
  }
}

// Runs a report function on a memory stream and returns what it wrote. The buffer and size are
// final only after fclose, and the buffer belongs to the caller, hence the copy before free.
std::string Printed(const std::function<core::Result<void>(std::FILE*)>& print) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = ::open_memstream(&buf, &size);
  core::Result<void> printed = print(f);
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  EXPECT_TRUE(printed) << printed.error().Message();
  return out;
}

TEST(DescribeCheck, AlignsTheVersionsAndCleansTheNotes) {
  updater::CheckResult r = Result(true, true, "");
  r.channel = "stable";
  // Half past eleven in the evening at two hours behind UTC is 01:30 UTC on the next day, so the
  // expected date, 2026-03-02, shows that dates are printed in UTC.
  r.published_at = core::ParseRFC3339Offset("2026-03-01T23:30:00-02:00").value();
  // The escape byte and the right-to-left override must vanish while the printable remainder, such
  // as [31m, stays. The tab is kept, the trailing blank lines go, and the other lines are indented
  // by two spaces.
  r.notes = {{"en", "Fixes:\n\t- \x1b[31mred\x1b[0m \u202Eevil\n\n"}};
  const std::string got = Printed([&](std::FILE* f) {
    return DescribeCheck(f, r, [](const std::string&) { return std::string(); });
  });
  EXPECT_EQ(got,
            "Current version:  1.2.0 (standalone installation)\n"
            "Latest version:   1.3.0 (stable, published 2026-03-02)\n"
            "Dovrik 1.3.0 is available: run \"dovrik update apply\" to install it.\n"
            "\n"
            "Release notes:\n"
            "  Fixes:\n"
            "  \t- [31mred[0m evil\n");
}

// The last argument says whether a daemon did the work. With false, the report says that the new
// version runs at the daemon's next start instead of asking for a restart.
TEST(ReportApply, NamesWhatChanged) {
  EXPECT_EQ(Printed([](std::FILE* f) {
              return ReportApply(f,
                                 {.applied = true,
                                  .restart_required = true,
                                  .version = "1.3.0",
                                  .kind = "archive",
                                  .replaced = {"/opt/d/dovrik", "/opt/d/dovrik-native-host"}},
                                 false);
            }),
            "Dovrik 1.3.0 installed. Replaced:\n"
            "  /opt/d/dovrik (previous version kept as dovrik.old)\n"
            "  /opt/d/dovrik-native-host (previous version kept as dovrik-native-host.old)\n"
            "The daemon is not running: it runs this version at its next start.\n"
            "\"dovrik update rollback\" restores the previous version.\n");
  // A downloaded installer has changed nothing yet, so the text gives its path and asks the user
  // to run it, with no mention of rollback.
  EXPECT_EQ(Printed([](std::FILE* f) {
              return ReportApply(f,
                                 {.launch_required = true,
                                  .installer_path = "/c/updates/setup.run",
                                  .version = "1.3.0",
                                  .kind = "installer"},
                                 true);
            }),
            "The Dovrik 1.3.0 installer was downloaded and verified:\n  /c/updates/setup.run\n"
            "Run it to update the desktop app (Settings > Updates in the app launches it for "
            "you).\n");
  EXPECT_EQ(Printed([](std::FILE* f) {
              return ReportRollback(f, {.restored = {"/opt/d/dovrik"}}, true);
            }),
            "Previous version restored:\n  /opt/d/dovrik\nRestart Dovrik to run it: quit the "
            "desktop app and open it again, or run \"dovrik shutdown\" then \"dovrik daemon "
            "--background\".\n");
}

// In one read: the sanitized build's program is about 500 MB, which a character at a time takes
// minutes to compare.
std::string ReadFile(const std::string& path) {
  // Opening at the end makes tellg return the size. A file that cannot be opened reads as empty,
  // so a missing program shows up as a mismatch in the comparisons.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// A copy of the test build of dovrik (it trusts the key made at configure time) in a folder of its
// own, a home whose settings name the TLS feed server, and that server.
class UpdateCommand : public ::testing::Test {
 protected:
  // The server starts first because the settings need its address and CA file. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    auto srv = testsupport::HTTPTestServer::Start({.tls = true});
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    fs::create_directories(BinDir());
    fs::copy_file(testsupport::BuildPath("src/cli/update/test_key/dovrik"), Exe());
    fs::permissions(Exe(), fs::perms(0755));
    original_ = ReadFile(Exe());
    // Only DOVRIK_HOME is answered, so variables set for the test runner cannot move the paths
    // away from the temporary home.
    auto paths = config::ResolvePathsFrom(
        [&](const std::string& name) { return name == "DOVRIK_HOME" ? Home() : std::string(); },
        tmp_.Path());
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    auto m = config::Manager::Load(paths_, {config::WithLogger(core::Logger())});
    ASSERT_TRUE(m) << m.error().Message();
    // Saved before any child starts, so that each one trusts the server's certificate, asks this
    // feed and gives a daemon a port of its own.
    auto changed = (*m)->Update([&](core::Settings& s) -> core::Result<void> {
      s.network.custom_ca_file = server_->CAFile();
      s.updates.feed_url = server_->Url("/feed.json");
      s.api.port = testsupport::FreeLoopbackPort();
      return {};
    });
    ASSERT_TRUE(changed) << changed.error().Message();
    key_pem_ = ReadFile(testsupport::BuildPath("src/cli/update/test_key/feed_key.pem"));
  }

  std::string Home() const { return tmp_.Path("home"); }
  std::string BinDir() const { return tmp_.Path("bin"); }
  std::string Exe() const { return BinDir() + "/dovrik"; }

  // Serves bytes as a tar.gz holding dovrik, and a feed of 99.0.0 offering it (signed with pem).
  void Offer(const std::string& program, const std::string& pem = "") {
    const std::string layout = tmp_.Path("layout.json"), archive = tmp_.Path("asset.tar.gz");
    std::ofstream(tmp_.Path("program"), std::ios::binary) << program;
    std::ofstream(layout) << fmt::format(
        R"({{"format":"tar.gz","entries":[{{"name":"dovrik","file":"{}"}}]}})",
        tmp_.Path("program"));
    const std::string cmd = "/usr/bin/python3 " +
                            testsupport::SourcePath("src/updater/testdata/make_archive.py") + " " +
                            layout + " " + archive;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string bytes = ReadFile(archive);
    ASSERT_TRUE(server_->SetRoute({{"path", "/asset.tar.gz"}, {"file", archive}}));
    // The size and hash are taken from the archive just built, so the asset matches the feed
    // unless a test alters the route afterwards. Doubled braces are literal ones for fmt.
    const std::string doc = fmt::format(
        R"({{"version":"99.0.0","channel":"stable","publishedAt":"2026-03-01T10:00:00Z",)"
        R"("notes":{{"en":"Big release."}},"assets":[{{"os":"{}","arch":"{}","kind":"archive",)"
        R"("url":"{}","sha256":"{}","size":{}}}]}})",
        core::BuildOS(), core::BuildArch(), server_->Url("/asset.tar.gz"),
        testsupport::SHA256Hex(bytes), bytes.size());
    // An empty pem means the key the test build trusts; passing another key yields a well-formed
    // feed whose signature must be rejected.
    auto signed_doc = updater::SignFeed(doc, pem.empty() ? key_pem_ : pem);
    ASSERT_TRUE(signed_doc) << signed_doc.error().Message();
    ASSERT_TRUE(server_->SetRoute({{"path", "/feed.json"}, {"body", *signed_doc}}));
  }

  struct Run {
    int code;
    std::string out, err;
  };
  // Waits for the program to end. No exit code within 120 seconds becomes -1, which no test
  // expects.
  Run Dovrik(std::vector<std::string> args) {
    testsupport::DovrikProcess p(Exe(), Home(), std::move(args));
    auto code = p.WaitFor(std::chrono::seconds(120));
    return {code.value_or(-1), p.Out(), p.Err()};
  }

  // Takes the lock and gives it back at once, so the probe does not block the next command.
  bool LockFree() {
    auto held = config::AcquireLock(paths_.LockFile());
    if (!held) return false;
    (*held)();
    return true;
  }

  platform::ScopedTempDir tmp_;
  std::unique_ptr<testsupport::HTTPTestServer> server_;
  config::Paths paths_;
  // The program's bytes before any update, the reference for both untouched and restored files.
  std::string original_;
  std::string key_pem_;
};

TEST_F(UpdateCommand, ChecksAppliesAndRollsBackWithoutADaemon) {
  // The new version: this very program with a tail, so that it still runs and differs.
  const std::string program = original_ + "release 99.0.0";
  Offer(program);
  Run check = Dovrik({"update", "check"});
  EXPECT_EQ(check.code, 10) << check.out << check.err;
  EXPECT_NE(check.out.find("Latest version:   99.0.0 (stable, published 2026-03-01)"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("  Big release."), std::string::npos);
  // The command ran in another process, so the settings are loaded afresh to see that it saved the
  // time of the check.
  auto m = config::Manager::Load(paths_, {config::WithLogger(core::Logger())});
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->Get().updates.last_check.has_value());
  EXPECT_TRUE(LockFree());

  Run apply = Dovrik({"update", "apply"});
  ASSERT_EQ(apply.code, 0) << apply.out << apply.err;
  EXPECT_NE(apply.err.find("Downloading Dovrik 99.0.0\u2026"), std::string::npos);
  EXPECT_NE(apply.out.find(Exe() + " (previous version kept as dovrik.old)"), std::string::npos)
      << apply.out;
  // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two whole
  // programs.
  EXPECT_TRUE(ReadFile(Exe()) == program);
  EXPECT_TRUE(ReadFile(Exe() + ".old") == original_);
  EXPECT_TRUE(LockFree());

  // Run by the program just installed, which thus replaces its own file and uses up the .old copy.
  Run rollback = Dovrik({"update", "rollback"});
  ASSERT_EQ(rollback.code, 0) << rollback.out << rollback.err;
  EXPECT_NE(rollback.out.find("Previous version restored:\n  " + Exe()), std::string::npos)
      << rollback.out;
  EXPECT_TRUE(ReadFile(Exe()) == original_);
  EXPECT_FALSE(fs::exists(Exe() + ".old"));
  EXPECT_TRUE(LockFree());
}

// Installed as a launcher with the complete program beside it, the update replaces the launcher,
// the program the user runs, with the release's complete program, which runs every command alone.
TEST_F(UpdateCommand, ALauncherIsReplacedByTheReleaseItStartedTheUpdateFor) {
  // Takes the place of the complete program relative to the launcher from the build tree, so the
  // copy in the temporary folder has the layout in which the launcher looks for it.
  const fs::path rel = fs::path(testsupport::BuildPath("src/cmd/libexec/dovrik/dovrik"))
                           .lexically_relative(fs::path(testsupport::DovrikExe()).parent_path());
  const fs::path complete = (fs::path(BinDir()) / rel).lexically_normal();
  fs::create_directories(complete.parent_path());
  // Moves the program that SetUp copied to the launcher's counterpart place, which frees its old
  // path for the launcher.
  fs::rename(Exe(), complete);
  fs::copy_file(testsupport::DovrikExe(), Exe());
  const std::string launcher = ReadFile(Exe());
  const std::string program = original_ + "release 99.0.0";
  Offer(program);

  Run apply = Dovrik({"update", "apply"});
  ASSERT_EQ(apply.code, 0) << apply.out << apply.err;
  EXPECT_NE(apply.out.find(Exe() + " (previous version kept as dovrik.old)"), std::string::npos)
      << apply.out;
  EXPECT_TRUE(ReadFile(Exe()) == program);
  EXPECT_TRUE(ReadFile(Exe() + ".old") == launcher);
  // The complete program beside the launcher is not touched; only the launcher's path gets the new
  // file and an .old copy.
  EXPECT_TRUE(ReadFile(complete) == original_);
  Run version = Dovrik({"version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_TRUE(LockFree());

  Run rollback = Dovrik({"update", "rollback"});
  ASSERT_EQ(rollback.code, 0) << rollback.out << rollback.err;
  EXPECT_TRUE(ReadFile(Exe()) == launcher);
  EXPECT_TRUE(LockFree());
}

TEST_F(UpdateCommand, RefusesWhatFailsVerification) {
  const std::string program = ReadFile("/usr/bin/false");
  const std::string other = tmp_.Path("other.pem");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + other).c_str()), 0);
  // The feed is valid in form but signed with a key the program does not trust, so the check
  // itself must fail, with 1 and not 10.
  Offer(program, ReadFile(other));
  Run rejected = Dovrik({"update", "check"});
  EXPECT_EQ(rejected.code, 1);
  EXPECT_NE(rejected.err.find("dovrik: update check: the update feed was rejected: "),
            std::string::npos)
      << rejected.err;

  // Now the signature is right and only the asset is damaged, so the check passes and the failure
  // has to come from verifying the download.
  Offer(program);
  ASSERT_TRUE(server_->UpdateRoute("/asset.tar.gz", {{"truncate_half", true}}));
  Run tampered = Dovrik({"update", "apply"});
  EXPECT_EQ(tampered.code, 1) << tampered.out << tampered.err;
  EXPECT_EQ(ReadFile(Exe()), original_);
  EXPECT_FALSE(fs::exists(Exe() + ".old"));
  // Lists the folder to show that the failed update left no partial or temporary file beside the
  // program.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(BinDir())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"dovrik"});
  EXPECT_TRUE(LockFree());
}

// The ordinary build trusts the placeholder key: it says so and asks the feed server nothing.
TEST_F(UpdateCommand, ABuildWithoutAnUpdateKeyTakesNoUpdatesAndConnectsNowhere) {
  Offer(ReadFile("/usr/bin/false"));
  const std::string line =
      "This build takes no updates: it has no key to verify the update feed with.\n";
  // Both commands succeed with the same line: nothing is available, so apply ends by describing
  // the check instead of failing.
  for (std::vector<std::string> args : {std::vector<std::string>{"update", "check"},
                                        std::vector<std::string>{"update", "apply"}}) {
    SCOPED_TRACE(args[1]);
    testsupport::DovrikProcess p(testsupport::DovrikExe(), Home(), args);
    EXPECT_EQ(p.WaitFor(std::chrono::seconds(120)).value_or(-1), 0) << p.Err();
    EXPECT_EQ(p.Out(), line);
    EXPECT_EQ(p.Err(), "");
  }
  testsupport::DovrikProcess json(testsupport::DovrikExe(), Home(), {"--json", "update", "check"});
  EXPECT_EQ(json.WaitFor(std::chrono::seconds(120)).value_or(-1), 0) << json.Err();
  EXPECT_EQ(core::Json::parse(json.Out(), nullptr, false).value("reason", ""), "no_update_key")
      << json.Out();
  // An empty request log proves that the feed was not asked for, which the output alone could not
  // show.
  EXPECT_EQ(server_->Log().size(), 0u);
  EXPECT_TRUE(LockFree());
}

TEST_F(UpdateCommand, ASecondLocalCommandWaitsForADaemonThenGivesUp) {
  Offer(ReadFile("/usr/bin/false"));
  // Keeps the first command busy with the lock held. The delay has to outlast the 10 seconds the
  // second command waits for a daemon, or the lock could be free before it gives up.
  ASSERT_TRUE(server_->UpdateRoute("/feed.json", {{"delay", 30}}));
  testsupport::DovrikProcess first(Exe(), Home(), {"update", "check"});
  // The request for the feed is sent under the lock, so once it arrives the second command is sure
  // to find the lock taken.
  ASSERT_TRUE(server_->WaitForRequests("/feed.json", 1, std::chrono::seconds(30)));
  Run second = Dovrik({"update", "check"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find(fmt::format("a Dovrik daemon holds the lock ({}) but does not answer",
                                        paths_.LockFile())),
            std::string::npos)
      << second.err;
  // Interrupts the first command so that the test need not sit out the feed's delay.
  first.Signal(SIGINT);
  first.WaitFor(std::chrono::seconds(60));
}

TEST_F(UpdateCommand, GoesThroughARunningDaemon) {
  Offer(original_ + "release 99.0.0");
  testsupport::DovrikProcess d(Exe(), Home(), {"daemon"});
  ASSERT_TRUE(d.Started());
  // Being discoverable is not enough: the daemon must also answer a health request, or the
  // commands below could meet it half started. Each try is limited to 2 seconds so that a stuck
  // one does not use up the 60.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto c = client::Discover(paths_);
        if (!c) return false;
        auto [ctx, cancel] =
            core::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
        return (*c)->Health(ctx).has_value();
      },
      std::chrono::seconds(60)))
      << d.Err();
  // Status 10 with an empty stderr shows that an available update is signalled without an error
  // message.
  Run check = Dovrik({"--json", "update", "check"});
  EXPECT_EQ(check.code, 10) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_NE(check.out.find("\"latest\": \"99.0.0\""), std::string::npos) << check.out;

  const std::string other = tmp_.Path("other.pem");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + other).c_str()), 0);
  Offer(original_ + "release 99.0.0", ReadFile(other));
  // Apply checks first, so the daemon's rejection surfaces with the update check prefix, the same
  // text as without a daemon, and no install is requested.
  Run rejected = Dovrik({"update", "apply"});
  EXPECT_EQ(rejected.code, 1);
  EXPECT_NE(rejected.err.find("dovrik: update check: the update feed was rejected: "),
            std::string::npos)
      << rejected.err;
  EXPECT_TRUE(ReadFile(Exe()) == original_);
  EXPECT_FALSE(fs::exists(Exe() + ".old"));
  // The daemon must still be able to shut down in order after a refused update, so its exit status
  // is checked too.
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitFor(std::chrono::seconds(60)).value_or(-1), 0) << d.Err();
}

}  // namespace
}  // namespace dovrik::update
