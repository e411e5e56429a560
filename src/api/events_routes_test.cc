// The event stream over real sockets: a real server over a real engine and store, Beast as the
// client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "api/engine_server_testing.h"
#include "api/events_stream.h"
#include "api/events_testing.h"
#include "api/internal/exchange.h"
#include "api/unused_manager_testing.h"
#include "api/websocket_client_testing.h"
#include "core/event_bus.h"
#include "core/json.h"
#include "netx/factory.h"
#include "netx/proxy.h"
#include "support/http_test_server.h"
#include "support/wait.h"

namespace dovrik::api {
namespace {

// Appends the bearer header to whatever headers the caller passes, so a dial made with its own
// Origin still carries the token. Dials that must lack the token, or carry it elsewhere, fill
// WSDialOptions themselves.
WSDialOptions StreamDial(int port, std::vector<std::string> headers = {},
                         std::string target = "/api/v1/events") {
  headers.push_back("Authorization: Bearer " + kTestToken);
  return {.port = port,
          .target = std::move(target),
          .headers = std::move(headers),
          .subprotocols = {"dovrik"}};
}

// A request of the remote listener: every call goes to the loopback request it wraps, but the
// caller is a remote session.
class RemoteStreamRequest final : public ServerRequest {
 public:
  // Keeps a reference to inner, not a copy: the wrapper may live only as long as the request it
  // wraps, here one handler call.
  RemoteStreamRequest(ServerRequest& inner, std::string session) : inner_(inner) {
    access_ = {.remote = true, .client = "remote", .session = std::move(session)};
  }
  std::string_view Method() const override { return inner_.Method(); }
  std::string_view Path() const override { return inner_.Path(); }
  std::vector<std::string> QueryValues(std::string_view n) const override {
    return inner_.QueryValues(n);
  }
  std::string PathValue(std::string_view n) const override { return inner_.PathValue(n); }
  apiutil::BodyReader* Body() override { return inner_.Body(); }
  core::Context Context() const override { return inner_.Context(); }
  // The one getter that does not forward. The handler learns from it that the caller is remote and
  // which session it belongs to.
  const apiutil::Access& Caller() const override { return access_; }
  std::string_view Header(std::string_view n) const override { return inner_.Header(n); }
  std::vector<std::string> HeaderValues(std::string_view n) const override {
    return inner_.HeaderValues(n);
  }
  std::string_view Target() const override { return inner_.Target(); }
  std::optional<uint64_t> ContentLength() const override { return inner_.ContentLength(); }
  int LocalPort() const override { return inner_.LocalPort(); }
  uint64_t BodyLimit() const override { return inner_.BodyLimit(); }
  void SetBodyLimit(uint64_t limit) override { inner_.SetBodyLimit(limit); }
  // Drops the write, so the caller stays the remote session set in the constructor and the wrapped
  // request keeps its own access.
  void SetAccess(apiutil::Access) override {}
  void SetPathValues(std::map<std::string, std::string, std::less<>> v) override {
    inner_.SetPathValues(std::move(v));
  }
  // Hands over the real connection of the wrapped request, so the WebSocket runs on the socket the
  // test client dialled.
  core::Result<TakenConnection> TakeConnection() override { return inner_.TakeConnection(); }

 private:
  ServerRequest& inner_;
  apiutil::Access access_;
};

// Remote sessions as a test drives them: which live, and a revocation signal.
struct TestSessions {
  // Taken by Revoke and by both callbacks of Watch, which the server calls while the test's thread
  // goes on.
  std::mutex mu;
  std::set<std::string> alive;
  // The signal in force and the function that ends it. One signal serves all sessions, so a stream
  // that sees it end has to ask alive whether its own session is the one that went.
  std::pair<core::Context, core::CancelFunc> revoked = core::WithCancel(core::Context::Background());

