// The security finalizer on real files with a real scanner: Debian's clamscan reading only a local
// signature of a test file (nothing downloaded), and custom commands that record what they scan.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "engine/engine_testing.h"
#include "organize/internal/fs_seam.h"
#include "organize/internal/organize_testing.h"
#include "organize/service.h"
#include "security/scanner.h"

namespace dovrik::organize {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

using testing::kInfectedContent;
using testing::kThreatName;

// The tests run the security finalizer against real files under a temporary home. A test writes
// files into dl_, describes them in a core::Task and a core::FinalizeContext, calls Secure through
// the service, then compares the result, the task, the context and the disk. Detection tests use
// clamscan and skip without it; the others switch the live settings to a script that logs its
// targets to calls_, which shows what was scanned. The capability test at the end does without the
// fixture and drives a whole engine through its settings updates.
class SecurityChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // With executables only, a text file would not reach the scanner, and the threat tests write
    // their signature into .txt files.
    home_.settings->security.av_scan.scan_executables_only = false;
    Options o = home_.Base();
    o.logger = core::Logger(core::NewTextHandler(log_, {}));
    o.scanner_factory = testing::LocalScanners(testing::WriteClamscan(home_.dir.Path("clam")));
    svc_ = Service::New(std::move(o)).value();
  }

  // Replaces the permissions with 0700, because the script is run as a command and needs its
  // execute bit. Returns the path so that it can go straight into the settings.
  static std::string Script(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A custom scanner that appends each target to calls and exits with code.
  void CustomScanner(int code) {
    // A reference into the settings the service already uses, so the change holds from the next
    // Secure call on without a new service.
    core::AVSettings& av = home_.settings->security.av_scan;
    av.mode = "custom";
    // The script writes one line per run, so the number of lines in calls_ is the number of
    // targets scanned. It appends, so a test that counts twice must remove calls_ in between.
    av.command = Script(home_.dir.Path("scan.sh"),
                        "echo \"$1\" >> '" + calls_ + "'\nexit " + std::to_string(code));
    av.args = {"{file}"};
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(calls_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Without path the task is a single file and its path is the first entry; with a folder as path
  // it is a folder task. files must not be empty, since front() gives the name.
  core::Task TaskOf(const std::string& id, const std::vector<std::string>& files,
                    std::string path = "") {
    return core::Task{.id = id,
                      .kind = core::Kind::kHTTP,
                      .url = "https://example.com/" + id,
                      .name = fs::path(files.front()).filename(),
                      .dir = dl_,
                      .path = path.empty() ? files.front() : path,
                      .files = files};
  }

  std::string File(const std::string& rel, std::string_view content) {
    std::string path = dl_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
    return path;
  }

  // The ASSERTs leave only this helper, so the calling test goes on after a failure here. suffix
  // is the end of the message, which tells what became of the files.
  static void ExpectQuarantined(const core::Result<void>& r, std::string_view suffix) {
    ASSERT_FALSE(r);
    auto te = core::As<core::TaskError>(r.error());
    ASSERT_NE(te, nullptr) << r.error().Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted);
    EXPECT_EQ(te->op, "scan");
    EXPECT_FALSE(te->retryable);
    EXPECT_EQ(te->message, fmt::format("the antivirus (clamscan) detected a threat ({}){}",
                                       kThreatName, suffix));
  }

  // dl_ and calls_ are initialized from home_, so it must stay declared before them. svc_ comes
  // last and is therefore released first, while the home and the log still exist.
  testing::ServiceHome home_;
  std::string dl_ = home_.dir.Path("dl");
  std::string calls_ = home_.dir.Path("calls");
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Service> svc_;
};

bool HasClamscan() { return ::access("/usr/bin/clamscan", X_OK) == 0; }

TEST_F(SecurityChecks, AnInfectedFileGoesToTheQuarantineReadOnly) {
  if (!HasClamscan()) GTEST_SKIP() << "clamscan is not installed";
  // Both rounds use the task id t1. The second finds the folder of the first taken and must get
  // "t1 (1)", leaving the earlier files alone.
  for (const char* folder : {"t1", "t1 (1)"}) {
    SCOPED_TRACE(folder);
    core::Task t = TaskOf("t1", {File("bad.txt", kInfectedContent)});
    core::FinalizeContext fc{.files = t.files};
    ExpectQuarantined(svc_->Checks().Secure(Bg(), t, fc),
                      "; the files were moved to the quarantine");
    const std::string q = home_.dir.Path("quarantine/") + folder;
    EXPECT_EQ(ReadFile(q + "/bad.txt"), kInfectedContent);
    // The mask keeps only the nine rwx bits, so a set-group-ID bit inherited from the parent
    // folder would not fail the comparison.
    EXPECT_EQ(fs::status(q + "/bad.txt").permissions() & fs::perms::all, fs::perms(0400));
    EXPECT_EQ(fs::status(q).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_FALSE(fs::exists(dl_ + "/bad.txt"));
    EXPECT_EQ(t.meta["avSignature"], kThreatName);
    EXPECT_EQ(t.meta["quarantine"], q);
    EXPECT_TRUE(t.path.empty());
    EXPECT_TRUE(t.files.empty());
    EXPECT_TRUE(fc.files.empty());
    EXPECT_EQ(t.warnings, std::vector<std::string>{"av_infected"});
  }
  EXPECT_NE(log_->Contents().find("organize: infected download quarantined"), std::string::npos);
}

TEST_F(SecurityChecks, AnInfectedTaskFolderKeepsItsStructureAndLeavesTheDownloads) {
  if (!HasClamscan()) GTEST_SKIP() << "clamscan is not installed";
  std::vector<std::string> files = {File("pkg/bad.txt", kInfectedContent),
                                    File("pkg/sub/deep/good.txt", "fine\n")};
  core::Task t = TaskOf("t2", files, dl_ + "/pkg");
  core::FinalizeContext fc{.files = files};
  ExpectQuarantined(svc_->Checks().Secure(Bg(), t, fc), "; the files were moved to the quarantine");
  const std::string q = home_.dir.Path("quarantine/t2/pkg");
  EXPECT_EQ(ReadFile(q + "/bad.txt"), kInfectedContent);
  EXPECT_EQ(ReadFile(q + "/sub/deep/good.txt"), "fine\n");
  // The clean file moved along with the infected one, and the emptied folder is gone. The test put
  // nothing else into dl_, so the next check shows that the removal stops below the downloads
  // folder.
  EXPECT_FALSE(fs::exists(dl_ + "/pkg"));
  EXPECT_TRUE(fs::exists(dl_));
}

TEST_F(SecurityChecks, CancellingDuringTheQuarantineMoveDoesNotStopIt) {
  if (!HasClamscan()) GTEST_SKIP() << "clamscan is not installed";
  std::vector<std::string> files = {File("a/bad.txt", kInfectedContent), File("a/other.txt", "x")};
  auto [ctx, cancel] = core::WithCancel(Bg());
  int moves = 0;
  internal::ScopedFs seam(
      {.rename_no_replace = [&, cancel = cancel](const std::string& src, const std::string& dst) {
        // Cancelling before the first real rename means the second file's move starts with a
        // context that is already done.
        if (++moves == 1) cancel();  // the task is stopped while its first file moves
        return internal::RealFs().rename_no_replace(src, dst);
      }});
  core::Task t = TaskOf("t3", files, dl_ + "/a");
  core::FinalizeContext fc{.files = files};
  ExpectQuarantined(svc_->Checks().Secure(ctx, t, fc), "; the files were moved to the quarantine");
  // Proves that the cancellation took place; without it the test could pass with a seam that was
  // never called.
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(ReadFile(home_.dir.Path("quarantine/t3/a/other.txt")), "x");
}

TEST_F(SecurityChecks, ACleanFileIsMarkedAndCompletes) {
  if (!HasClamscan()) GTEST_SKIP() << "clamscan is not installed";
  core::Task t = TaskOf("c", {File("clean.txt", "nothing here\n")});
  t.referer = "https://example.com/page?token=secret";
  core::FinalizeContext fc{.files = t.files};
  ASSERT_TRUE(svc_->Checks().Secure(Bg(), t, fc));
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_EQ(fc.files, t.files);
  char value[512];
  // getxattr returns the length and adds no terminating zero, so the string below is built from n.
  ssize_t n = ::getxattr(t.files[0].c_str(), "user.xdg.origin.url", value, sizeof value);
  // Some file systems hold no user attributes. The checks above have already run by then, so only
  // the mark goes untested.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes here";
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(value, static_cast<size_t>(n)), "https://example.com/c");
}

TEST_F(SecurityChecks, WhatIsScannedAndWhatIsNot) {
  struct Row {
    std::string name_of_case;
    std::function<void(core::Settings&)> edit;
    std::string file;
    size_t calls;
    std::vector<std::string> warnings;
  } rows[] = {
      {"executables only, a document",
       [](core::Settings& s) { s.security.av_scan.scan_executables_only = true; },
       "report.pdf",
       0,
       {}},
      {"executables only, a program",
       [](core::Settings& s) { s.security.av_scan.scan_executables_only = true; },
       "setup.exe",
       1,
       {"executable"}},
      {"executables only, no warning asked",
       [](core::Settings& s) {
         s.security.av_scan.scan_executables_only = true;
         s.security.warn_executables = false;
       },
       "setup.exe",
       1,
       {}},
      {"off",
       [](core::Settings& s) { s.security.av_scan.mode = "off"; },
       "setup.exe",
       0,
       {"executable"}},
  };
  CustomScanner(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name_of_case);
    // Taken after CustomScanner, so restoring it at the end of the round keeps the script but
    // drops the row's edit.
    core::Settings saved = *home_.settings;
    row.edit(*home_.settings);
    fs::remove(calls_);
    // The content fits the extension: a PDF, or 64 bytes starting with MZ for the program.
    const std::string content =
        row.file.ends_with(".pdf") ? testing::PdfBytes() : "MZ" + std::string(62, '\0');
    core::Task t = TaskOf("s", {File(row.file, content)});
    core::FinalizeContext fc{.files = t.files};
    ASSERT_TRUE(svc_->Checks().Secure(Bg(), t, fc));
    EXPECT_EQ(Calls().size(), row.calls);
    // Warning and scan are independent: the "off" row warns with 0 calls, and the row with
    // warn_executables off scans once without a warning.
    EXPECT_EQ(t.warnings, row.warnings);
    *home_.settings = saved;
  }
}

