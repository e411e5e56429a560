/*
 * Tests the WebDAV downloader from PROPFIND to finished file: which credential is sent and when,
 * which answers are refused, how redirects are followed, and that passwords stay out of reports
 * and logs. Most cases use HTTPTestServer, where a route gives its first answer for next_after
 * requests and then switches to next, so that one path serves first the PROPFIND and then the
 * file. The server's request log shows what was really sent. Further tests repeat the main paths
 * against lighttpd and rclone, and the last ones check ParseURL, CanHandle, Authorizer and
 * AuthInfo without a server.
 */
#include "protocol/webdav/downloader.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "protocol/httpdl/downloader.h"
#include "protocol/httpdl/stack_testing.h"
#include "protocol/webdav/internal/client.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"
#include "support/real_servers.h"
#include "support/test_certs.h"
#include "support/wait.h"

namespace dovrik::webdav {
namespace {

using core::ErrorKind;
using testsupport::HTTPTestServer;
using testsupport::RouteValue;

// An unusual text on purpose: tests search reports and logs for it, and a hit can only mean that
// the password got there.
constexpr std::string_view kPassword = "url-pass-Kx93";

// Wraps props in a document with a single response. Both arguments go in unescaped, so they must
// already be valid XML. The XML declaration at the front is 38 characters long, and RefusedAnswers
// cuts it off by that number; a change to it must be made there too.
std::string Multistatus(std::string_view href, std::string_view props) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
      "<D:href>{}</D:href><D:propstat><D:prop>{}</D:prop><D:status>HTTP/1.1 200 OK</D:status>"
      "</D:propstat></D:response></D:multistatus>",
      href, props);
}

// The empty resourcetype is what marks a file as opposed to a collection. The ETag is the value
// ProbeTakesWhatTheHTTPProbeLacks expects back.
std::string FileProps(int64_t size) {
  return fmt::format(
      "<D:resourcetype/><D:getcontentlength>{}</D:getcontentlength><D:getetag>\"dav1\"</D:getetag>"
      "<D:getcontenttype>application/x-test</D:getcontenttype>",
      size);
}

// Keeps the log lines and the saved states of a job in memory, so that one search through All
// covers both places where a password could surface.
class Reports final : public core::NullReporter {
 public:
  void Log(int, std::string_view message, const core::StringMap& attrs) override {
    // Each method takes mu, so calls from several transfer threads may overlap.
    std::lock_guard lock(mu);
    std::string line(message);
    // Attributes are joined to the line as well, since a secret could sit in a value and not in
    // the message.
    for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
    lines.push_back(line);
  }
  core::Result<void> SaveState(const core::Bytes& state) override {
    std::lock_guard lock(mu);
    states.emplace_back(state.begin(), state.end());
    return {};
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    for (const auto& s : states) out += s + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines, states;
};

// Answers Get and FindForURL with its one credential.
class OneStore final : public core::CredentialStore {
 public:
  explicit OneStore(core::Credential c) : c_(std::move(c)) {}
  core::Result<std::optional<core::Credential>> FindForURL(
      const core::Context&, std::string_view, const std::vector<core::CredentialType>& types) override {
    ++finds;
    // A type that was not asked for is reported as nothing found and not as a failure; ResolveAuth
    // would turn a failure into a refusal of the whole request.
    if (std::find(types.begin(), types.end(), c_.type) == types.end()) {
      return std::optional<core::Credential>();
    }
    return std::optional<core::Credential>(c_);
  }
  core::Result<core::Credential> Get(const core::Context&, std::string_view id) override {
    if (id != c_.id) return core::Fail(core::Errorf("no credential {}", id));
    return c_;
  }
  // Counts searches by URL only. A lookup through Get leaves it at zero, and CredentialChoice
  // relies on that to tell a selected credential from a searched one.
  int finds = 0;

