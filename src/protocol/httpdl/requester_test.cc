/*
 * Checks the requester without a network: a scripted transport answers each request in memory and
 * keeps what it saw, and a fake factory records the client options it was asked for. Most tests
 * build a rig, take a source from it and then call one stage, either Build for the headers, Do for
 * redirects, or Send for time limits and cancellation. The error mappers TransportErr and
 * StatusError are called directly with prepared input. The run's configuration is fixed when a
 * requester is made, so tests that depend on a changed setting ask the rig's Downloader for a new
 * requester afterwards. Log lines are counted through a recording reporter.
 */
#include "protocol/httpdl/requester.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/classify.h"
#include "core/settings.h"
#include "netx/factory.h"
#include "protocol/httpdl/errors.h"
#include "protocol/httpdl/test_util_testing.h"

namespace dovrik::httpdl {
namespace {

using std::chrono::milliseconds;
using testing::FakeFactory;
using testing::RecordingReporter;
using testing::Reply;
using testing::ScriptedTransport;

core::Task TaskFor(std::string url) {
  core::Task t;
  t.id = "T1";
  t.url = std::move(url);
  return t;
}

// A requester over a scripted transport, with settings that the test may change first.
struct RequesterRig {
  // Builds the whole chain from transport to factory, environment and requester. The requester
  // made here sees the default settings, as nothing can change the member before the constructor
  // has run. The clock is held by pointer and must outlive the rig.
  explicit RequesterRig(core::Task task, ScriptedTransport::Answer answer = nullptr,
                        core::RedirectPolicy factory_policy = nullptr,
                        const core::Clock* clock = &core::SystemClock())
      : d(Options{.clock = clock}) {
    // Without a script each request gets an empty success, which is enough for tests that only
    // build requests or map errors.
    if (!answer) answer = [](const core::HTTPRequest&) { return Reply(200); };
    transport = std::make_shared<ScriptedTransport>(std::move(answer));
    factory = std::make_shared<FakeFactory>(transport, std::move(factory_policy));
    env.http = factory;
    env.version = "9.9";
    // Reads the member at every call, so a NewRequester call made after a change of settings gets
    // the new values. It captures this, so a rig must stay where it was constructed.
    env.settings = [this] { return std::make_shared<const core::Settings>(settings); };
    report = std::make_shared<RecordingReporter>();
    auto r = d.NewRequester(core::Context::Background(), env, task, report);
    EXPECT_TRUE(r) << core::ErrorText(r);
    if (r) req = std::move(*r);
  }
  std::shared_ptr<Source> Src(std::string url, SourceSpec given = {}) {
    // The url argument replaces whatever URL the given spec holds, so callers fill in only the
    // other fields, such as header or prepare.
    given.url = std::move(url);
    auto s = req->NewSource(core::Context::Background(), 0, std::move(given));
    EXPECT_TRUE(s) << core::ErrorText(s);
    return s ? *s : nullptr;
  }