TEST_F(SecurityChecks, AtMost200TargetsAndFailedScansWarn) {
  CustomScanner(0);
  std::vector<std::string> files;
  for (int i = 0; i < 250; ++i) files.push_back(File("loose/f" + std::to_string(i), "x"));
  core::Task t = TaskOf("many", files, dl_);  // no task folder: the files are the targets
  core::FinalizeContext fc{.files = files};
  ASSERT_TRUE(svc_->Checks().Secure(Bg(), t, fc));
  EXPECT_EQ(Calls().size(), 200u);
  // All 200 scans succeeded; the warning stands for the 50 files of the 250 that were left
  // unscanned.
  EXPECT_EQ(t.warnings, std::vector<std::string>{"av_unavailable"});

  // In a task folder the folder is one target.
  fs::remove(calls_);
  core::Task folder = TaskOf("folder", files, dl_ + "/loose");
  core::FinalizeContext fc2{.files = files};
  ASSERT_TRUE(svc_->Checks().Secure(Bg(), folder, fc2));
  EXPECT_EQ(Calls(), std::vector<std::string>{dl_ + "/loose"});
  EXPECT_TRUE(folder.warnings.empty());

  // Mode, command and arguments are the same as before, so the settings value does not change; the
  // new exit code counts because the script file itself was rewritten.
  CustomScanner(2);
  core::Task failing = TaskOf("e", {File("e.bin", "x")});
  core::FinalizeContext fc3{.files = failing.files};
  // A scan that fails does not fail the task: Secure succeeds and leaves only the warning.
  ASSERT_TRUE(svc_->Checks().Secure(Bg(), failing, fc3));
  EXPECT_EQ(failing.warnings, std::vector<std::string>{"av_unavailable"});
}