 private:
  core::Credential c_;
};

class WebDAVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HTTPTestServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
  }
  core::Env Env() {
    core::Env env = stack_.env();
    // Service logging is captured apart from the job's reporter, so tests can check both for the
    // password.
    env.logger = core::Logger(core::NewJSONHandler(daemon_log_, {}));
    return env;
  }
  // webdav://[user:password@]127.0.0.1:port + path
  std::string DavURL(std::string_view path, bool with_password = false) {
    std::string auth = with_password ? "user:" + std::string(kPassword) + "@" : "";
    return "webdav://" + auth + "127.0.0.1:" + std::to_string(srv_->Port()) + std::string(path);
  }
  // Every job gets the same id, temp directory and reporter. A test that runs several must empty
  // the temp directory between them or set another id and directory, or a later job would meet the
  // files of an earlier one.
  core::Job MakeJob(std::string url) {
    core::Job job;
    job.task.id = "task1";
    job.task.url = std::move(url);
    job.env = Env();
    job.dir = tmp_.Path();
    job.temp_dir = tmp_.Path() + "/tmp/task1";
    job.report = report_;
    return job;
  }
  core::Result<core::ProbeResult> Probe(std::string url) {
    return d_.Probe(core::Context::Background(), Env(), {.url = std::move(url)});
  }
  // Returns the PROPFINDs in the order of the server's log, so index 0 is the first attempt and
  // its missing or present Authorization header shows whether the credential went early.
  std::vector<testsupport::LoggedRequest> Propfinds(std::string_view path) {
    std::vector<testsupport::LoggedRequest> out;
    for (auto& r : srv_->Log(path)) {
      if (r.method == "PROPFIND") out.push_back(r);
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the downloader and the server have gone.
  platform::ScopedTempDir tmp_;
  httpdl::testing::LoopbackStack stack_;
  std::unique_ptr<HTTPTestServer> srv_;
  std::shared_ptr<core::MemoryWriter> daemon_log_ = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Reports> report_ = std::make_shared<Reports>();
  // Shorter than the 30 s default, so a server that does not answer fails the test sooner.
  Downloader d_{Options{.http = httpdl::New(), .stat_timeout = std::chrono::seconds(10)}};
};

// Runs the same download with a Basic and then a Digest challenge. The password comes from the URL
// and the connection is plain HTTP, so the client must wait for the challenge in both rounds.
TEST_F(WebDAVTest, FileWithURLPasswordDownloadsSegmented) {
  const int64_t size = 16 << 20;
  for (std::string scheme : {"basic", "digest"}) {
    SCOPED_TRACE(scheme);
    // The counts below are exact, so requests of the previous scheme must not remain in the log.
    ASSERT_TRUE(srv_->ClearLog());
    RouteValue auth = {{"scheme", scheme}, {"user", "user"}, {"password", std::string(kPassword)}};
    if (scheme == "digest") auth["algorithms"] = {"SHA-256", "MD5"};
    // The first answer has to last for two requests, the PROPFIND without a credential that gets
    // 401 and its repeat that gets 207. With a smaller next_after the repeat would already receive
    // the file's answer.
    ASSERT_TRUE(
        srv_->SetRoute({{"path", "/dav/file.bin"},
                        {"auth", auth},
                        {"status", 207},
                        {"content_type", "application/xml"},
                        {"body", Multistatus("/dav/file.bin", FileProps(size))},
                        {"next_after", 2},
                        {"next", {{"status", 200}, {"generate", {{"seed", 4}, {"size", size}}}}}}));
    core::Job job = MakeJob(DavURL("/dav/file.bin", true));
    job.task.options.connections = 4;
    auto result = d_.Run(core::Context::Background(), job);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)),
              testsupport::GeneratedSHA256(4, 0, size));

    auto finds = Propfinds("/dav/file.bin");
    ASSERT_EQ(finds.size(), 2u);
    EXPECT_FALSE(finds[0].HasHeader("Authorization"));  // plain HTTP: only after the challenge
    EXPECT_EQ(finds[1].Header("Authorization").value_or("").substr(0, scheme.size()),
              scheme == "basic" ? "Basic" : "Digest");
    EXPECT_EQ(finds[0].Header("Depth"), "0");
    EXPECT_EQ(finds[0].Header("Content-Type"), "application/xml; charset=\"utf-8\"");
    EXPECT_EQ(finds[0].Header("Accept"), "application/xml, text/xml");
    // The same length is checked on kPropfindBody itself in the AuthInfo test; a change to the
    // body has to update both.
    EXPECT_EQ(finds[0].body_length, 184);
    size_t gets = 0;
    // Only GETs answered 206 count, as they alone show that the file was fetched in ranges. The
    // comparison adds 0 or 1.
    for (auto& r : srv_->Log("/dav/file.bin")) gets += r.method == "GET" && r.status == 206;
    EXPECT_GE(gets, 2u);
    EXPECT_EQ(report_->All().find(kPassword), std::string::npos);
    EXPECT_EQ(daemon_log_->Contents().find(kPassword), std::string::npos);
    // Both rounds use the same task id, so leftovers of the Basic round could otherwise be picked
    // up by the Digest round.
    std::filesystem::remove_all(job.temp_dir);
  }
}

// A withheld password does not stop the run by itself. The PROPFIND goes out without it, and only
// the server's 401 ends the run, with the reason joined to the status in one message.
TEST_F(WebDAVTest, CredentialWithheldOverPlainHTTPUnderTheSetting) {
  stack_.Change([](core::Settings& s) { s.security.require_https_for_credentials = true; });
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/dav/f"},
       {"auth", {{"scheme", "basic"}, {"user", "user"}, {"password", std::string(kPassword)}}},
       {"status", 207},
       {"body", Multistatus("/dav/f", FileProps(3))}}));
  auto result = d_.Run(core::Context::Background(), MakeJob(DavURL("/dav/f", true)));
  ASSERT_FALSE(result.has_value());
  auto te = core::AsTaskError(result.error());
  EXPECT_EQ(te->kind, ErrorKind::kAuthRequired);
  EXPECT_EQ(te->message,
            "401 Unauthorized: a credential is configured but not sent over plain HTTP "
            "(security.requireHttpsForCredentials): use webdavs:// / https:// or disable the "
            "setting");
  // Looks at all requests for the path, because a single one with the header would already have
  // exposed the password.
  for (auto& r : srv_->Log("/dav/f")) EXPECT_FALSE(r.HasHeader("Authorization"));
  // The warning must also reach the job's reporter, where the user sees it, and not only the
  // returned error.
  EXPECT_NE(report_->All().find("a credential is configured but not sent over plain HTTP"),
            std::string::npos);
}

