// The requester over the real stack: the network layer's factory and curl transport against the
// scriptable loopback server, which records what every hop received.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "core/settings.h"
#include "core/stall_timer.h"
#include "netx/factory.h"
#include "protocol/httpdl/requester.h"
#include "protocol/httpdl/test_util_testing.h"
#include "security/redact.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::httpdl {
namespace {

using namespace std::chrono_literals;
using testsupport::HTTPTestServer;

// Starts a loopback server or records a test failure and returns null. The failure is not fatal
// here, because a function that returns a value cannot use ASSERT, so SetUp checks the three
// pointers itself before it uses them.
std::unique_ptr<HTTPTestServer> MustStart(testsupport::HTTPTestServerOptions options = {}) {
  auto server = HTTPTestServer::Start(std::move(options));
  EXPECT_TRUE(server) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

class RequesterHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.network.proxy.mode = "none";
    plain_ = MustStart();
    // A different port is not a different host to the requester, so the second server listens on
    // 127.0.0.2. Only this makes a redirect from plain_ to other_ leave the task's host.
    other_ = MustStart({.host = "127.0.0.2"});
    tls_ = MustStart({.tls = true});
    ASSERT_TRUE(plain_ && other_ && tls_);
    settings_.network.custom_ca_file = tls_->CAFile();
    // Each call copies settings_ under mu_ and hands out a const snapshot, so whoever holds one
    // sees no later change. The CA file is stored before this is first called, so every snapshot
    // already names it.
    auto settings = [this] {
      std::lock_guard lock(mu_);
      return std::make_shared<const core::Settings>(settings_);
    };
    env_.http = netx::NewFactory(
        {.settings = settings, .version = "1.0", .load_system_proxy = netx::NoSystemProxy});
    env_.settings = settings;
    env_.version = "1.0";
  }

  std::unique_ptr<Requester> Make(const core::Task& task) {
    auto r = d_.NewRequester(core::Context::Background(), env_, task, report_);
    EXPECT_TRUE(r) << core::ErrorText(r);
    return r ? std::move(*r) : nullptr;
  }

  // GETs url as the task's source and reads the body; "" or the error's text.
  std::string Fetch(Requester& req, const std::string& url) {
    // The source and the request use the same URL, so the source's scheme and host are those of
    // the first hop, whatever the task's own URL is. An empty result means success, which lets
    // callers compare with "" and see the error's text when that fails.
    auto src = req.NewSource(core::Context::Background(), 0, {.url = url});
    if (!src) return src.error().Message();
    auto sent = req.Send(core::Context::Background(), **src, "GET", url, nullptr, 10s);
    if (!sent) return sent.error().Message();
    auto body = sent->resp.ReadAll(1 << 20);
    // The body is read to its end, at most 1 MiB, before the cancel, because cancelling ends the
    // request the body belongs to.
    sent->cancel();
    return body ? "" : body.error().Message();
  }

  std::mutex mu_;  // guards settings_
  core::Settings settings_ = core::DefaultSettings("");
  // A requester must not outlive its Downloader. The tests hold their requesters as locals, which
  // are gone before the fixture's members are destroyed.
  Downloader d_;
  core::Env env_;
  std::shared_ptr<testing::RecordingReporter> report_ =
      std::make_shared<testing::RecordingReporter>();
  std::unique_ptr<HTTPTestServer> plain_, other_, tls_;
};

// A task with a secret of every class: a secret-named header, a stored secret header, cookies
// and a credential header; plus an ordinary header that always goes.
core::Task SecretTask(std::string url) {
  core::Task t;
  t.id = "T1";
  t.url = std::move(url);
  t.options.headers = {{"X-Api-Key", "k-secret"}, {"Authorization", "Bearer tok"},
                       {"X-Plain", "kept"}};
  t.secrets = std::make_shared<core::TaskSecrets>();
  t.secrets->headers = {{"X-Session-Id", "s-secret"}};
  t.secrets->cookies = "sid=c-secret";
  return t;
}

