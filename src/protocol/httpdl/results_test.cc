// Resume-state resets against real files in a temporary folder and a recording reporter; the
// result of a run and the changed-file error.
#include "protocol/httpdl/results.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/probe.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/test_util_testing.h"

namespace dovrik::httpdl {
namespace {

// Binary mode keeps the bytes as stored, so the result can be compared with what the reporter
// received. A path that cannot be opened yields an empty string, not a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted because directory_iterator promises no order; subfolders are listed by name but not
// entered.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own folder, recorder and requester. Members are destroyed in reverse order
// of declaration, so the requester goes before the Downloader it was built with, and the folder
// goes last.
class ResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.task.id = "t1";
    // Carries user info, two query values and a fragment, so that redaction has one of each to
    // deal with.
    job_.task.url = "https://ann:pw@example.com/dir/f.iso?sig=abc&a=1#top";
    job_.temp_dir = dir_.Path();
    // The requester below gets the same recorder, so saved states and warnings can both be checked
    // in one place. job_.state is left unset, which makes ResetState treat a state the engine
    // accepted as fresh.
    job_.report = report_;
    // A null HTTP client is enough here: ResetState asks the requester only for its reporter and
    // its warnings.
    requester_ = std::make_unique<Requester>(d_, core::Env{}, job_.task, report_, RunConfig{},
                                             core::HTTPClient(nullptr));
    info_.final_url = "https://cdn.example.com/f.iso?token=secret";
    info_.requested = "https://example.com/dir/f.iso?sig=abc&a=1";
    info_.size = 1000;
    info_.etag = "\"v1\"";
    info_.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    info_.content_type = "application/x-iso9660-image";
    info_.name = "f.iso";
    control_ = dir_.Path() + "/t1.part.state.json";
  }

  platform::ScopedTempDir dir_{"dovrik-results"};
  Downloader d_;
  core::Job job_;
  std::shared_ptr<testing::RecordingReporter> report_ =
      std::make_shared<testing::RecordingReporter>();
  std::unique_ptr<Requester> requester_;
  ProbeInfo info_;
  std::string control_;
};