// Either status means that the server does not know the method. The first answer is used up by the
// PROPFIND, and the HTTP probe then meets the 200.
TEST_F(WebDAVTest, ServerWithoutPropfindIsPlainHTTP) {
  for (int status : {405, 501}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(
        srv_->SetRoute({{"path", "/plain.bin"},
                        {"status", status},
                        {"next_after", 1},
                        {"next", {{"status", 200}, {"generate", {{"seed", 2}, {"size", 5000}}}}}}));
    auto probe = Probe(DavURL("/plain.bin"));
    ASSERT_TRUE(probe.has_value()) << probe.error().Message();
    EXPECT_EQ(probe->kind, core::Kind::kWebDAV);
    EXPECT_EQ(probe->url, DavURL("/plain.bin"));
    // No PROPFIND result exists here, so the size can only come from the HTTP probe.
    EXPECT_EQ(probe->size, 5000);
  }
  EXPECT_NE(daemon_log_->Contents().find("webdav: server without PROPFIND support, using plain HTTP"),
            std::string::npos);
}

// The two probes complete each other: the HTTP answer is chunked and has no length, ETag or date,
// so those values must come from the multistatus.
TEST_F(WebDAVTest, ProbeTakesWhatTheHTTPProbeLacks) {
  // The href differs from the requested path in letter case and by a trailing slash, and the
  // answer still has to be accepted as the one for /dav/Doc.txt.
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/dav/Doc.txt"},
       {"status", 207},
       {"body",
        Multistatus("/dav/doc.txt/",
                    FileProps(77) +
                        "<D:getlastmodified>Wed, 01 May 2024 12:00:00 GMT</D:getlastmodified>")},
       {"next_after", 1},
       {"next",
        {{"status", 200},
         {"chunked", true},
         {"body", std::string(77, 'x')},
         {"content_type", ""}}}}));
  // The blanks and the fragment are part of the test: ParseURL trims the former and drops the
  // latter, and the request target checked at the end must show neither.
  auto probe = Probe("  dav://127.0.0.1:" + std::to_string(srv_->Port()) + "/dav/Doc.txt#frag ");
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->kind, core::Kind::kWebDAV);
  EXPECT_EQ(probe->size, 77);
  EXPECT_EQ(probe->etag, "\"dav1\"");
  EXPECT_EQ(probe->last_modified, "Wed, 01 May 2024 12:00:00 GMT");
  EXPECT_EQ(Propfinds("/dav/Doc.txt").at(0).target, "/dav/Doc.txt");
}

TEST_F(WebDAVTest, RefusedAnswers) {
  // Another loopback address makes this server a different host, which is what the redirect row
  // needs.
  auto other = HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(other.has_value());
  std::string collection = Multistatus("/dir/", "<D:resourcetype><D:collection/></D:resourcetype>");
  std::string many = "<D:multistatus xmlns:D=\"DAV:\">";
  // The hrefs run from /x0 to /x64, so none of them names the requested /dir/.
  for (int i = 0; i < 65; ++i) many += fmt::format("<D:response><D:href>/x{}</D:href><D:status>HTTP/1.1 200 OK</D:status></D:response>", i);
  many += "</D:multistatus>";
  struct Row {
    std::string name;
    RouteValue route;
    ErrorKind kind;
    std::string message;
  };
  // Each row gives the whole first answer and the exact error. The redirect row puts a token in
  // the query and expects REDACTED in the message, since error texts may end up in logs. The
  // ISO-8859-1 row reuses the collection document with its declaration replaced, so that the
  // encoding is its only fault.
  const Row rows[] = {
      {.name = "collection",
       .route = {{"status", 207}, {"body", collection}},
       .kind = ErrorKind::kUnsupported,
       .message = "directory: use ListDir"},
      {.name = "redirect to another origin",
       .route = {{"status", 307}, {"redirect", (*other)->Url("/x?token=secret")}},
       .kind = ErrorKind::kUnsupported,
       .message = "PROPFIND redirected to another host (" + (*other)->Url("/x?token=REDACTED") +
                  "): not followed"},
      {.name = "DOCTYPE",
       .route = {{"status", 207}, {"body", "<!DOCTYPE x><D:multistatus xmlns:D=\"DAV:\"/>"}},
       .kind = ErrorKind::kServerError,
       .message = "invalid WebDAV multistatus answer: DTD declarations are not allowed in "
                  "multistatus answers"},
      {.name = "HTML with 207",
       .route = {{"status", 207}, {"body", "<html><body>hi</body></html>"}},
       .kind = ErrorKind::kServerError,
       .message = "invalid WebDAV multistatus answer: not a multistatus document"},
      {.name = "ISO-8859-1",
       .route = {{"status", 207},
                 {"body", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + collection.substr(38)}},
       .kind = ErrorKind::kServerError,
       .message = "invalid WebDAV multistatus answer: unsupported XML encoding \"ISO-8859-1\""},
      {.name = "65 responses without a match",
       .route = {{"status", 207}, {"body", many}},
       .kind = ErrorKind::kServerError,
       .message = "invalid WebDAV multistatus answer: no answer for the requested resource"},
      {.name = "200 to PROPFIND",
       .route = {{"status", 200}},
       .kind = ErrorKind::kHTTP,
       .message = "200 OK"},
      {.name = "401 without credential",
       .route = {{"auth", {{"scheme", "basic"}, {"user", "u"}, {"password", "p"}}}},
       .kind = ErrorKind::kAuthRequired,
       .message = "401 Unauthorized: authentication required, store a credential for 127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = row.route;
    // All rows share one path, so each SetRoute replaces the route of the row before.
    route["path"] = "/dir/";
    ASSERT_TRUE(srv_->SetRoute(route));
    auto probe = Probe(DavURL("/dir/"));
    ASSERT_FALSE(probe.has_value());
    auto te = core::AsTaskError(probe.error());
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->op, "probe");
  }
  // Uses the route left behind by the last row, the 401 without a credential. A row added after
  // that one would change what this check sees.
  auto run = d_.Run(core::Context::Background(), MakeJob(DavURL("/dir/")));
  EXPECT_EQ(core::AsTaskError(run.error())->kind, ErrorKind::kAuthRequired);
}