  // Removes the session and installs a fresh signal before it ends the old one. A stream woken by
  // the old signal therefore already finds its session gone, and a stream that stays gets a signal
  // that has not ended yet.
  void Revoke(const std::string& session) {
    core::CancelFunc fire;
    {
      std::lock_guard lock(mu);
      alive.erase(session);
      // Moves the cancel function out and leaves a null one behind, which the next statement
      // replaces while the lock is still held.
      fire = std::exchange(revoked.second, nullptr);
      revoked = core::WithCancel(core::Context::Background());
    }
    // Runs after the lock is released: the mutex is not recursive, and whatever the cancellation
    // sets off may call revocations or alive, which both lock it.
    fire();
  }
  std::shared_ptr<const StreamSessionWatch> Watch() {
    // Both callbacks capture this, so the TestSessions must outlive the server that holds the
    // watch.
    return std::make_shared<const StreamSessionWatch>(StreamSessionWatch{
        .revocations =
            [this] {
              std::lock_guard lock(mu);
              return revoked.first;
            },
        .alive =
            [this](const std::string& s) {
              std::lock_guard lock(mu);
              return alive.contains(s);
            },
    });
  }
};

// A second server over the engine of h with a route that serves the event stream as if through
// the remote listener, for the session named by the query member "session".
struct RemoteStreams {
  // The route's handler needs the server, but the server is built from the route. The shared
  // holder breaks the circle: the handler captures it while it is still null, and it is filled
  // after construction and before Start, so no request can meet the null pointer.
  explicit RemoteStreams(EngineServerHome& h) {
    auto holder = std::make_shared<Server*>(nullptr);
    Route remote{.method = "GET",
                 .pattern = "/api/v1/test/remote-events",
                 .handler =
                     [holder](apiutil::ResponseWriter& w, apiutil::Request& r) {
                       // The cast to a reference throws std::bad_cast if the request is not a
                       // ServerRequest; the wrapper needs that wider interface to forward to.
                       auto& inner = dynamic_cast<ServerRequest&>(r);
                       auto session = r.QueryValues("session");
                       // Lives on the handler's stack, so the event handler has to finish with the
                       // request before it returns. Without a session in the query the name is
                       // empty.
                       RemoteStreamRequest as_remote(inner, session.empty() ? "" : session[0]);
                       ServerTesting::EventsHandler(**holder)(w, as_remote);
                     },
                 .stream = true};
    auto made = ServerTesting::NewWithCoreRoutes({.manager = h.engine.get(),
                                                  .settings = h.home.settings.get(),
                                                  .paths = h.home.paths,
                                                  .token = kTestToken,
                                                  .version = "test"},
                                                 {remote});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return;
    server = std::move(*made);
    *holder = server.get();
    // Set before Start, so the first stream already finds the test's sessions.
    ServerTesting::SetStreamSessions(*server, sessions.Watch());
    EXPECT_TRUE(server->Start(core::Context::Background()));
  }
  // Closes the server in the body, while sessions, which the watch points into, is still whole.
  ~RemoteStreams() {
    if (server) (void)server->Close();
  }
  // With remote false the session is ignored and the ordinary route of the same server is dialled,
  // as a loopback stream. The session goes into the query unescaped, so tests use plain names such
  // as "s0" or "keep".
  WSDialOptions Dial(const std::string& session, bool remote = true) const {
    return StreamDial(server->Port(), {},
                      remote ? "/api/v1/test/remote-events?session=" + session : "/api/v1/events");
  }

  // Declared before server and so destroyed after it: the server's watch holds pointers into this
  // member.
  TestSessions sessions;
  std::unique_ptr<Server> server;
};

// A running server over an engine whose HTTP downloads reach the loopback test server.
class DownloadingHome {
 public:
  // Order matters: the settings are changed first, then the store is opened, the engine built and
  // started, and last the server made from the pointers of all three. If the server cannot be
  // made, server stays null, which is why each test asserts it first.
  DownloadingHome() {
    (void)home.settings->Update([this](core::Settings& s) -> core::Result<void> {
      s.api.port = held.port();
      // Together with NoSystemProxy below, this keeps a proxy configured on the machine out of the
      // way of downloads from the loopback server.
      s.network.proxy.mode = "none";
      return {};
    });
    home.OpenStore();
    // Takes a new snapshot on each call, so a later change of the settings shows at the next call.
    // It holds a raw pointer to the manager, which home owns.
    auto settings = [m = home.settings.get()] {
      return std::make_shared<const core::Settings>(m->Get());
    };
    core::Env env{.data_dir = home.paths.data, .version = "test"};
    env.settings = settings;
    env.http = netx::NewFactory(
        {.settings = settings, .version = "test", .load_system_proxy = netx::NoSystemProxy});
    engine = home.NewEngine({.env = env, .clock = &core::SystemClock()});
    EXPECT_TRUE(engine->Start(core::Context::Background()));
    auto made = Server::New({.manager = engine.get(),
                             .settings = home.settings.get(),
                             .paths = home.paths,
                             .token = kTestToken,
                             .store = home.store.get(),
                             .version = "test"});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return;
    server = std::move(*made);
    EXPECT_TRUE(server->Start(core::Context::Background()));
  }
  // The server goes first, since it works on the engine through a raw pointer.
  ~DownloadingHome() {
    if (server) (void)server->Close();
    if (engine) (void)engine->Close();
  }