// Each row starts a chain that ends at /end and checks what that last hop received. For example,
// /bounce goes from plain_ to other_ and back to plain_: the last host is the task's own again,
// yet the secrets stay away because the chain left that host once. X-Plain arrives in every row,
// which shows that a missing secret was removed by name and not lost with all the headers.
TEST_F(RequesterHTTP, SecretsReachOnlyTheTaskHostAndItsSubdomainsOverTheWholeChain) {
  for (auto* s : {plain_.get(), other_.get(), tls_.get()}) {
    ASSERT_TRUE(s->SetRoute({{"path", "/end"}, {"body", "end"}}));
  }
  ASSERT_TRUE(plain_->SetRoute({{"path", "/same"}, {"redirect", plain_->Url("/end")}}));
  ASSERT_TRUE(plain_->SetRoute({{"path", "/away"}, {"redirect", other_->Url("/end")}}));
  ASSERT_TRUE(plain_->SetRoute({{"path", "/bounce"}, {"redirect", other_->Url("/back")}}));
  ASSERT_TRUE(other_->SetRoute({{"path", "/back"}, {"redirect", plain_->Url("/end")}}));
  ASSERT_TRUE(plain_->SetRoute(
      {{"path", "/sub"}, {"redirect", fmt::format("http://dl.localhost:{}/end", plain_->Port())}}));
  // Names under localhost reach the loopback server whatever the resolver.
  std::string site = fmt::format("http://example.localhost:{}", plain_->Port());
  std::string dl = fmt::format("http://dl.example.localhost:{}", plain_->Port());
  ASSERT_TRUE(plain_->SetRoute({{"path", "/site-sub"}, {"redirect", dl + "/end"}}));
  ASSERT_TRUE(tls_->SetRoute({{"path", "/up"}, {"redirect", tls_->Url("/end")}}));
  ASSERT_TRUE(tls_->SetRoute({{"path", "/down"}, {"redirect", plain_->Url("/end")}}));

  struct Row {
    std::string name;
    std::string start;
    // The server whose /end is the last hop. Its log is the one examined, since the intermediate
    // servers record only the redirecting requests.
    HTTPTestServer* end;
    bool secrets;
    bool authorization;  // over plain HTTP the credential header is withheld in any case
    std::string task = "";  // the task's URL when not start
  } rows[] = {
      {"same host over http", plain_->Url("/same"), plain_.get(), true, false},
      {"same host over https", tls_->Url("/up"), tls_.get(), true, true},
      {"another host", plain_->Url("/away"), other_.get(), false, false},
      {"back to the task host through another", plain_->Url("/bounce"), plain_.get(), false, false},
      {"a subdomain of the task host", site + "/site-sub", plain_.get(), true, false},
      {"a subdomain's URL, asked for directly", dl + "/end", plain_.get(), true, false,
       site + "/file"},
      {"a name under localhost, which is a registrable domain of its own",
       fmt::format("http://localhost:{}/sub", plain_->Port()), plain_.get(), false, false},
      {"https to http of the same host", tls_->Url("/down"), plain_.get(), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share the servers and several of them end at plain_'s /end, so the logs are emptied
    // first. Without this the size check of one entry would count requests of earlier rows.
    for (auto* s : {plain_.get(), other_.get(), tls_.get()}) ASSERT_TRUE(s->ClearLog());
    auto req = Make(SecretTask(row.task.empty() ? row.start : row.task));
    ASSERT_TRUE(req);
    ASSERT_EQ(Fetch(*req, row.start), "");
    auto log = row.end->Log("/end");
    ASSERT_EQ(log.size(), 1u);
    const auto& got = log[0];
    EXPECT_EQ(got.Header("X-Plain").value_or(""), "kept");
    EXPECT_EQ(got.Header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(got.Header("User-Agent").value_or(""), "Dovrik/1.0");
    EXPECT_EQ(got.HasHeader("X-Api-Key"), row.secrets);
    EXPECT_EQ(got.HasHeader("X-Session-Id"), row.secrets);
    EXPECT_EQ(got.HasHeader("Cookie"), row.secrets);
    EXPECT_EQ(got.HasHeader("Authorization"), row.authorization);
    // The task has no referrer, so none may appear. A client that named the previous hop by itself
    // would tell the next host the URL it came from.
    EXPECT_FALSE(got.HasHeader("Referer"));
  }
}

// Each name of the one secret table, given as a task header, reaches the task's host and is
// dropped on a hop to another host, whichever list of secrets a layer used to keep.
TEST_F(RequesterHTTP, EverySecretHeaderNameStaysOnTheTaskHost) {
  for (auto* s : {plain_.get(), other_.get()})
    ASSERT_TRUE(s->SetRoute({{"path", "/end"}, {"body", "end"}}));
  ASSERT_TRUE(plain_->SetRoute({{"path", "/same"}, {"redirect", plain_->Url("/end")}}));
  ASSERT_TRUE(plain_->SetRoute({{"path", "/away"}, {"redirect", other_->Url("/end")}}));
  for (const char* start : {"/same", "/away"}) {
    SCOPED_TRACE(start);
    for (auto* s : {plain_.get(), other_.get()}) ASSERT_TRUE(s->ClearLog());
    core::Task t;
    t.id = "T1";
    // The task's URL is on plain_ for both starts, so the task's host stays the same and only the
    // redirect's target decides whether the names may arrive.
    t.url = plain_->Url(start);
    for (std::string_view name : security::SecretHeaderNames()) {
      t.options.headers[core::CanonicalHeaderKey(name)] = "v-" + std::string(name);
    }
    auto req = Make(t);
    ASSERT_TRUE(req);
    ASSERT_EQ(Fetch(*req, t.url), "");
    bool same = std::string_view(start) == "/same";
    auto log = (same ? plain_ : other_)->Log("/end");
    ASSERT_EQ(log.size(), 1u);
    for (std::string_view name : security::SecretHeaderNames()) {
      SCOPED_TRACE(name);
      // Over plain HTTP the credential header is withheld even on the task's host.
      bool want = same && name != "authorization";
      EXPECT_EQ(log[0].HasHeader(name), want);
    }
  }
}

// Consecutive runs from one server take the connection the one before left idle; the last run to
// end closes it.
TEST_F(RequesterHTTP, RunsShareIdleConnectionsUntilTheLastEnds) {
  ASSERT_TRUE(plain_->SetRoute({{"path", "/f"}, {"body", "file"}}));
  core::Task task;
  task.id = "T1";
  task.url = plain_->Url("/f");
  auto first = Make(task);
  // Both requesters exist before the first request, so the transport has two users when the first
  // one closes. That is why first->Close() must leave the idle connection open and the second
  // fetch adds no accepted connection.
  auto second = Make(task);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Fetch(*first, task.url), "");
  first->Close();
  EXPECT_EQ(Fetch(*second, task.url), "");
  EXPECT_EQ(plain_->ConnectionStats().accepted, 1);
  EXPECT_EQ(plain_->ConnectionStats().open, 1);
  second->Close();
  // The server learns of the closed connection a little after Close returns, so the count is
  // polled instead of read once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return plain_->ConnectionStats().open == 0; }));

  // Alone, a run's end closes what it used.
  auto third = Make(task);
  ASSERT_TRUE(third);
  EXPECT_EQ(Fetch(*third, task.url), "");
  EXPECT_EQ(plain_->ConnectionStats().accepted, 2);
  // Ends the run through the destructor, without a call to Close, so this covers the other way of
  // closing the idle connections.
  third.reset();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return plain_->ConnectionStats().open == 0; }));
}