// Fixes how often a credential from the URL is offered. Over plain HTTP the first PROPFIND goes
// without it, so two requests mean one try with the credential and one request means it was never
// sent.
TEST_F(WebDAVTest, CredentialRepeats) {
  struct Row {
    std::string name;
    RouteValue route;
    size_t propfinds;
    std::string error;  // empty: the stat succeeds
  };
  // The server expects "other" while the URL carries kPassword, so the credential is always
  // refused.
  const RouteValue wrong = {{"scheme", "basic"}, {"user", "user"}, {"password", "other"}};
  // A server may answer 404 to hide a resource from strangers, so a 404 without a credential is
  // worth one repeat with it, and a second 404 is believed. With Negotiate alone there is no
  // challenge the client can answer, so it stops after the first request.
  const Row rows[] = {
      {.name = "a hidden resource sees the credential once",
       .route = {{"status", 404}, {"next_after", 1}, {"next", {{"status", 207}}}},
       .propfinds = 2},
      {.name = "a second 404 is final",
       .route = {{"status", 404}},
       .propfinds = 2,
       .error = "404 Not Found"},
      {.name = "a refused Basic credential",
       .route = {{"auth", wrong}},
       .propfinds = 2,
       .error = "401 Unauthorized: the server rejected the credential"},
      {.name = "a refused Digest credential",
       .route = {{"auth", {{"scheme", "digest"}, {"user", "user"}, {"password", "other"}}}},
       .propfinds = 2,
       .error = "401 Unauthorized: the server rejected the credential"},
      {.name = "only unknown schemes",
       .route = {{"status", 401}, {"headers", {{"WWW-Authenticate", "Negotiate"}}}},
       .propfinds = 1,
       .error = "401 Unauthorized: the server only offers authentication schemes Dovrik does not "
                "support (Basic, Bearer and Digest are)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RouteValue route = row.route;
    route["path"] = "/f";
    route["body"] = Multistatus("/f", FileProps(5));
    // The assignment would create a next entry in rows that have none, hence the check first.
    if (route.contains("next")) route["next"]["body"] = Multistatus("/f", FileProps(5));
    ASSERT_TRUE(srv_->SetRoute(route));
    ASSERT_TRUE(srv_->ClearLog());
    auto prep = Probe(DavURL("/f", true));
    auto finds = Propfinds("/f");
    ASSERT_EQ(finds.size(), row.propfinds);
    EXPECT_FALSE(finds[0].HasHeader("Authorization"));
    if (row.error.empty()) {
      // The stat succeeded; the HTTP probe of the file may fail on this route, which is fine.
      EXPECT_TRUE(finds.back().HasHeader("Authorization"));
      continue;
    }
    ASSERT_FALSE(prep.has_value());
    EXPECT_EQ(core::AsTaskError(prep.error())->message, row.error);
  }
}

// Follows the order of choice in ResolveAuth through its visible effects: whether the store was
// searched, and whether the server accepted what was sent.
TEST_F(WebDAVTest, CredentialChoice) {
  ASSERT_TRUE(srv_->SetRoute(
      {{"path", "/f"},
       {"auth", {{"scheme", "basic"}, {"user", "user"}, {"password", std::string(kPassword)}}},
       {"status", 207},
       {"body", Multistatus("/f", FileProps(5))}}));
  struct Row {
    std::string name;
    core::Credential stored;
    std::string url;
    std::string credential_id;
    std::string error;  // empty: the PROPFIND is answered 207
    bool store_asked;
  };
  const core::Credential good{.id = "c1", .type = core::CredentialType::kBasic,
                              .username = "user", .secret = std::string(kPassword)};
  // In the row where the URL password wins, the stored secret is "wrong", so the probe could not
  // succeed with it. In the row with the user "someone", the stored credential is found but
  // belongs to "user"; it is dropped, the request goes out anonymously, and the error is the
  // server's 401.
  const Row rows[] = {
      {.name = "stored basic credential for the host",
       .stored = good, .url = DavURL("/f"), .store_asked = true},
      {.name = "user-only URL with a stored credential of that user",
       .stored = good, .url = "webdav://user@127.0.0.1:" + std::to_string(srv_->Port()) + "/f",
       .store_asked = true},
      {.name = "user-only URL with a stored credential of another user",
       .stored = good, .url = "webdav://someone@127.0.0.1:" + std::to_string(srv_->Port()) + "/f",
       .error = "401 Unauthorized: authentication required, store a credential for 127.0.0.1",
       .store_asked = true},
      {.name = "URL password wins, store not asked",
       .stored = core::Credential{.id = "c1", .type = core::CredentialType::kBasic,
                                  .username = "user", .secret = "wrong"},
       .url = DavURL("/f", true), .credential_id = "c1", .store_asked = false},
      {.name = "selected credential of another type",
       .stored = core::Credential{.id = "k", .type = core::CredentialType::kSSHKey},
       .url = DavURL("/f"), .credential_id = "k",
       .error = "the selected credential cannot be used for WebDAV (type ssh_key)",
       .store_asked = false},
      {.name = "selected credential missing",
       .stored = good, .url = DavURL("/f"), .credential_id = "nope",
       .error = "the selected credential does not exist", .store_asked = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store for each row, so finds starts at zero.
    auto store = std::make_shared<OneStore>(row.stored);
    core::Env env = Env();
    env.credentials = store;
    ASSERT_TRUE(srv_->ClearLog());
    auto probe = d_.Probe(core::Context::Background(), env,
                          {.url = row.url, .credential_id = row.credential_id});
    // Selected credentials are fetched by id through Get, so their rows expect false here although
    // the store was used.
    EXPECT_EQ(store->finds > 0, row.store_asked);
    if (row.error.empty()) {
      ASSERT_TRUE(probe.has_value()) << probe.error().Message();
      continue;
    }
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(core::AsTaskError(probe.error())->message, row.error);
  }
}

TEST_F(WebDAVTest, RedirectChainsOnOneOrigin) {
  // Builds the chain /r0 to /r1 and on to /r6. Each target carries a fragment, which must not
  // appear in the next request.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(srv_->SetRoute({{"path", fmt::format("/r{}", i)},
                                {"status", 302},
                                {"redirect", fmt::format("/r{}#f", i + 1)}}));
  }
  // Replaces the last link by a real answer, so that reaching /r5 from /r0 takes exactly five
  // redirects, the most that are followed.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/r5"},
                              {"status", 207},
                              {"body", Multistatus("/r5", FileProps(1))},
                              {"next_after", 1},
                              {"next", {{"status", 200}, {"body", "x"}}}}));
  auto five = Probe(DavURL("/r0"));
  ASSERT_TRUE(five.has_value()) << five.error().Message();
  EXPECT_EQ(Propfinds("/r5").at(0).target, "/r5");

  // Turns /r5 back into a redirect. The probe now needs a sixth hop and has to fail, although the
  // origin is the same throughout.
  ASSERT_TRUE(srv_->SetRoute({{"path", "/r5"}, {"status", 302}, {"redirect", "/r6"}}));
  auto six = Probe(DavURL("/r0"));
  ASSERT_FALSE(six.has_value());
  EXPECT_EQ(core::AsTaskError(six.error())->message, "too many PROPFIND redirects");
}

