// The probe over the real stack: requester, the factory's client, curl, and the scriptable test
// server (or nginx) on loopback; the server's request log shows what was sent.
#include "protocol/httpdl/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/stall_timer.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/httpdl/test_util_testing.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;
using testsupport::LoggedRequest;
using testsupport::RouteValue;

// Turns each log entry into "METHOD status", such as "GET 206", in the log's order, so that one
// comparison checks both which requests were sent and how each was answered.
std::vector<std::string> Methods(const std::vector<LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(e.method + " " + std::to_string(e.status));
  return out;
}

// Gives each test its own server, client stack and downloader. Member order matters: members are
// destroyed in reverse, so sources and requesters go before the downloader that a Requester refers
// to, and the server goes last.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HTTPTestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    srv_ = std::move(*server);
  }

  // The requester of one run of a task of url (kept for the test's length, as in a run).
  Requester& Make(const std::string& url) {
    // The reporter is shared by the requesters a test makes, so counts taken from it cover the
    // whole test. The downloader is read from d_ at this moment, so a test that wants other
    // options has to replace d_ before its first call.
    core::Task task;
    task.id = "t1";
    task.url = url;
    auto r = d_->NewRequester(core::Context::Background(), stack_.env(), task, report_);
    EXPECT_TRUE(r) << r.error().Message();
    // Held by unique_ptr, so the reference returned stays valid when the vector grows for a later
    // requester.
    requesters_.push_back(std::move(*r));
    return *requesters_.back();
  }

  // Runs one probe with a new requester and source for the same URL. With keep false the result
  // carries no open response; with keep true a plain 200 answer can stay open in info->resp for
  // the caller to read. A cancelled ctx reaches both NewSource and RunProbe.
  core::Result<ProbeInfo> Probe(const std::string& url, bool keep = false,
                                const core::Context& ctx = core::Context::Background()) {
    Requester& r = Make(url);
    auto src = r.NewSource(ctx, 0, SourceSpec{.url = url});
    EXPECT_TRUE(src) << src.error().Message();
    // RunProbe gets the source by reference; the vector keeps it alive after this call, for as
    // long as a test may use a kept response.
    sources_.push_back(*src);
    return RunProbe(ctx, r, **src, keep);
  }

  std::unique_ptr<HTTPTestServer> srv_;
  testing::LoopbackStack stack_;
  // Two seconds bounds a probe request that gets no answer. The timeout tests put a shorter one in
  // its place.
  std::unique_ptr<Downloader> d_ = std::make_unique<Downloader>(Options{.probe_timeout = 2s});
  std::shared_ptr<testing::RecordingReporter> report_ =
      std::make_shared<testing::RecordingReporter>();
  std::vector<std::unique_ptr<Requester>> requesters_;
  std::vector<std::shared_ptr<Source>> sources_;
};

