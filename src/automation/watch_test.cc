// Watched folders over real files, the real link parser and real change notifications (and
// without them, through a seam): a slowly written list becomes one grouped batch once, files that
// cannot be imported go to failed/ with a report, and what is not eligible stays untouched.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/service_testing.h"
#include "importer/file_import.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::automation {
namespace {

namespace fs = std::filesystem;

class WatchTest : public ::testing::Test {
 protected:
  void Start(bool notifications = true) {
    fs::create_directories(folder_);
    home_.Change([&](core::Settings& s) {
      s.automation.folder_watch = core::List<core::WatchFolder>{
          {.id = "drop", .path = folder_, .enabled = true, .queue_id = "q1"}};
    });
    Options o = home_.ServiceOptions(engine_);
    o.parse_links = importer::ParseLinks;
    o.watch_notifications = notifications;
    if (!notifications) o.watch_rescan = std::chrono::milliseconds(300);
    svc_ = Service::New(std::move(o)).value();
    ASSERT_TRUE(svc_->Start(core::Context::Background()));
    ASSERT_TRUE(home_.WaitLog("automation: watching folder", {{"folder", "drop"}}));
  }
  void TearDown() override {
    if (svc_) (void)svc_->Close();
  }
  bool WaitBatches(size_t n) {
    return testsupport::WaitUntil([&] { return engine_.Batches().size() >= n; },
                                  std::chrono::seconds(30));
  }
  static std::string Links(int n, std::string_view base = "http://h.example/f") {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("{}{}.bin\n", base, i);
    return out;
  }
  // A writer that takes its time: each piece lands a while after the previous one.
  void WriteSlowly(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    for (char c : text) {
      out << c << std::flush;
      if (c == '\n') std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  }

  AutomationHome home_{At("2024-05-01T10:00:00Z")};
  RecordingManager engine_;
  std::string folder_ = home_.tmp.Path("watched");
  std::unique_ptr<Service> svc_;
};

TEST_F(WatchTest, ASlowListBecomesOneGroupedBatchOnce) {
  Start();
  WriteSlowly(folder_ + "/links.txt", Links(3));
  ASSERT_TRUE(WaitBatches(1)) << home_.Log();
  // The same content again, then another list: the copy adds nothing and stays in place.
  std::ofstream(folder_ + "/links-again.txt") << Links(3);
  std::ofstream(folder_ + "/other.txt") << Links(1, "http://h.example/one");
  ASSERT_TRUE(home_.WaitLog("automation: watched file imported", {{"file", "other.txt"}}))
      << home_.Log();
  auto batches = engine_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  const core::BatchAddRequest& b = batches[0];
  ASSERT_EQ(b.items.size(), 3u) << "only the finished list";
  EXPECT_EQ(b.group_name, "links");
  EXPECT_EQ(b.dedupe, "skip");
  for (const core::AddRequest& r : b.items) {
    EXPECT_EQ(r.source, "watch");
    EXPECT_EQ(r.queue_id, "q1");
  }
  EXPECT_EQ(batches[1].items.size(), 1u);
  EXPECT_EQ(batches[1].group_name, "") << "one link has no group";
  EXPECT_TRUE(fs::exists(folder_ + "/links.txt"));
  EXPECT_TRUE(fs::exists(folder_ + "/links-again.txt"));
  EXPECT_EQ(home_.LogCount("automation: watched file imported"), 2);
  // Stored once the import is logged.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return home_.Stored("automation.watch.seen.drop").size() == 2u; }))
      << home_.Stored("automation.watch.seen.drop").dump();
}

TEST_F(WatchTest, WithoutNotificationsBadFilesGoToFailedWithAReport) {
  Start(/*notifications=*/false);
  std::ofstream(folder_ + "/.hidden.txt") << Links(1);
  std::ofstream(folder_ + "/notes") << Links(1);
  std::ofstream(folder_ + "/image.png") << Links(1);
  fs::create_directories(folder_ + "/sub.txt");
  std::ofstream(folder_ + "/empty.txt") << "no links at all\n";
  std::ofstream(folder_ + "/seed.TORRENT") << "d4:infoe";
  // A link to a list elsewhere is no file of the folder.
  std::ofstream(home_.tmp.Path("outside.txt")) << Links(2);
  fs::create_symlink(home_.tmp.Path("outside.txt"), folder_ + "/linked.txt");
  ASSERT_TRUE(WaitBatches(1)) << home_.Log();
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return fs::exists(folder_ + "/failed/empty.txt.error.txt"); },
                             std::chrono::seconds(30)))
      << home_.Log();
  auto batches = engine_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].items.size(), 1u);
  EXPECT_EQ(batches[0].items[0].kind, core::Kind::kTorrent);
  EXPECT_EQ(
      std::string(batches[0].items[0].torrent_file.begin(), batches[0].items[0].torrent_file.end()),
      "d4:infoe");
  EXPECT_FALSE(fs::exists(folder_ + "/empty.txt"));
  EXPECT_TRUE(fs::exists(folder_ + "/failed/empty.txt"));
  std::string report =
      platform::ReadFileLimited(folder_ + "/failed/empty.txt.error.txt", 4096).value();
  EXPECT_TRUE(report.starts_with("Dovrik could not import this file:\n")) << report;
  EXPECT_EQ(report, "Dovrik could not import this file:\nno download link was found in the file\n");
  for (std::string name : {".hidden.txt", "notes", "image.png", "linked.txt"}) {
    EXPECT_TRUE(fs::exists(folder_ + "/" + name)) << name;
  }
  EXPECT_EQ(home_.LogCount("automation: watched file not imported", {{"file", "empty.txt"}}), 1);

  // One byte above 32 MiB is too large; exactly 32 MiB is read (and has no links here).
  {
    std::ofstream big(folder_ + "/big.txt", std::ios::binary);
    big << std::string(kWatchMaxBytes + 1, 'x');
  }
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return fs::exists(folder_ + "/failed/big.txt.error.txt"); }, std::chrono::seconds(60)))
      << home_.Log();
  report = platform::ReadFileLimited(folder_ + "/failed/big.txt.error.txt", 4096).value();
  EXPECT_NE(report.find("the file is larger than 32.0 MB"), std::string::npos) << report;
}

// A page nested deeper than any real one (which once ended the daemon at every start, the file
// being read again each time) is refused by the parser: logged once and moved to failed/ with
// the refusal in its report, never tried again.
TEST_F(WatchTest, ADeeplyNestedPageIsALoggedRefusalMovedAside) {
  Start();
  std::string page;
  for (int i = 0; i < 200'000; ++i) page += "<object>";
  page += "<a href=\"http://h.example/f.bin\">f</a>";
  platform::ScopedTempDir staging("dovrik-watch-deep");
  ASSERT_TRUE(platform::WriteFileAtomic(staging.Path() + "/deep.html", page, 0644));
  fs::rename(staging.Path() + "/deep.html", folder_ + "/deep.html");
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return fs::exists(folder_ + "/failed/deep.html.error.txt"); },
                             std::chrono::seconds(30)))
      << home_.Log();
  std::string report =
      platform::ReadFileLimited(folder_ + "/failed/deep.html.error.txt", 4096).value();
  EXPECT_NE(report.find("elements are nested more than 512 levels deep"), std::string::npos)
      << report;
  EXPECT_FALSE(fs::exists(folder_ + "/deep.html"));
  EXPECT_EQ(home_.LogCount("automation: watched file not imported", {{"file", "deep.html"}}), 1);
  EXPECT_TRUE(engine_.Batches().empty());
}

}  // namespace
}  // namespace dovrik::automation