  HeldPort held;
  // Declared before engine and server, so that the settings, paths and store they were given are
  // destroyed after them.
  engine::EngineHome home;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<Server> server;
};

TEST(EventsStream, GreetsThenStreamsTheEventsOfADownload) {
  auto files = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(files) << files.error().Message();
  // 1 << 20 is 1,048,576 bytes of generated content.
  ASSERT_TRUE((*files)->SetRoute(
      {{"path", "/stream.bin"}, {"generate", {{"seed", 3}, {"size", 1 << 20}}}}));
  DownloadingHome h;
  ASSERT_TRUE(h.server);

  auto dial = DialWS(StreamDial(h.server->Port()));
  ASSERT_TRUE(dial.client) << dial.error << " " << dial.status << " " << dial.body;
  WSClient& c = *dial.client;
  EXPECT_EQ(c.Subprotocol(), "dovrik");

  std::string why;
  auto hello = c.NextText(&why);
  ASSERT_TRUE(hello) << why;
  core::Json hj = core::ParseJson(*hello).value();
  EXPECT_EQ(hj["type"], "hello");
  // The greeting is not from the bus: hello and the first stats both carry seq 0, and numbers
  // above 0 begin with the bus events checked further down.
  EXPECT_EQ(hj["seq"], 0);
  EXPECT_EQ(hj["data"], (core::Json{{"version", "test"}, {"apiVersion", 1}}));
  auto stats = c.NextText(&why);
  ASSERT_TRUE(stats) << why;
  core::Json sj = core::ParseJson(*stats).value();
  EXPECT_EQ(sj["type"], "stats");
  EXPECT_EQ(sj["seq"], 0);
  // Both greeting messages must carry the same time, that is, one reading of the clock.
  EXPECT_EQ(sj["time"], hj["time"]);
  ASSERT_TRUE(sj.contains("stats"));
  EXPECT_FALSE(sj["stats"].contains("history"));

  core::AddRequest req;
  req.url = (*files)->Url("/stream.bin");
  req.start = true;
  auto added = h.engine->Tasks().AddTask(core::Context::Background(), req);
  ASSERT_TRUE(added) << added.error().Message();

  std::vector<std::string> types;
  // Starting at 0 requires the first bus event to have at least seq 1. Only a strict rise is
  // checked, so gaps in the numbers pass.
  uint64_t last_seq = 0;
  bool done = false;
  while (!done) {
    // The limit of 60 seconds holds for each message, not for the whole download.
    auto text = c.NextText(&why, std::chrono::seconds(60));
    ASSERT_TRUE(text) << why;
    core::Json ev = core::ParseJson(*text).value();
    uint64_t seq = ev["seq"].get<uint64_t>();
    EXPECT_GT(seq, last_seq) << "bus events arrive in order";
    last_seq = seq;
    std::string type = ev["type"].get<std::string>();
    // Skips stats and events of other tasks, but only after the sequence check above, so the order
    // is verified across all events received.
    if (!type.starts_with("task.") || ev.value("taskId", "") != added->id) continue;
    // Keeps one entry for a run of equal types: added, updated, updated, completed becomes added,
    // updated, completed.
    if (types.empty() || types.back() != type) types.push_back(type);
    if (ev.contains("progress")) {
      EXPECT_FALSE(ev["progress"].contains("segments")) << "no segments without a subscription";
    }
    // FAIL returns from the test at once; otherwise the loop would go on waiting for a completion
    // that a failed task does not bring.
    if (type == "task.failed") FAIL() << *text;
    done = type == "task.completed";
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "task.added");
  EXPECT_EQ(types.back(), "task.completed");
  EXPECT_NE(std::find(types.begin(), types.end(), "task.updated"), types.end());
}

// A client may add a task as soon as its handshake is answered: the stream already holds the
// task's events. Several rounds, since the loss needs the add to beat the server's next step.
TEST(EventsStream, ATaskAddedRightAfterTheHandshakeIsStreamed) {
  DownloadingHome h;
  ASSERT_TRUE(h.server);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto dial = DialWS(StreamDial(h.server->Port()));
    ASSERT_TRUE(dial.client) << dial.error << " " << dial.status << " " << dial.body;
    core::AddRequest req;
    req.url = "http://127.0.0.1:9/round-" + std::to_string(round) + ".bin";
    // The task is only added, not started, so nothing is fetched from the URL; the round number in
    // it keeps the URLs of the rounds distinct.
    req.start = false;
    auto added = h.engine->Tasks().AddTask(core::Context::Background(), req);
    ASSERT_TRUE(added) << added.error().Message();
    bool seen = false;
    // Stats arrive every second or so: the bound is for the whole wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen) {
      std::string why;
      // Each read gets only what is left of the 60 seconds: after 58 seconds of stats the next
      // read may wait 2. The cast cuts off fractions, so less than a millisecond left counts as 0
      // and fails the check below.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          give_up - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "no task.added for the task";
      auto text = dial.client->NextText(&why, left);
      ASSERT_TRUE(text) << "no task.added for the task: " << why;
      core::Json ev = core::ParseJson(*text).value();
      // Matches the id as well as the type, so the event of another task does not end the wait.
      seen = ev["type"] == "task.added" && ev.value("taskId", "") == added->id;
    }
  }
}

