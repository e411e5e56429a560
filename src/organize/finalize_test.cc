// The organize namer on real staged files placed by the engine's placement: names fixed from the
// content and the links, templates produced again, protected names left alone; the finalizer's
// duplicates marked from the real task store.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/placement.h"
#include "organize/internal/organize_testing.h"
#include "organize/internal/templates.h"
#include "organize/service.h"
#include "store/store.h"

namespace dovrik::organize {
namespace {

using testing::Bg;
using testing::ReadFile;
using testing::WriteFile;

// One download as its downloader left it, and what naming must make of it. The cases are filled by
// position, and fields left out at the end are empty, which the tests that check only some results
// rely on.
struct FixCase {
  std::string name_of_case;
  std::string file;     // the name on disk
  std::string content;  // its bytes
  std::string url;
  core::StringMap meta;
  std::string want;  // the name afterwards
  std::vector<std::string> warnings;
  std::string original;  // originalName, empty for none
};

class FinalizeNames : public ::testing::Test {
 protected:
  // A fresh task whose downloader named its payload c.file, named and placed; the task afterwards.
  core::Task Run(const FixCase& c) {
    // A new folder for each run keeps one case's photo.jpg from forcing a number onto the next.
    // Place advances the same counter, so the first run uses dl-1 and stage-2, the second dl-3 and
    // stage-4.
    const std::string dir = home_.dir.Path("dl-" + std::to_string(++n_));
    core::Task t{.id = "t" + std::to_string(n_),
                 .kind = core::Kind::kHTTP,
                 .url = c.url,
                 .name = c.file,
                 .dir = dir};
    t.meta = c.meta;
    return Place(std::move(t), c.content);
  }

  // Stages content under the task's name, asks the namer, then places the payload in the task's
  // folder as the engine does.
  core::Task Place(core::Task t, const std::string& content) {
    const std::string temp = home_.dir.Path("stage-" + std::to_string(++n_));
    std::filesystem::create_directories(temp);
    const std::string staged = temp + "/" + t.name;
    WriteFile(staged, content);
    // An empty choice means that the name stays. The namer also works on t itself, adding warnings
    // and metadata, so those can change even when no name comes back.
    if (core::NameChoice choice = svc_->Names().ChooseName(t, staged, nullptr);
        !choice.name.empty()) {
      t.name = choice.name;
    }
    // MoveStaged needs a place for its record and a hook to report it. Nothing here resumes an
    // interrupted move, so the hook does nothing.
    std::shared_ptr<engine::PlacingRecord> rec;
    engine::PlaceHooks hooks{.record = [](const engine::PlacingRecord*) {}};
    auto placed = engine::MoveStaged(
        Bg(), {.id = t.id, .dir = t.dir, .name = t.name, .temp_dir = temp, .staged = {staged}},
        rec, hooks);
    EXPECT_TRUE(placed) << placed.error().Message();
    if (placed) {
      // The name is taken from the placement, not from the choice, because a name already in use
      // gets a number there.
      t.name = placed->name;
      t.path = placed->path;
      t.files = placed->files;
    }
    return t;
  }

