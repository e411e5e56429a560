/*
 * Drives Run from end to end in memory: the tests frame JSON messages, let the host read them to
 * the end of input and parse what it wrote. No daemon takes part; each test replaces connect with
 * a stub that fails, so the error code shows whether a request got past its checks. Requests run
 * on separate threads, so replies are matched by id and not by order.
 */
#include "nativehost/host.h"

#include <gtest/gtest.h>

#include <atomic>

#include "config/instance.h"
#include "core/json.h"
#include "nativehost/framing_testing.h"

namespace dovrik::nativehost {
namespace {

// The replies of a run, by id.
std::map<std::string, core::Json> Replies(const std::string& stream) {
  std::map<std::string, core::Json> out;
  PieceReader in(stream);
  // Stops at the first failed read, which includes the end of the stream. A second reply with the
  // same id would replace the first.
  while (auto body = ReadMessage(in, 0)) {
    core::Json j = core::ParseJson(*body).value();
    out[j["id"].get<std::string>()] = j;
  }
  return out;
}

// Runs the host over messages "c<i>" of the given types and payloads; the replies by id.
std::map<std::string, core::Json> RunMessages(
    const std::vector<std::pair<std::string, std::string>>& messages, Options opts) {
  std::string input;
  // Ids follow the position in messages, so the reply to messages[2] is found under "c2". The
  // payload is pasted in unquoted and must be JSON text already.
  for (size_t i = 0; i < messages.size(); ++i) {
    input += Frame(fmt::format(R"({{"id":"c{}","type":"{}","payload":{}}})", i,
                               messages[i].first, messages[i].second));
  }
  PieceReader in(input);
  MemoryWriter out;
  // Run waits for its tasks before returning, so the output is complete when it is parsed.
  EXPECT_TRUE(nativehost::Run(core::Context::Background(), in, out, std::move(opts)));
  return Replies(out.data);
}

TEST(HostRun, ABurstAgainstAStoppedDaemonCostsOneConnectionAttempt) {
  // Nothing here advances the clock, so the first failure stays within the reuse window however
  // slowly the test runs.
  core::FakeClock clock;
  // Atomic because the stub is called from the host's task threads.
  std::atomic<int> attempts = 0;
  Options opts{.connect = [&](const core::Context&) -> core::Result<ClientPtr> {
                 ++attempts;
                 return core::Fail(core::Annotate(config::ErrDaemonNotRunning, "no daemon.json"));
               },
               .clock = &clock};
  std::string input;
  for (int i = 0; i < 8; ++i) input += Frame(fmt::format(R"({{"id":"s{}","type":"status"}})", i));
  PieceReader in(input);
  MemoryWriter out;
  ASSERT_TRUE(nativehost::Run(core::Context::Background(), in, out, std::move(opts)));
  // Whichever request connects first stores its error; the other seven find it, whether they
  // waited for the slot or came later.
  EXPECT_EQ(attempts.load(), 1);
  auto replies = Replies(out.data);
  ASSERT_EQ(replies.size(), 8u);
  for (auto& [id, r] : replies) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r["error"]["code"], "daemon_unavailable");
    EXPECT_EQ(r["error"]["message"], "Dovrik daemon is not running: no daemon.json");
  }
}