  core::Settings settings = core::DefaultSettings("");
  Downloader d;
  core::Env env;
  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<FakeFactory> factory;
  std::shared_ptr<RecordingReporter> report;
  // Declared last and so destroyed first, while the Downloader it refers to and the settings
  // behind env still exist.
  std::unique_ptr<Requester> req;
};

// With no factory in the environment there is nothing to send with, and the call fails as an
// internal task error instead of using a null pointer later, at the first request.
TEST(NewRequester, NeedsAFactory) {
  Downloader d;
  auto r = d.NewRequester(core::Context::Background(), core::Env{}, TaskFor("http://h/"), nullptr);
  ASSERT_FALSE(r);
  auto te = core::As<core::TaskError>(r.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kInternal);
  EXPECT_EQ(te->op, "connect");
  EXPECT_EQ(te->message, "no HTTP client factory");
}

TEST(NewRequester, AsksTheFactoryForAFollowingClientAndClassifiesItsError) {
  auto transport = std::make_shared<ScriptedTransport>(nullptr);
  core::Env env;
  auto factory = std::make_shared<FakeFactory>(transport);
  env.http = factory;
  Downloader d;
  core::Task t = TaskFor("http://h/");
  t.options.proxy = "socks5://127.0.0.1:1080";
  // Works without a reporter too: a null one is accepted, and no request is sent here, so the
  // transport needs no script.
  ASSERT_TRUE(d.NewRequester(core::Context::Background(), env, t, nullptr));
  EXPECT_EQ(factory->asked.proxy, "socks5://127.0.0.1:1080");
  // The client itself gets no time limit, since a limit on the whole request would also cover the
  // body of a long download. The wait for headers is limited in Send, separately for each request.
  EXPECT_EQ(factory->asked.timeout, core::Duration{0});
  EXPECT_FALSE(factory->asked.no_redirect);
  EXPECT_EQ(factory->asked.max_redirects, 10);
  EXPECT_TRUE(factory->asked.disable_http2);

  Downloader h2({.allow_http2 = true});
  ASSERT_TRUE(h2.NewRequester(core::Context::Background(), env, t, nullptr));
  EXPECT_FALSE(factory->asked.disable_http2);

  // The text speaks of both a proxy and a refused connection, and the kind expected is the proxy
  // one. Retry and display code that looks at the kind would otherwise take the target server for
  // the refusing side.
  env.http = std::make_shared<FakeFactory>(
      transport, nullptr, core::Error::New("proxyconnect tcp: connection refused"));
  auto r = d.NewRequester(core::Context::Background(), env, t, nullptr);
  ASSERT_FALSE(r);
  ASSERT_TRUE(core::As<core::TaskError>(r.error()));
  EXPECT_EQ(core::As<core::TaskError>(r.error())->kind, core::ErrorKind::kProxy);
  EXPECT_EQ(core::As<core::TaskError>(r.error())->op, "connect");
}

// The task of the header tests: ordinary and secret headers, a referer and stored secrets.
core::Task HeaderTask() {
  // The host is written in mixed case on purpose: the tests ask for files.example.com, so secrets
  // arrive only if hosts are compared without regard to case. The lower-case header names below
  // check the same for header keys.
  core::Task t = TaskFor("https://Files.Example.com/a.iso");
  t.referer = "https://ref.example/page";
  t.options.headers = {{"x-custom", "1"}, {"authorization", "Bearer task"}, {"User-Agent", "hdr"}};
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->headers = {{"X-Session-Id", "sess"}};
  t.secrets->cookies = "c=1";
  return t;
}

// Ordinary headers go to every host, while secret ones depend on the request's host and scheme.
// The port plays no part, so files.example.com:8443 still counts as the task's host. A parent
// domain does not qualify, as only names below the task's host do. The last row keeps the host but
// goes from an https source to an http URL, which removes the cookies and session header along
// with the credential.
TEST(Build, HeaderClasses) {
  struct Row {
    std::string name;
    std::string source;  // the source's starting URL
    std::string url;     // the request URL
    bool secrets;        // secret headers expected
  } rows[] = {
      {"the task's host", "https://files.example.com/a.iso", "https://files.example.com/a.iso",
       true},
      {"the task's host in another case with a final dot", "https://files.example.com/a.iso",
       "https://FILES.example.com./a.iso", true},
      {"another port of the task's host", "https://files.example.com/a.iso",
       "https://files.example.com:8443/a.iso", true},
      {"another host", "https://mirror.example.net/a.iso", "https://mirror.example.net/a.iso",
       false},
      // Where a redirect of the task's host may lead with the secrets.
      {"a subdomain", "https://dl.files.example.com/a.iso", "https://dl.files.example.com/a.iso",
       true},
      {"the parent domain", "https://example.com/a.iso", "https://example.com/a.iso", false},
      {"downgraded from https", "https://files.example.com/a.iso", "http://files.example.com/a.iso",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequesterRig rig(HeaderTask());
    rig.settings.security.require_https_for_credentials = false;
    auto src = rig.Src(row.source);
    // The hook adds a header that belongs to this one request. Range must come out next to the
    // task's headers, so the hook may not replace what the other classes have set.
    auto req = rig.req->Build(core::Context::Background(), *src, "GET", row.url,
                              [](core::Header& h) { h.Set("Range", "bytes=0-"); });
    ASSERT_TRUE(req) << core::ErrorText(req);
    const core::Header& h = req->header;
    EXPECT_EQ(h.Get("X-Custom"), "1");
    EXPECT_EQ(h.Get("User-Agent"), "hdr");
    EXPECT_EQ(h.Get("Referer"), "https://ref.example/page");
    EXPECT_EQ(h.Get("Accept-Encoding"), "identity");
    EXPECT_EQ(h.Get("Range"), "bytes=0-");
    EXPECT_EQ(h.Has("Authorization"), row.secrets);
    EXPECT_EQ(h.Has("X-Session-Id"), row.secrets);
    // Get returns an empty string for a missing header, so this one comparison covers both the
    // cookie's value and its absence.
    EXPECT_EQ(h.Get("Cookie"), row.secrets ? "c=1" : "");
  }
}

// Each of the three builds drops the secrets again, but the reporter gets one line. A download
// sends many requests to the same redirected URL, and a line for each would flood the task log.
TEST(Build, DowngradeWarnsOnce) {
  RequesterRig rig(HeaderTask());
  auto src = rig.Src("https://files.example.com/a.iso");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.req->Build(core::Context::Background(), *src, "GET",
                               "http://files.example.com/a.iso"));
  }
  EXPECT_EQ(rig.report->Count(
                "redirected from HTTPS to plain HTTP: credentials and session secrets are not sent"),
            1u);
}

TEST(Build, NoCredentialOverPlainHTTPWhenHTTPSIsRequired) {
  core::Task t = HeaderTask();
  // The task and the source both start at http, so this is no downgrade. Only the credential is
  // withheld, under the default setting, while a downgrade would have removed the cookie as well.
  t.url = "http://files.example.com/a.iso";
  RequesterRig rig(t);
  auto src = rig.Src("http://files.example.com/a.iso");
  for (int i = 0; i < 2; ++i) {
    auto req = rig.req->Build(core::Context::Background(), *src, "GET",
                              "http://files.example.com/a.iso");
    ASSERT_TRUE(req);
    EXPECT_FALSE(req->header.Has("Authorization"));
    // Session cookies are no credential: they go to the task's own host as before.
    EXPECT_EQ(req->header.Get("Cookie"), "c=1");
  }
  auto lines = rig.report->Lines();
  ASSERT_EQ(rig.report->Count(
                "credential not sent over plain HTTP (security.requireHttpsForCredentials)"),
            1u);
  EXPECT_EQ(lines.front().level, 4);
  EXPECT_EQ(lines.front().attrs.at("host"), "files.example.com");
}

// Shows who wins when a header is given twice. The user_agent option beats the User-Agent header,
// the task's own Referer header beats its referer field, and a source's header beats the task's.
TEST(Build, UserAgentRefererAndSourceHeaders) {
  core::Task t = HeaderTask();
  t.options.user_agent = "opt-ua";
  t.options.headers["Referer"] = "https://own.example/";
  RequesterRig rig(t);
  core::Header extra;
  extra.Set("X-Custom", "from-source");
  // A source may not change this one: the request still says identity. With a coded body, lengths
  // and byte ranges would count the coded bytes and not those of the file.
  extra.Set("Accept-Encoding", "gzip");
  auto src = rig.Src("https://files.example.com/a.iso", {.header = extra});
  auto req = rig.req->Build(core::Context::Background(), *src, "HEAD",
                            "https://files.example.com/a.iso");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "HEAD");
  EXPECT_EQ(req->header.Get("User-Agent"), "opt-ua");
  EXPECT_EQ(req->header.Get("Referer"), "https://own.example/");
  EXPECT_EQ(req->header.Get("X-Custom"), "from-source");
  EXPECT_EQ(req->header.Get("Accept-Encoding"), "identity");

