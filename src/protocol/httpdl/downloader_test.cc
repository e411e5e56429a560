// The downloader's own rules: which tasks it takes, the refusals before anything is written, the
// list of sources, the probe for the API, the empty file, and which saved state a run resumes.
#include "protocol/httpdl/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/resume.h"
#include "protocol/httpdl/stack_testing.h"
#include "support/http_test_server.h"
#include "support/recording_reporter.h"
#include "support/stub_downloader.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;

// gtest builds a fresh fixture for each test, so nothing carries over between tests. Within one
// test, though, runs through d_ share the same directory, stack and reporter, and the reporter's
// records add up over them.
class DownloaderTest : public ::testing::Test {
 protected:
  // Jobs made here report to report_, which is how a test can read back the progress, phases and
  // names of a run after Run has returned.
  core::Job MakeJob(const std::string& url) {
    return testing::LoopbackJob(stack_, url, tmp_.Path(), report_);
  }

  platform::ScopedTempDir tmp_;
  testing::LoopbackStack stack_;
  Downloader d_{Options{.probe_timeout = 2s}};
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
};

TEST(DownloaderCanHandle, KindAndURL) {
  struct Row {
    const char* name;
    core::Kind kind;
    std::string url;
    bool want;
  } rows[] = {
      {"http", core::Kind::kHTTP, "http://example.com/f", true},
      {"https, no kind", core::Kind::kNone, "  HTTPS://example.com/f ", true},
      {"ftp url", core::Kind::kHTTP, "ftp://example.com/f", false},
      {"no host", core::Kind::kHTTP, "http:///f", false},
      {"other kind", core::Kind::kTorrent, "http://example.com/f.torrent", false},
      {"relative", core::Kind::kNone, "/f", false},
  };
  Downloader d;
  EXPECT_EQ(d.Name(), "http");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Task task;
    task.kind = row.kind;
    task.url = row.url;
    EXPECT_EQ(d.CanHandle(task), row.want);
  }
}

// Each row spoils one aspect of a job that is otherwise complete. The test starts no server, so
// the expected messages have to come from checks on the job itself and not from a transfer.
TEST_F(DownloaderTest, RefusalsComeBeforeAnyFile) {
  struct Row {
    const char* name;
    std::function<void(core::Job&)> change;
    core::ErrorKind kind;
    std::string message;
  } rows[] = {
      {"no factory", [](core::Job& j) { j.env.http = nullptr; }, core::ErrorKind::kInternal,
       "incomplete job"},
      {"no http source",
       [](core::Job& j) {
         // The URL and the mirrors all have to be unusable here, because a single http mirror is
         // enough for a run even when the task's own URL is ftp.
         j.task.url = "ftp://127.0.0.1/f";
         j.task.mirrors = {"magnet:?xt=1", " "};
       },
       core::ErrorKind::kInvalidInput, "no http(s) source to download"},
      {"no reporter", [](core::Job& j) { j.report = nullptr; }, core::ErrorKind::kInternal,
       "job without reporter"},
      {"unsafe id", [](core::Job& j) { j.task.id = "../escape"; }, core::ErrorKind::kUnsafePath,
       "task id is not usable as a file name"},
      {"relative temp dir", [](core::Job& j) { j.temp_dir = "tmp/task1"; },
       core::ErrorKind::kUnsafePath, "job temporary directory must be absolute"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new job for each row keeps one row's damage from reaching the next.
    core::Job job = MakeJob("http://127.0.0.1:1/f");
    row.change(job);
    auto got = d_.Run(core::Context::Background(), job);
    ASSERT_FALSE(got);
    auto te = core::AsTaskError(got.error());
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->message, row.message);
    // The same job would be refused again in the same way, so these errors must not invite a
    // retry.
    EXPECT_FALSE(te->retryable);
    EXPECT_FALSE(std::filesystem::exists(tmp_.Path() + "/tmp"));
  }
}