  testing::ServiceHome home_;
  // Built from home_, which therefore has to be declared first. A test that needs other options
  // replaces it before its first run.
  std::shared_ptr<Service> svc_ = Service::New(home_.Base()).value();
  int n_ = 0;
};

TEST_F(FinalizeNames, NamesFollowTheContent) {
  using testing::ElfBytes;
  using testing::JpegBytes;
  using testing::PdfBytes;
  // The cases go from free to protected names. A better stem comes from the final address, a
  // better extension from the bytes, and the announced type counts only where the bytes say
  // nothing, as with 64 equal ones. An announced program type is not turned into an extension.
  // Names set by a user, a lock or a rule still get the mismatch warning, but neither a new name
  // nor an originalName.
  const FixCase cases[] = {
      {"redirected page",
       "download.php",
       PdfBytes(),
       "http://h/download.php",
       {{"finalUrl", "http://h/files/Annual%20Report.pdf"}},
       "Annual Report.pdf",
       {"name_fixed"},
       "download.php"},
      {"a page name without a better one",
       "download.php",
       PdfBytes(),
       "http://h/download.php",
       {},
       "download.pdf",
       {"name_fixed"},
       "download.php"},
      {"wrong extension",
       "photo.html",
       JpegBytes(),
       "http://h/photo.html",
       {},
       "photo.jpg",
       {"name_fixed"},
       "photo.html"},
      {"a program keeps its extension",
       "setup.txt",
       ElfBytes(),
       "http://h/setup.txt",
       {},
       "setup.txt",
       {"type_mismatch"},
       ""},
      {"missing extension from the content",
       "report",
       PdfBytes(),
       "http://h/report",
       {},
       "report.pdf",
       {"name_fixed"},
       "report"},
      {"missing extension from the announced type",
       "data",
       std::string(64, '\x05'),
       "http://h/data",
       {{"contentType", "application/pdf"}},
       "data.pdf",
       {"name_fixed"},
       "data"},
      {"an announced program type adds nothing",
       "tool",
       std::string(64, '\x03'),
       "http://h/tool",
       {{"contentType", "application/x-msdownload"}},
       "tool",
       {},
       ""},
      {"a volume keeps its name",
       "movie.mkv.001",
       PdfBytes(),
       "http://h/movie.mkv.001",
       {},
       "movie.mkv.001",
       {},
       ""},
      {"an unknown extension never contradicts",
       "paper.xyz12",
       PdfBytes(),
       "http://h/p",
       {},
       "paper.xyz12",
       {},
       ""},
      {"a user's name",
       "photo.html",
       JpegBytes(),
       "http://h/x",
       {{"nameSource", "user"}},
       "photo.html",
       {"type_mismatch"},
       ""},
      {"a locked name",
       "download.php",
       PdfBytes(),
       "http://h/x",
       {{"engine.nameLocked", "1"}},
       "download.php",
       {"type_mismatch"},
       ""},
      {"a rule's name",
       "photo.html",
       JpegBytes(),
       "http://h/x",
       {{"nameSource", "rule:r1"}},
       "photo.html",
       {"type_mismatch"},
       ""},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name_of_case);
    core::Task t = Run(c);
    EXPECT_EQ(t.name, c.want);
    EXPECT_EQ(t.path, t.dir + "/" + c.want);
    EXPECT_EQ(t.files, std::vector<std::string>{t.dir + "/" + c.want});
    EXPECT_EQ(ReadFile(t.path), c.content);
    // Compares the whole list, so an unexpected extra warning fails as well as a lacking one.
    EXPECT_EQ(t.warnings, c.warnings);
    // The key is tested first because operator[] would add an empty entry, and an absent
    // originalName has to read as empty.
    EXPECT_EQ(t.meta.contains("originalName") ? t.meta["originalName"] : "", c.original);
  }