  // A task with no headers at all shows the defaults: the product name with env.version as the
  // user agent, and no Referer.
  RequesterRig plain(TaskFor("https://h.example/f"));
  auto s2 = plain.Src("https://h.example/f");
  auto r2 = plain.req->Build(core::Context::Background(), *s2, "GET", "https://h.example/f");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->header.Get("User-Agent"), "Dovrik/9.9");
  EXPECT_FALSE(r2->header.Has("Referer"));
}

TEST(Build, Failures) {
  RequesterRig rig(TaskFor("https://h.example/f"));
  auto src = rig.Src("https://h.example/f");
  // The bracket of the IPv6 literal is never closed, so the URL does not parse. The source itself
  // is fine, which shows that Build parses the URL it is given and does not fall back to the
  // source's.
  auto bad = rig.req->Build(core::Context::Background(), *src, "GET", "http://[::1");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(core::As<core::TaskError>(bad.error()));
  EXPECT_EQ(core::As<core::TaskError>(bad.error())->kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(core::As<core::TaskError>(bad.error())->message, "invalid URL");

  auto own = core::NewError(core::ErrorKind::kForbidden, "connect", "signing refused");
  auto s1 = rig.Src("https://h.example/f",
                    {.prepare = [own](core::HTTPRequest&) { return core::Error(own); }});
  auto r1 = rig.req->Build(core::Context::Background(), *s1, "GET", "https://h.example/f");
  ASSERT_FALSE(r1);
  // Compares pointers, so the hook's task error has to come back as the same object. A copy or a
  // wrapper around it with the same text would fail.
  EXPECT_EQ(core::As<core::TaskError>(r1.error()), own);

  auto s2 = rig.Src("https://h.example/f", {.prepare = [](core::HTTPRequest&) {
                                              return core::Error::New("no key");
                                            }});
  auto r2 = rig.req->Build(core::Context::Background(), *s2, "GET", "https://h.example/f");
  ASSERT_FALSE(r2);
  ASSERT_TRUE(core::As<core::TaskError>(r2.error()));
  EXPECT_EQ(core::As<core::TaskError>(r2.error())->kind, core::ErrorKind::kAuthRequired);
  EXPECT_EQ(core::As<core::TaskError>(r2.error())->message, "request preparation failed: no key");
  // The same hook would fail again with the same input, so the wrapped error must not be marked
  // for another attempt.
  EXPECT_FALSE(core::As<core::TaskError>(r2.error())->retryable);

  // The hook sees the finished request, so it may sign every header.
  auto s3 = rig.Src("https://h.example/f", {.prepare = [](core::HTTPRequest& r) {
                                              r.header.Set("X-Signed", r.header.Get("Accept-Encoding"));
                                              return core::Error();
                                            }});
  auto r3 = rig.req->Build(core::Context::Background(), *s3, "GET", "https://h.example/f");
  ASSERT_TRUE(r3);
  // Accept-Encoding is set by the requester itself, so its value in X-Signed proves the order. Had
  // the hook run before the headers were applied, X-Signed would be empty.
  EXPECT_EQ(r3->header.Get("X-Signed"), "identity");
}

// Spaces around the URL are trimmed and the user information is dropped, but the host keeps its
// spelling. The label has the port, while acquire_host and DataHost are the bare host. For this
// input that gives "Mirror.Example:8080" against "Mirror.Example".
TEST(NewSource, ParsesAndStripsUserInformation) {
  RequesterRig rig(TaskFor("https://h.example/f"));
  auto s = rig.Src("  https://user:pw@Mirror.Example:8080/f?x=1  ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->label, "Mirror.Example:8080");
  EXPECT_EQ(s->acquire_host, "Mirror.Example");
  EXPECT_EQ(s->DataHost(), "Mirror.Example");
  EXPECT_EQ(s->DataURL().first, "https://Mirror.Example:8080/f?x=1");
  EXPECT_FALSE(s->orig.user);
  EXPECT_EQ(s->state.load(), kStateUsable);
  EXPECT_TRUE(s->rearmed);

  for (std::string bad : {"", "not a url", "http://", "/relative/path", "http://[::1"}) {
    SCOPED_TRACE(bad);
    auto r = rig.req->NewSource(core::Context::Background(), 1, {.url = bad});
    ASSERT_FALSE(r);
    ASSERT_TRUE(core::As<core::TaskError>(r.error()));
    EXPECT_EQ(core::As<core::TaskError>(r.error())->kind, core::ErrorKind::kInvalidInput);
    EXPECT_EQ(core::As<core::TaskError>(r.error())->message, "invalid source URL");
  }
}

TEST(Source, InfoAndSpeed) {
  Source s;
  s.SetInfo("https://cdn.example/x", "\"e1\"", "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(s.DataURL().first, "https://cdn.example/x");
  EXPECT_EQ(s.DataHost(), "cdn.example");
  EXPECT_EQ(s.Validators().first, "\"e1\"");
  {
    std::lock_guard lock(s.mu);
    // Needs s.mu held by the caller, hence the guard. The braces release it before the getters
    // below are called.
    s.SetFinalLocked("::not a url");
  }
  EXPECT_EQ(s.DataURL().first, "::not a url");
  // A final URL that does not parse is still stored as given, but the host known from the last
  // good one stays. Code that asks for the host therefore never gets an empty one from a broken
  // redirect target.
  EXPECT_EQ(s.DataHost(), "cdn.example");
  s.ObserveSpeed(100);
  EXPECT_DOUBLE_EQ(s.PerConnSpeed(), 100);
  s.ObserveSpeed(200);
  // The first sample is taken whole. The second moves the value by three tenths of the difference:
  // 100 + 0.3 * (200 - 100) = 130, so one fast or slow reading cannot swing it fully.
  EXPECT_DOUBLE_EQ(s.PerConnSpeed(), 130);
  auto err = core::NewError(core::ErrorKind::kNetwork, "read", "x");
  s.RecordErr(err);
  EXPECT_EQ(s.Err(), err);
}

// The last request the transport saw after following script: a map from URL to Location.
struct Redirects {
  std::map<std::string, std::string> hops;
  core::Result<core::HTTPResponse> operator()(const core::HTTPRequest& r) const {
    // The key is the exact URL text, scheme and host spelling included. A URL that is not in the
    // map gets a 200 and ends the chain, so each script lists only its redirecting hops.
    auto it = hops.find(r.url.String());
    return it == hops.end() ? Reply(200) : Reply(302, it->second);
  }
};

TEST(IsDomainOrSubdomain, SameRegistrableDomainOnly) {
  struct Row {
    const char* child;
    const char* parent;
    bool want;
  } rows[] = {
      {"example.com", "example.com", true},
      {"DL.Example.COM.", "example.com", true},
      {"dl.example.com", "example.com.", true},
      {"a.b.example.co.uk", "example.co.uk", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"badexample.com", "example.com", false},
      {"example.com", "dl.example.com", false},
      // A name under a public suffix belongs to another registrant.
      {"example.co.uk", "co.uk", false},
      {"user.github.io", "github.io", false},
      {"dl.localhost", "localhost", false},
      {"10.1.2.3", "1.2.3", false},
      {"fe80::1%eth0", "eth0", false},
      {"example.com", "", false},
      {"", "example.com", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.child) + " under " + row.parent);
    EXPECT_EQ(IsDomainOrSubdomain(row.child, row.parent), row.want);
  }
}

// A hop gets the secrets only if every hop before it was allowed them too. In the row that goes
// from a.example to b.example and back, the last URL alone would qualify, so the decision has to
// look at the whole chain. The same holds for the row that returns from http to https.
TEST(RedirectHop, SecretsStayWithinTheOriginsDomainOverHTTPS) {
  struct Row {
    std::string name;
    std::string start;
    std::map<std::string, std::string> hops;
    bool secrets;
  } rows[] = {
      {"same host", "https://a.example/f", {{"https://a.example/f", "https://a.example/g"}}, true},
      {"same host, other case and final dot",
       "https://a.example/f",
       {{"https://a.example/f", "https://A.EXAMPLE./g"}},
       true},
      {"a subdomain",
       "https://a.example/f",
       {{"https://a.example/f", "https://dl.a.example/g"}},
       true},
      {"through a subdomain and back",
       "https://a.example/f",
       {{"https://a.example/f", "https://dl.a.example/g"},
        {"https://dl.a.example/g", "https://a.example/h"}},
       true},
      {"a parent domain",
       "https://dl.a.example/f",
       {{"https://dl.a.example/f", "https://a.example/g"}},
       false},
      {"another host",
       "https://a.example/f",
       {{"https://a.example/f", "https://b.example/g"}},
       false},
      {"a name under a public suffix",
       "https://github.io/f",
       {{"https://github.io/f", "https://user.github.io/g"}},
       false},
      {"https to http on the same host",
       "https://a.example/f",
       {{"https://a.example/f", "http://a.example/g"}},
       false},
      {"https to http on a subdomain",
       "https://a.example/f",
       {{"https://a.example/f", "http://dl.a.example/g"}},
       false},
      {"back to the origin through another host",
       "https://a.example/f",
       {{"https://a.example/f", "https://b.example/g"},
        {"https://b.example/g", "https://a.example/h"}},
       false},
      {"secrets dropped on a downgrade stay dropped back on https",
       "https://a.example/f",
       {{"https://a.example/f", "http://a.example/g"},
        {"http://a.example/g", "https://a.example/h"}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Task t = HeaderTask();
    t.url = row.start;
    // With the task's referrer gone, a Referer on the last request could come only from the
    // client's redirect handling, which the last check of the loop rules out.
    t.referer.clear();
    t.options.headers.erase("User-Agent");
    // The factory's own policy runs first and drops secrets on any change of host.
    RequesterRig rig(t, Redirects{row.hops}, netx::MakeRedirectPolicy(false, 10));
    rig.settings.security.require_https_for_credentials = false;
    auto src = rig.Src(row.start);
    auto resp = rig.req->Do(core::Context::Background(), *src, "GET", row.start);
    ASSERT_TRUE(resp) << core::ErrorText(resp);
    auto seen = rig.transport->Seen();
    // One request for the start and one for each hop. A chain that stopped early would otherwise
    // have its headers checked at the wrong hop.
    ASSERT_EQ(seen.size(), row.hops.size() + 1);
    const core::HTTPRequest& last = seen.back();
    EXPECT_EQ(last.header.Get("Authorization"), row.secrets ? "Bearer task" : "");
    EXPECT_EQ(last.header.Get("Cookie"), row.secrets ? "c=1" : "");
    EXPECT_EQ(last.header.Get("X-Session-Id"), row.secrets ? "sess" : "");
    EXPECT_EQ(last.header.Get("X-Custom"), "1");
    // The client names the previous hop; a task without referrer sends none.
    EXPECT_FALSE(last.header.Has("Referer"));
  }
}

TEST(RedirectHop, UserInformationRefererAndPlainHTTPCredentials) {
  core::Task t = TaskFor("https://a.example/f");
  t.referer = "https://ref.example/";
  // The second key has no user information although the first Location does. The script finds it
  // only if the requester removed "u:p@" before sending; otherwise the lookup misses, the chain
  // ends with a 200 and only two requests are seen.
  RequesterRig rig(t, Redirects{{{"https://a.example/f", "https://u:p@b.example/g"},
                                 {"https://b.example/g", "http://u2:p2@b.example/h"}}});
  auto src = rig.Src("https://a.example/f");
  ASSERT_TRUE(rig.req->Do(core::Context::Background(), *src, "GET", "https://a.example/f"));
  auto seen = rig.transport->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[1].url.user);
  EXPECT_FALSE(seen[2].url.user);
  EXPECT_EQ(seen[1].header.Get("Referer"), "https://ref.example/");
  EXPECT_EQ(seen[2].header.Get("Referer"), "https://ref.example/");
}

TEST(RedirectHop, TheFactoryPolicyRunsFirstAndItsErrorStops) {
  int calls = 0;
  auto own = core::NewError(core::ErrorKind::kHTTP, "connect", "stopped after 1 redirects");
  core::RedirectPolicy policy = [&](core::HTTPRequest&,
                                    std::span<const core::HTTPRequest> via) -> core::Result<void> {
    ++calls;
    // The list holds the requests already sent: one at the first redirect and two at the second.
    // So the first call passes, the second one fails, and calls ends at 2.
    if (via.size() > 1) return core::Fail(own);
    return {};
  };
  RequesterRig rig(TaskFor("https://a.example/f"),
                   Redirects{{{"https://a.example/f", "https://a.example/g"},
                              {"https://a.example/g", "https://a.example/h"}}},
                   policy);
  auto src = rig.Src("https://a.example/f");
  auto sent = rig.req->Send(core::Context::Background(), *src, "GET", "https://a.example/f",
                            nullptr, core::Duration{0});
  ASSERT_FALSE(sent);
  EXPECT_EQ(calls, 2);
  // The policy's error travels through the client and Send and is still the same object, so a task
  // error is not classified a second time on its way.
  EXPECT_EQ(core::As<core::TaskError>(sent.error()), own);

  // Without a policy of the factory the eleventh redirect is refused.
  std::map<std::string, std::string> loop;
  // Twelve hops are scripted, more than the limit, so the chain cannot end by itself. The requests
  // for /0 to /10 go out, 11 in all, and the redirect to /11 is the one refused.
  for (int i = 0; i < 12; ++i) {
    loop[fmt::format("https://a.example/{}", i)] = fmt::format("https://a.example/{}", i + 1);
  }
  RequesterRig plain(TaskFor("https://a.example/0"), Redirects{loop});
  auto s2 = plain.Src("https://a.example/0");
  auto r2 = plain.req->Send(core::Context::Background(), *s2, "GET", "https://a.example/0",
                            nullptr, core::Duration{0});
  ASSERT_FALSE(r2);
  EXPECT_EQ(plain.transport->Seen().size(), 11u);
  ASSERT_TRUE(core::As<core::TaskError>(r2.error()));
  EXPECT_EQ(core::As<core::TaskError>(r2.error())->message, "stopped after 10 redirects");
  EXPECT_EQ(core::As<core::TaskError>(r2.error())->host, "a.example");
}

// Waits for the request's context, then fails with its error: a server that never answers.
core::Result<core::HTTPResponse> Hang(const core::HTTPRequest& r) {
  // Blocks until the request's context ends, so a test that uses this must have a header limit or
  // a cancellation. The context's error stays in the chain, as with a real transport that was
  // interrupted.
  r.ctx.Wait();
  return core::Fail(core::Wrap(r.ctx.Err(), "read"));
}

TEST(Send, HeaderTimeout) {
  RequesterRig rig(TaskFor("https://a.example/f"), Hang);
  // The source has another port than the task and the error names the host without it, so the
  // check of te->host also covers how the host is taken from the source.
  auto src = rig.Src("https://a.example:8443/f");
  auto sent = rig.req->Send(core::Context::Background(), *src, "GET", "https://a.example:8443/f",
                            nullptr, milliseconds(50));
  ASSERT_FALSE(sent);
  auto te = core::As<core::TaskError>(sent.error());
  ASSERT_TRUE(te) << sent.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
  EXPECT_EQ(te->op, "connect");
  EXPECT_EQ(te->host, "a.example");
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(te->message, "timed out waiting for the server response");
}

// Covers the race in which the answer arrives although the timer has already ended the request.
// Its context is cancelled by then, so handing the response over would give the caller a body that
// cannot be relied on. Send reports the timeout instead.
TEST(Send, AnAnswerAfterTheTimerFiredIsTheTimeout) {
  auto closed = std::make_shared<bool>(false);
  RequesterRig rig(TaskFor("https://a.example/f"), [closed](const core::HTTPRequest& r) {
    r.ctx.Wait();  // the header timer ended the request, yet the answer arrives
    core::HTTPResponse resp = Reply(200);
    resp.body = std::make_unique<testing::StringBody>("late", closed);
    return core::Result<core::HTTPResponse>(std::move(resp));
  });
  auto src = rig.Src("https://a.example/f");
  auto sent = rig.req->Send(core::Context::Background(), *src, "GET", "https://a.example/f",
                            nullptr, milliseconds(30));
  ASSERT_FALSE(sent);
  ASSERT_TRUE(core::As<core::TaskError>(sent.error()));
  EXPECT_EQ(core::As<core::TaskError>(sent.error())->message,
            "timed out waiting for the server response");
  // The discarded response must also have its body closed, or its connection would stay in use
  // with nobody left to read it.
  EXPECT_TRUE(*closed);
}

TEST(Send, TheCallersCancellationWins) {
  RequesterRig rig(TaskFor("https://a.example/f"), Hang);
  auto src = rig.Src("https://a.example/f");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The pause lets the request wait on the hanging peer before the cancellation, the case under
  // test; an earlier one ends it the same way.
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(30));
    cancel();
  });
  // With a header limit of one hour the timer cannot be what ends the request, so the result shows
  // the cancellation alone. It is the context's plain error and not a task error, which lets
  // callers tell a stopped run from a failed one.
  auto sent = rig.req->Send(ctx, *src, "GET", "https://a.example/f", nullptr, std::chrono::hours(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), core::ErrCanceled);
}

