// The event stream through the real remote HTTPS listener: a real engine, a paired session, and a
// WebSocket client over TLS that checks the listener's own certificate.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/engine_server_testing.h"
#include "api/events_stream.h"
#include "api/events_testing.h"
#include "api/remote_testing.h"
#include "api/websocket_client_testing.h"
#include "core/json.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

using Close = std::pair<int, std::string>;

// Sent when the stream's own session has ended, by logout, password change or expiry: its token is
// of no more use.
const Close kSessionGone{1008, "session expired or revoked"};
// Sent when the listener restarts or is turned off. After a restart the same token still works.
const Close kGoingAway{1001, "server shutting down"};
constexpr const char* kPassword = "correct horse battery";

// Well below the keepalive period: a close seen within it came from the event, not a ping.
constexpr auto kPrompt = std::chrono::seconds(10);

// A server with remote access on, its password set over the loopback API first. Two kinds of
// caller are in play: h.Call comes from the local machine, while Remote and Dial come through the
// TLS listener, mostly with a session token.
class RemoteEventsTest : public ::testing::Test {
 protected:
  RemoteEventsTest() : h(Options{.clock = &clock}) {}

  void SetUp() override {
    ASSERT_TRUE(h.server);
    FetchResult set =
        h.Call("POST", "/api/v1/remote/password", fmt::format(R"({{"password":"{}"}})", kPassword));
    ASSERT_EQ(set.status, 204) << set.body;
    // A failed assertion inside Enable returns only from the helper, so the port check below is
    // what stops a test whose listener never came up.
    Enable(FreePort());
    ASSERT_NE(h.server->RemotePort(), 0);
  }

  static int FreePort() {
    HeldPort held;
    return held.port();
  }
  // Remote access on at port, applied at once.
  void Enable(int port) {
    ChangeRemote([&](core::RemoteSettings& r) {
      r.enabled = true;
      r.bind_address = "127.0.0.1";
      r.port = port;
    });
    // The settings watcher would apply the change too, but at its own pace; without this call
    // SetUp could read port 0.
    RemoteTesting::Apply(*h.server);
  }
  // Changes the remote settings; the server's settings watcher applies them.
  template <class Fn>
  void ChangeRemote(Fn&& change) {
    auto updated = h.home.settings->Update([&](core::Settings& s) -> core::Result<void> {
      change(s.api.remote);
      return {};
    });
    ASSERT_TRUE(updated) << updated.error().Message();
  }

  FetchResult Remote(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt,
                     const std::string& token = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    if (body) headers.push_back("Content-Type: application/json");
    return Fetch({.method = method,
                  .url = fmt::format("https://127.0.0.1:{}{}", h.server->RemotePort(), path),
                  .headers = headers,
                  .body = std::move(body),
                  .insecure = true});
  }
  // Each call makes a session of its own. It returns a value, so it cannot use ASSERT; a refused
  // login marks the test as failed and gives an empty token.
  std::string Login() {
    FetchResult login =
        Remote("POST", "/api/v1/auth/login", fmt::format(R"({{"password":"{}"}})", kPassword));
    EXPECT_EQ(login.status, 200) << login.body << login.error;
    return login.status == 200 ? core::Json::parse(login.body)["token"].get<std::string>() : "";
  }

  std::string CertFile() const {
    return (std::filesystem::path(h.home.paths.data) / "tls" / "cert.pem").string();
  }
  // The remote stream with the session token in the Authorization header.
  WSDialOptions Dial(const std::string& token) const {
    return {.port = h.server->RemotePort(),
            .headers = {"Authorization: Bearer " + token},
            .subprotocols = {"dovrik"},
            .tls_ca = CertFile()};
  }

  // Declared before h, whose server is given a pointer to it, so that it is destroyed after the
  // server.
  core::FakeClock clock;
  EngineServerHome h;
};

