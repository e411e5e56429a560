// The extract and command post actions over real archives made with 7zz: fresh folders, split sets
// whose volumes finish in any order or together, stored passwords, deletion of the volumes, and an
// allowed command run on what was extracted.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/service_testing.h"
#include "core/errors.h"
#include "core/owned_dirs.h"
#include "platform/fs.h"
#include "support/fixed_credentials.h"
#include "support/recording_reporter.h"

namespace dovrik::automation {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordingReporter;

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/7zz")) GTEST_SKIP() << "7zz is not installed";
    creds_->Put({.id = "zip-pass", .type = core::CredentialType::kArchive, .secret = "Secret1"});
    creds_->Put({.id = "login", .type = core::CredentialType::kBasic, .secret = "x"});
    Options o = home_.ServiceOptions(engine_);
    o.credentials = creds_;
    svc_ = Service::New(std::move(o)).value();
  }
  std::string Dl(const std::string& rel = "") const {
    return rel.empty() ? home_.tmp.Path("dl") : home_.tmp.Path("dl/" + rel);
  }
  // Makes archive name in the download folder from files (name -> content) with extra 7zz flags.
  void Make(const std::string& name, const std::map<std::string, std::string>& files,
            const std::string& flags = "-tzip") {
    const std::string stage = home_.tmp.Path("stage-" + name);
    for (const auto& [f, content] : files) home_.tmp.Write("stage-" + name + "/" + f, content);
    fs::create_directories(Dl());
    Shell("cd '" + stage + "' && /usr/bin/7zz a " + flags + " -bd -bso0 '" + Dl(name) + "' . ");
  }
  core::Task TaskFor(const std::string& path, std::string id = "t1") {
    core::Task t;
    t.id = std::move(id);
    t.kind = core::Kind::kHTTP;
    t.dir = platform::ParentDir(path);
    t.name = path.substr(path.rfind('/') + 1);
    t.path = path;
    t.files = {path};
    return t;
  }
  std::shared_ptr<RecordingReporter> Run(core::Task& t, std::vector<core::PostAction> actions) {
    auto rep = std::make_shared<RecordingReporter>();
    t.options.post_actions = std::move(actions);
    core::FinalizeContext fc{.report = rep, .files = t.files};
    EXPECT_TRUE(svc_->PostActionsFinalizer()->Finalize(core::Context::Background(), t, fc));
    return rep;
  }
  static std::string Failure(const RecordingReporter& rep) {
    auto failed = rep.Named("post action failed");
    return failed.empty() ? "" : failed.front().attrs.at("error");
  }
  static core::PostAction Extract(core::StringMap params = {}) {
    return {.type = core::PostActionType::kExtract, .params = std::move(params)};
  }
  static core::PostAction Notify() { return {.type = core::PostActionType::kNotify}; }

  AutomationHome home_{At("2024-05-01T10:00:00Z")};
  RecordingManager engine_;
  std::shared_ptr<testsupport::FixedCredentials> creds_ =
      std::make_shared<testsupport::FixedCredentials>();
  std::unique_ptr<Service> svc_;
};

TEST_F(ExtractTest, AZipGoesIntoAFreshFolderAndTheTaskFollowsIt) {
  Make("photos.zip", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  fs::create_directories(Dl("photos"));  // taken: the next free name is used
  core::Task t = TaskFor(Dl("photos.zip"));
  auto rep = Run(t, {Extract({{"deleteArchive", "true"}}), Notify()});
  EXPECT_EQ(Failure(*rep), "");
  const std::string dest = Dl("photos (1)");
  EXPECT_EQ(platform::ReadFileLimited(dest + "/sub/b.txt", 100).value_or(""), "beta");
  EXPECT_FALSE(fs::exists(Dl("photos.zip")));
  EXPECT_EQ(t.meta.at("extractedTo"), dest);
  EXPECT_EQ(t.path, dest);
  EXPECT_EQ(t.name, "photos (1)");
  EXPECT_EQ(t.dir, Dl());
  EXPECT_EQ(t.files, std::vector<std::string>{dest});
  EXPECT_TRUE(core::OwnsDir(&t, dest));
  EXPECT_EQ(rep->Phases().front(), "extracting");
  auto done = rep->Named("archive extracted");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attrs.at("format"), "zip");
  EXPECT_EQ(done[0].attrs.at("files"), "2");
  EXPECT_EQ(rep->Count("post action done"), 2u);
}