TEST(Send, SuccessHandsBackTheRequestsCancel) {
  // Declared before the rig, which keeps a pointer to it, so it is destroyed after the rig.
  core::FakeClock clock;
  core::Context seen_ctx = core::Context::Background();
  RequesterRig rig(
      TaskFor("https://a.example/f"),
      [&](const core::HTTPRequest& r) {
        seen_ctx = r.ctx;
        return Reply(206);
      },
      nullptr, &clock);
  auto src = rig.Src("https://a.example/f");
  auto sent = rig.req->Send(core::Context::Background(), *src, "GET", "https://a.example/f",
                            nullptr, milliseconds(500));
  ASSERT_TRUE(sent) << core::ErrorText(sent);
  EXPECT_EQ(sent->resp.status, 206);
  // The header timer is stopped: the body may take longer than the header limit.
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(clock.Timers().WaitIdle(std::chrono::seconds(10)));
  EXPECT_FALSE(seen_ctx.IsDone());
  sent->cancel();
  EXPECT_TRUE(seen_ctx.IsDone());
}

// The first rows set several conditions at once, so each shows which one wins: the caller's
// cancellation, then the stall, then the header timeout, then the error itself. A wrong order
// would, for example, report a run the user stopped as a timeout and have it tried again.
TEST(TransportErr, Precedence) {
  RequesterRig rig(TaskFor("https://a.example/f"));
  auto src = rig.Src("https://a.example/f");
  auto [done, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto live = core::Context::Background();
  auto own = core::NewError(core::ErrorKind::kForbidden, "connect", "403 Forbidden");
  core::Error plain = core::Error::New("Get \"https://a.example/f?token=s3cr3t\": EOF");
  struct Row {
    std::string name;
    core::Context ctx;
    core::Error err;
    bool stalled, header_timeout;
    std::string want;  // the error's text
  } rows[] = {
      {"a cancelled caller gets its own error", done, own, true, true, "context canceled"},
      {"a stall before a header timeout", live, own, true, true,
       "timeout: transfer stalled: no data received for 30s"},
      {"a header timeout before a task error", live, own, false, true,
       "timeout: timed out waiting for the server response"},
      {"a task error unchanged", live, own, false, false, "forbidden: 403 Forbidden"},
      {"others classified with URLs redacted", live, plain, false, false,
       "network: Get \"https://a.example/f?token=REDACTED\": EOF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Error got =
        rig.req->TransportErr(row.ctx, row.err, src.get(), "read", row.stalled, row.header_timeout);
    EXPECT_EQ(got.Message(), row.want);
    // The error called own comes back untouched with its own operation, "connect", so the checks
    // of op, host and retryable apply only to errors that TransportErr made.
    if (auto te = core::As<core::TaskError>(got); te && te != own) {
      EXPECT_EQ(te->op, "read");
      EXPECT_EQ(te->host, "a.example");
      EXPECT_TRUE(te->retryable);
    }
  }
  RequesterRig slow(TaskFor("https://a.example/f"));
  slow.settings.downloads.stall_timeout_sec = 90;
  // Made after the change, as the rig's first requester already has its configuration. The 90
  // seconds then show up in the text as 1m30s. The source is null here, which TransportErr
  // accepts.
  auto r2 = slow.d.NewRequester(core::Context::Background(), slow.env, TaskFor("https://a/"), nullptr);
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)->TransportErr(live, plain, nullptr, "read", true, false).Message(),
            "timeout: transfer stalled: no data received for 1m30s");
}