// Over https every credential goes with the first request, Bearer tokens included, and no answer
// may lead the PROPFIND to plain http.
TEST_F(WebDAVTest, OverHTTPS) {
  auto tls = HTTPTestServer::Start({.tls = true});
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  // The test server's own CA must be trusted for the handshake to succeed. The strict setting is
  // on to show that it does not hold credentials back from https.
  stack_.Change([&](core::Settings& s) {
    s.network.custom_ca_file = (*tls)->CAFile();
    s.security.require_https_for_credentials = true;
  });
  const std::string base = "webdavs://127.0.0.1:" + std::to_string((*tls)->Port());
  const int64_t size = 1 << 20;

  {
    SCOPED_TRACE("Basic from the URL");
    // Here next_after is 1 and not 2 as over plain HTTP: the credential goes with the first
    // PROPFIND, so no 401 uses up an answer.
    ASSERT_TRUE((*tls)->SetRoute(
        {{"path", "/b.bin"},
         {"auth", {{"scheme", "basic"}, {"user", "user"}, {"password", std::string(kPassword)}}},
         {"status", 207},
         {"body", Multistatus("/b.bin", FileProps(size))},
         {"next_after", 1},
         {"next", {{"status", 200}, {"generate", {{"seed", 6}, {"size", size}}}}}}));
    core::Job job = MakeJob("webdavs://user:" + std::string(kPassword) + "@127.0.0.1:" +
                            std::to_string((*tls)->Port()) + "/b.bin");
    job.task.options.connections = 2;
    auto result = d_.Run(core::Context::Background(), job);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)), testsupport::GeneratedSHA256(6, 0, size));
    std::vector<testsupport::LoggedRequest> finds;
    for (auto& r : (*tls)->Log("/b.bin")) {
      if (r.method == "PROPFIND") finds.push_back(r);
    }
    ASSERT_EQ(finds.size(), 1u);  // no 401 round first
    EXPECT_EQ(finds[0].Header("Authorization").value_or("").substr(0, 6), "Basic ");
    EXPECT_EQ(report_->All().find(kPassword), std::string::npos);
    EXPECT_EQ(daemon_log_->Contents().find(kPassword), std::string::npos);
    std::filesystem::remove_all(job.temp_dir);
  }
  {
    SCOPED_TRACE("Bearer from the store");
    ASSERT_TRUE((*tls)->SetRoute(
        {{"path", "/t.bin"},
         {"status", 207},
         {"body", Multistatus("/t.bin", FileProps(size))},
         {"next_after", 1},
         {"next", {{"status", 200}, {"generate", {{"seed", 7}, {"size", size}}}}}}));
    core::Job job = MakeJob(base + "/t.bin");
    // Another id and temp directory keep this job apart from the one in the block above.
    job.task.id = "task2";
    job.temp_dir = tmp_.Path() + "/tmp/task2";
    job.task.options.connections = 2;
    job.env.credentials = std::make_shared<OneStore>(core::Credential{
        .id = "tok", .type = core::CredentialType::kBearer, .secret = "tok-Zq81"});
    auto result = d_.Run(core::Context::Background(), job);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)), testsupport::GeneratedSHA256(7, 0, size));
    size_t propfinds = 0, gets = 0;
    for (auto& r : (*tls)->Log("/t.bin")) {
      // Checked for every request: the PROPFIND gets the token from the client, while the GETs get
      // it through the hook that Run installs with Authorizer.
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-Zq81") << r.method;
      propfinds += r.method == "PROPFIND";
      gets += r.method == "GET";
    }
    EXPECT_EQ(propfinds, 1u);
    EXPECT_GE(gets, 1u);
  }
  {
    SCOPED_TRACE("redirect to plain http");
    ASSERT_TRUE(srv_->SetRoute(
        {{"path", "/plain"}, {"status", 207}, {"body", Multistatus("/plain", FileProps(1))}}));
    // A 307 keeps the method, so following it would repeat the PROPFIND, credential and all, on
    // the plain http server.
    ASSERT_TRUE(
        (*tls)->SetRoute({{"path", "/down"}, {"status", 307}, {"redirect", srv_->Url("/plain")}}));
    auto probe = d_.Probe(core::Context::Background(), Env(),
                          {.url = "webdavs://user:" + std::string(kPassword) + "@127.0.0.1:" +
                                  std::to_string((*tls)->Port()) + "/down"});
    ASSERT_FALSE(probe.has_value());
    auto te = core::AsTaskError(probe.error());
    EXPECT_EQ(te->kind, ErrorKind::kUnsupported);
    EXPECT_EQ(te->message,
              "PROPFIND redirected to another host (" + srv_->Url("/plain") + "): not followed");
    // The error alone would not prove that nothing was sent; the empty log of the target does.
    EXPECT_TRUE(srv_->Log("/plain").empty());
  }
}