// Each row is a kind of server and what the probe must conclude from its HEAD and GET. A 206 to
// the range request makes the file segmentable; a 200 does not. When the HEAD is refused with 405,
// head_length stays -1 and the size still comes from the 206. An empty file answers the range with
// 416, yet the size is a known 0.
TEST_F(ProbeTest, WhatServersAnswer) {
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  struct Row {
    std::string path;
    RouteValue route;
    int64_t size;
    bool segmentable;
    int64_t head_length;
    std::vector<std::string> requests;
    std::string file_name;
    bool from_cd = false;
  } rows[] = {
      {"/ranges.bin",
       {{"generate", {{"seed", 1}, {"size", 1000}}}, {"etag", "\"v1\""}, {"last_modified", lm}},
       1000, true, 1000, {"HEAD 200", "GET 206"}, "ranges.bin"},
      {"/no-ranges.bin",
       {{"generate", {{"seed", 1}, {"size", 1000}}}, {"ranges", false}},
       1000, false, 1000, {"HEAD 200", "GET 200"}, "no-ranges.bin"},
      {"/head-refused.bin",
       {{"generate", {{"seed", 1}, {"size", 1000}}}, {"head_status", 405}},
       1000, true, -1, {"HEAD 405", "GET 206"}, "head-refused.bin"},
      {"/empty.txt", {{"body", ""}}, 0, false, 0, {"HEAD 200", "GET 416"}, "empty.txt"},
      {"/get",
       {{"body", "x"}, {"content_disposition", "attachment; filename=\"report 1.pdf\""}},
       1, true, 1, {"HEAD 200", "GET 206"}, "report 1.pdf", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // The row is const, so the path is added to a copy of its route.
    RouteValue route = row.route;
    route["path"] = row.path;
    ASSERT_TRUE(srv_->SetRoute(route));
    auto info = Probe(srv_->Url(row.path));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->size, row.size);
    EXPECT_EQ(info->segmentable, row.segmentable);
    EXPECT_EQ(info->head_length, row.head_length);
    EXPECT_EQ(Methods(srv_->Log(row.path)), row.requests);
    EXPECT_FALSE(info->resp);
    // With no redirect on the way, the requested URL is the one the test passed in and
    // Redirected() must stay false.
    EXPECT_EQ(info->requested, srv_->Url(row.path));
    EXPECT_FALSE(info->Redirected());
    // The name is the last part of the URL's path, unless a Content-Disposition gives one: "/get"
    // becomes "report 1.pdf" and from_cd tells the two cases apart.
    EXPECT_EQ(info->name, row.file_name);
    EXPECT_EQ(info->name_from_cd, row.from_cd);
  }
  // The GET asks for the first byte only, with no compression.
  auto log = srv_->Log("/ranges.bin");
  // Stops here if an entry is absent, since log[1], the GET after the HEAD, is indexed next.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=0-0");
  EXPECT_EQ(log[1].Header("Accept-Encoding"), "identity");
  // The reporter has seen all the rows by now, so this also shows that the 416 for the empty file
  // does not count as a refused range.
  EXPECT_EQ(report_->Count("server refused the probe range, falling back to a plain GET"), 0);

  // The one byte of a 206 is read away and a HEAD has no body: the next request of the same
  // client reuses the connection.
  auto all = srv_->Log();
  // Compares neighbours in the whole log, across rows. The requesters stay in requesters_ until
  // the test ends, so none has closed idle connections between two rows. Writing i + 1 < size
  // keeps an empty log from wrapping the unsigned subtraction. GETs answered 200 or 416 are left
  // out: nothing is claimed about their connections.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].method == "HEAD" || all[i].status == 206) {
      SCOPED_TRACE(all[i].method + " " + all[i].path);
      EXPECT_EQ(all[i + 1].connection, all[i].connection);
    }
  }
}

// What the servers say about the file has to come through unchanged, the weak mark of the ETag
// included, and Meta() must carry the same values under its own keys.
TEST_F(ProbeTest, ValidatorsAndDigestsFromEitherAnswer) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/v"},
                              {"generate", {{"seed", 2}, {"size", 4096}}},
                              {"etag", "W/\"weak\""},
                              {"last_modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                              {"content_type", "application/pdf"},
                              {"repr_digest", {"sha-256"}},
                              {"headers", {{"Server", "probe-test"}}}}));
  auto info = Probe(srv_->Url("/v"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->etag, "W/\"weak\"");
  EXPECT_EQ(info->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(info->content_type, "application/pdf");
  EXPECT_EQ(info->server, "probe-test");
  EXPECT_EQ(info->accept_ranges, "bytes");
  ASSERT_EQ(info->checksums.size(), 1u);
  // The digest is named "sha-256" in the route and "sha256" in the result. Its value covers the
  // full 4096 bytes, although the GET asked for a single one.
  EXPECT_EQ(info->checksums[0].algo, "sha256");
  EXPECT_EQ(info->checksums[0].value, testsupport::GeneratedSHA256(2, 0, 4096));
  core::StringMap meta = info->Meta();
  EXPECT_EQ(meta["etag"], "W/\"weak\"");
  EXPECT_EQ(meta["contentType"], "application/pdf");
  EXPECT_EQ(meta["acceptRanges"], "bytes");
  EXPECT_EQ(meta["server"], "probe-test");
  // finalUrl appears in the meta only after a redirect.
  EXPECT_FALSE(meta.contains("finalUrl"));

  // Validators the GET left out come from the HEAD; the GET's own come first.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/h"},
                              {"body", "abc"},
                              {"etag", "\"head\""},
                              {"content_disposition", "attachment; filename=a.txt"},
                              {"next_after", 1},
                              {"next", {{"etag", "\"get\""}, {"content_disposition", ""}}}}));
  // next_after 1 gives the HEAD the first answer and the GET the second. The GET has its own ETag,
  // which wins; its disposition is empty, so the HEAD's is used and also supplies the name.
  auto both = Probe(srv_->Url("/h"));
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->etag, "\"get\"");
  EXPECT_EQ(both->disposition, "attachment; filename=a.txt");
  EXPECT_EQ(both->name, "a.txt");
  EXPECT_TRUE(both->name_from_cd);
}

