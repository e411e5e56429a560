// File organization's plug-ins in the real engine downloading from nginx on loopback: names fixed
// from the content and the redirect, an infected file quarantined with the task failed, and a
// second copy of the same content marked as a duplicate.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine_testing.h"
#include "organize/internal/organize_testing.h"
#include "organize/service.h"
#include "security/scanner.h"
#include "support/real_servers.h"
#include "support/wait.h"

namespace dovrik::organize {
namespace {

namespace fs = std::filesystem;
using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

class OrganizedDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before anything is built, so without the scanner binary no server or engine
    // is started. gtest still runs TearDown after a skip or a failed assertion here.
    if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
    fs::create_directories(site_.Path("files"));
    WriteFile(site_.Path("download.php"), testing::PdfBytes());
    // The suffix gives this PDF another hash than download.php, so the two downloads in the naming
    // test are not duplicates of each other.
    WriteFile(site_.Path("files/Annual Report.pdf"), testing::PdfBytes() + "annual");
    WriteFile(site_.Path("photo.html"), testing::JpegBytes());
    WriteFile(site_.Path("setup.txt"), testing::ElfBytes());
    WriteFile(site_.Path("bad.txt"), testing::kInfectedContent);
    // The redirect lands on a file whose server names it download.php.
    auto nginx = testsupport::Nginx::Start(
        {.root = site_.Path(),
         .extra_server_config =
             "location = /get/download.php { return 302 /files/Annual%20Report.pdf; }\n"
             "location /files/ { add_header Content-Disposition "
             "'attachment; filename=\"download.php\"'; }\n"});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);

    // The proxy mode keeps the loopback requests direct. Scanning must cover more than executables
    // here, because the infected payload is a plain text file.
    ASSERT_TRUE(home_.settings->Update([](core::Settings& s) -> core::Result<void> {
      s.network.proxy.mode = "none";
      s.downloads.auto_start = true;
      s.security.av_scan.scan_executables_only = false;
      return {};
    }));
    // The service reads its settings through the same accessor as the engine, so both see the
    // update above.
    core::Env env = home_.HTTPEnv();
    auto settings = env.settings;
    // The engine comes first because the service's options borrow its manager, hooks and contents
    // as plain pointers. svc_ is declared after engine_, so the fixture also releases its
    // reference to the service before it destroys the engine.
    engine_ = home_.NewEngine({.env = env});
    svc_ = Service::New(Options{
                            .settings = settings,
                            .store = home_.store.get(),
                            .manager = engine_.get(),
                            .capabilities = &engine_->Hooks(),
                            .outputs = &engine_->Contents(),
                            .paths = home_.paths,
                            .scanner_factory = testing::LocalScanners(
                                testing::WriteClamscan(home_.tmp.Path("clam"))),
                        })
               .value();
    // The hooks are registered before the engine starts, so the first task already passes through
    // them. The order follows SetupFeature, without the trash handler and without the service's
    // own Start.
    engine_->Hooks().AddPreparer(svc_->Preparer());
    engine_->Hooks().AddPreparer(svc_->SecurityPreparer());
    engine_->Hooks().SetNamer(svc_->Namer());
    for (auto& f : svc_->Finalizers()) engine_->Hooks().AddFinalizer(f);
    ASSERT_TRUE(engine_->Start(Bg()));
  }
  void TearDown() override {
    // engine_ is still null when SetUp stopped early.
    if (engine_) (void)engine_->Close();
  }

  // Adds a started task and polls until it completes or fails. A task that cannot be added yields
  // a default Task, and a timeout yields the last snapshot read. Both record a failure without
  // ending the test, so callers check the status themselves.
  core::Task Download(const std::string& path) {
    auto added = engine_->Tasks().AddTask(Bg(), {.url = nginx_->Url(path), .start = true});
    EXPECT_TRUE(added) << added.error().Message();
    core::Task done;
    if (!added) return done;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          // A failed lookup keeps the earlier snapshot and polls again.
          auto t = engine_->Tasks().GetTask(added->id);
          if (t) done = *t;
          // Failure ends the wait too, so the infected download returns at once instead of using
          // up the 60 seconds.
          return t && (t->status == core::Status::kCompleted || t->status == core::Status::kFailed);
        },
        std::chrono::seconds(60)));
    return done;
  }

  engine::EngineHome home_;
  platform::ScopedTempDir site_{"dovrik-organize-site"};
  std::unique_ptr<testsupport::Nginx> nginx_;
  std::unique_ptr<engine::Engine> engine_;
  std::shared_ptr<Service> svc_;
};