// The same path as the Basic block of OverHTTPS, but against a real server: TLS, a credential sent
// at once, and a 64 MiB file large enough to be split among four connections.
TEST(LighttpdWebDAV, BasicOverHTTPSSegmented) {
  platform::ScopedTempDir root, certs_dir;
  const int64_t size = 64 << 20;
  std::filesystem::create_directories(root.Path() + "/private");
  ASSERT_TRUE(testsupport::WriteGeneratedFile(root.Path() + "/private/big.bin", 21, size));
  auto certs = testsupport::MakeTestCertificates(certs_dir.Path());
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  // The digest list also takes method "basic", so this server asks for Basic in spite of the
  // field's name.
  auto lt = testsupport::Lighttpd::Start(
      {.root = root.Path(),
       .digest = {{.path = "/private/", .realm = "R", .method = "basic",
                   .user = "alice", .password = std::string(kPassword)}},
       .webdav = true,
       .cert_file = certs->cert_file,
       .key_file = certs->key_file});
  ASSERT_TRUE(lt.has_value()) << lt.error().Message();
  // Makes sure that the server really runs with TLS; over plain http the checks for an early
  // credential would mean something else.
  ASSERT_EQ((*lt)->Url("/").substr(0, 8), "https://");
  httpdl::testing::LoopbackStack stack;
  // The strict setting holds credentials back from plain http only.
  stack.Change([&](core::Settings& s) {
    s.network.custom_ca_file = certs->ca_file;
    s.security.require_https_for_credentials = true;
  });
  Downloader d{Options{.http = httpdl::New()}};
  platform::ScopedTempDir tmp;
  core::Job job;
  job.task.id = "task1";
  job.task.url = "webdavs://alice:" + std::string(kPassword) + "@127.0.0.1:" +
                 std::to_string((*lt)->Port()) + "/private/big.bin";
  job.task.options.connections = 4;
  job.env = stack.env();
  job.dir = tmp.Path();
  job.temp_dir = tmp.Path() + "/t";
  auto report = std::make_shared<Reports>();
  job.report = report;
  auto result = d.Run(core::Context::Background(), job);
  ASSERT_TRUE(result.has_value()) << result.error().Message() << (*lt)->ErrorLog();
  EXPECT_EQ(result->size, size);
  EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)), testsupport::GeneratedSHA256(21, 0, size));
  EXPECT_EQ(report->All().find(kPassword), std::string::npos);

  // lighttpd writes its log late; wait for the PROPFIND and a few ranges.
  auto ranged_in = [](const std::vector<std::string>& lines) {
    // Counts the log lines of GETs answered 206. The quote before the method and the one before
    // the status tie the match to the request field and the code after it.
    size_t n = 0;
    for (const auto& line : lines) {
      n += line.starts_with("\"GET ") && line.find("\" 206 ") != std::string::npos;
    }
    return n;
  };
  // Declared outside the wait, so the last lines read stay available to the checks below even when
  // the time runs out.
  std::vector<std::string> log;
  (void)testsupport::WaitUntil(
      [&] {
        log = (*lt)->AccessLog();
        // Only the ranges are waited for. The result of the wait is not used, as the checks after
        // it fail by themselves if lines are missing.
        return ranged_in(log) >= 2;
      },
      std::chrono::seconds(20));
  size_t ranged = 0;
  bool propfind = false;
  for (const auto& line : log) {
    SCOPED_TRACE(line);
    if (line.starts_with("\"PROPFIND ")) {
      propfind = true;
      // The PROPFIND's line must show both the 207 and the Basic scheme, so this holds for each
      // PROPFIND logged and not just for one of them.
      EXPECT_NE(line.find("\" 207 "), std::string::npos);  // answered at once, no 401 first
      EXPECT_NE(line.find("\"Basic "), std::string::npos);
    }
    ranged += line.starts_with("\"GET ") && line.find("\" 206 ") != std::string::npos;
  }
  EXPECT_TRUE(propfind);
  EXPECT_GE(ranged, 2u);
}

