// The FTP downloader against pyftpdlib (tests/support/ftp_test_server.py, with its scripted faults
// and virtual listings) and vsftpd: probes, runs through the transfer engine, listings.
#include "protocol/ftpdl/downloader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/settings.h"
#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/ftpdl/internal/session_testing.h"
#include "support/generated_content.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace dovrik::ftpdl {
namespace {

// small.bin is written with this seed plus one, so a transfer that fetched the wrong file would
// fail on content and not only on size.
constexpr uint64_t kDlSeed = 11;
// That makes 6,291,473 bytes. The odd 17 at the end keeps the last range from falling on a round
// boundary, so an error in the length of the tail shows.
constexpr int64_t kDlSize = 6 * 1024 * 1024 + 17;  // segments of 1 MiB at least: room for 4

// An error that holds no TaskError is recorded as a failure with its message, and the returned
// pointer is then null.
std::shared_ptr<const core::TaskError> DownloadTaskError(const core::Error& err) {
  auto te = core::As<core::TaskError>(err);
  EXPECT_TRUE(te) << err.Message();
  return te;
}

// SetUp builds the served tree, Start brings up the scripted server on it, and the tests then call
// d_ with links made by that server. Settings changed in t_ have to be in place before the call
// that should see them. The vsftpd test starts servers of its own on the same tree and leaves
// server_ empty.
class FtpDownloader : public ::testing::Test {
 protected:
  // Mode 0755 lets a server process under another account enter the directories. The names with a
  // space, "sub dir" and "x y.txt", are there for the listing test, which expects them escaped in
  // the links.
  void SetUp() override {
    ::chmod(root_.Path().c_str(), 0755);
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root_.Path() + "/big.zip", kDlSeed, kDlSize));
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root_.Path() + "/small.bin", kDlSeed + 1, 5000));
    ::mkdir((root_.Path() + "/pub").c_str(), 0755);
    ::mkdir((root_.Path() + "/pub/sub dir").c_str(), 0755);
    ASSERT_TRUE(testsupport::WriteGeneratedFile(root_.Path() + "/pub/x y.txt", kDlSeed, 10));
    // One millisecond for both delays keeps the retry tests fast: the run with three retries waits
    // a few milliseconds instead of the usual backoff.
    t_.settings.downloads.retry.base_delay_ms = 1;
    t_.settings.downloads.retry.max_delay_ms = 1;
    // Log records go to memory, where LogCount can search them after the call.
    t_.env.logger = core::Logger(core::NewJSONHandler(log_, {}));
  }

  // An empty list gives a server without scripted faults. An ASSERT that fails in here leaves only
  // this helper, not the calling test, and server_ then keeps its former value.
  void Start(std::vector<std::string> faults = {}) {
    auto server = testsupport::FtpScript::Start(
        {.root = root_.Path(), .user = "alice", .password = "secret", .faults = std::move(faults)});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // The job takes report_ as it stands at the call, so a test that wants a fresh reporter has to
  // replace report_ first. An empty name leaves the choice of file name to the downloader.
  core::Job NewJob(const std::string& url, std::string name = "") {
    core::Job job;
    job.task.id = "t1";
    job.task.url = url;
    job.task.name = std::move(name);
    job.env = t_.env;
    job.temp_dir = temp_.Path();
    job.report = report_;
    return job;
  }

  // Counts lines and not occurrences: a line that holds the text twice adds one.
  size_t LogCount(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order, so the server declared below goes away before the
  // directory it serves is removed.
  platform::ScopedTempDir root_{"ftp-dl"};
  platform::ScopedTempDir temp_{"ftp-dl-temp"};
  std::unique_ptr<testsupport::FtpScript> server_;
  FtpTestEnv t_;
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<testsupport::RecordingReporter> report_ =
      std::make_shared<testsupport::RecordingReporter>();
  Downloader d_;
};

TEST(FtpDownloaderRules, CanHandleAndRemoteBase) {
  // A kind that is set must agree with the link's scheme, so kFTP with https and kHTTP with ftp
  // are both turned down. With kNone the scheme decides alone, whatever its case and the blanks
  // around the link. A link that does not parse is turned down instead of causing an error.
  struct Case {
    core::Kind kind;
    std::string url;
    bool handled;
  };
  Downloader d;
  for (const Case& c : {
           Case{core::Kind::kFTP, "https://example.com/a", false},
           Case{core::Kind::kNone, "  FTPS://example.com/a  ", true},
           Case{core::Kind::kFTP, "ftp://example.com/a", true},
           Case{core::Kind::kHTTP, "ftp://example.com/a", false},
           Case{core::Kind::kNone, "ftp://exa mple.com/%zz", false},
       }) {
    SCOPED_TRACE(c.url);
    core::Task task{.kind = c.kind, .url = c.url};
    EXPECT_EQ(d.CanHandle(task), c.handled);
  }
  EXPECT_EQ(d.Name(), "ftp");
  // The path is reduced before its last element is taken: "/pub/dir//" loses its slashes and gives
  // "dir", while "a/.." cancels out to nothing. Paths that name no element give an empty string,
  // never "." or "/".
  for (const auto& [path, base] :
       std::vector<std::pair<std::string, std::string>>{{"pub/a.iso", "a.iso"},
                                                        {"/pub/dir//", "dir"},
                                                        {"", ""},
                                                        {"/", ""},
                                                        {".", ""},
                                                        {"a/..", ""},
                                                        {"file", "file"}}) {
    EXPECT_EQ(RemoteBase(path), base) << path;
  }
}

// The plain case, with a server that supports everything needed: a probe has to fill in every
// field from the file name and the server's answers, and end its session in good order.
TEST_F(FtpDownloader, ProbeReportsTheFile) {
  Start();
  core::ProbeRequest req{.url = server_->FtpUrl("/big.zip")};
  auto got = d_.Probe(core::Context::Background(), t_.env, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->url, req.url);
  EXPECT_EQ(got->kind, core::Kind::kFTP);
  EXPECT_EQ(got->name, "big.zip");
  EXPECT_EQ(got->size, kDlSize);
  EXPECT_EQ(got->content_type, "application/zip");
  EXPECT_TRUE(got->resumable);
  EXPECT_TRUE(got->segmentable);
  EXPECT_EQ(got->category, "compressed");
  EXPECT_EQ(got->meta["tls"], "none");
  // An HTTP-style date has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters. The
  // length and the suffix are checked because the file's real time changes with each test run.
  EXPECT_EQ(got->last_modified.size(), 29u) << got->last_modified;
  EXPECT_TRUE(got->last_modified.ends_with(" GMT"));
  EXPECT_TRUE(got->warnings.empty());
  EXPECT_EQ(t_.factory->held.load(), 0);
  // The server is another process and notes the command in its own time, possibly after Probe has
  // returned, hence the wait instead of a direct check.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server_->Saw("quit"); }));
}

TEST_F(FtpDownloader, ProbeOfUnknownSizeAndIgnoredRestart) {
  Start({"size-500", "rest-ignored"});
  auto got = d_.Probe(core::Context::Background(), t_.env,
                      core::ProbeRequest{.url = server_->FtpUrl("/big.zip")});
  ASSERT_TRUE(got) << got.error().Message();
  // Unknown is -1, which keeps it apart from 0, the size of an empty file.
  EXPECT_EQ(got->size, -1);
  EXPECT_FALSE(got->resumable);
  // Segments start in the middle of the file, so a server that does not honour restart offsets
  // rules them out as well.
  EXPECT_FALSE(got->segmentable);
  EXPECT_EQ(got->warnings, std::vector<std::string>{"not_resumable"});
}

// The trailing slash marks the link as a directory. Probe and Run must refuse it with the same
// message, which points the caller to ListDir.
TEST_F(FtpDownloader, DirectoriesAreRefusedBeforeAnyCommand) {
  Start();
  auto probe = d_.Probe(core::Context::Background(), t_.env,
                        core::ProbeRequest{.url = server_->FtpUrl("/pub/")});
  ASSERT_FALSE(probe);
  auto te = DownloadTaskError(probe.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->message, "directory: use ListDir");
  EXPECT_EQ(te->op, "probe");
  EXPECT_EQ(te->host, "127.0.0.1");

  auto run = d_.Run(core::Context::Background(), NewJob(server_->FtpUrl("/pub/")));
  ASSERT_FALSE(run);
  EXPECT_EQ(DownloadTaskError(run.error())->message, "directory: use ListDir");
  EXPECT_EQ(t_.factory->held.load(), 0);
}

// A login refused for a connection limit is retryable: the probe tries twice at most, and once
// without retries; a run tries the settings' full count.
TEST_F(FtpDownloader, RetriesOfProbeAndRun) {
  Start({"too-many"});
  struct Case {
    std::string name;
    int64_t max_retries;
    bool run;
    int dials;
  };
  // The counts are first attempt plus retries. The run dials 1 + 3 = 4 times; the probe stops at 2
  // although 8 retries are allowed, and with none allowed it dials once.
  for (const Case& c : {Case{"probe, 8 retries", 8, false, 2}, Case{"probe, none", 0, false, 1},
                        Case{"run, 3 retries", 3, true, 4}}) {
    SCOPED_TRACE(c.name);
    t_.settings.downloads.retry.max_retries = c.max_retries;
    // All cases share one factory, so without the reset the dials of earlier cases would be added
    // in.
    t_.factory->dials = 0;
    core::Error err;
    if (c.run) {
      auto got = d_.Run(core::Context::Background(), NewJob(server_->FtpUrl("/big.zip")));
      ASSERT_FALSE(got);
      err = got.error();
    } else {
      auto got = d_.Probe(core::Context::Background(), t_.env,
                          core::ProbeRequest{.url = server_->FtpUrl("/big.zip")});
      ASSERT_FALSE(got);
      err = got.error();
    }
    // The caller gets the error of the server's refusal with its kind, not a general one saying
    // that the attempts ran out.
    EXPECT_EQ(DownloadTaskError(err)->kind, core::ErrorKind::kRateLimited) << err.Message();
    EXPECT_EQ(t_.factory->dials.load(), c.dials);
  }
}

// vsftpd, each transfer held to 512 KiB/s so that the sessions overlap even when logins are slow
// (a loaded machine, TLS): the probing session and three more share the file; with max_per_ip=2
// the refused extra logins leave two to finish it.
TEST_F(FtpDownloader, RunTransfersOverSeveralSessions) {
  ::chmod((root_.Path() + "/big.zip").c_str(), 0644);
  platform::ScopedTempDir certs_dir("ftp-dl-certs");
  auto certs = testsupport::MakeTestCertificates(certs_dir.Path());
  ASSERT_TRUE(certs) << certs.error().Message();
  // The client has to accept the certificate made for this test. The setting is made once and
  // matters only in the case with explicit TLS.
  t_.settings.network.custom_ca_file = certs->ca_file;
  struct Case {
    int max_per_ip;
    std::string tls;
    int sessions;
  };
  for (const Case& c : {Case{0, "", 4}, Case{2, "", 2}, Case{0, "explicit", 4}}) {
    SCOPED_TRACE(c.max_per_ip);
    SCOPED_TRACE(c.tls);
    // At 524,288 bytes a second one session would need about 12 seconds for the file and four
    // about 3, which leaves time for the extra logins before the work runs out.
    auto server = testsupport::Vsftpd::Start({.root = root_.Path(),
                                              .max_per_ip = c.max_per_ip,
                                              .tls = c.tls,
                                              .cert_file = certs->cert_file,
                                              .key_file = certs->key_file,
                                              .anon_max_rate = 512 << 10,
                                              .log_protocol = true});
    ASSERT_TRUE(server) << server.error().Message();
    // A new reporter for each case, since its calls add up: the refusal logged in the case with a
    // limit would otherwise be counted in the TLS case after it.
    report_ = std::make_shared<testsupport::RecordingReporter>();
    // A separate directory keeps files staged by one case out of the next one's run.
    platform::ScopedTempDir temp("ftp-dl-run");
    core::Job job = NewJob((*server)->FtpUrl("/big.zip"));
    job.temp_dir = temp.Path();
    auto got = d_.Run(core::Context::Background(), job);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->files.size(), 1u);
    EXPECT_TRUE(got->staged);
    EXPECT_EQ(got->size, kDlSize);
    // The size alone would not show a segment written at the wrong offset; the hash of the whole
    // file does.
    EXPECT_EQ(testsupport::SHA256Hex(platform::testing::ReadFileText(got->files[0])),
              testsupport::GeneratedSHA256(kDlSeed, 0, kDlSize));
    // Hashed while the sessions wrote it: the completion takes this and reads nothing.
    EXPECT_EQ(got->checksums,
              (core::StringMap{{"sha256", testsupport::GeneratedSHA256(kDlSeed, 0, kDlSize)}}));
    // The job has no name of its own, so the name comes from the link.
    EXPECT_EQ(report_->NameSeen(), "big.zip");
    EXPECT_EQ(report_->Phases().front(), "connecting");
    auto meta = report_->MetaSeen();
    const std::string mode = c.tls.empty() ? "none" : c.tls;
    EXPECT_EQ(meta["tls"], mode);
    EXPECT_FALSE(meta["lastModified"].empty());
    EXPECT_EQ(got->meta["tls"], mode);
    EXPECT_EQ(got->meta["lastModified"], meta["lastModified"]);
    // The highest count is compared, not the last, because sessions may end before the file is
    // complete.
    auto conns = report_->ConnectionCalls();
    // Under a per-address limit the server may still count a refused session that is closing, so
    // the run can settle below the limit; it never goes above it.
    if (c.max_per_ip > 0) {
      EXPECT_LE(*std::max_element(conns.begin(), conns.end()), c.sessions);
    } else {
      EXPECT_EQ(*std::max_element(conns.begin(), conns.end()), c.sessions);
    }
    // Both sides are conditions: the message has to appear when the server has a limit, and must
    // be absent when it has none.
    EXPECT_EQ(report_->Count("server refused an extra connection, continuing with fewer") > 0,
              c.max_per_ip > 0);
    // Going on with fewer connections is only logged. The user gets no warning, as the file still
    // arrives complete.
    EXPECT_TRUE(report_->Warnings().empty());
    EXPECT_EQ(t_.factory->held.load(), 0);
  }
}