TEST_F(SecurityChecks, NoRegularFileNothingToDo) {
  CustomScanner(1);
  fs::create_directories(dl_ + "/d");
  // The link points to an existing regular file, so following it would produce a call; an empty
  // list shows that links are not followed.
  ASSERT_EQ(::symlink("/etc/passwd", (dl_ + "/link").c_str()), 0);
  core::Task t = TaskOf("n", {dl_ + "/d", dl_ + "/link", dl_ + "/missing"});
  core::FinalizeContext fc{.files = t.files};
  ASSERT_TRUE(svc_->Checks().Secure(Bg(), t, fc));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(fc.files.size(), 3u);
}

TEST(AntivirusCapability, ACustomCommandMustBeExecutable) {
  engine::EngineHome home;
  auto e = home.NewEngine();
  std::string command = home.tmp.Path("scanner.sh");
  WriteFile(command, "#!/bin/sh\nexit 0\n");
  // Set explicitly so that the missing execute bit does not depend on the umask.
  ASSERT_EQ(::chmod(command.c_str(), 0644), 0);
  core::Settings s = *e->Status().Settings();
  s.security.av_scan = core::AVSettings{.mode = "custom", .command = command};
  ASSERT_TRUE(e->Status().UpdateSettings(Bg(), s));
  auto svc = Service::New(Options{.settings = [&] { return e->Status().Settings(); },
                                  .store = home.store.get(),
                                  .manager = e.get(),
                                  .capabilities = &e->Hooks(),
                                  .outputs = &e->Contents(),
                                  .paths = home.paths,
                                  .scanner_factory = security::NewScannerFactory(nullptr, {})})
                 .value();
  EXPECT_FALSE(e->Status().Info().capabilities.at("antivirus"));
  ASSERT_EQ(::chmod(command.c_str(), 0755), 0);
  // A new value of the settings builds a new scanner, whose detection sees the execute bit.
  s.security.av_scan.args = {"{file}"};
  ASSERT_TRUE(e->Status().UpdateSettings(Bg(), s));
  EXPECT_TRUE(e->Status().Info().capabilities.at("antivirus"));
  // The command is still executable here, so the false below comes from the mode alone.
  s.security.av_scan.mode = "off";
  ASSERT_TRUE(e->Status().UpdateSettings(Bg(), s));
  EXPECT_FALSE(e->Status().Info().capabilities.at("antivirus"));
  svc.reset();  // the engine outlives the service: its capability then reads false
  // With the service alive these settings would make the capability true again, so the false below
  // comes from its absence.
  s.security.av_scan.mode = "custom";
  ASSERT_TRUE(e->Status().UpdateSettings(Bg(), s));
  EXPECT_FALSE(e->Status().Info().capabilities.at("antivirus"));
}

}  // namespace
}  // namespace dovrik::organize