TEST(EventsStream, SixtyFifthStreamIsRefusedUntilOneCloses) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  std::vector<std::unique_ptr<WSClient>> open;
  for (int i = 0; i < kMaxEventStreams; ++i) {
    open.push_back(OpenStream(StreamDial(h.server->Port())));
    ASSERT_TRUE(open.back()) << "stream " << i;
  }
  // The refusal comes before the upgrade, as an ordinary HTTP answer: no client is made, and
  // status, Retry-After and JSON body can be read from the dial.
  auto refused = DialWS(StreamDial(h.server->Port()));
  EXPECT_FALSE(refused.client);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.retry_after, "5");
  EXPECT_EQ(core::ParseJson(refused.body).value(),
            (core::Json{{"error", "unavailable"}, {"message", "too many event streams"}}));

  open.back()->Close();
  open.pop_back();
  // The server gives the slot back on the stream's own thread, some time after the client has
  // closed. Dialling without this wait could still meet the full count and be refused.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ServerTesting::OpenStreams(*h.server) < kMaxEventStreams; }));
  open.push_back(OpenStream(StreamDial(h.server->Port())));
  EXPECT_TRUE(open.back());
}

TEST(EventsStream, ThirtyThirdRemoteStreamIsRefusedWhileLoopbackOnesAreAdmitted) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  RemoteStreams r(h);
  ASSERT_TRUE(r.server);
  std::vector<std::unique_ptr<WSClient>> open;
  for (int i = 0; i < kMaxRemoteEventStreams; ++i) {
    // The session must be alive before the dial, or the stream would be ended as revoked instead
    // of holding its slot.
    r.sessions.alive.insert("s" + std::to_string(i));
    open.push_back(OpenStream(r.Dial("s" + std::to_string(i))));
    ASSERT_TRUE(open.back());
  }
  // Uses a session that is alive, so the 503 can come only from the number of remote streams.
  auto refused = DialWS(r.Dial("s0"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.retry_after, "5");
  open.push_back(OpenStream(r.Dial("", /*remote=*/false)));
  EXPECT_TRUE(open.back()) << "remote streams count apart";
}