TEST_F(ResultsTest, ResetWritesTheSameStateToEngineAndControlFile) {
  // The size column is what the state must hold, not what the probe found: info_.size is 1000 in
  // both rows.
  struct Row {
    std::string name;
    bool resumable;
    int64_t size;
    segfile::SegmentState segment;
  } rows[] = {
      {"resumable", true, 1000, {0, 1000, 0}},
      {"not resumable", false, -1, {0, -1, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh state leaves no control file where there was none: the engine's copy says as much.
    std::filesystem::remove(control_);
    ResetState(*requester_, job_, info_, control_, row.resumable);
    EXPECT_FALSE(std::filesystem::exists(control_));
    // A stale one is replaced, or its later time would win over the engine's copy.
    { std::ofstream(control_) << "stale"; }
    auto before = core::SystemClock().Now();
    ResetState(*requester_, job_, info_, control_, row.resumable);
    auto states = report_->States();
    // Two resets per row, counted over all rows so far: 2 after the first, 4 after the second. The
    // index comes from the address of row, so the loop has to bind by reference. ASSERT stops
    // before back() could be called on an empty list.
    ASSERT_EQ(states.size(), 2u * (&row - rows + 1));
    EXPECT_EQ(ReadFile(control_), states.back());
    // Written by rename: nothing but the control file is left in the folder.
    EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{"t1.part.state.json"});

    auto st = segfile::DecodeState(states.back());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->version, 1);
    // User info and fragment are gone, both values are replaced, and a now comes before sig
    // although the task's URL has them the other way round.
    EXPECT_EQ(st->url, "https://example.com/dir/f.iso?a=REDACTED&sig=REDACTED");
    EXPECT_EQ(st->final_url, "https://cdn.example.com/f.iso?token=REDACTED");
    EXPECT_EQ(st->size, row.size);
    EXPECT_EQ(st->resumable, row.resumable);
    EXPECT_EQ(st->etag, "\"v1\"");
    EXPECT_EQ(st->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(st->content_type, "application/x-iso9660-image");
    EXPECT_EQ(st->name, "f.iso");
    EXPECT_EQ(st->segments, std::vector<segfile::SegmentState>{row.segment});
    // The second of slack lets a time stored without its fraction pass: 5.7 s kept as 5 s is
    // earlier than before, but within the margin.
    EXPECT_GE(st->updated_at, before - std::chrono::seconds(1));
  }
  EXPECT_TRUE(report_->Lines().empty());
  // Searches the raw bytes on disk, so the user name would be found in any field, not just in url.
  EXPECT_EQ(ReadFile(control_).find("ann"), std::string::npos);
}

TEST_F(ResultsTest, FailuresWarnOncePerRunAndNeverStop) {
  // The engine refuses: warned once over two resets, the control file is still written.
  report_->FailSaves(core::Error::New("engine: the run of this task is over"));
  // With the save refused, engine_has_it stays false, so ResetState takes WriteFileAtomic, which
  // creates the control file although none existed. That is why it can be loaded below.
  ResetState(*requester_, job_, info_, control_, true);
  ResetState(*requester_, job_, info_, control_, true);
  EXPECT_EQ(report_->Count("saving resume state failed"), 1);
  EXPECT_TRUE(segfile::LoadControlFile(control_));
  // An empty error lets saves succeed again.
  report_->FailSaves(core::Error());

  // The control file cannot be written (its folder is a file): the engine still gets the state.
  std::ofstream(dir_.Path() + "/blocker") << "x";
  const std::string blocked = dir_.Path() + "/blocker/t1.part.state.json";
  // The save works and job_.state is empty, so this write goes through WriteFreshControlFile, and
  // its failure must still be warned about.
  ResetState(*requester_, job_, info_, blocked, true);
  ResetState(*requester_, job_, info_, blocked, true);
  EXPECT_EQ(report_->Count("writing the control file failed"), 1);
  // Both come from the blocked resets; the two refused saves were not recorded.
  EXPECT_EQ(report_->States().size(), 2u);

  // A state that cannot be valid is neither saved nor written.
  std::filesystem::remove(control_);
  // Turns the resumable segment into [0, 0). Encoding fails before the reporter or the file is
  // touched, so the count of states stays at 2 and the control file removed above does not come
  // back.
  info_.size = 0;
  ResetState(*requester_, job_, info_, control_, true);
  EXPECT_EQ(report_->Count("encoding the reset state failed"), 1);
  EXPECT_EQ(report_->States().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(control_));
  // Covers the warnings of all three failures, one for each key.
  for (const auto& line : report_->Lines()) {
    EXPECT_EQ(line.level, static_cast<int>(core::Level::kWarn));
    EXPECT_FALSE(line.attrs.at("error").empty());
  }
}

TEST_F(ResultsTest, ResultNamesThePartFile) {
  info_.server = "nginx";
  // The probe announces sha256 "aa" while the caller passes "cc". The different values show that
  // announced digests go only to meta and the caller's only to checksums.
  info_.checksums = {{"sha256", "aa"}, {"md5", "bb"}};
  auto res = RunResult(info_, dir_.Path() + "/t1.part", 1000, {{"sha256", "cc"}});
  EXPECT_EQ(res.files, std::vector<std::string>{dir_.Path() + "/t1.part"});
  EXPECT_TRUE(res.staged);
  EXPECT_FALSE(res.skipped);
  EXPECT_EQ(res.size, 1000);
  EXPECT_EQ(res.name, "f.iso");
  EXPECT_EQ(res.checksums, (core::StringMap{{"sha256", "cc"}}));
  // Compares the whole map, so an unexpected extra key fails too. info_ holds the final URL with
  // its token; it is Meta that redacts it.
  EXPECT_EQ(res.meta, (core::StringMap{{"etag", "\"v1\""},
                                       {"lastModified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                       {"contentType", "application/x-iso9660-image"},
                                       {"server", "nginx"},
                                       {"finalUrl", "https://cdn.example.com/f.iso?token=REDACTED"},
                                       {"checksum.sha256", "aa"},
                                       {"checksum.md5", "bb"}}));
}

TEST(Changed, WrapsTheSentinel) {
  // Picks the template overload, which formats "size 10 -> 20" and passes it to the plain one.
  core::Error err = ChangedError("size {} -> {}", 10, 20);
  EXPECT_TRUE(core::Is(err, ErrRemoteChanged));
  EXPECT_EQ(err.Message(), "remote file changed: size 10 -> 20");
}

// A page stands in for the file only where the run's first answer was no page itself.
TEST(WebPage, OnlyWhereTheFirstAnswerWasNone) {
  // An empty first type counts as no page, so HTML after it is a change. HTML after HTML is not,
  // since the page may be the very file asked for. "text/htmlx" shows that the whole media type
  // must match, not just its start.
  struct Row {
    std::string first, answer;
    bool page, became;
  } rows[] = {
      {.first = "application/octet-stream", .answer = "text/html", .page = true, .became = true},
      {.first = "", .answer = " Text/HTML ; charset=utf-8", .page = true, .became = true},
      {.first = "text/html; charset=utf-8", .answer = "text/html", .page = true, .became = false},
      {.first = "application/zip", .answer = "application/zip", .page = false, .became = false},
      {.first = "application/zip", .answer = "text/plain", .page = false, .became = false},
      {.first = "application/zip", .answer = "text/htmlx", .page = false, .became = false},
      {.first = "application/zip", .answer = "", .page = false, .became = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first + " then " + row.answer);
    EXPECT_EQ(IsWebPage(row.answer), row.page);
    EXPECT_EQ(BecameWebPage(row.first, row.answer), row.became);
  }
  core::Error err = WebPageError("files.test");
  EXPECT_EQ(err.Message(), "http: the server answered with a web page instead of the file");
  EXPECT_TRUE(core::Is(err, ErrWebPage));
  // Reaches the typed error behind core::Error, whose fields the message does not show; ASSERT
  // guards the dereferences that follow.
  auto te = core::As<core::TaskError>(err);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->op, "read");
  EXPECT_EQ(te->host, "files.test");
  EXPECT_FALSE(te->retryable);
}

}  // namespace
}  // namespace dovrik::httpdl