TEST_F(ProbeTest, RedirectGivesTheFinalURL) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/go"}, {"redirect", "/files/real.iso?sig=secret"}}));
  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/files/real.iso"}, {"generate", {{"seed", 3}, {"size", 5000}}}}));
  auto info = Probe(srv_->Url("/go"));
  ASSERT_TRUE(info) << info.error().Message();
  // final_url keeps the query as it is, because requests need it. The two forms meant for display,
  // FinalURLIfRedirected() and the finalUrl meta, have the signature replaced by REDACTED.
  EXPECT_EQ(info->final_url, srv_->Url("/files/real.iso?sig=secret"));
  EXPECT_TRUE(info->Redirected());
  EXPECT_EQ(info->FinalURLIfRedirected(), srv_->Url("/files/real.iso?sig=REDACTED"));
  EXPECT_EQ(info->Meta()["finalUrl"], srv_->Url("/files/real.iso?sig=REDACTED"));
  // The name follows the final URL, not "/go", and leaves out the query.
  EXPECT_EQ(info->name, "real.iso");
  EXPECT_EQ(info->size, 5000);
  EXPECT_TRUE(info->segmentable);
}

// A fragment or user information alone does not make a redirect, while another path does. An empty
// final URL means none happened. URLs that do not parse but are equal as text count as the same.
TEST_F(ProbeTest, RedirectedComparesWithoutFragmentAndUserInfo) {
  struct Row {
    std::string name, requested, final_url;
    bool redirected;
  } rows[] = {
      {"no final", "http://h/a", "", false},
      {"no requested", "", "http://h/a", true},
      {"same", "http://h/a", "http://h/a", false},
      {"fragment only", "http://h/a", "http://h/a#top", false},
      {"user info only", "http://h/a", "http://u:p@h/a", false},
      {"other path", "http://h/a", "http://h/b", true},
      {"unparsable equal", "http://[bad", "http://[bad", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProbeInfo info;
    info.requested = row.requested;
    info.final_url = row.final_url;
    EXPECT_EQ(info.Redirected(), row.redirected);
    // FinalURLIfRedirected() has to agree with Redirected(): empty exactly when there was no
    // redirect.
    EXPECT_EQ(info.FinalURLIfRedirected().empty(), !row.redirected);
  }
}

// The route gives 416 to the HEAD too, so unlike the empty file no length is known. The probe
// still succeeds, with size -1 and no segments.
TEST_F(ProbeTest, RefusedRangeWarnsOncePerRequester) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/416"}, {"status", 416}}));
  Requester& r = Make(srv_->Url("/416"));
  // Both probes go through one requester. The Probe() helper would make a new one each time, with
  // its own memory of warnings given, and the count below would then be 2.
  for (int i = 0; i < 2; ++i) {
    auto src = r.NewSource(core::Context::Background(), 0, SourceSpec{.url = srv_->Url("/416")});
    ASSERT_TRUE(src);
    auto info = RunProbe(core::Context::Background(), r, **src, false);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->size, -1);
    EXPECT_FALSE(info->segmentable);
  }
  EXPECT_EQ(report_->Count("server refused the probe range, falling back to a plain GET"), 1);
}

// With a limit of one connection per host, a kept response must occupy the only slot until its
// body is closed, or a transfer could go over the limit.
TEST_F(ProbeTest, KeptBodyHoldsItsHostSlot) {
  // Set before the probe, because requests read the settings as they are made.
  stack_.Change([](core::Settings& s) { s.downloads.max_connections_per_host = 1; });
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/plain"}, {"generate", {{"seed", 4}, {"size", 200000}}}, {"ranges", false}}));
  auto info = Probe(srv_->Url("/plain"), true);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->resp);
  EXPECT_EQ(info->size, 200000);
  EXPECT_EQ(srv_->Log("/plain").size(), 2u);  // HEAD and the one GET the transfer reads

  // Tries to take the host's slot for at most 300 ms, and gives it back at once on success so that
  // the check itself leaves nothing taken.
  auto slot_free = [&] {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
    auto release = stack_.env().http->Acquire(ctx, "127.0.0.1");
    cancel();
    if (!release) return false;
    (*release)();
    return true;
  };
  EXPECT_FALSE(slot_free());

  // The kept answer is the whole file.
  std::string body;
  std::vector<char> buf(65536);
  for (;;) {
    // A read of 0 bytes is the end of the body; an error ends the test instead of passing for a
    // short file.
    auto n = info->resp->body->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  // Seed 4 and 200000 bytes match the route, so equal digests show that the probe took no byte
  // from the start of the body.
  EXPECT_EQ(testsupport::SHA256Hex(body), testsupport::GeneratedSHA256(4, 0, 200000));
  info->CloseBody();
  EXPECT_FALSE(info->resp);
  // Closing the body, not reading it to its end, is what is tested to free the slot.
  EXPECT_TRUE(slot_free());
  info->CloseBody();  // a second close does nothing
}