TEST(StatusError, RetryOnAndHost) {
  RequesterRig rig(TaskFor("https://a.example/f"));
  // The list adds to the statuses that are retryable anyway. 404 becomes retryable only through
  // it, while 500 is not listed and still is. 401 and 403 are neither, so they stay final.
  rig.settings.downloads.retry.retry_on_http = core::List<int64_t>{404, 503};
  auto r = rig.d.NewRequester(core::Context::Background(), rig.env, TaskFor("https://a/"), nullptr);
  ASSERT_TRUE(r);
  auto src = (*r)->NewSource(core::Context::Background(), 0, {.url = "https://m.example:81/x"});
  ASSERT_TRUE(src);
  struct Row {
    int status;
    std::string retry_after;
    core::ErrorKind kind;
    bool retryable;
    int64_t retry_after_ms;
  } rows[] = {
      {404, "", core::ErrorKind::kNotFound, true, 0},
      {503, "7", core::ErrorKind::kServerError, true, 7000},
      {403, "", core::ErrorKind::kForbidden, false, 0},
      {500, "", core::ErrorKind::kServerError, true, 0},
      {401, "", core::ErrorKind::kAuthRequired, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    core::HTTPResponse resp = Reply(row.status);
    // The header gives seconds and the error keeps milliseconds, so "7" becomes 7000. Without the
    // header the field is 0.
    if (!row.retry_after.empty()) resp.header.Set("Retry-After", row.retry_after);
    auto te = (*r)->StatusError(resp, **src, "probe");
    EXPECT_EQ(te->kind, row.kind);
    EXPECT_EQ(te->code, row.status);
    EXPECT_EQ(te->retryable, row.retryable);
    EXPECT_EQ(te->retry_after_ms, row.retry_after_ms);
    EXPECT_EQ(te->host, "m.example");
    EXPECT_EQ(te->op, "probe");
  }
}

TEST(StatusError, NamesTheAuthorizationHeaderWithheldOverPlainHTTP) {
  const std::string note =
      "the Authorization header was not sent over plain HTTP "
      "(security.requireHttpsForCredentials): use https:// or disable the setting";
  struct Row {
    std::string name;
    bool require_https;
    bool header;
    int status;
    std::string message;
  } rows[] = {
      {"a refused login", true, true, 401, "401 Unauthorized: " + note},
      {"a forbidden answer", true, true, 403, "403 Forbidden: " + note},
      {"another failure", true, true, 404, "404 Not Found"},
      {"the setting off: the header went", false, true, 401, "401 Unauthorized"},
      {"no header given", true, false, 401, "401 Unauthorized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Task t = TaskFor("http://a.example/f");
    if (row.header) t.options.headers = {{"Authorization", "Basic YTpi"}};
    // The lambda refers to the loop's row, which lives longer than the rig made inside the same
    // iteration.
    RequesterRig rig(t, [&](const core::HTTPRequest&) { return Reply(row.status); });
    rig.settings.security.require_https_for_credentials = row.require_https;
    auto fresh = rig.d.NewRequester(core::Context::Background(), rig.env, t, nullptr);
    ASSERT_TRUE(fresh);
    auto src = (*fresh)->NewSource(core::Context::Background(), 0, {.url = t.url});
    ASSERT_TRUE(src);
    // This request has to come before StatusError: the note depends on a flag that is set when a
    // request drops its Authorization header. The response by itself does not tell whether one was
    // withheld.
    auto resp = (*fresh)->Do(core::Context::Background(), **src, "GET", t.url);
    ASSERT_TRUE(resp) << core::ErrorText(resp);
    bool sent = !row.require_https && row.header;
    EXPECT_EQ(rig.transport->Seen().back().header.Has("Authorization"), sent);
    EXPECT_EQ((*fresh)->StatusError(*resp, **src, "probe")->message, row.message);
  }
}

TEST(WarnOnceKey, OncePerKeyAcrossThreads) {
  RequesterRig rig(TaskFor("https://a.example/f"));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Eight threads with 50 calls each make 400 attempts on one key, and one line may result.
      // Looking the key up and adding it must therefore happen under one lock, or two threads
      // could both find it missing.
      for (int j = 0; j < 50; ++j) rig.req->WarnOnceKey("k", "only once", {{"n", "1"}});
    });
  }
  // Destroying the jthreads joins them, so all calls are over before the lines are counted.
  threads.clear();
  rig.req->WarnOnceKey("other", "another key");
  rig.req->Logf(core::Level::kDebug, "plain line");
  // Logf has no memory of earlier lines, so the same text is logged twice, in contrast to
  // WarnOnceKey.
  rig.req->Logf(core::Level::kDebug, "plain line");
  EXPECT_EQ(rig.report->Count("only once"), 1u);
  EXPECT_EQ(rig.report->Count("another key"), 1u);
  EXPECT_EQ(rig.report->Count("plain line"), 2u);
}

}  // namespace
}  // namespace dovrik::httpdl
