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
  while (auto body = ReadMessage(in, 0)) {
    core::Json j = core::ParseJson(*body).value();
    out[j["id"].get<std::string>()] = j;
  }
  return out;
}

TEST(HostRun, ABurstAgainstAStoppedDaemonCostsOneConnectionAttempt) {
  core::FakeClock clock;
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
  const std::string url_16384 = "https://a.example/" + std::string(16384 - 18, 'a');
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
  std::string input;
  for (size_t i = 0; i < std::size(cases); ++i) {
    input += Frame(fmt::format(R"({{"id":"c{}","type":"{}","payload":{}}})", i, cases[i].type,
                               cases[i].payload));
  }
  PieceReader in(input);
  MemoryWriter out;
  ASSERT_TRUE(nativehost::Run(core::Context::Background(), in, out, std::move(opts)));
  auto replies = Replies(out.data);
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
  EXPECT_EQ(attempts.load(), 0);
}

}  // namespace
}  // namespace dovrik::nativehost