TEST_F(RemoteEventsTest, GreetsThenStreamsWhatThePairedDeviceDoes) {
  std::string token = Login();
  auto dial = DialWS(Dial(token));
  ASSERT_TRUE(dial.client) << dial.error << " " << dial.status << " " << dial.body;
  WSClient& c = *dial.client;
  EXPECT_EQ(c.Subprotocol(), "dovrik");
  std::string why;
  auto hello = c.NextText(&why);
  ASSERT_TRUE(hello) << why;
  core::Json hj = core::ParseJson(*hello).value();
  EXPECT_EQ(hj["type"], "hello");
  EXPECT_EQ(hj["data"], (core::Json{{"version", "test"}, {"apiVersion", 1}}));
  auto stats = c.NextText(&why);
  ASSERT_TRUE(stats) << why;
  core::Json sj = core::ParseJson(*stats).value();
  EXPECT_EQ(sj["type"], "stats");
  EXPECT_EQ(sj["time"], hj["time"]);
  EXPECT_FALSE(sj["stats"].contains("history"));

  // The address is from a range reserved for documentation, so no download is expected to finish;
  // the test needs only the event of the add.
  FetchResult added =
      Remote("POST", "/api/v1/tasks", R"({"url":"http://192.0.2.1:9/remote.bin"})", token);
  ASSERT_EQ(added.status, 201) << added.body;
  std::string id = core::Json::parse(added.body)["id"];
  auto ev = NextOfType(c, core::kEventTaskAdded, &why);
  ASSERT_TRUE(ev) << why;
  EXPECT_EQ((*ev)["taskId"], id);
  EXPECT_EQ((*ev)["task"]["url"], "http://192.0.2.1:9/remote.bin");

  // The password hash never crosses a stream, however the settings change.
  ChangeRemote([](core::RemoteSettings& r) { r.session_ttl_hours = 100; });
  // Starts empty, so value() gives 0 and the loop reads at least one event. It stops at the event
  // that carries 100, or after ten, and each one on the way is checked for the hash.
  core::Json remote = core::Json::object();
  // The change of the listener's start (its fingerprint) may come first.
  for (int i = 0; i < 10 && remote.value("sessionTtlHours", 0) != 100; ++i) {
    auto settings = NextOfType(c, core::kEventSettingsUpdated, &why);
    ASSERT_TRUE(settings) << why;
    remote = (*settings)["data"]["api"]["remote"];
    EXPECT_FALSE(remote.contains("passwordHash")) << remote.dump();
    EXPECT_EQ(remote["passwordSet"], true);
  }
  EXPECT_EQ(remote["sessionTtlHours"], 100);
}

// A client of another implementation (Python's websockets over its ssl module): the subprotocol,
// the greeting's two types, then the close it saw, one per line.
constexpr std::string_view kPythonFollower = R"(
import asyncio, json, ssl, sys
import websockets

async def follow(port, ca, token):
    tls = ssl.create_default_context(cafile=ca)
    async with websockets.connect(f"wss://127.0.0.1:{port}/api/v1/events", ssl=tls,
                                  subprotocols=["dovrik"], ping_interval=None,
                                  extra_headers={"Authorization": "Bearer " + token}) as ws:
        print(ws.subprotocol, flush=True)
        for _ in range(2):
            print(json.loads(await ws.recv())["type"], flush=True)
        try:
            while True:
                await ws.recv()
        except websockets.ConnectionClosed:
            print("closed", ws.close_code, ws.close_reason, flush=True)

asyncio.run(asyncio.wait_for(follow(*sys.argv[1:4]), 60))
)";