TEST_F(ExtractTest, NoArchivePasswordsAndASharedFolder) {
  home_.tmp.Write("dl/notes.txt", "just text");
  core::Task plain = TaskFor(Dl("notes.txt"));
  EXPECT_EQ(Failure(*Run(plain, {Extract()})), "extract: the download is not a supported archive");

  Make("locked.zip", {{"secret.txt", "hidden"}}, "-tzip -pSecret1");
  core::Task wrong_type = TaskFor(Dl("locked.zip"));
  EXPECT_EQ(Failure(*Run(wrong_type, {Extract({{"credentialId", "login"}})})),
            "extract: credential login is not an archive password");
  core::Task none = TaskFor(Dl("locked.zip"));
  EXPECT_NE(Failure(*Run(none, {Extract()})).find("extract locked.zip: "), std::string::npos);
  EXPECT_FALSE(fs::exists(Dl("locked"))) << "a failed extraction leaves no folder";
  core::Task locked = TaskFor(Dl("locked.zip"));
  EXPECT_EQ(Failure(*Run(locked, {Extract({{"credentialId", " zip-pass "}})})), "");
  EXPECT_EQ(platform::ReadFileLimited(Dl("locked/secret.txt"), 100).value_or(""), "hidden");

  // Two archives into one given folder, which is listed once per archive; the task then points at
  // the folder, as more than one file came out.
  Make("one.zip", {{"1.txt", "1"}});
  Make("two.zip", {{"2.txt", "2"}});
  core::Task both;
  both.id = "t2";
  both.dir = Dl();
  both.files = {Dl("one.zip"), Dl("two.zip")};
  EXPECT_EQ(Failure(*Run(both, {Extract({{"dir", "unpacked"}, {"deleteArchive", "true"}})})), "");
  EXPECT_EQ(both.meta.at("extractedTo"), Dl("unpacked") + "\n" + Dl("unpacked"));
  EXPECT_TRUE(fs::exists(Dl("unpacked/1.txt")));
  EXPECT_TRUE(fs::exists(Dl("unpacked/2.txt")));
  for (const std::string& f : both.files) EXPECT_FALSE(f.ends_with(".zip")) << f;
}

class SplitSet : public ExtractTest {
 protected:
  void SetUp() override {
    ExtractTest::SetUp();
    if (IsSkipped()) return;
    // Incompressible, so the set has three volumes.
    home_.tmp.Write("stage-set/data.bin", "");
    Shell("head -c 250000 /dev/urandom > '" + home_.tmp.Path("stage-set/data.bin") + "'");
    fs::create_directories(Dl());
    Shell("cd '" + home_.tmp.Path("stage-set") + "' && /usr/bin/7zz a -mx0 -v100k -bd -bso0 '" +
          Dl("set.7z") + "' data.bin");
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(fs::exists(Dl(fmt::format("set.7z.00{}", i))));
      tasks_.push_back(TaskFor(Dl(fmt::format("set.7z.00{}", i)), fmt::format("v{}", i)));
    }
  }
  std::vector<core::Task> tasks_;
};

TEST_F(SplitSet, VolumesFinishingTwoThreeOneDeferUntilTheFirst) {
  // Each volume is there once its download finished.
  fs::create_directories(Dl("later"));
  for (int i = 1; i <= 3; ++i) {
    fs::rename(Dl(fmt::format("set.7z.00{}", i)), Dl(fmt::format("later/set.7z.00{}", i)));
  }
  auto arrive = [&](int i) {
    fs::rename(Dl(fmt::format("later/set.7z.00{}", i)), Dl(fmt::format("set.7z.00{}", i)));
  };
  for (int i : {1, 2}) {
    arrive(i + 1);
    auto rep = Run(tasks_[i], {Extract(), Notify()});
    auto deferred = rep->Named("post action deferred");
    ASSERT_EQ(deferred.size(), 1u) << Failure(*rep);
    EXPECT_EQ(deferred[0].attrs.at("reason"),
              "deferred: waiting for the other volumes of the archive");
    EXPECT_EQ(deferred[0].attrs.at("skipped"), "1");
    EXPECT_TRUE(rep->Warnings().empty());
  }
  arrive(1);
  auto rep = Run(tasks_[0], {Extract()});
  EXPECT_EQ(Failure(*rep), "");
  EXPECT_EQ(tasks_[0].meta.at("extractedTo"), Dl("set"));
  EXPECT_EQ(fs::file_size(Dl("set/data.bin")), 250000u);
  // Run again for a volume of the extracted set: recorded, so not extracted twice.
  auto again = Run(tasks_[1], {Extract(), Notify()});
  ASSERT_EQ(again->Count("post action deferred"), 1u);
  EXPECT_EQ(again->Named("post action deferred")[0].attrs.at("reason"),
            "already extracted: the archive was extracted by the download of another volume");
  EXPECT_EQ(tasks_[1].meta.at("extractedTo"), Dl("set"));
  EXPECT_FALSE(fs::exists(Dl("set (1)")));
}