// SourceRunner hands back the downloader it was given when that one can run another protocol's
// sources, and otherwise an internal error with the operation "connect".
TEST_F(DownloaderTest, SourceRunnerWantsAFullJobAndThisDownloader) {
  auto self = New();
  const core::Job full = MakeJob("http://127.0.0.1:1/f");
  // Each copy differs from full in one field, so a failure can be tied to that field. The rows
  // hold pointers to these locals, which therefore have to outlive the loop.
  core::Job no_factory = full;
  no_factory.env.http = nullptr;
  core::Job no_reporter = full;
  no_reporter.report = nullptr;
  struct Row {
    const char* name;
    // Typed as the base class so that a downloader of another type can be passed in as well; that
    // row has a complete job and must still be refused.
    std::shared_ptr<core::Downloader> http;
    const core::Job* job;
    std::string message;  // empty: the downloader itself
  } rows[] = {
      {"full job", self, &full, ""},
      {"no factory", self, &no_factory, "incomplete job"},
      {"no reporter", self, &no_reporter, "incomplete job"},
      // S3 and WebDAV cannot hand their sources to a downloader of another package.
      {"another downloader", std::make_shared<testsupport::StubDownloader>(), &full,
       "the HTTP downloader cannot run WebDAV sources"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = SourceRunner(row.http, *row.job, "WebDAV");
    if (row.message.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Identity is compared, not equality of content: the caller must get the very object it
      // passed in.
      EXPECT_EQ(*got, self.get());
      continue;
    }
    ASSERT_FALSE(got);
    auto te = core::AsTaskError(got.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, core::ErrorKind::kInternal);
    EXPECT_EQ(te->op, "connect");
    EXPECT_EQ(te->message, row.message);
  }
}

// An empty payload is a complete download: it yields a file, a digest and a progress report like
// any other, though there is no byte to transfer.
TEST_F(DownloaderTest, EmptyFileFromMirrorsOnly) {
  auto server = HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  ASSERT_TRUE(srv.SetRoute({{"path", "/empty"},
                            {"body", ""},
                            {"content_disposition", "attachment; filename=\"nothing.bin\""}}));
  const std::string url = srv.Url("/empty");
  // The task's own URL is not http; the one mirror given twice is one source.
  core::Job job = MakeJob("ftp://127.0.0.1/empty");
  job.task.mirrors = {url, "  " + url + " "};
  job.task.name = "given.bin";

  auto got = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, 0);
  // The SHA-256 of zero bytes, so the digest is present even though no data arrived.
  EXPECT_EQ(got->checksums.at("sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_TRUE(got->staged);
  EXPECT_EQ(std::filesystem::file_size(got->files[0]), 0u);
  // The resume state sits beside the payload under the payload's name plus ".state.json". A
  // finished run must not leave it there.
  EXPECT_FALSE(std::filesystem::exists(got->files[0] + ".state.json"));
  // The mask keeps just the read, write and execute bits, which must be 0700: group and others get
  // no access to the job's temporary directory.
  EXPECT_EQ(std::filesystem::status(job.temp_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Fatal on purpose, since back() on an empty vector is undefined.
  ASSERT_FALSE(report_->ProgressCalls().empty());
  EXPECT_EQ(report_->ProgressCalls().back(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(report_->NameSeen(), "nothing.bin");  // a Content-Disposition name wins over the task's
  // The run ends in its first phase, as an empty file leaves nothing to download after the source
  // has answered.
  EXPECT_EQ(report_->Phases(), std::vector<std::string>{"connecting"});
  for (const auto& e : srv.Log()) EXPECT_EQ(e.path, "/empty");
}

// The task's own URL is tried before its mirrors. A source that fails must not end the run while
// another can still serve the file, but the failure has to show up in the reporter.
TEST_F(DownloaderTest, FailedSourcesFallBackInOrder) {
  auto server = HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  ASSERT_TRUE(srv.SetRoute({{"path", "/gone"}, {"status", 404}}));
  ASSERT_TRUE(srv.SetRoute({{"path", "/empty"}, {"body", ""}}));
  core::Job job = MakeJob(srv.Url("/gone"));
  job.task.mirrors = {srv.Url("/empty")};
  auto got = d_.Run(core::Context::Background(), job);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_GT(report_->Count("source probe failed"), 0u);

  // With no source answering, the first source's error is the run's.
  job.task.mirrors = {srv.Url("/missing")};
  auto failed = d_.Run(core::Context::Background(), job);
  ASSERT_FALSE(failed);
  // The 404 is the answer of /gone, which is the task's URL and so stands first in the list.
  EXPECT_EQ(core::AsTaskError(failed.error())->code, 404);
}

// A server that refuses a second request at once (503): one connection asked for is one
// connection, while the adaptive rule (evaluated on every tick here) would add more.
TEST_F(DownloaderTest, AskedConnectionCountIsACeiling) {
  auto server = HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  // 2 << 20 is 2,097,152 bytes. With the 65,536-byte minimum segment set below, that would leave
  // room for 32 segments, so the file's size is not what keeps the run at one connection.
  constexpr int64_t kSize = 2 << 20;
  ASSERT_TRUE(srv.SetRoute({{"path", "/one"},
                            {"generate", {{"seed", 3}, {"size", kSize}}},
                            {"rate", 1 << 20},
                            {"max_concurrent", 1}}));
  stack_.Change([](core::Settings& s) {
    s.downloads.min_segment_size = 65536;
    s.downloads.adaptive_connections = true;
  });
  // The fixture's downloader keeps the default adaptive interval. This one evaluates the rule
  // every millisecond, so that many evaluations fall within the slowed transfer.
  Downloader d(Options{.probe_timeout = 2s, .adaptive_interval = 1ms});
  core::Job job = MakeJob(srv.Url("/one"));
  job.task.options.connections = 1;
  auto got = d.Run(core::Context::Background(), job);
  ASSERT_TRUE(got) << got.error().Message();
  // The server's log shows a second connection even if the run recovered from the refusal and
  // finished well.
  for (const auto& e : srv.Log("/one")) {
    SCOPED_TRACE(e.range);
    EXPECT_NE(e.status, 503) << "a second connection while one was asked for";
  }
  auto calls = report_->ConnectionCalls();
  // max_element returns the end iterator for an empty range, which must not be dereferenced.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(*std::max_element(calls.begin(), calls.end()), 1);
}

// The probe follows a redirect to a file whose server offers no ranges, and has to report the
// target's facts without giving away the query value that the redirect carried.
TEST_F(DownloaderTest, ProbeForTheAPI) {
  auto server = HTTPTestServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  ASSERT_TRUE(srv.SetRoute({{"path", "/r"}, {"redirect", "/a.zip?sig=secret"}}));
  ASSERT_TRUE(srv.SetRoute({{"path", "/a.zip"},
                            {"generate", {{"seed", 1}, {"size", 5000}}},
                            {"etag", "\"e1\""},
                            {"ranges", false},
                            {"content_type", "application/zip"}}));

  core::ProbeRequest req;
  req.url = srv.Url("/r");
  req.headers = {{"X-Token", "t"}};
  auto got = d_.Probe(core::Context::Background(), stack_.env(), req);
  ASSERT_TRUE(got) << got.error().Message();
  // url stays as the caller asked for it; the address reached after the redirect goes in final_url
  // alone.
  EXPECT_EQ(got->url, req.url);
  // The value of sig is replaced while the path and the parameter's name stay, so the result can
  // be shown without the signature.
  EXPECT_EQ(got->final_url, srv.Url("/a.zip?sig=REDACTED"));
  EXPECT_EQ(got->kind, core::Kind::kHTTP);
  // The name comes from the redirect target without its query: asking for /r gives "a.zip", not
  // "r".
  EXPECT_EQ(got->name, "a.zip");
  EXPECT_EQ(got->size, 5000);
  EXPECT_EQ(got->etag, "\"e1\"");
  // The strong ETag does not make up for missing range support: without ranges a transfer can
  // neither be resumed nor split.
  EXPECT_FALSE(got->resumable);
  EXPECT_FALSE(got->segmentable);
  EXPECT_EQ(got->warnings, std::vector<std::string>{"not_resumable"});
  EXPECT_EQ(got->category, "compressed");
  // Both hops are in the log, so the caller's header has to be on the request for /r and on the
  // one that follows the redirect.
  for (const auto& e : srv.Log()) EXPECT_EQ(e.Header("X-Token"), "t");

  // The rest of the request is unchanged, which leaves the scheme as the reason for the refusal.
  req.url = "ftp://127.0.0.1/a.zip";
  auto bad = d_.Probe(core::Context::Background(), stack_.env(), req);
  ASSERT_FALSE(bad);
  auto te = core::AsTaskError(bad.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(te->op, "probe");
  EXPECT_EQ(te->message, "not an http(s) URL");
}

// Builds a state with one segment covering the half-open range from 0 to size, of which done bytes
// are finished. Downloaded() then equals done, which the LoadState test uses to tell two states
// apart.
segfile::State Saved(int64_t size, std::string etag, std::string last_mod, int64_t done,
                     bool resumable = true) {
  segfile::State st;
  st.version = 1;
  st.size = size;
  st.etag = std::move(etag);
  st.last_modified = std::move(last_mod);
  st.resumable = resumable;
  st.segments = {{.start = 0, .end = size, .done = done}};
  return st;
}

// An empty result means the saved state may be resumed; otherwise it is the reason to start over.
// The probe stays fixed over the rows, while the saved state and the length of the part file vary.
TEST(ResumeMismatch, ReasonsInOrder) {
  platform::ScopedTempDir tmp;
  const std::string part = tmp.Path() + "/t.part";
  const std::string missing = tmp.Path() + "/none.part";
  auto write = [&](int64_t n) {
    // Truncating gives the exact length even after a longer file from an earlier row. The
    // temporary stream closes at the end of the statement, so the bytes are on disk before the
    // check looks at them.
    std::ofstream(part, std::ios::trunc) << std::string(n, 'x');
  };
  ProbeFacts probe;
  probe.size = 1000;
  // Strong, so an equal saved ETag settles the matter and the dates are not consulted. A saved
  // weak one does not have that force, and a different date then counts as a change.
  probe.etag = "\"a\"";
  probe.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string other_date = "Tue, 02 Jan 2024 00:00:00 GMT";
  struct Row {
    const char* name;
    segfile::State st;
    // For the rows on the part file, a saved state with neither ETag nor date passes the
    // comparison with the probe, so the length decides: 1001 exceeds the 1000-byte payload, and
    // 500 cannot hold the 600 bytes recorded as done.
    int64_t part_len;  // -1: no part file
    std::string want;
  } rows[] = {
      {"not resumable", Saved(1000, "\"a\"", "", 10, false), 1000,
       "previous transfer was not resumable"},
      {"size", Saved(999, "\"a\"", "", 10), 1000, "changed: size 999 -> 1000"},
      {"etag", Saved(1000, "\"b\"", probe.last_modified, 10), 1000, "changed: ETag differs"},
      {"strong etag beats last-modified", Saved(1000, "\"a\"", other_date, 10), 1000, ""},
      {"weak etag compares dates", Saved(1000, "W/\"a\"", other_date, 10), 1000,
       "changed: ETag differs"},
      {"no etag compares dates", Saved(1000, "", other_date, 10), 1000,
       "changed: Last-Modified differs"},
      {"part missing", Saved(1000, "", "", 10), -1, "part file missing"},
      {"part larger", Saved(1000, "", "", 10), 1001, "part file larger than the payload"},
      {"part shorter", Saved(1000, "", "", 600), 500,
       "part file shorter than the saved progress"},
      {"fits", Saved(1000, "\"a\"", probe.last_modified, 600), 1000, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.part_len >= 0) write(row.part_len);
    // The missing path is never written, so that row does not depend on a file having been
    // removed.
    EXPECT_EQ(ResumeMismatch(row.st, probe, row.part_len >= 0 ? part : missing), row.want);
  }

  // A weak saved ETag equal to the probe's and an unchanged date resume.
  probe.etag = "W/\"a\"";
  // The last row already leaves 1000 bytes, but writing them again keeps this check independent of
  // the order of the rows.
  write(1000);
  EXPECT_EQ(ResumeMismatch(Saved(1000, "W/\"a\"", probe.last_modified, 10), probe, part), "");
}

// A state can come from the engine, in job.state, or from the control file beside the part. The
// later updated_at wins, and an unreadable control file counts as absent instead of failing the
// load.
TEST(LoadState, TheNewerWinsAndTheEngineOnTies) {
  platform::ScopedTempDir tmp;
  const std::string control = tmp.Path() + "/t.part.state.json";
  // Just the distance between two times matters to the rows; the base is an arbitrary fixed point.
  auto at = [](int64_t sec) { return core::Time(std::chrono::seconds(1700000000 + sec)); };
  auto encoded = [](segfile::State st) { return *st.Encode(); };
  // done serves as a label: the engine's states carry 1 and the control file's carry 2, so
  // want_done names the copy that must win. In the tie both have second 5 and the answer is 1, the
  // engine's.
  auto with = [&](int64_t done, int64_t sec) {
    auto st = Saved(1000, "", "", done);
    st.updated_at = at(sec);
    return st;
  };
  struct Row {
    const char* name;
    std::optional<segfile::State> engine;
    std::optional<std::string> control;  // raw file text
    int64_t want_done;                   // -1: none
  } rows[] = {
      {"neither", std::nullopt, std::nullopt, -1},
      {"engine only", with(1, 0), std::nullopt, 1},
      {"control only", std::nullopt, encoded(with(2, 0)), 2},
      {"control newer", with(1, 0), encoded(with(2, 1)), 2},
      {"engine newer", with(1, 1), encoded(with(2, 0)), 1},
      {"tie", with(1, 5), encoded(with(2, 5)), 1},
      {"control broken", with(1, 0), std::string("{not json"), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Job job;
    if (row.engine) {
      const std::string text = encoded(*row.engine);
      job.state.assign(text.begin(), text.end());
    }
    // Clears the control file of the previous row, which would otherwise be loaded in rows that
    // want none. Removing a file that does not exist is not an error.
    std::filesystem::remove(control);
    if (row.control) std::ofstream(control) << *row.control;
    auto got = LoadState(job, control);
    if (row.want_done < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Downloaded(), row.want_done);
    }
  }
}

}  // namespace
}  // namespace dovrik::httpdl