TEST_F(RemoteEventsTest, AnotherImplementationFollowsOverTLSAndSeesTheLogout) {
  std::string token = Login();
  std::string script = (std::filesystem::path(h.home.paths.data) / "follow.py").string();
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before python3 opens it.
  std::ofstream(script) << kPythonFollower;
  // Standard error joins the same pipe, so a Python traceback shows up in the failing line or in
  // rest.
  FILE* out = ::popen(fmt::format("/usr/bin/python3 {} {} {} {} 2>&1", script,
                                  h.server->RemotePort(), CertFile(), token)
                          .c_str(),
                      "r");
  ASSERT_NE(out, nullptr);
  // The next line of the script's output without its newline. It blocks until one comes, which
  // works because the script flushes each print; the script's own 60-second limit ends a hang.
  auto line = [&] {
    char buffer[4096];
    if (std::fgets(buffer, sizeof(buffer), out) == nullptr) return std::string("<end>");
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  EXPECT_EQ(line(), "dovrik");
  EXPECT_EQ(line(), "hello");
  EXPECT_EQ(line(), "stats");
  // The stats line has been read, so the stream is known to be open when the logout goes out.
  EXPECT_EQ(Remote("POST", "/api/v1/auth/logout", std::nullopt, token).status, 204);
  EXPECT_EQ(line(), "closed 1008 session expired or revoked");
  std::string rest;
  // Read to the end before pclose, which waits for the script to exit; a failed exit then shows
  // what else was printed.
  for (std::string more = line(); more != "<end>"; more = line()) rest += more + "\n";
  EXPECT_EQ(::pclose(out), 0) << rest;
}

TEST_F(RemoteEventsTest, TokenPlacesAndRefusals) {
  std::string token = Login();
  // The defaults are a dial to the remote listener that carries no token and expects 101, the
  // WebSocket upgrade; each row names what differs.
  struct Row {
    std::string name;
    bool loopback = false;
    std::vector<std::string> headers;
    std::string query;
    std::vector<std::string> subprotocols = {"dovrik"};
    int status = 101;
  };
  // A session token is accepted in three places, but on the remote listener only, and the local
  // token h.token is refused there.
  const Row rows[] = {
      {.name = "header", .headers = {"Authorization: Bearer " + token}},
      {.name = "query member", .query = "?token=" + token},
      {.name = "subprotocol", .subprotocols = {"dovrik", "bearer." + token}},
      {.name = "missing", .status = 401},
      {.name = "wrong",
       .headers = {"Authorization: Bearer " + std::string(64, 'f')},
       .status = 401},
      {.name = "local token on the remote listener",
       .headers = {"Authorization: Bearer " + h.token},
       .status = 401},
      {.name = "local token as query member", .query = "?token=" + h.token, .status = 401},
      {.name = "session token on the loopback listener",
       .loopback = true,
       .headers = {"Authorization: Bearer " + token},
       .status = 401},
      {.name = "session subprotocol on the loopback listener",
       .loopback = true,
       .subprotocols = {"dovrik", "bearer." + token},
       .status = 401},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WSDialOptions options{.port = row.loopback ? h.server->Port() : h.server->RemotePort(),
                          .target = "/api/v1/events" + row.query,
                          .headers = row.headers,
                          .subprotocols = row.subprotocols,
                          .tls_ca = row.loopback ? "" : CertFile()};
    auto dial = DialWS(options);
    EXPECT_EQ(dial.status, row.status) << dial.error << " " << dial.body;
    // A refusal comes before the upgrade, as a plain HTTP answer with a JSON body and not as a
    // WebSocket close.
    if (row.status != 101) {
      EXPECT_FALSE(dial.client);
      auto body = core::ParseJson(dial.body);
      ASSERT_TRUE(body) << dial.body;
      EXPECT_EQ((*body)["error"], "unauthorized");
      continue;
    }
    ASSERT_TRUE(dial.client);
    // Selecting the bearer entry would also send the token back in the response headers.
    EXPECT_EQ(dial.client->Subprotocol(), "dovrik") << "only dovrik is ever selected";
    std::string why;
    auto hello = NextOfType(*dial.client, "hello", &why);
    EXPECT_TRUE(hello) << why;
    dial.client->Close();
  }
}

TEST_F(RemoteEventsTest, LogoutClosesItsSessionsStreamsAtOnceAndAPasswordChangeAllOfThem) {
  std::string leaving = Login();
  std::string staying = Login();
  auto gone = OpenStream(Dial(leaving));
  auto kept = OpenStream(Dial(staying));
  ASSERT_TRUE(gone && kept);

  FetchResult logout = Remote("POST", "/api/v1/auth/logout", std::nullopt, leaving);
  ASSERT_EQ(logout.status, 204) << logout.body;
  EXPECT_EQ(CloseOf(*gone, kPrompt), kSessionGone);
  std::string why;
  // A revocation is signalled to every holder of Revocations(), so this also shows that a stream
  // whose session still lives carries on.
  auto pong = ReplyTo(*kept, R"({"type":"ping"})", &why);
  ASSERT_TRUE(pong) << why;
  EXPECT_EQ((*pong)["type"], "pong") << "another session's stream stays";

  FetchResult set = h.Call("POST", "/api/v1/remote/password", R"({"password":"another long one"})");
  ASSERT_EQ(set.status, 204) << set.body;
  EXPECT_EQ(CloseOf(*kept, kPrompt), kSessionGone);
  // The server may drop a stream from its count a little after the client has seen the close,
  // hence the wait.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServerTesting::OpenStreams(*h.server) == 0; }));
}

TEST_F(RemoteEventsTest, ExpiredSessionClosesAtTheNextKeepalive) {
  ServerTesting::SetPingPeriod(*h.server, std::chrono::milliseconds(50));
  auto c = OpenStream(Dial(Login()));
  ASSERT_TRUE(c);
  std::string why;
  ASSERT_TRUE(ReplyTo(*c, R"({"type":"ping"})", &why)) << why;
  // Expiry is not a revocation, so nothing tells the stream at this moment; the next keepalive,
  // about 50 ms away, is what notices.
  clock.Advance(std::chrono::hours(169));  // past the default lifetime of 168 hours
  EXPECT_EQ(CloseOf(*c), kSessionGone);
}

TEST_F(RemoteEventsTest, ListenerRestartAndRemoteAccessOffCloseWithGoingAway) {
  std::string token = Login();
  auto c = OpenStream(Dial(token));
  ASSERT_TRUE(c);
  int moved = FreePort();
  ChangeRemote([&](core::RemoteSettings& r) { r.port = moved; });
  // The restart must not look like a lost session: the code is 1001, and the same token is used
  // again below.
  EXPECT_EQ(CloseOf(*c, kPrompt), kGoingAway);
  // Dial takes its port from RemotePort(), so dialing again has to wait for the new one.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.server->RemotePort() == moved; }));

  auto again = OpenStream(Dial(token));
  ASSERT_TRUE(again) << "a restart keeps the sessions";
  ChangeRemote([](core::RemoteSettings& r) { r.enabled = false; });
  EXPECT_EQ(CloseOf(*again, kPrompt), kGoingAway);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return h.server->RemotePort() == 0; }));
  // The port reads 0 once the listener is taken down, a moment before the sessions end.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return RemoteTesting::Auth(*h.server).SessionCount() == 0; }))
      << "and their sessions end";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServerTesting::OpenStreams(*h.server) == 0; }));
}