// The routes go on past the limit, so only the redirect policy can end the chain. Requests go out
// for /r0 to /r10, which makes 11. The answer of /r10 is the eleventh redirect, and /r11 is never
// asked for, hence 11 log entries.
TEST_F(RequesterHTTP, TheEleventhRedirectIsRefused) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(plain_->SetRoute(
        {{"path", fmt::format("/r{}", i)}, {"redirect", fmt::format("/r{}", i + 1)}}));
  }
  auto req = Make(SecretTask(plain_->Url("/r0")));
  ASSERT_TRUE(req);
  auto src = req->NewSource(core::Context::Background(), 0, {.url = plain_->Url("/r0")});
  ASSERT_TRUE(src);
  auto sent = req->Send(core::Context::Background(), **src, "GET", plain_->Url("/r0"), nullptr, 10s);
  ASSERT_FALSE(sent);
  auto te = core::As<core::TaskError>(sent.error());
  ASSERT_TRUE(te) << sent.error().Message();
  EXPECT_EQ(te->kind, core::ErrorKind::kHTTP);
  EXPECT_EQ(te->message, "stopped after 10 redirects");
  EXPECT_EQ(plain_->Log().size(), 11u);
}

TEST_F(RequesterHTTP, HeaderTimeoutAndRefusedConnection) {
  ASSERT_TRUE(plain_->SetRoute({{"path", "/slow"}, {"delay", 5}, {"body", "late"}}));
  auto req = Make(SecretTask(plain_->Url("/slow")));
  ASSERT_TRUE(req);
  auto src = req->NewSource(core::Context::Background(), 0, {.url = plain_->Url("/slow")});
  ASSERT_TRUE(src);
  // The limit of 200 ms lies far below the route's delay, so the wait for the headers ends first.
  // The limit covers only that wait and not the reading of a body.
  auto sent = req->Send(core::Context::Background(), **src, "GET", plain_->Url("/slow"), nullptr,
                        200ms);
  ASSERT_FALSE(sent);
  ASSERT_TRUE(core::As<core::TaskError>(sent.error())) << sent.error().Message();
  EXPECT_EQ(core::As<core::TaskError>(sent.error())->message,
            "timed out waiting for the server response");
  EXPECT_EQ(core::As<core::TaskError>(sent.error())->host, "127.0.0.1");

  // A port nobody listens on any more.
  int port = plain_->Port();
  // Stopping the server frees its port, so a connection to the port read just before is refused at
  // once and does not run into the 10 s header limit.
  plain_->Stop();
  std::string url = fmt::format("http://127.0.0.1:{}/gone", port);
  auto gone = req->Send(core::Context::Background(), **src, "GET", url, nullptr, 10s);
  ASSERT_FALSE(gone);
  // IsResetOrRefused looks through the error's chain, so Send has to keep the cause inside the
  // task error it returns. The kind alone would not satisfy this check.
  EXPECT_TRUE(IsResetOrRefused(gone.error())) << gone.error().Message();
  ASSERT_TRUE(core::As<core::TaskError>(gone.error()));
  EXPECT_EQ(core::As<core::TaskError>(gone.error())->kind, core::ErrorKind::kConnectionRefused);
}