TEST(EventsStream, ClientMessagesAndSubscriptions) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  auto c = OpenStream(StreamDial(h.server->Port()));
  ASSERT_TRUE(c);
  std::string why;
  // An empty error means that the reply's message is not checked. In the last row "ok" is a valid
  // id but "no way" contains a space, and one bad id refuses the whole message.
  struct Row {
    std::string message;
    std::string type;
    std::string error;
  } rows[] = {
      {R"({"type":"ping"})", "pong", ""},
      {R"({"type":"hello"})", "error", "unknown message type \"hello\""},
      {"{oops", "error", "invalid JSON message"},
      {R"({"type":"subscribe","segments":["ok","no way"]})", "error",
       "invalid task id \"no way\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto reply = ReplyTo(*c, row.message, &why);
    ASSERT_TRUE(reply) << why;
    EXPECT_EQ((*reply)["type"], row.type);
    if (!row.error.empty()) {
      EXPECT_EQ((*reply)["data"]["message"], row.error);
    }
  }
  // A binary message and a subscription get no reply: the next reply is the ping's.
  ASSERT_TRUE(c->SendBinary("\x01\x02"));
  // Gives the id as a plain string; ParseSegmentIDs takes that as well as an array.
  ASSERT_TRUE(c->SendText(R"({"type":"subscribe","segments":"t-wanted"})"));
  // The pong does a second job: it shows that the subscription sent before it has been handled, so
  // the events published next meet the new set.
  auto pong = ReplyTo(*c, R"({"type":"ping"})", &why);
  ASSERT_TRUE(pong) << why;
  EXPECT_EQ((*pong)["type"], "pong");

  // Segments cross for the subscribed task only; the rest of the event is as published.
  for (std::string id : {"t-other", "t-wanted"}) {
    core::Event ev;
    ev.type = core::kEventTaskProgress;
    ev.task_id = id;
    ev.progress.emplace();
    // The view decides by the task id inside progress, not by the event's own, so both are set.
    ev.progress->task_id = id;
    ev.progress->downloaded = 42;
    // A segment must be present, since the view has nothing to strip from an empty list and the
    // test would show nothing for "t-other".
    ev.progress->segments = {core::Segment{.index = 0, .start = 0, .end = 100, .done = 42}};
    h.engine->Status().Events().Publish(ev);
  }
  for (std::string id : {"t-other", "t-wanted"}) {
    SCOPED_TRACE(id);
    auto ev = NextOfType(*c, "task.progress", &why);
    ASSERT_TRUE(ev) << why;
    EXPECT_EQ((*ev)["taskId"], id);
    EXPECT_EQ((*ev)["progress"]["downloaded"], 42);
    EXPECT_EQ((*ev)["progress"].contains("segments"), id == "t-wanted");
  }

  // A message over 65,536 bytes ends the stream.
  std::string big = R"({"type":"ping","segments":")" + std::string(kMaxStreamMessageBytes, 'x') + "\"}";
  // The filler alone is as long as the limit, so the JSON around it takes the message over.
  ASSERT_TRUE(c->SendText(big));
  auto [code, reason] = CloseOf(*c);
  // Asks only that a close code arrived, not which one.
  EXPECT_NE(code, -1) << reason;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServerTesting::OpenStreams(*h.server) == 0; }));
}

TEST(EventsStream, TokenPlacesSubprotocolAndOrigin) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  int port = h.server->Port();
  std::string p = std::to_string(port);
  std::string origin = h.server->BrowserOrigin();
  // For a browser the page's origin and the Host header name the same place. This dial sets both
  // from BrowserOrigin, so the origin counts as the server's own.
  WSDialOptions at_browser = StreamDial(port, {"Origin: " + origin});
  at_browser.host = origin.substr(std::string_view("http://").size());
  // The rows with status 401 lack a valid token; those with 403 carry a valid one and fail on the
  // origin. The query row offers no subprotocol and so expects none back. "DOVRIK" is matched
  // without regard to case and answered as "dovrik", while the "bearer." entry only carries the
  // token. The row with the other port keeps the origin up to its last colon and appends the port
  // plus one.
  struct Row {
    const char* name;
    WSDialOptions dial;
    int status;
    std::string subprotocol;
  } rows[] = {
      {"no token", {.port = port, .subprotocols = {"dovrik"}}, 401, ""},
      {"query token", {.port = port, .target = "/api/v1/events?token=" + kTestToken}, 101, ""},
      {"subprotocol token",
       {.port = port, .subprotocols = {"bearer." + kTestToken, "DOVRIK"}}, 101, "dovrik"},
      {"wrong token", {.port = port, .target = "/api/v1/events?token=" + std::string(64, 'b')},
       401, ""},
      {"extension origin", StreamDial(port, {"Origin: chrome-extension://abcdefgh"}), 101,
       "dovrik"},
      {"browser origin", at_browser, 101, "dovrik"},
      {"browser origin, other port",
       StreamDial(port, {"Origin: " + origin.substr(0, origin.rfind(':') + 1) +
                         std::to_string(port + 1)}),
       403, ""},
      {"an address as origin", StreamDial(port, {"Origin: http://localhost:" + p}), 403, ""},
      {"foreign origin", StreamDial(port, {"Origin: http://evil.test"}), 403, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto dial = DialWS(row.dial);
    EXPECT_EQ(dial.status, row.status) << dial.error << " " << dial.body;
    if (row.status == 101) {
      ASSERT_TRUE(dial.client);
      EXPECT_EQ(dial.client->Subprotocol(), row.subprotocol);
      std::string why;
      // An accepted upgrade alone proves little; the hello shows that the stream is being served.
      EXPECT_TRUE(NextOfType(*dial.client, "hello", &why)) << why;
    }
  }
  // A plain request is answered by the WebSocket layer, and the slot comes back.
  auto plain = h.Call("GET", "/api/v1/events");
  EXPECT_GE(plain.status, 400);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServerTesting::OpenStreams(*h.server) == 0; }));
}