TEST_F(RemoteEventsTest, ThirtyThirdRemoteStreamIsRefusedWhileThirtyTwoAreOpen) {
  std::string token = Login();
  std::vector<std::unique_ptr<WSClient>> open;
  for (int i = 0; i < kMaxRemoteEventStreams; ++i) {
    open.push_back(OpenStream(Dial(token)));
    ASSERT_TRUE(open.back()) << "stream " << i;
  }
  auto refused = DialWS(Dial(token));
  EXPECT_FALSE(refused.client);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.retry_after, "5");
  EXPECT_EQ(core::ParseJson(refused.body).value(),
            (core::Json{{"error", "unavailable"}, {"message", "too many event streams"}}));
  // The limit counts remote streams only. This one stays open to the end of the test and so is
  // part of OpenStreams below.
  auto local = OpenStream({.port = h.server->Port(),
                           .headers = {"Authorization: Bearer " + h.token},
                           .subprotocols = {"dovrik"}});
  EXPECT_TRUE(local) << "the loopback listener still admits";

  open.back()->Close();
  open.pop_back();
  // Of 33 open streams, 32 remote and one local, one has closed: 31 + 1 = 32. Without the wait the
  // next dial could still meet the full limit.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ServerTesting::OpenStreams(*h.server) == kMaxRemoteEventStreams; }));
  open.push_back(OpenStream(Dial(token)));
  EXPECT_TRUE(open.back());
}