// When offsets are ignored, a second session would receive the file from its first byte again. The
// run therefore has to stay with one connection, warn once, and still produce the right content.
TEST_F(FtpDownloader, RunWithoutRestartUsesOneConnectionFromZero) {
  Start({"rest-ignored"});
  auto got = d_.Run(core::Context::Background(), NewJob(server_->FtpUrl("/big.zip")));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(testsupport::SHA256Hex(platform::testing::ReadFileText(got->files[0])),
            testsupport::GeneratedSHA256(kDlSeed, 0, kDlSize));
  EXPECT_EQ(report_->WarningCount("not_resumable"), 1u);
  auto conns = report_->ConnectionCalls();
  EXPECT_EQ(*std::max_element(conns.begin(), conns.end()), 1);
  // The run may finish without reporting a state. If it reported one, the last has to say that the
  // download can't be resumed.
  EXPECT_TRUE(report_->States().empty() ||
              report_->States().back().find("\"resumable\":false") != std::string::npos);
}

TEST_F(FtpDownloader, TaskNameWinsAndPlainLoginsAreWarnedInTheLog) {
  Start();
  // The link carries a user and password so that a real login is sent in the clear, and the task
  // name holds characters that some file systems refuse.
  auto got = d_.Run(core::Context::Background(),
                    NewJob(server_->FtpUrl("/small.bin", "alice:secret"), "my:report?.bin"));
  ASSERT_TRUE(got) << got.error().Message();
  // Only the start of the name and the absence of the colon are checked, which leaves the
  // replacement character open.
  EXPECT_EQ(std::filesystem::path(got->files[0]).filename().string().find("my"), 0u);
  EXPECT_EQ(std::filesystem::path(got->files[0]).filename().string().find(':'), std::string::npos);
  EXPECT_EQ(platform::testing::ReadFileText(got->files[0]),
            testsupport::GeneratedBytes(kDlSeed + 1, 0, 5000));
  EXPECT_EQ(report_->Count("FTP login sent without encryption (use ftps:// or ?tls=explicit when "
                           "the server supports TLS)"),
            1u);
  EXPECT_EQ(report_
                ->Named("FTP login sent without encryption (use ftps:// or ?tls=explicit when "
                        "the server supports TLS)")[0]
                .level,
            4);
  // The unencrypted login shows up among the logged events, checked above, and must not also be
  // raised as a warning.
  EXPECT_TRUE(report_->Warnings().empty());
}