TEST(EventsStream, TokenRotationClosesLoopbackStreamsAndRevocationItsSessionsStreams) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  RemoteStreams r(h);
  ASSERT_TRUE(r.server);
  // "never-was" is left out on purpose, for the dial of an unknown session below.
  r.sessions.alive = {"keep", "drop"};
  auto local = OpenStream(r.Dial("", /*remote=*/false));
  auto keep = OpenStream(r.Dial("keep"));
  auto drop = OpenStream(r.Dial("drop"));
  // The handshake of an unknown session still succeeds; the refusal follows as close code 1008 on
  // the open WebSocket, so a client exists to read it from.
  auto gone = DialWS(r.Dial("never-was"));
  ASSERT_TRUE(local && keep && drop && gone.client);

  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(CloseOf(*gone.client), (std::pair<int, std::string>{1008, "session expired or revoked"}));
  // Ends the signal that "keep" shares with "drop". Only the stream whose session is no longer
  // alive may close, which the ping to "keep" at the end confirms.
  r.sessions.Revoke("drop");
  EXPECT_EQ(CloseOf(*drop), (std::pair<int, std::string>{1008, "session expired or revoked"}));

  ASSERT_TRUE(r.server);
  // Sent to the server of r, where the local stream was dialled too: the rotation has to end the
  // streams of the server that performs it.
  auto rotated = Fetch({.method = "POST",
                        .url = r.server->URL() + "/api/v1/token/rotate",
                        .headers = {"Authorization: Bearer " + kTestToken}});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(CloseOf(*local), (std::pair<int, std::string>{1008, "the API token was rotated"}));
  // The remote stream of a living session stays open.
  std::string why;
  auto pong = ReplyTo(*keep, R"({"type":"ping"})", &why);
  ASSERT_TRUE(pong) << why;
  EXPECT_EQ((*pong)["type"], "pong");
}

TEST(EventsStream, SlowClientIsCutWithOverflow) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  auto c = OpenStream(StreamDial(h.server->Port()));
  ASSERT_TRUE(c);
  // Large events that the client does not read fill the socket buffers, then the bus queue.
  core::Event ev;
  ev.type = "test.filler";
  // 64 << 10 is 65,536 characters, so the 4,096 events below amount to 256 MiB on the wire. In
  // memory the pad exists once, because the copies of the event share the pointer.
  ev.data = std::make_shared<const core::Json>(core::Json{{"pad", std::string(64 << 10, 'p')}});
  for (int i = 0; i < 4096; ++i) h.engine->Status().Events().Publish(ev);
  // The first read since the stream was opened. The close frame comes behind the events already
  // sent, so those have to be read before it.
  EXPECT_EQ(CloseOf(*c), (std::pair<int, std::string>{1013, "event stream overflow: reload the state"}));
}