TEST(HostRun, PayloadChecksComeBeforeTheDaemon) {
  std::atomic<int> attempts = 0;
  Options opts{.connect = [&](const core::Context&) -> core::Result<ClientPtr> {
    ++attempts;
    return core::Fail(config::ErrDaemonNotRunning);
  }};
  // The prefix has 18 characters, so this URL is exactly 16384 long. The probe case adds an "x"
  // and lands one byte over the limit.
  const std::string url_16384 = "https://a.example/" + std::string(16384 - 18, 'a');
  // Several cases sit just past a limit, such as 6 candidates against 5 and 13 streams against 12.
  // The two control cases pin the order of checks: with both members bad, taskId is reported
  // before action. An empty message means only the prefix of the text is compared.
  struct Case {
    std::string type, payload, message;
  } cases[] = {
      {"mediaInfo", R"({"url":"https://v.example/","candidates":["a","b","c","d","e","f"]})",
       "candidates: at most 5 candidate URLs"},
      {"mediaInfo",
       R"({"url":"https://v.example/","streams":[{},{},{},{},{},{},{},{},{},{},{},{},{}]})",
       "streams: at most 12 streams"},
      {"control", R"({"action":"explode","taskId":"-bad"})", "taskId: invalid task id"},
      {"control", R"({"action":"explode","taskId":"t1"})",
       "action: unknown control action \"explode\""},
      {"showApp", R"({"view":"task","url":"https://a.example/"})",
       "url: only the add view takes a url"},
      {"showApp", R"({"view":"add","taskId":"t1"})",
       "taskId: only the task and confirm views take a task id"},
      {"mediaToolsInstall", R"({"names":["1","2","3","4","5","6","7","8","9"]})",
       "names: too many tools"},
      {"addBatch", R"({"items":[]})", "items: at least one item is required"},
      {"addBatch", R"({"items":[{"url":"https://a/"},{"url":"https://b/"},{"url":"nope"}]})",
       "items[2]: url must be an absolute URL"},
      {"probe", R"({"url":")" + url_16384 + "x\"}", "url is longer than 16384 bytes"},
      {"probe", R"({"url":7})", ""},
      {"status", "[]", "payload must be a JSON object"},
  };
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& c : cases) messages.emplace_back(c.type, c.payload);
  auto replies = RunMessages(messages, std::move(opts));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].payload);
    const core::Json& r = replies[fmt::format("c{}", i)];
    EXPECT_EQ(r["error"]["code"], "bad_request");
    if (!cases[i].message.empty()) {
      EXPECT_EQ(r["error"]["message"], cases[i].message);
    } else {
      EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("invalid payload: "));
    }
  }
  // Proves the order: a handler that asked for the client before checking its payload would have
  // raised the counter.
  EXPECT_EQ(attempts.load(), 0);
}

// Deep and wide messages: a payload nested 100,000 levels deep (about 200 KB), or an object of
// 100,000 members, is refused with its id; messages at the bounds, and a string full of brackets,
// are read and answered like any other.
TEST(HostRun, DeepMessagesAreRefusedAndWideOnesRead) {
  Options opts{.connect = [&](const core::Context&) -> core::Result<ClientPtr> {
    return core::Fail(config::ErrDaemonNotRunning);
  }};
  // nested(3, '[', ']') gives "[[[]]]".
  auto nested = [](size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // wide(2) gives {"k0":[],"k1":[]}.
  auto wide = [](size_t n) {
    std::string out = "{";
    for (size_t i = 0; i < n; ++i) out += fmt::format("{}\"k{}\":[]", i ? "," : "", i);
    return out + "}";
  };
  const std::string deep_message =
      fmt::format("the message is nested more than {} levels deep", kMaxMessageNesting);
  // The message object is itself one level, so kMaxMessageNesting - 1 brackets reach the bound
  // exactly and get as far as the payload check. The last case holds its brackets, an escaped
  // quote and a brace inside a string, where they must not count as nesting.
  struct Case {
    std::string payload;
    std::string message;  // of the bad_request reply
  } cases[] = {
      {nested(100'000, '[', ']'), deep_message},
      {"{\"a\":" + nested(100'000, '[', ']') + "}", deep_message},
      {nested(kMaxMessageNesting - 1, '[', ']'), "payload must be a JSON object"},
      {wide(100'000),
       fmt::format("an object of the message has more than {} members", kMaxMessageMembers)},
      {wide(kMaxMessageMembers), ""},
      {"{\"s\":\"" + std::string(100'000, '[') + "\\\"{\"}", ""},
  };
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& c : cases) messages.emplace_back("status", c.payload);
  auto replies = RunMessages(messages, std::move(opts));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const core::Json& r = replies[fmt::format("c{}", i)];
    // An empty message marks a payload that must pass the shape limits.
    if (cases[i].message.empty()) {
      // Read whole: the status request went on to the (absent) daemon.
      EXPECT_EQ(r["error"]["code"], "daemon_unavailable") << core::DumpJson(r);
    } else {
      EXPECT_EQ(r["error"]["code"], "bad_request");
      EXPECT_EQ(r["error"]["message"], cases[i].message);
    }
  }
}

}  // namespace
}  // namespace dovrik::nativehost
