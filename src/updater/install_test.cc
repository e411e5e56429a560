/*
 * Runs updates and rollbacks on real files in a temporary installation folder and compares the
 * whole folder, bytes and mode bits, before and after. Most tests offer a release through a local
 * server, call Apply or Rollback on an updater built from InstallOptions, and read the folder with
 * StateOf. Failures are brought about by altered assets, by a rename function that fails or kills
 * the process at a chosen move, and by a child process run as another user. The move numbers in
 * those tests follow the order of renames in Swap, so a change of that order changes what the rows
 * mean.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/manager.h"
#include "core/errors.h"
#include "core/text.h"
#include "netx/factory.h"
#include "platform/executable.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"
#include "updater/internal/install_testing.h"
#include "updater/updater.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::FolderState;
using testing::InstallHome;
using testing::NewProgram;
using testing::ReadFile;
using testing::StateOf;
using testing::WriteFile;

// For a test's failure text, where the error may be empty.
std::string ErrorMessage(const core::Error& err) { return err ? err.Message() : "<no error>"; }

// One updater goes through the whole cycle: install, refuse a second installation, roll back,
// refuse a second rollback, and offer the release again.
TEST(Apply, ReplacesInPlaceAndRollbackRestores) {
  InstallHome home;
  const std::string old_main = ReadFile(home.Main());
  // The mode 0750 differs from the 0755 given to new files, so the test can tell bits that were
  // kept from bits that were set anew.
  WriteFile(home.Host(), ReadFile(testing::kOldHost), 0750);
  const std::string old_host = ReadFile(home.Host());
  const std::string new_main = NewProgram("main 1.3.0"), new_host = NewProgram("host 1.3.0");
  // The programs lie in a folder inside the archive and must still land directly in the
  // installation folder.
  home.OfferArchive("1.3.0", {Entry("dovrik-1.3.0/dovrik", new_main),
                              Entry("dovrik-1.3.0/dovrik-native-host", new_host)});
  auto u = home.NewUpdater(home.InstallOptions());

  auto r = u->Apply(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->restart_required);
  EXPECT_EQ(r->version, "1.3.0");
  EXPECT_EQ(r->kind, "archive");
  EXPECT_EQ(r->replaced, (std::vector<std::string>{home.Main(), home.Host()}));
  FolderState after = StateOf(home.InstallDir());
  EXPECT_EQ(after["dovrik"], std::make_pair(0755u, new_main));
  // The owner's execute bit is already part of 0750, so adding 0100 changes nothing here.
  EXPECT_EQ(after["dovrik-native-host"], std::make_pair(0750u | 0100u, new_host));
  EXPECT_EQ(after["dovrik.old"], std::make_pair(0755u, old_main));
  EXPECT_EQ(after["dovrik-native-host.old"], std::make_pair(0750u, old_host));
  // Two programs and their two backups, with nothing else left over.
  EXPECT_EQ(after.size(), 4u);

  // The same updater remembers that it installed 1.3.0, so it asks for a restart instead of
  // installing again.
  auto again = u->Apply(core::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), core::ErrInvalidState));
  EXPECT_EQ(again.error().Message(),
            "invalid state for this operation: version 1.3.0 is already installed: restart Dovrik");

  auto back = u->Rollback();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, (std::vector<std::string>{home.Main(), home.Host()}));
  FolderState restored = StateOf(home.InstallDir());
  EXPECT_EQ(restored, (FolderState{{"dovrik", {0755u, old_main}},
                                   {"dovrik-native-host", {0750u, old_host}}}));
  // The first rollback moved the .old files back, so there is nothing left to restore.
  auto twice = u->Rollback();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "invalid state for this operation: no previous version to restore");
  // Rolled back, the release is on offer again.
  auto check = u->Check(core::Context::Background());
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->can_apply);
}

// Goes through the refusals of Apply one by one. The messages are compared in full, as they are
// what the user gets to read.
TEST(Apply, RefusesWithTheReasonAndAfterClose) {
  InstallHome home;
  home.OfferArchive("1.2.0", {Entry("dovrik", NewProgram("same"))});
  auto u = home.NewUpdater(home.InstallOptions());
  auto same = u->Apply(core::Context::Background());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(),
            "invalid state for this operation: no update available (up_to_date)");

  home.OfferArchive("1.3.0", {Entry("dovrik", NewProgram("x"))});
  // An executable in /usr/bin counts as installed by a package manager, so the release is seen but
  // not applied.
  auto options = home.InstallOptions();
  options.executable = []() -> core::Result<std::string> { return std::string("/usr/bin/dovrik"); };
  auto packaged = home.NewUpdater(options)->Apply(core::Context::Background());
  ASSERT_FALSE(packaged);
  EXPECT_TRUE(core::Is(packaged.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(packaged.error().Message(),
            "feature not available: Dovrik was installed by a package manager: update it with "
            "that package manager");

  // The one asset in this feed is for Windows, so a build for another system finds a newer release
  // and nothing to install from it.
  home.Serve(home.Feed("1.3.0", testing::AssetJSON("https://h/x.zip", "archive",
                                                   std::string(64, 'a'), 1, "windows")));
  auto no_asset = u->Apply(core::Context::Background());
  ASSERT_FALSE(no_asset);
  EXPECT_EQ(
      no_asset.error().Message(),
      fmt::format("feature not available: the release 1.3.0 has no standalone asset for {}/{}",
                  core::BuildOS(), core::BuildArch()));

  // Counted before the close, to show that a closed updater refuses without sending a request.
  const size_t requests = home.server->Log().size();
  u->Close();
  auto closed = u->Apply(core::Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "feature not available: the updater is shutting down");
  EXPECT_EQ(home.server->Log().size(), requests);
}

// Each row sets up a folder, installs 1.3.0 and lists all files expected afterwards. Since the
// whole folder is compared, a stray file fails the row as well as a missing one.
TEST(Apply, CoversTheInstallationsEdgeCases) {
  struct Row {
    std::string name;
    std::string main_name = "dovrik";
    bool host_before = false;
    bool old_host_before = false;
    bool binary = false;
    bool archive_host = false;
    std::vector<std::string> want_replaced;  // names
    FolderState want;                        // by name; bytes "old"/"new"/"oldhost"/"newhost"
  };
  const std::string old_main = ReadFile(testing::kOldMain), old_host = ReadFile(testing::kOldHost);
  const std::string new_main = NewProgram("main"), new_host = NewProgram("host");
  // The first row keeps the program's own name, though the release knows it as dovrik. In the
  // second the host stays but its .old file goes, as it belongs to an earlier update. In the third
  // the host did not exist before, so it gets mode 0755 and no backup.
  std::vector<Row> rows = {
      {.name = "binary under another name",
       .main_name = "dovrik-custom",
       .binary = true,
       .want_replaced = {"dovrik-custom"},
       .want = {{"dovrik-custom", {0755, new_main}}, {"dovrik-custom.old", {0755, old_main}}}},
      {.name = "archive without the host drops the host's old backup",
       .host_before = true,
       .old_host_before = true,
       .want_replaced = {"dovrik"},
       .want = {{"dovrik", {0755, new_main}},
                {"dovrik.old", {0755, old_main}},
                {"dovrik-native-host", {0755, old_host}}}},
      {.name = "a new host",
       .archive_host = true,
       .want_replaced = {"dovrik", "dovrik-native-host"},
       .want = {{"dovrik", {0755, new_main}},
                {"dovrik.old", {0755, old_main}},
                {"dovrik-native-host", {0755, new_host}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallHome home(row.main_name);
    if (row.host_before) WriteFile(home.Host(), old_host);
    // The content differs from the other programs, so a backup that wrongly stayed would be
    // recognized.
    if (row.old_host_before) WriteFile(home.Host() + ".old", "older host");
    if (row.binary) {
      home.Offer("1.3.0", new_main, "binary");
    } else {
      std::vector<nlohmann::json> entries = {Entry("dovrik", new_main)};
      if (row.archive_host) entries.push_back(Entry("dovrik-native-host", new_host));
      home.OfferArchive("1.3.0", entries);
    }
    auto r = home.NewUpdater(home.InstallOptions())->Apply(core::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> want_paths;
    for (const std::string& n : row.want_replaced)
      want_paths.push_back(home.InstallDir() + "/" + n);
    // The order counts too: the main program comes first, then the host.
    EXPECT_EQ(r->replaced, want_paths);
    EXPECT_EQ(StateOf(home.InstallDir()), row.want);
    EXPECT_TRUE(home.NoStaging());
  }
}

// The first update leaves the original as dovrik.old. The second parks that file in staging, makes
// 1.3.0 the new dovrik.old and drops the parked one with the folder, so a rollback goes back one
// version and no further.
TEST(Apply, ASecondUpdateKeepsOnlyTheNewestBackup) {
  InstallHome home;
  const std::string first = NewProgram("1.3.0"), second = NewProgram("1.4.0");
  home.OfferArchive("1.3.0", {Entry("dovrik", first)});
  ASSERT_TRUE(home.NewUpdater(home.InstallOptions())->Apply(core::Context::Background()));
  home.OfferArchive("1.4.0", {Entry("dovrik", second)});
  // A new process: the first updater still waits for its restart.
  auto r = home.NewUpdater(home.InstallOptions())->Apply(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(StateOf(home.InstallDir()),
            (FolderState{{"dovrik", {0755, second}}, {"dovrik.old", {0755, first}}}));
}

// The rows fail at different stages: the download, the unpacking, the check of the program's
// format, and the swap before its first move. After each of them the folder must be as it was.
TEST(Apply, AFailedInstallationChangesNothing) {
  struct Row {
    std::string name;
    std::function<void(InstallHome&)> offer;
    std::string message;  // a part of it
  };
  const std::string new_main = NewProgram("new");
  std::string foreign = new_main;
  foreign[18] = static_cast<char>(183);  // e_machine: AArch64 (or x86-64 on an arm64 build)
  foreign[19] = 0;
  if (core::BuildArch() == "arm64") foreign[18] = 62;
  std::vector<Row> rows = {
      {"tampered asset",
       [&](InstallHome& h) {
         h.OfferArchive("1.3.0", {Entry("dovrik", new_main)});
         std::string bytes = ReadFile(h.tmp.Path("archive1.tar.gz"));
         // One changed bit leaves the length as it was, so only a check of the content can find
         // it.
         bytes[bytes.size() / 2] ^= 1;
         WriteFile(h.tmp.Path("tampered"), bytes, 0644);
         ASSERT_TRUE(h.server->UpdateRoute("/asset", {{"file", h.tmp.Path("tampered")}}));
       },
       "does not match the signed feed"},
      {"cut asset",
       [&](InstallHome& h) {
         h.OfferArchive("1.3.0", {Entry("dovrik", new_main)});
         ASSERT_TRUE(h.server->UpdateRoute("/asset", {{"truncate_half", true}}));
       },
       ""},
      {"archive without dovrik",
       [&](InstallHome& h) { h.OfferArchive("1.3.0", {Entry("dovrik-native-host", new_main)}); },
       "the update archive does not contain dovrik"},
      {"program for another machine",
       [&](InstallHome& h) { h.OfferArchive("1.3.0", {Entry("dovrik", foreign)}); },
       "dovrik is built for"},
      {"backup is a folder",
       [&](InstallHome& h) {
         fs::create_directory(h.Main() + ".old");
         h.OfferArchive("1.3.0", {Entry("dovrik", new_main)});
       },
       "dovrik.old is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallHome home;
    // The host and its backup get modes of their own, so a change of bits shows up as well as a
    // change of content.
    WriteFile(home.Host(), ReadFile(testing::kOldHost), 0700);
    WriteFile(home.Host() + ".old", "older host", 0644);
    row.offer(home);
    // Taken after offer has run, because the last row creates a folder named dovrik.old that must
    // still be there.
    const FolderState before = StateOf(home.InstallDir());
    auto r = home.NewUpdater(home.InstallOptions())->Apply(core::Context::Background());
    ASSERT_FALSE(r);
    // An empty message is found at position 0 of every string, so the cut asset may fail with
    // whatever text the download gives.
    EXPECT_NE(r.error().Message().find(row.message), std::string::npos) << r.error().Message();
    EXPECT_EQ(StateOf(home.InstallDir()), before);
  }
}

// Fails the n-th move (1-based) with EACCES; later moves pass unless listed too.
RenameFunc FailingMoves(std::vector<int> fail_at, std::shared_ptr<std::atomic<int>> count) {
  // The counter is shared, so the numbering goes on even if the function is copied, and the moves
  // of the undo are counted after those of the swap.
  return [fail_at, count](const std::string& from, const std::string& to) -> core::Result<void> {
    const int n = ++*count;
    if (std::find(fail_at.begin(), fail_at.end(), n) != fail_at.end()) {
      return core::Fail(platform::Errno("rename", from, EACCES));
    }
    return SystemRename(from, to);
  };
}

TEST(Apply, AFailedMoveIsUndone) {
  // Both files with an older backup: the swap moves .old aside and the staged file in, per file.
  struct Row {
    std::vector<int> fail_at;
    bool undo_fails = false;
  };
  // Moves 1 and 2 park dovrik.old and place dovrik, 3 and 4 do the same for the host. When 4
  // fails, the undo removes the host's new backup without a move, then 5 returns the host's older
  // backup, 6 puts dovrik back and 7 returns the older dovrik.old. So a second failure at 5 or 6
  // hits the undo itself.
  std::vector<Row> rows = {{{1}}, {{2}}, {{3}}, {{4}}, {{4, 5}, true}, {{4, 6}, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("failing moves {}", fmt::join(row.fail_at, ",")));
    InstallHome home;
    WriteFile(home.Host(), ReadFile(testing::kOldHost), 0700);
    WriteFile(home.Main() + ".old", "older main", 0755);
    WriteFile(home.Host() + ".old", "older host", 0700);
    home.OfferArchive(
        "1.3.0", {Entry("dovrik", NewProgram("m")), Entry("dovrik-native-host", NewProgram("h"))});
    const FolderState before = StateOf(home.InstallDir());
    auto options = home.InstallOptions();
    auto count = std::make_shared<std::atomic<int>>(0);
    options.rename = FailingMoves(row.fail_at, count);
    auto u = home.NewUpdater(options);
    auto r = u->Apply(core::Context::Background());
    ASSERT_FALSE(r);
    auto te = core::AsTaskError(r.error());
    ASSERT_TRUE(te) << r.error().Message();
    EXPECT_TRUE(home.NoStaging());
    FolderState after = StateOf(home.InstallDir());
    if (!row.undo_fails) {
      // The injected EACCES must reach the caller as a permission error, which shows that a
      // complete undo passes the first error on.
      EXPECT_EQ(te->kind, core::ErrorKind::kPermission);
      EXPECT_EQ(te->message, "no permission to update the files in " + home.InstallDir() +
                                 " (reinstall Dovrik in a directory you own, or update it the "
                                 "way it was installed)");
      EXPECT_EQ(after, before);
      continue;
    }
    // With the undo failing too, the kind changes to kIO and the first error is quoted inside the
    // new message.
    EXPECT_EQ(te->kind, core::ErrorKind::kIO);
    EXPECT_TRUE(te->message.starts_with(
        "installing the update failed (permission: no permission to update"))
        << te->message;
    EXPECT_NE(te->message.find("previous files are kept with the .old suffix"), std::string::npos);
    // The program is never missing, and its version before the update is kept.
    EXPECT_TRUE(after.contains("dovrik"));
    EXPECT_TRUE(after.contains("dovrik-native-host"));
    // With 4 and 5 failing, dovrik itself is the old version again. With 4 and 6 failing, the new
    // one stays in place and the old one is found as dovrik.old.
    EXPECT_TRUE(after["dovrik"] == before.at("dovrik") ||
                after["dovrik.old"] == before.at("dovrik"));
  }
}

// No undo can run after SIGKILL, so this tests the order of the steps alone. Each round kills the
// process just before one of the four moves and looks at what is left on disk.
TEST(Swap, AKilledProcessNeverLeavesTheFolderWithoutTheProgram) {
  for (int kill_at = 1; kill_at <= 4; ++kill_at) {
    SCOPED_TRACE(kill_at);
    InstallHome home;
    WriteFile(home.Host(), ReadFile(testing::kOldHost));
    WriteFile(home.Main() + ".old", "older main");
    WriteFile(home.Host() + ".old", "older host");
    // Swap is called directly here, so the test builds the staging folder itself, inside the
    // installation folder and with the name prefix that MakeStaging uses.
    const std::string staging = home.InstallDir() + "/.dovrik-update-1";
    fs::create_directory(staging);
    WriteFile(staging + "/dovrik", NewProgram("m"));
    WriteFile(staging + "/dovrik-native-host", NewProgram("h"));
    auto options = home.InstallOptions();
    // A plain int is enough: after the fork the child counts in its own copy of the memory, and
    // the parent makes no swap.
    auto count = std::make_shared<int>(0);
    options.rename = [count, kill_at](const std::string& from, const std::string& to) {
      // The signal comes before the rename, so with kill_at 2 the new dovrik has not been placed
      // yet.
      if (++*count == kill_at) ::kill(::getpid(), SIGKILL);
      return SystemRename(from, to);
    };
    auto u = home.NewUpdater(options);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the destructors of home and the test
    // framework, which belong to the parent.
    if (child == 0) {
      auto swapped = u->Swap(home.InstallDir(), staging,
                             {{"dovrik", staging + "/dovrik"},
                              {"dovrik-native-host", staging + "/dovrik-native-host"}});
      ::_exit(swapped ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code instead of the signal would mean that Swap ended before move kill_at, and the
    // round would have tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(fs::exists(home.Main()));
    EXPECT_TRUE(fs::exists(home.Host()));
    // The next start puts a parked older backup back where no new one was made.
    u->CleanupStaging();
    EXPECT_TRUE(home.NoStaging());
    // With kill_at 2 the older backup is parked and dovrik.old is already a second name of the
    // current program. With kill_at 1 the older backup has not moved at all. Either way the name
    // must exist after the cleanup.
    EXPECT_TRUE(fs::exists(home.Main() + ".old"));
    EXPECT_TRUE(fs::exists(home.Host() + ".old"));
  }
}

// Rollback is run on folders prepared by hand, without an update before it, so it has to go by the
// files alone.
TEST(Rollback, RestoresWhatHasABackup) {
  struct Row {
    std::string name;
    std::function<void(InstallHome&)> prepare;
    std::string error;  // empty: success
    FolderState want;
  };
  const std::string main = ReadFile(testing::kOldMain);
  // In the first row only the host has a backup, so the main program stays untouched and the call
  // still succeeds. The last row expects both .old and .rejected to be gone afterwards.
  std::vector<Row> rows = {
      {"host only",
       [](InstallHome& h) {
         WriteFile(h.Host(), "new host");
         WriteFile(h.Host() + ".old", "old host", 0700);
       },
       "",
       {{"dovrik", {0755, main}}, {"dovrik-native-host", {0700, "old host"}}}},
      {"a folder named .old is passed over",
       [](InstallHome& h) { fs::create_directory(h.Main() + ".old"); },
       "invalid state for this operation: no previous version to restore",
       {{"dovrik", {0755, main}}, {"dovrik.old", {0755, "dir"}}}},
      {"a leftover .rejected goes first",
       [](InstallHome& h) {
         WriteFile(h.Main() + ".old", "old main");
         WriteFile(h.Main() + ".rejected", "crashed rollback");
       },
       "",
       {{"dovrik", {0755, "old main"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallHome home;
    row.prepare(home);
    auto r = home.NewUpdater(home.InstallOptions())->Rollback();
    // A success is turned into an empty text, so one comparison covers both kinds of row.
    EXPECT_EQ(r ? std::string() : r.error().Message(), row.error);
    FolderState got = StateOf(home.InstallDir());
    // The mode of a folder made by the test depends on the umask, so it is set to the expected
    // value before the comparison.
    if (got.contains("dovrik.old") && got["dovrik.old"].second == "dir")
      got["dovrik.old"].first = 0755;
    EXPECT_EQ(got, row.want);
  }
}

// Holds one Apply in the middle of its download and calls Apply and Rollback from another thread.
// Both must be refused at once, not wait for their turn.
TEST(Apply, OneInstallationOrRollbackAtATime) {
  InstallHome home;
  home.OfferArchive("1.3.0", {Entry("dovrik", NewProgram("m"))});
  // The slow answer keeps the first call busy until the test cancels it.
  ASSERT_TRUE(home.server->UpdateRoute("/asset", {{"delay", 60}}));
  auto u = home.NewUpdater(home.InstallOptions());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Error first;
  // The thread writes first and the test reads it after the join, so no lock is needed.
  std::thread applying([&, ctx = ctx] {
    auto r = u->Apply(ctx);
    first = r ? core::Error() : r.error();
  });
  // Once the asset has been requested, the first call surely holds its turn. Without this wait the
  // second call could come first and take it.
  ASSERT_TRUE(home.server->WaitForRequests("/asset", 1, std::chrono::seconds(30)));
  auto second = u->Apply(core::Context::Background());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "conflict: an update is already being applied");
  auto rollback = u->Rollback();
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().Message(), "conflict: an update is being applied");
  // Ends the download through the context. The first call must then report the cancellation and
  // remove its staging folder.
  cancel();
  applying.join();
  EXPECT_TRUE(core::Is(first, core::ErrCanceled)) << ErrorMessage(first);
  EXPECT_TRUE(home.NoStaging());
}

}  // namespace
}  // namespace dovrik::updater

namespace dovrik::updater {
namespace {

// The half of TheSystemsRefusalIsAPermissionError that runs as nobody.
TEST(Swap, ChildRunAsNobody) {
  // Only the parent test sets these variables, so in an ordinary run of all tests this one is
  // skipped.
  const char* dir = std::getenv("DOVRIK_SWAP_DIR");
  const char* staging = std::getenv("DOVRIK_SWAP_STAGING");
  if (dir == nullptr || staging == nullptr)
    GTEST_SKIP() << "run by TheSystemsRefusalIsAPermissionError";
  // The configuration lives under the staging folder, which the parent has made writable for
  // everyone, because nobody may not write to the installation folder.
  const std::string base(staging);
  config::Paths paths{base + "/config", base + "/data", base + "/cache", base + "/logs"};
  auto settings = config::Manager::Load(paths, {config::WithLogger(core::Logger())});
  ASSERT_TRUE(settings) << settings.error().Message();
  // No rename function is given, so the refusal comes from the real file system and not from an
  // injected error.
  Options options{
      .settings = settings->get(),
      .http = netx::NewFactory({}),
      .logger = core::Logger(),
      .executable = [dir] { return core::Result<std::string>(std::string(dir) + "/dovrik"); }};
  auto u = Updater::New(core::Base64Encode(MakeTestKey().public_key), std::move(options));
  ASSERT_TRUE(u) << u.error().Message();
  // The staged file belongs to nobody, so its chmod passes. The swap then stops at the
  // installation folder, where this user cannot create dovrik.old.
  auto r = (*u)->Swap(dir, base, {{"dovrik", base + "/dovrik"}});
  ASSERT_FALSE(r);
  auto te = core::AsTaskError(r.error());
  ASSERT_TRUE(te) << r.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kPermission) << te->Message();
  EXPECT_NE(te->message.find(std::string("no permission to update the files in ") + dir),
            std::string::npos);
}

TEST(Swap, TheSystemsRefusalIsAPermissionError) {
  // Only root can switch to another user, and a root process would not be refused by the folder's
  // mode bits. Hence the child process, and the skip where it cannot be started.
  if (::getuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  platform::ScopedTempDir tmp;
  // The child must be able to pass through the temporary folder to reach the two folders inside
  // it.
  fs::permissions(tmp.Path(), fs::perms(0755));
  const std::string dir = tmp.Path("install"), staging = tmp.Path("staging");
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  WriteFile(dir + "/dovrik", ReadFile(testing::kOldMain));
  fs::create_directory(staging);
  fs::permissions(staging, fs::perms(0777));
  WriteFile(staging + "/dovrik", NewProgram("new"));
  // A file's mode can be changed only by its owner or root. Without the new owner the child would
  // fail at the chmod of the staged file and never try the installation folder.
  ASSERT_EQ(::chown((staging + "/dovrik").c_str(), 65534, 65534), 0);
  const FolderState before = StateOf(dir);
  // Starts this same test program again with a filter for the one child test. The shell opens
  // child.log while still root, so the log can be written in a folder where nobody may not create
  // files.
  const std::string cmd = fmt::format(
      "DOVRIK_SWAP_DIR={} DOVRIK_SWAP_STAGING={} /usr/bin/setpriv --reuid=nobody --regid=nogroup "
      "--clear-groups {} --gtest_filter=Swap.ChildRunAsNobody >{}/child.log 2>&1",
      dir, staging, platform::ExecutablePath().value(), tmp.Path());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(tmp.Path("child.log"));
  // A skipped test also ends with exit code 0, so the log must say that one test passed.
  EXPECT_NE(ReadFile(tmp.Path("child.log")).find("[  PASSED  ] 1 test"), std::string::npos)
      << ReadFile(tmp.Path("child.log"));
  // The refused swap must leave the installed program and its folder as they were.
  EXPECT_EQ(StateOf(dir), before);
}

}  // namespace
}  // namespace dovrik::updater