TEST(EventsStream, ShutdownClosesEveryStreamWithGoingAway) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  std::vector<std::unique_ptr<WSClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(OpenStream(StreamDial(h.server->Port())));
  // Close waits for the streams, so it runs on its own thread while this one reads the close
  // frames. A jthread also joins when an ASSERT below leaves the test early.
  std::jthread closer([&] { EXPECT_TRUE(h.server->Close()); });
  for (auto& c : open) {
    ASSERT_TRUE(c);
    EXPECT_EQ(CloseOf(*c), (std::pair<int, std::string>{1001, "server shutting down"}));
  }
  closer.join();
  // Checked once, without waiting: when Close has returned, the count must already be 0.
  EXPECT_EQ(ServerTesting::OpenStreams(*h.server), 0) << "the shutdown waited for every stream";
}

// An engine whose statistics come only when the test lets them: the stream that greets with them
// is held past its hello, deaf to every end it is told.
class HeldStatsManager final : public UnusedManager {
 public:
  core::EventBus& Events() override { return bus; }
  // Sets held before it blocks, so a test that sees the flag knows the handler is stuck here or
  // about to be.
  core::GlobalStats Stats() override {
    held.store(true);
    release.Wait();
    return {};
  }
  core::Bus bus;
  // Atomic, since the stream's thread sets it while the test's thread polls it.
  std::atomic<bool> held{false};
  // The background context does not end, so a test must put in one it can cancel before a stream
  // asks for the statistics.
  core::Context release = core::Context::Background();
};

TEST(EventsStream, AStreamHandlerThatDoesNotReturnLeavesTheShutdownAtItsBound) {
  HeldStatsManager engine;
  auto [release, let_go] = core::WithCancel(core::Context::Background());
  engine.release = release;
  // Declared after engine, so the server is gone before the manager it points to.
  ServerHome h({.manager = &engine});
  ASSERT_TRUE(h.server);
  auto dial = DialWS(StreamDial(h.server->Port()));
  ASSERT_TRUE(dial.client) << dial.error << " " << dial.status << " " << dial.body;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return engine.held.load(); }));

  // The shutdown runs on another thread so that the test can time it from outside, and still let
  // the handler go should the bound of 300 ms not be kept.
  auto stopped = std::async(std::launch::async, [&] {
    auto [bound, cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
    auto r = h.server->Shutdown(bound);
    cancel();
    return r;
  });
  bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Read before let_go, because afterwards the handler may end at any moment and the count would
  // prove nothing.
  int open_then = ServerTesting::OpenStreams(*h.server);
  // Comes before the assertion on purpose. A failed ASSERT returns from the test, and the
  // destructor of a future from std::async waits for its task, which could then hang on the held
  // handler.
  let_go();
  ASSERT_TRUE(ended) << "the shutdown waited past its bound";
  EXPECT_EQ(open_then, 1) << "the handler was still running when the shutdown gave up on it";
  auto result = stopped.get();
  ASSERT_FALSE(result);
  // The graceful shutdown's error first, then the wait the bound cut short.
  std::vector<core::Error> causes = result.error().Causes();
  ASSERT_EQ(causes.size(), 2u) << result.error().Message();
  EXPECT_TRUE(core::Is(causes[0], core::ErrDeadlineExceeded));
  EXPECT_EQ(causes[1].Message(), "api: shutdown: context deadline exceeded");
  // A shutdown that failed still leaves the server closed for good: it cannot be started again.
  EXPECT_TRUE(core::Is(h.server->Start(core::Context::Background()).error(), core::ErrClosed));
  // Let go, the handler ends on its own and gives its stream back.
  EXPECT_EQ(CloseOf(*dial.client), (std::pair<int, std::string>{1001, "server shutting down"}));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServerTesting::OpenStreams(*h.server) == 0; }));
}

TEST(EventsStream, KeepalivePingsAreAnsweredWhileTheClientReads) {
  EngineServerHome h;
  ASSERT_TRUE(h.server);
  // Shortened from 30 seconds to 50 ms, and set before the first stream opens, since the period is
  // not guarded by a lock.
  ServerTesting::SetPingPeriod(*h.server, std::chrono::milliseconds(50));
  auto c = OpenStream(StreamDial(h.server->Port()));
  ASSERT_TRUE(c);
  // Reading answers the pings: the stream stays.
  std::string why;
  for (int i = 0; i < 3; ++i) {
    auto pong = ReplyTo(*c, R"({"type":"ping"})", &why);
    ASSERT_TRUE(pong) << why;
  }
  EXPECT_EQ(ServerTesting::OpenStreams(*h.server), 1);
}

}  // namespace
}  // namespace dovrik::api