TEST_F(FtpDownloader, ListingLinksKeepTheUserOnly) {
  Start();
  auto got =
      d_.ListDir(core::Context::Background(), t_.env, server_->FtpUrl("/pub", "alice:secret"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->truncated);
  ASSERT_EQ(got->entries.size(), 2u);
  // Looked up by name, since the order of a listing is up to the server.
  std::map<std::string, xfer::Entry> by_name;
  for (const auto& e : got->entries) by_name[e.name] = e;
  // The expected links keep "alice@" and the port but not the password, so a link taken from a
  // listing can be shown or stored without giving it away.
  const std::string base = fmt::format("ftp://alice@127.0.0.1:{}/pub/", server_->Port());
  EXPECT_EQ(by_name["x y.txt"].url, base + "x%20y.txt");
  EXPECT_EQ(by_name["x y.txt"].size, 10);
  EXPECT_FALSE(by_name["x y.txt"].is_dir);
  EXPECT_NE(by_name["x y.txt"].mod_time, core::Time{});
  // The closing slash marks a directory link, the form that Probe and Run refuse, so the kind of
  // entry can be told from the link alone.
  EXPECT_EQ(by_name["sub dir"].url, base + "sub%20dir/");
  EXPECT_TRUE(by_name["sub dir"].is_dir);
  EXPECT_EQ(by_name["sub dir"].size, 0);
  for (const auto& e : got->entries) EXPECT_EQ(e.url.find("secret"), std::string::npos);
  EXPECT_EQ(t_.factory->held.load(), 0);
}

TEST_F(FtpDownloader, ListingOfManyEntriesStopsAtTheLimit) {
  Start({"feat-mlsd", "list-150k"});
  auto got = d_.ListDir(core::Context::Background(), t_.env, server_->FtpUrl("/pub/"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->truncated);
  // The limit counts directories too: "sub" and the 99,999 files from f000000 to f099998 make
  // 100,000 entries.
  ASSERT_EQ(got->entries.size(), xfer::kMaxListEntries);
  EXPECT_EQ(got->entries[0].name, "sub");
  EXPECT_TRUE(got->entries[0].is_dir);
  EXPECT_EQ(got->entries[1].name, "f000000.bin");
  EXPECT_EQ(got->entries.back().name, "f099998.bin");
  // One record for the whole listing, not one for each entry that was left out.
  EXPECT_EQ(LogCount("FTP directory listing truncated (too many entries)"), 1u);
}

TEST_F(FtpDownloader, ListingAboveTheByteLimitReturnsWhatWasRead) {
  Start({"feat-mlsd", "list-65m"});
  auto got = d_.ListDir(core::Context::Background(), t_.env, server_->FtpUrl("/pub/"));
  // Reaching the limit is a success with the truncated flag set, so the caller can still show the
  // entries that were read.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->truncated);
  // 64 MiB hold 16,000-odd of the 17,000 lines of about 4,040 bytes.
  EXPECT_GT(got->entries.size(), 16000u);
  // The upper bound is 16,801. 67,108,864 bytes divided by 4,040 give about 16,611 lines, so the
  // range from 16,000 to 16,801 leaves room for the exact line length while a full listing would
  // still fail.
  EXPECT_LT(got->entries.size(), 17001u - 200u);
  EXPECT_EQ(LogCount("FTP directory listing truncated (too many entries)"), 1u);
  // Cut mid-answer, the session was aborted rather than quit.
  EXPECT_FALSE(server_->Saw("quit"));
  EXPECT_EQ(t_.factory->held.load(), 0);
}

}  // namespace
}  // namespace dovrik::ftpdl