TEST_F(RemoteEventsTest, BadInputEndsOnlyItsOwnStream) {
  std::string token = Login();
  // The witness: after each bad input it must still answer, and it alone must remain in the count.
  auto good = OpenStream(Dial(token));
  ASSERT_TRUE(good);
  auto still_good = [&] {
    std::string why;
    auto pong = ReplyTo(*good, R"({"type":"ping"})", &why);
    return pong && (*pong)["type"] == "pong";
  };

  // The token is good, so 400 and not 401 shows that the missing upgrade is what is refused.
  FetchResult plain = Remote("GET", "/api/v1/events", std::nullopt, token);
  EXPECT_EQ(plain.status, 400) << "not a WebSocket request: " << plain.body << plain.error;
  EXPECT_TRUE(still_good());

  struct Row {
    std::string name;
    std::function<bool(WSClient&)> send;
  };
  // One byte over the limit is the smallest message that is too long. The raw frame is built with
  // its length, 6, because it holds zero bytes, and a plain C string would end at the first.
  const Row rows[] = {
      {"message over 64 KiB",
       [](WSClient& c) { return c.SendText(std::string(kMaxStreamMessageBytes + 1, 'x')); }},
      // A masked frame of the reserved opcode 3.
      {"malformed frame",
       [](WSClient& c) { return c.SendRaw(std::string("\x83\x80\0\0\0\0", 6)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bad = OpenStream(Dial(token));
    ASSERT_TRUE(bad);
    ASSERT_TRUE(row.send(*bad));
    auto [code, reason] = CloseOf(*bad, kPrompt);
    // Which close code each kind of input gets is left open; the stream only has to end.
    EXPECT_NE(code, -1) << reason;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ServerTesting::OpenStreams(*h.server) == 1; }));
    EXPECT_TRUE(still_good());
  }
}

TEST_F(RemoteEventsTest, AClientThatNeverReadsIsCutWithoutHoldingOthersBack) {
  ServerTesting::SetPingPeriod(*h.server, std::chrono::milliseconds(50));
  std::string token = Login();
  // The test never reads from this client again, so what the server sends it piles up.
  auto stuck = OpenStream(Dial(token));
  auto reader = OpenStream(Dial(token));
  ASSERT_TRUE(stuck && reader);
  // More than the socket buffers of the stuck stream hold, but less than a bus subscription does.
  core::Event ev;
  ev.type = "test.filler";
  // Each event carries 64 KiB of padding, so 200 of them put about 12.5 MiB in line for each
  // stream.
  ev.data = std::make_shared<const core::Json>(core::Json{{"pad", std::string(64 << 10, 'p')}});
  constexpr int kFillers = 200;
  for (int i = 0; i < kFillers; ++i) h.engine->Status().Events().Publish(ev);
  int seen = 0;
  std::string why;
  // The reader has to get all 200 although the other client takes none: if one stream's blocked
  // write held up the rest, it would stall here.
  while (seen < kFillers) {
    auto got = NextOfType(*reader, "test.filler", &why);
    ASSERT_TRUE(got) << why << " after " << seen;
    ++seen;
  }
  // Neither pong nor reads come from the stuck client: its ping or its write runs out of time.
  // The reader goes on reading meanwhile, which answers its own pings.
  bool answered = true;
  // A missed pong ends the wait early as well, so a true result here does not tell the two
  // outcomes apart; the two checks that follow do.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto pong = ReplyTo(*reader, R"({"type":"ping"})", &why);
        answered = answered && pong && (*pong)["type"] == "pong";
        return !answered || ServerTesting::OpenStreams(*h.server) == 1;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(answered) << why;
  EXPECT_EQ(ServerTesting::OpenStreams(*h.server), 1);
}

}  // namespace
}  // namespace dovrik::api