  // The service built with the fixture picks this change up, so the settings are read when a name
  // is chosen. The mismatch is still reported; only the renaming stops.
  home_.settings->organize.fix_incoherent_names = false;
  core::Task off = Run({"setting off", "photo.html", JpegBytes(), "http://h/photo.html"});
  EXPECT_EQ(off.name, "photo.html");
  EXPECT_EQ(off.warnings, std::vector<std::string>{"type_mismatch"});
}

TEST_F(FinalizeNames, ATakenNameGetsANumberAndTheOtherFileStays) {
  const std::string dir = home_.dir.Path("taken");
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/photo.jpg", "someone else's");
  // The number must follow the change of extension: photo.html is free in this folder, while the
  // corrected photo.jpg is taken.
  core::Task t = Place({.id = "t", .url = "http://h/photo.html", .name = "photo.html", .dir = dir},
                       testing::JpegBytes());
  EXPECT_EQ(t.name, "photo (1).jpg");
  EXPECT_EQ(ReadFile(dir + "/photo (1).jpg"), testing::JpegBytes());
  EXPECT_EQ(ReadFile(dir + "/photo.jpg"), "someone else's");
}

TEST_F(FinalizeNames, ATemplateIsProducedAgainWithItsStoredTimeAndCounter) {
  // The final address replaces the source name download.php with Report.pdf, and the template runs
  // again on that: the stored time gives 2025-03-09, the name Report and the stored counter 7,
  // which makes 2025-03-09_Report-7.pdf.
  core::Task t = Run({"templated",
                      "2025-03-09_download-7.php",
                      testing::PdfBytes(),
                      "http://h/download.php",
                      {{"finalUrl", "http://h/get/Report.pdf"},
                       {"nameSource", "organize"},
                       {"organize.template", "{date}_{name}-{counter}"},
                       {"organize.templated", "2025-03-09_download-7.php"},
                       {"organize.templateSource", "download.php"},
                       {"organize.templateTime", "2025-03-09T10:00:00+01:00"},
                       {"organize.counter", "7"}}});
  EXPECT_EQ(t.name, "2025-03-09_Report-7.pdf");
  // The original is the downloader's name from before the template, not the templated name the
  // file carried on disk.
  EXPECT_EQ(t.meta["originalName"], "download.php");
  EXPECT_EQ(t.meta["organize.templated"], "2025-03-09_Report-7.pdf");
  EXPECT_EQ(t.meta["organize.templateSource"], "Report.pdf");
  EXPECT_EQ(t.warnings, std::vector<std::string>{"name_fixed"});
  // Only the template changed the name (a downloader renamed it meanwhile): nothing recorded.
  core::Task again = Run({"template only",
                          "v.mp4",
                          std::string(64, '\x04'),
                          "http://h/v.mp4",
                          {{"nameSource", "organize"},
                           {"organize.template", "Video-{counter:4}"},
                           {"organize.templated", "Video-0001.mp4"},
                           {"organize.templateSource", "v.mp4"},
                           {"organize.counter", "1"}}});
  EXPECT_EQ(again.name, "Video-0001.mp4");
  EXPECT_FALSE(again.meta.contains("originalName"));
  EXPECT_TRUE(again.warnings.empty());
  // The folder's counter has not moved: producing a name again uses the stored number and draws no
  // new one.
  EXPECT_EQ(home_.db->Values().PeekCounter(Bg(), CounterKey(again.dir)).value(), 1);
}

TEST_F(FinalizeNames, ARulesNameIsAskedForOnlyWhileTheUserLeftIt) {
  std::vector<std::string> asked;
  Options o = home_.Base();
  // Stands in for the automation rules: it notes each name it is asked about, writes its own
  // metadata to the task and returns the name to use.
  o.rule_name = [&](core::Task& task, const std::string& name, core::Reporter*) {
    asked.push_back(name);
    task.meta["automation.renamedTo"] = "server-r.txt";
    return std::string("server-r.txt");
  };
  svc_ = Service::New(std::move(o)).value();
  const core::StringMap ruled = {{"nameSource", "rule:r1"}};
  core::Task t = Run({"a rule's", "server.txt", "text", "http://h/note.txt", ruled});
  EXPECT_EQ(t.name, "server-r.txt");
  EXPECT_EQ(t.meta["automation.renamedTo"], "server-r.txt");
  // Asked exactly once, with the name the downloader gave the file.
  EXPECT_EQ(asked, std::vector<std::string>{"server.txt"});
  // Renamed by the user meanwhile, or named by organize: the rules are not asked.
  core::StringMap locked = ruled;
  // The lock outranks the name source, which still points to the rule.
  locked["engine.nameLocked"] = "1";
  EXPECT_EQ(Run({"locked", "mine.txt", "text", "http://h/note.txt", locked}).name, "mine.txt");
  EXPECT_EQ(Run({"organize's", "plain.txt", "text", "http://h/p.txt", {{"nameSource", "organize"}}})
                .name,
            "plain.txt");
  // Neither of the two runs above added a call.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(FinalizeNames, SeveralFilesTorrentsAndLinksKeepTheirNames) {
  const std::string dir = home_.dir.Path("many");
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/a.html", testing::JpegBytes());
  WriteFile(dir + "/b.html", testing::JpegBytes());
  // The target is relative to the folder and leads to JPEG bytes under an html name, so a namer
  // that followed the link would want to rename it.
  ASSERT_EQ(::symlink("a.html", (dir + "/link.html").c_str()), 0);
  // The finalizer names nothing, whatever the files.
  for (auto files : {std::vector<std::string>{dir + "/a.html", dir + "/b.html"},
                     std::vector<std::string>{dir + "/a.html"}}) {
    core::Task t{.id = "m", .url = "http://h/a.html", .name = "a.html", .dir = dir, .files = files};
    core::FinalizeContext fc{.files = files};
    ASSERT_TRUE(svc_->Names().FinalizeNames(Bg(), t, fc));
    EXPECT_EQ(fc.files, files);
    EXPECT_EQ(t.name, "a.html");
    EXPECT_TRUE(t.warnings.empty());
  }
  // The namer keeps a link's and a torrent's name.
  core::Task linked{.id = "l", .url = "http://h/link.html", .name = "link.html", .dir = dir};
  EXPECT_TRUE(svc_->Names().ChooseName(linked, dir + "/link.html", nullptr).name.empty());
  EXPECT_TRUE(linked.warnings.empty());
  // The same file would be renamed for an HTTP task, so only the task's kind keeps the name here.
  core::Task torrent{.id = "t", .kind = core::Kind::kTorrent, .name = "a.html", .dir = dir};
  EXPECT_TRUE(svc_->Names().ChooseName(torrent, dir + "/a.html", nullptr).name.empty());
  EXPECT_EQ(ReadFile(dir + "/a.html"), testing::JpegBytes());
}

TEST_F(FinalizeNames, AnUnreadablePayloadIsLoggedAndKept) {
  // Permission bits do not stop root from reading, so the failure this test needs would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string dir = home_.dir.Path("locked");
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/download.php", testing::PdfBytes());
  ASSERT_EQ(::chmod((dir + "/download.php").c_str(), 0), 0);
  auto writer = std::make_shared<core::MemoryWriter>();
  Options o = home_.Base();
  // The writer is shared between the logger and the test, which reads the text back below.
  o.logger = core::Logger(core::NewTextHandler(writer, {}));
  auto svc = Service::New(std::move(o)).value();
  core::Task t{.id = "u", .url = "http://h/download.php", .name = "download.php", .dir = dir};
  // A payload that cannot be read is not an error for the caller: the namer returns no choice and
  // the download can go on.
  EXPECT_TRUE(svc->Names().ChooseName(t, dir + "/download.php", nullptr).name.empty());
  EXPECT_NE(writer->Contents().find("organize: cannot inspect the payload"), std::string::npos);
  // Without a type only the generic name may improve; here nothing better is known.
  EXPECT_EQ(t.name, "download.php");
}

TEST_F(FinalizeNames, ACompletedDownloadOfTheSameContentIsMarked) {
  const std::string dir = home_.dir.Path("dupes");
  std::filesystem::create_directories(dir);
  // An invented sum that is not the hash of the files' content. The match therefore rests on the
  // sums recorded in the tasks, not on hashing the files again.
  const std::string sum(64, 'a');
  // Saves a task with the shared sum, created at the given second. An assertion that fails inside
  // the lambda leaves only the lambda, not the test.
  auto stored = [&](const std::string& id, core::Status status, std::string path, int64_t at) {
    core::Task t{.id = id,
                 .url = "http://h/" + id,
                 .name = id,
                 .dir = dir,
                 .path = path,
                 .status = status,
                 .sha256 = sum};
    t.created_at = core::Time(std::chrono::seconds(at));
    ASSERT_TRUE(home_.db->Tasks().SaveTask(Bg(), t));
  };
  WriteFile(dir + "/old", "x");
  WriteFile(dir + "/mine", "x");
  // Each record but one is ruled out for a different reason: gone has no file on disk, failed
  // never completed although its path exists, and me is the task being finalized. That leaves old,
  // which is also the earliest, so choosing by the latest time alone would give a wrong answer.
  stored("gone", core::Status::kCompleted, dir + "/deleted", 300);  // its file was deleted
  stored("failed", core::Status::kFailed, dir + "/old", 200);
  stored("old", core::Status::kCompleted, dir + "/old", 100);
  stored("me", core::Status::kCompleted, dir + "/mine", 400);
  // A separate copy in memory with the id of the stored record, which is how the finalizer can
  // tell the task from its duplicates.
  core::Task t{.id = "me",
               .url = "http://h/me",
               .name = "mine",
               .dir = dir,
               .path = dir + "/mine",
               .sha256 = sum};
  core::FinalizeContext fc{.files = {dir + "/mine"}};
  ASSERT_TRUE(svc_->Names().FinalizeNames(Bg(), t, fc));
  EXPECT_EQ(t.meta["duplicateOf"], "old");
  EXPECT_EQ(t.warnings, std::vector<std::string>{"duplicate_hash"});

  // The store still holds the same matching records, so the missing mark is due to the setting
  // alone.
  home_.settings->organize.hash_dedupe = false;
  core::Task off{.id = "me", .name = "mine", .dir = dir, .path = dir + "/mine", .sha256 = sum};
  core::FinalizeContext fc2{.files = {dir + "/mine"}};
  ASSERT_TRUE(svc_->Names().FinalizeNames(Bg(), off, fc2));
  EXPECT_FALSE(off.meta.contains("duplicateOf"));
}

}  // namespace
}  // namespace dovrik::organize