bool Has(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

TEST_F(OrganizedDownloads, NamesFitTheContent) {
  core::Task redirected = Download("/get/download.php");
  ASSERT_EQ(redirected.status, core::Status::kCompleted) << core::ErrorText(redirected.error);
  EXPECT_EQ(redirected.name, "Annual Report.pdf");
  EXPECT_EQ(redirected.meta["originalName"], "download.php");
  EXPECT_TRUE(Has(redirected.warnings, "name_fixed"));
  EXPECT_EQ(redirected.path, redirected.dir + "/Annual Report.pdf");
  EXPECT_EQ(ReadFile(redirected.path), testing::PdfBytes() + "annual");

  // Without a redirect there is no better stem, so only the extension changes, from php to pdf.
  core::Task direct = Download("/download.php");
  ASSERT_EQ(direct.status, core::Status::kCompleted) << core::ErrorText(direct.error);
  EXPECT_EQ(direct.name, "download.pdf");
  EXPECT_EQ(direct.files, std::vector<std::string>{direct.dir + "/download.pdf"});

  core::Task photo = Download("/photo.html");
  EXPECT_EQ(photo.name, "photo.jpg");

  // A program under a text extension is reported, not renamed: the elf type has no canonical
  // extension to offer.
  core::Task program = Download("/setup.txt");
  ASSERT_EQ(program.status, core::Status::kCompleted) << core::ErrorText(program.error);
  EXPECT_EQ(program.name, "setup.txt");
  EXPECT_TRUE(Has(program.warnings, "type_mismatch"));
  EXPECT_TRUE(Has(program.warnings, "executable"));

  // The same content again: marked as the duplicate of the first.
  core::Task again = Download("/photo.html");
  ASSERT_EQ(again.status, core::Status::kCompleted);
  // The content turns photo.html into photo.jpg, which the first download already occupies, so the
  // number goes in before the extension.
  EXPECT_EQ(again.name, "photo (1).jpg");
  EXPECT_EQ(again.meta["duplicateOf"], photo.id);
  EXPECT_TRUE(Has(again.warnings, "duplicate_hash"));
  // photo is a snapshot taken before the second download began, so this covers the first download
  // on its own.
  EXPECT_FALSE(photo.meta.contains("duplicateOf"));
}

TEST_F(OrganizedDownloads, AnInfectedDownloadFailsInTheQuarantine) {
  core::Task t = Download("/bad.txt");
  ASSERT_EQ(t.status, core::Status::kFailed);
  ASSERT_NE(t.error, nullptr);
  EXPECT_EQ(t.error->kind, core::ErrorKind::kCorrupted);
  EXPECT_EQ(t.error->op, "scan");
  EXPECT_EQ(t.error->message,
            "organize-security: the antivirus (clamscan) detected a threat "
            "(Dovrik.Test.Sig.UNOFFICIAL); the files were moved to the quarantine");
  // The task lists no payload any more, since its file has left the download folder.
  EXPECT_TRUE(t.path.empty());
  EXPECT_TRUE(t.files.empty());
  // The task's id names the quarantine folder, which keeps files of the same name from different
  // tasks apart.
  const std::string quarantined = home_.paths.data + "/quarantine/" + t.id + "/bad.txt";
  EXPECT_EQ(ReadFile(quarantined), "dovrik test payload\n");
  // The mask drops everything but the mode bits. 0400 leaves the owner read access only, so the
  // file can be neither run nor changed in place.
  EXPECT_EQ(fs::status(quarantined).permissions() & fs::perms::all, fs::perms(0400));
  EXPECT_EQ(t.meta["avSignature"], "Dovrik.Test.Sig.UNOFFICIAL");
  EXPECT_TRUE(Has(t.warnings, "av_infected"));
  EXPECT_FALSE(fs::exists(t.dir + "/bad.txt"));
  // What the engine stores is what it shows.
  core::Task stored;
  // The wait allows for the stored record reaching the failed status later than the engine's own
  // view of the task.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto got = home_.store->Tasks().GetTask(Bg(), t.id);
        if (got) stored = *got;
        return got && got->status == core::Status::kFailed;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(stored.files.empty());
  EXPECT_EQ(stored.meta["quarantine"], home_.paths.data + "/quarantine/" + t.id);
}

}  // namespace
}  // namespace dovrik::organize