// rclone's WebDAV server answers PROPFIND in its own way (a multistatus of its own making, a
// collection's href with a trailing slash); a file downloads and a folder is refused.
TEST(RcloneWebDAV, PropfindAndDownloadWithBasic) {
  platform::ScopedTempDir root;
  const int64_t size = 4 << 20;
  std::filesystem::create_directories(root.Path() + "/Ordner/sub");
  ASSERT_TRUE(
      testsupport::WriteGeneratedFile(root.Path() + "/Ordner/d\xc3\xa9j\xc3\xa0 vu.bin", 31, size));
  auto rc = testsupport::RcloneWebDAV::Start(
      {.root = root.Path(), .user = "bob", .password = std::string(kPassword)});
  ASSERT_TRUE(rc.has_value()) << rc.error().Message();
  httpdl::testing::LoopbackStack stack;
  Downloader d{Options{.http = httpdl::New()}};
  const std::string host = "127.0.0.1:" + std::to_string((*rc)->Port());
  // The percent-encoded form of the name created above: the bytes c3 a9 and c3 a0 become %C3%A9
  // and %C3%A0, and the space becomes %20.
  const std::string file = "/Ordner/d%C3%A9j%C3%A0%20vu.bin";
  const std::string with_pass = "webdav://bob:" + std::string(kPassword) + "@" + host;

  auto probe = d.Probe(core::Context::Background(), stack.env(), {.url = with_pass + file});
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->kind, core::Kind::kWebDAV);
  EXPECT_EQ(probe->size, size);

  // The URL has no trailing slash while the server's href for a folder has one, so the refusal
  // also shows that the two are matched.
  auto dir = d.Probe(core::Context::Background(), stack.env(), {.url = with_pass + "/Ordner/sub"});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(core::AsTaskError(dir.error())->message, "directory: use ListDir");

  // The same file without a user in the URL must end in an authentication error, which shows that
  // the successful probe before it depended on the password.
  auto anonymous = d.Probe(core::Context::Background(), stack.env(), {.url = "webdav://" + host + file});
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(core::AsTaskError(anonymous.error())->kind, ErrorKind::kAuthRequired);

  platform::ScopedTempDir tmp;
  core::Job job;
  job.task.id = "task1";
  job.task.url = with_pass + file;
  job.task.options.connections = 3;
  job.env = stack.env();
  job.dir = tmp.Path();
  job.temp_dir = tmp.Path() + "/t";
  auto report = std::make_shared<Reports>();
  job.report = report;
  auto result = d.Run(core::Context::Background(), job);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)), testsupport::GeneratedSHA256(31, 0, size));
  EXPECT_EQ(report->All().find(kPassword), std::string::npos);
}

// A password in the URL is used over plain HTTP here because the stack keeps its own settings,
// which do not demand https. The server asks for Digest, once with each algorithm.
TEST(LighttpdWebDAV, DigestOverPlainHTTPSegmented) {
  platform::ScopedTempDir root;
  const int64_t size = 16 << 20;
  // The folder lies under the protected path as well, so the refusal of a collection is reached
  // only after a successful Digest exchange.
  std::filesystem::create_directories(root.Path() + "/private/dir");
  ASSERT_TRUE(testsupport::WriteGeneratedFile(root.Path() + "/private/big file.bin", 9, size));
  for (std::string algorithm : {"MD5", "SHA-256"}) {
    SCOPED_TRACE(algorithm);
    // Started inside the loop, so each algorithm has its own server, and it stops at the end of
    // the round.
    auto lt = testsupport::Lighttpd::Start(
        {.root = root.Path(),
         .digest = {{.path = "/private/", .realm = "R", .algorithm = algorithm,
                     .user = "alice", .password = std::string(kPassword)}},
         .webdav = true});
    ASSERT_TRUE(lt.has_value()) << lt.error().Message();
    httpdl::testing::LoopbackStack stack;
    Downloader d{Options{.http = httpdl::New()}};
    std::string base = "webdav://alice:" + std::string(kPassword) + "@127.0.0.1:" +
                       std::to_string((*lt)->Port());

    auto probe = d.Probe(core::Context::Background(), stack.env(),
                         {.url = base + "/private/big%20file.bin"});
    ASSERT_TRUE(probe.has_value()) << probe.error().Message();
    EXPECT_EQ(probe->size, size);
    // Shows that the HTTP probe got through authentication too, since it has to learn that the
    // server serves ranges.
    EXPECT_TRUE(probe->segmentable);

    auto dir = d.Probe(core::Context::Background(), stack.env(), {.url = base + "/private/dir"});
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(core::AsTaskError(dir.error())->message, "directory: use ListDir");

    platform::ScopedTempDir tmp;
    core::Job job;
    job.task.id = "task1";
    job.task.url = base + "/private/big%20file.bin";
    job.task.options.connections = 4;
    job.env = stack.env();
    job.dir = tmp.Path();
    job.temp_dir = tmp.Path() + "/t";
    auto report = std::make_shared<Reports>();
    job.report = report;
    auto result = d.Run(core::Context::Background(), job);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*testsupport::FileSHA256(result->files.at(0)), testsupport::GeneratedSHA256(9, 0, size));
    EXPECT_EQ(report->All().find(kPassword), std::string::npos);
  }
}