// Here nobody calls CloseBody(): the record's destructor has to release the connection and slot,
// also after the record was moved.
TEST_F(ProbeTest, KeptBodyEndsWithItsRecord) {
  stack_.Change([](core::Settings& s) { s.downloads.max_connections_per_host = 1; });
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/plain"}, {"generate", {{"seed", 4}, {"size", 200000}}}, {"ranges", false}}));
  {
    // The inner scope ends the life of both records before the second probe starts. With a limit
    // of one, a leaked slot would stand in that probe's way.
    auto info = Probe(srv_->Url("/plain"), true);
    ASSERT_TRUE(info && info->resp);
    // The response must go along with the move, and only the new owner may release it.
    ProbeInfo moved = std::move(*info);
    ASSERT_TRUE(moved.resp);
    moved.cancel(core::ErrStalled);
    moved.cancel(core::Error());  // acts once
  }
  // Slot given back: a second probe can take it.
  auto again = Probe(srv_->Url("/plain"), true);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->resp);
}

TEST_F(ProbeTest, HeadLengthStandsInOnlyWithoutAKeptBody) {
  // Without a kept body, the HEAD's 5000 fills in for the length the GET left out. With one, size
  // stays -1, as the open response itself states no length; head_length tells 5000 in both cases.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    // The HEAD tells the length; the GET streams without one.
    ASSERT_TRUE(srv_->SetRoute({{"path", "/stream"},
                                {"generate", {{"seed", 6}, {"size", 5000}}},
                                {"ranges", false},
                                {"next_after", 1},
                                {"next", {{"no_length", true}}}}));
    auto info = Probe(srv_->Url("/stream"), keep);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->head_length, 5000);
    EXPECT_EQ(info->size, keep ? -1 : 5000);
    EXPECT_EQ(info->resp.has_value(), keep);
  }
}

// Credentials come from the URL's user information. The loopback stack lets them go over plain
// HTTP, or they would be withheld here.
TEST_F(ProbeTest, ChallengeAnswered) {
  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/auth"},
                      {"generate", {{"seed", 5}, {"size", 3000}}},
                      {"auth", {{"scheme", "basic"}, {"user", "ann"}, {"password", "s3cret"}}}}));
  std::string url = srv_->Url("/auth");
  // Inserts the user information right after the "//", before the host.
  url.insert(url.find("//") + 2, "ann:s3cret@");
  auto info = Probe(url);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->size, 3000);
  EXPECT_TRUE(info->segmentable);
  EXPECT_EQ(info->requested, srv_->Url("/auth"));  // no user information
  // The HEAD is challenged and repeated. The GET then carries its authorization from the start, so
  // it meets no 401 of its own.
  EXPECT_EQ(Methods(srv_->Log("/auth")),
            (std::vector<std::string>{"HEAD 401", "HEAD 200", "GET 206"}));

  // The GET answers its own challenge when the HEAD told nothing.
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/auth-get"},
       {"generate", {{"seed", 5}, {"size", 3000}}},
       {"head_status", 405},
       {"next_after", 1},
       {"next", {{"auth", {{"scheme", "basic"}, {"user", "ann"}, {"password", "s3cret"}}}}}}));
  std::string url2 = srv_->Url("/auth-get");
  url2.insert(url2.find("//") + 2, "ann:s3cret@");
  // The 405 to the HEAD brings no challenge, so the first GET goes out without credentials, gets
  // 401 and is repeated with them.
  auto got = Probe(url2);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Methods(srv_->Log("/auth-get")),
            (std::vector<std::string>{"HEAD 405", "GET 401", "GET 206"}));
}