TEST_F(SplitSet, TheLastVolumeDeletesTheSetAndAnotherTaskFollowsTheExtraction) {
  auto last = Run(tasks_[2], {Extract({{"deleteArchive", "true"}})});
  EXPECT_EQ(Failure(*last), "");
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(fs::exists(Dl(fmt::format("set.7z.00{}", i))));
  // The task of volume 2 starts afterwards: its volume is gone, extracted by the other download.
  auto second = Run(tasks_[1], {Extract({{"deleteArchive", "true"}}), Notify()});
  EXPECT_EQ(second->Count("post action deferred"), 1u);
  EXPECT_TRUE(second->Warnings().empty());
  EXPECT_EQ(tasks_[1].path, Dl("set"));
  EXPECT_EQ(tasks_[1].files, std::vector<std::string>{Dl("set")});
  EXPECT_EQ(tasks_[1].meta.at("extractedTo"), Dl("set"));
}

TEST_F(SplitSet, TwoVolumesFinishingTogetherExtractOnce) {
  std::shared_ptr<RecordingReporter> reps[2];
  std::thread a([&] { reps[0] = Run(tasks_[0], {Extract()}); });
  std::thread b([&] { reps[1] = Run(tasks_[1], {Extract()}); });
  a.join();
  b.join();
  EXPECT_EQ(reps[0]->Count("archive extracted") + reps[1]->Count("archive extracted"), 1u);
  EXPECT_EQ(reps[0]->Count("post action deferred") + reps[1]->Count("post action deferred"), 1u);
  EXPECT_FALSE(fs::exists(Dl("set (1)")));
  EXPECT_EQ(tasks_[0].meta.at("extractedTo"), Dl("set"));
  EXPECT_EQ(tasks_[1].meta.at("extractedTo"), Dl("set"));
}

TEST_F(ExtractTest, AnAllowedCommandRunsOnTheExtraction) {
  const std::string out = home_.tmp.Path("listing.txt");
  home_.Change([&](core::Settings& s) {
    s.automation.allowed_commands = core::List<core::CommandSpec>{
        {.id = "list",
         .path = "/bin/sh",
         .args = {"-c", "ls \"$DOVRIK_FILE\" > '" + out + "'; echo listed $DOVRIK_NAME"}},
        {.id = "cat", .path = "/bin/sh", .args = {"-c", "cat \"$1\"", "sh", "{file}"}},
        {.id = "url",
         .path = "/usr/bin/python3",
         .args = {"-c", "import sys; print(sys.argv[1]); print('z' * 5000)", "{url}"}}};
  });
  svc_ = home_.NewService(engine_);
  Make("docs.zip", {{"readme.txt", "r"}});
  core::Task t = TaskFor(Dl("docs.zip"));
  auto rep = Run(t, {Extract({{"deleteArchive", "true"}}),
                     {.type = core::PostActionType::kCommand, .params = {{"commandId", "list"}}}});
  EXPECT_EQ(Failure(*rep), "");
  EXPECT_EQ(platform::ReadFileLimited(out, 100).value_or(""), "readme.txt\n");
  auto finished = rep->Named("command finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].attrs.at("output"), "listed docs\n");
  EXPECT_EQ(finished[0].attrs.at("exitCode"), "0");

  // The URL comes without its password, and the task log keeps 4,096 bytes of the output.
  core::Task with_url = TaskFor(Dl("docs"));
  with_url.url = "https://user:s3cret@example.org/docs.zip";
  auto url =
      Run(with_url, {{.type = core::PostActionType::kCommand, .params = {{"commandId", "url"}}}});
  EXPECT_EQ(Failure(*url), "");
  ASSERT_EQ(url->Count("command finished"), 1u);
  const std::string logged = url->Named("command finished")[0].attrs.at("output");
  EXPECT_TRUE(logged.starts_with("https://user@example.org/docs.zip\nzzz")) << logged.substr(0, 80);
  EXPECT_EQ(logged.size(), 4096u + 3);
  EXPECT_TRUE(logged.ends_with("zzz..."));

  // A name the shell would read as syntax never reaches it.
  home_.tmp.Write("dl/a;touch pwned.txt", "x");
  core::Task evil = TaskFor(Dl("a;touch pwned.txt"));
  auto refused =
      Run(evil, {{.type = core::PostActionType::kCommand, .params = {{"commandId", "cat"}}}});
  EXPECT_EQ(refused->Warnings(), std::vector<std::string>{"post_action_failed"});
  EXPECT_TRUE(Failure(*refused).starts_with(
      "command cat: forbidden: unsafe command argument: the value of {file}"))
      << Failure(*refused);
  core::Task unknown = TaskFor(Dl("a;touch pwned.txt"));
  EXPECT_EQ(Failure(*Run(unknown, {{.type = core::PostActionType::kCommand,
                                    .params = {{"commandId", "rm"}}}})),
            "forbidden: command not allowed: \"rm\"");
}

}  // namespace
}  // namespace dovrik::automation