TEST(ParseURL, SchemesAndRefusals) {
  struct Row {
    std::string url;
    std::string http;  // empty: refused with error
    std::string error;
  };
  // Only the scheme is lower-cased; "Host.Example" keeps its letters. A missing path becomes "/",
  // user information and fragment disappear, and port and query stay. The last row fails in the
  // general URL parser, because "zz" is not a pair of hex digits.
  const Row rows[] = {
      {.url = "DAV://Host.Example/a#frag", .http = "http://Host.Example/a"},
      {.url = "webdavs://h.example", .http = "https://h.example/"},
      {.url = "davs://u:p@h.example:8443/x?y=1", .http = "https://h.example:8443/x?y=1"},
      {.url = "https://h.example/f", .http = "https://h.example/f"},
      {.url = "ftp://h.example/f",
       .error = "not a WebDAV URL (webdav://, webdavs://, dav://, davs://, http:// or https://)"},
      {.url = "webdav:///f", .error = "WebDAV URL without host"},
      {.url = "webdav://h/%zz", .error = "invalid WebDAV URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto t = ParseURL(row.url);
    if (!row.error.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(core::AsTaskError(t.error())->message, row.error);
      EXPECT_EQ(core::AsTaskError(t.error())->kind, ErrorKind::kInvalidInput);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->http.String(), row.http);
  }
}

TEST(CanHandle, SchemesAndKinds) {
  // Built without options, so the constructor supplies the HTTP downloader and both timeouts.
  Downloader d;
  EXPECT_EQ(d.Name(), "webdav");
  struct Row {
    std::string url;
    core::Kind kind;
    bool want;
  };
  // The https rows differ only in kind: the scheme says nothing about WebDAV, so the kind has to.
  // The last row shows that the kind alone is not enough either.
  const Row rows[] = {
      {.url = "webdavs://h/f", .kind = core::Kind::kNone, .want = true},
      {.url = "webdavs://h/f", .kind = core::Kind::kHTTP, .want = true},
      {.url = "webdavs://h/f", .kind = core::Kind::kWebDAV, .want = true},
      {.url = "webdavs://h/f", .kind = core::Kind::kFTP, .want = false},
      {.url = "https://h/f", .kind = core::Kind::kNone, .want = false},
      {.url = "https://h/f", .kind = core::Kind::kWebDAV, .want = true},
      {.url = "webdav:///f", .kind = core::Kind::kNone, .want = false},
      {.url = "ftp://h/f", .kind = core::Kind::kWebDAV, .want = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    core::Task t;
    t.url = row.url;
    t.kind = row.kind;
    EXPECT_EQ(d.CanHandle(t), row.want);
  }
}

TEST(Authorizer, BearerOnlyToTheHostAndNeverDowngraded) {
  core::Settings settings = core::DefaultSettings("");
  // The lenient setting is chosen so that a refusal over http below can only come from final_https
  // and not from the settings.
  settings.security.require_https_for_credentials = false;
  core::Env env;
  env.settings = [settings] { return std::make_shared<const core::Settings>(settings); };
  struct Row {
    std::string url;
    bool final_https;
    bool want;
  };
  // The first row differs from the hook's host in letter case and must still match. The last two
  // send the same http request: with final_https true the token stays back, with false it is
  // added.
  const Row rows[] = {
      {.url = "https://DAV.example/f", .final_https = true, .want = true},
      {.url = "https://other.example/f", .final_https = true, .want = false},
      {.url = "http://dav.example/f", .final_https = true, .want = false},
      {.url = "http://dav.example/f", .final_https = false, .want = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto hook = Authorizer(env, "dav.example", row.final_https, "Bearer tok");
    core::HTTPRequest req;
    req.url = *core::ParseURL(row.url);
    // An error object that converts to false means success, so the hook must accept each request,
    // including those it leaves without the header.
    EXPECT_FALSE(hook(req));
    EXPECT_EQ(req.header.Has("Authorization"), row.want);
  }
  // An Env without settings counts as strict, so the request that was given the token in the last
  // row is now sent without it.
  auto strict = Authorizer(core::Env{}, "dav.example", false, "Bearer tok");
  core::HTTPRequest req;
  req.url = *core::ParseURL("http://dav.example/f");
  EXPECT_FALSE(strict(req));
  EXPECT_FALSE(req.header.Has("Authorization"));
}

TEST(AuthInfo, HeaderTokenAndDataURL) {
  // An empty password is still a password: the header encodes "u:", which is dTo= in Base64, and
  // the data URL keeps the colon in "u:@h". Token stays empty because Basic travels in the URL.
  AuthInfo basic{.cred = core::Credential{.type = core::CredentialType::kBasic,
                                          .username = "u",
                                          .secret = ""}};
  EXPECT_EQ(basic.Header(), "Basic dTo=");
  EXPECT_EQ(basic.Token(), "");
  EXPECT_EQ(basic.DataURL(*core::ParseURL("https://h/f")), "https://u:@h/f");
  AuthInfo bearer{.cred = core::Credential{.type = core::CredentialType::kBearer, .secret = "t"}};
  EXPECT_EQ(bearer.Token(), "Bearer t");
  // With Bearer it is the other way round: the URL stays unchanged and the token has to go in the
  // header. Each credential thus travels by exactly one of the two ways.
  EXPECT_EQ(bearer.DataURL(*core::ParseURL("https://h/f")), "https://h/f");
  EXPECT_EQ(kPropfindBody.size(), 184u);
}

}  // namespace
}  // namespace dovrik::webdav