TEST_F(RequesterHTTP, TheWatchdogEndsAStalledBody) {
  ASSERT_TRUE(plain_->SetRoute({{"path", "/stall"},
                                {"generate", {{"seed", 1}, {"size", 1 << 20}}},
                                {"stall_after", 65536}}));
  auto req = Make(SecretTask(plain_->Url("/stall")));
  ASSERT_TRUE(req);
  auto src = req->NewSource(core::Context::Background(), 0, {.url = plain_->Url("/stall")});
  ASSERT_TRUE(src);
  auto [ctx, cancel] = core::WithCancelCause(core::Context::Background());
  auto sent = req->Send(ctx, **src, "GET", plain_->Url("/stall"), nullptr, 10s);
  ASSERT_TRUE(sent) << core::ErrorText(sent);
  // The timer cancels the context that Send was given when a second passes without a Kick, and
  // that makes the blocked Read below return an error. The header limit cannot do this, as it no
  // longer counts once Send has returned.
  core::StallTimer dog(core::SystemClock(), 1s, cancel);
  std::vector<char> buf(32 * 1024);
  int64_t got = 0;
  core::Error err;
  for (;;) {
    auto n = sent->resp.body->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    // Zero bytes without an error is the regular end of the body. It leaves err empty, so the
    // assertion after the loop tells this case from a stall.
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
    // Only received data restarts the timer. The server sends 65536 bytes and then stays silent,
    // so with a buffer of 32768 bytes there are at least two kicks before the timer runs out.
    dog.Kick();
  }
  dog.Stop();
  sent->cancel();
  ASSERT_TRUE(err) << "the body ended without the stall";
  EXPECT_TRUE(dog.Fired());
  EXPECT_EQ(got, 65536);
  // The run's own context stays alive: the stall is the request's failure, not a cancellation.
  core::Error mapped = req->TransportErr(core::Context::Background(), err, src->get(), "read",
                                         dog.Fired(), false);
  ASSERT_TRUE(core::As<core::TaskError>(mapped)) << mapped.Message();
  EXPECT_EQ(core::As<core::TaskError>(mapped)->message,
            "transfer stalled: no data received for 30s");
  EXPECT_EQ(core::As<core::TaskError>(mapped)->op, "read");
}

}  // namespace
}  // namespace dovrik::httpdl