// With no credential to offer, repeating the request cannot help: one HEAD and one GET are sent,
// and the error asks for authentication and names the operation and the host.
TEST_F(ProbeTest, UnansweredChallengeFailsWithoutRetries) {
  ASSERT_TRUE(
      srv_->SetRoute({{"path", "/auth"},
                      {"body", "x"},
                      {"auth", {{"scheme", "basic"}, {"user", "ann"}, {"password", "s3cret"}}}}));
  auto info = Probe(srv_->Url("/auth"));
  ASSERT_FALSE(info);
  auto te = core::AsTaskError(info.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kAuthRequired);
  EXPECT_EQ(te->op, "probe");
  EXPECT_EQ(te->host, "127.0.0.1");
  EXPECT_NE(te->message.find("no credential"), std::string::npos) << te->message;
  EXPECT_EQ(Methods(srv_->Log("/auth")), (std::vector<std::string>{"HEAD 401", "GET 401"}));
}

// max_retries counts the GETs after the first: a budget of 2 allows three GETs, which just reaches
// the good answer, while 1 allows two and both meet the 503. A Retry-After of 30 seconds is over
// the stack's maximum delay of 2000 ms, so the probe gives up after one GET instead of waiting
// less than it was told.
TEST_F(ProbeTest, RetriesHonourRetryAfter) {
  struct Row {
    std::string name;
    int max_retries;
    std::string retry_after;
    bool ok;
    size_t gets;
  } rows[] = {
      // HEAD and two GETs meet the 503; the third GET gets the file.
      {"recovers", 2, "1", true, 3},
      {"budget spent", 1, "1", false, 2},
      {"no retries", 0, "1", false, 1},
      {"wait beyond the maximum delay", 3, "30", false, 1},
      {"backoff without Retry-After", 2, "", true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stack_.Change([&](core::Settings& s) { s.downloads.retry.max_retries = row.max_retries; });
    RouteValue busy = {{"path", "/busy"},
                       {"status", 503},
                       {"next_after", 3},
                       {"next", {{"status", 200}, {"body", "ready"}}}};
    // Without the header the delay comes from the configured backoff, whose base is 10 ms in this
    // stack.
    if (!row.retry_after.empty()) busy["retry_after"] = row.retry_after;
    ASSERT_TRUE(srv_->SetRoute(busy));
    // Rows share one path, so the log is emptied to count just this row's GETs.
    ASSERT_TRUE(srv_->ClearLog());
    auto info = Probe(srv_->Url("/busy"));
    EXPECT_EQ(info.has_value(), row.ok) << (info ? "" : info.error().Message());
    size_t gets = 0;
    for (const auto& e : srv_->Log("/busy")) gets += e.method == "GET";
    EXPECT_EQ(gets, row.gets);
    if (info) {
      EXPECT_EQ(info->size, 5);
    } else {
      auto te = core::AsTaskError(info.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->kind, core::ErrorKind::kServerError);
      // The error stays marked retryable after the probe's own budget is spent, so a caller can
      // still decide to try later.
      EXPECT_TRUE(te->retryable);
    }
  }
}

TEST_F(ProbeTest, SlowHeadDoesNotFailTheProbe) {
  // Replaced before Probe() makes a requester, because a Requester keeps a reference to its
  // downloader.
  d_ = std::make_unique<Downloader>(Options{.probe_timeout = 500ms});
  ASSERT_TRUE(srv_->SetRoute({{"path", "/slow"},
                              {"body", "hello"},
                              {"delay", 3},
                              {"next_after", 1},
                              {"next", {{"delay", 0}}}}));
  // The first answer, the HEAD's, is delayed past the 500 ms timeout and the next comes at once.
  // The HEAD is only a help: losing it costs head_length, while the GET still finds the size.
  auto info = Probe(srv_->Url("/slow"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->head_length, -1);
}

TEST_F(ProbeTest, SlowGetIsARetryableTimeout) {
  // With no retries the first GET that times out ends the probe, which keeps the test short and
  // shows the error unaltered.
  stack_.Change([](core::Settings& s) { s.downloads.retry.max_retries = 0; });
  d_ = std::make_unique<Downloader>(Options{.probe_timeout = 300ms});
  ASSERT_TRUE(srv_->SetRoute({{"path", "/slow"}, {"body", "hello"}, {"delay", 3}}));
  auto info = Probe(srv_->Url("/slow"));
  ASSERT_FALSE(info);
  auto te = core::AsTaskError(info.error());
  ASSERT_TRUE(te) << info.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
  EXPECT_TRUE(te->retryable);
}

// The caller's own cancellation has to come back as ErrCanceled, not as a timeout or network error
// that might be retried.
TEST_F(ProbeTest, CancelledContextGivesItsOwnError) {
  ASSERT_TRUE(srv_->SetRoute({{"path", "/x"}, {"body", "x"}}));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto info = Probe(srv_->Url("/x"), false, ctx);
  ASSERT_FALSE(info);
  EXPECT_TRUE(core::Is(info.error(), core::ErrCanceled)) << info.error().Message();
}

// The same probe against nginx. The objects are declared so that the directory outlives the server
// and the downloader outlives the requester. There is no reporter here, which a requester has to
// accept.
TEST(ProbeNginx, PlainRealServer) {
  platform::ScopedTempDir dir("dovrik-probe-nginx");
  ASSERT_TRUE(testsupport::WriteGeneratedFile(dir.Path() + "/file.bin", 9, 123456));
  auto nginx = testsupport::Nginx::Start({.root = dir.Path()});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  testing::LoopbackStack stack;
  Downloader d;
  core::Task task;
  task.url = (*nginx)->Url("/file.bin");
  auto r = d.NewRequester(core::Context::Background(), stack.env(), task, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  auto src = (*r)->NewSource(core::Context::Background(), 0, SourceSpec{.url = task.url});
  ASSERT_TRUE(src);
  // keep is true on purpose: a server that honours ranges answers 206, and then there is no body
  // worth keeping.
  auto info = RunProbe(core::Context::Background(), **r, **src, true);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->size, 123456);
  EXPECT_TRUE(info->segmentable);
  EXPECT_FALSE(info->resp);  // a 206 is never kept
  EXPECT_EQ(info->head_length, 123456);
  EXPECT_FALSE(info->etag.empty());
  EXPECT_FALSE(info->last_modified.empty());
  EXPECT_EQ(info->name, "file.bin");
  EXPECT_EQ(info->accept_ranges, "bytes");
}

// Positions are inclusive, so 10-19/20 is the last half of 20 bytes, while 0-10/10 reaches one
// byte past the end and is refused. A total of "*" is given as -1, and "*" for the range, as sent
// with a 416, gives -1 for first and last. With both unknown the value says nothing and is
// refused. The unit is matched with its case.
TEST(ContentRange, Values) {
  struct Row {
    std::string value;
    bool ok;
    int64_t first = 0, last = 0, total = 0;
  } rows[] = {
      {"bytes 0-0/1000", true, 0, 0, 1000},
      {"  bytes=0-0/5 ", true, 0, 0, 5},
      {"bytes 0-0/*", true, 0, 0, -1},
      {"bytes */1000", true, -1, -1, 1000},
      {"bytes */0", true, -1, -1, 0},
      {"bytes 10-19/20", true, 10, 19, 20},
      {"bytes */*", false},
      {"bytes 5-3/10", false},
      {"bytes 0-10/10", false},
      {"bytes -1-3/10", false},
      {"items 0-1/2", false},
      {"Bytes 0-1/2", false},
      {"bytes 0-1", false},
      {"bytes 0-1/-5", false},
      {"bytes 0-1/x", false},
      {"bytes 1/2", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto cr = ParseContentRange(row.value);
    ASSERT_EQ(cr.has_value(), row.ok);
    // For a refused value there are no numbers to compare.
    if (!cr) continue;
    EXPECT_EQ(cr->first, row.first);
    EXPECT_EQ(cr->last, row.last);
    EXPECT_EQ(cr->total, row.total);
  }
}

// True means the whole wait passed, false that the context ended first. A context already
// cancelled gives false even for a wait of zero, and the 10 s call would hold up the test if it
// slept before looking at the context.
TEST(SleepCtx, EndsWithTheContext) {
  EXPECT_TRUE(SleepCtx(core::Context::Background(), 0ms));
  EXPECT_TRUE(SleepCtx(core::Context::Background(), 5ms));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_FALSE(SleepCtx(ctx, 0ms));
  EXPECT_FALSE(SleepCtx(ctx, 10s));
}

}  // namespace
}  // namespace dovrik::httpdl
