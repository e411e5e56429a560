// The event subscription against a scripted WebSocket server on loopback.
#include <gtest/gtest.h>

#include "client/client.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/tree_paths.h"

namespace dovrik::client {
namespace {

using testsupport::ChildProcess;

// Talks to a Python script in a child process, which reports what it saw as lines of JSON on its
// standard output.
class EventStreamTest : public ::testing::Test {
 protected:
  // The script's first line is its port, so reading it also waits until the script has got that
  // far. The fatal assertions leave only this helper, not the test that called it.
  void Serve(const std::string& mode) {
    auto python = testsupport::FindPython();
    ASSERT_TRUE(python) << python.error().Message();
    auto child = ChildProcess::Start(
        {.argv = {*python, testsupport::SourcePath("src/client/testdata/event_server.py"), mode},
         .pipe_stdout = true});
    ASSERT_TRUE(child) << child.error().Message();
    server_.emplace(std::move(*child));
    auto port = server_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(port) << port.error().Message();
    client_ = New("http://127.0.0.1:" + *port, "tok", {WithClientName("native-host")});
  }
  // A read that fails is recorded and gives a null value, so the test goes on to its own
  // comparison.
  core::Json NextLine() {
    auto line = server_->ReadLine(std::chrono::seconds(30));
    EXPECT_TRUE(line) << line.error().Message();
    return line ? core::Json::parse(*line) : core::Json();
  }
  // Every event until the queue closes.
  std::vector<std::string> Drain(EventStream& stream) {
    std::vector<std::string> types;
    // The loop ends on a closed queue and on a timeout alike; the IsClosed check after it tells
    // the two apart.
    while (auto event = stream.Events().ReceiveFor(ctx_, std::chrono::seconds(60))) {
      types.push_back(event->type);
    }
    EXPECT_TRUE(stream.Events().IsClosed());
    return types;
  }

  // Empty until Serve starts the script in the mode the test asks for.
  std::optional<ChildProcess> server_;
  std::shared_ptr<Client> client_;
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(EventStreamTest, JunkIsSkippedAndTheServersCloseEndsTheQueue) {
  Serve("close");
  auto stream = client_->Events(ctx_);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto offered = NextLine();
  EXPECT_EQ(offered["path"], "/api/v1/events");
  EXPECT_EQ(offered["protocol"], "dovrik, bearer.tok");
  EXPECT_EQ(offered["selected"], "dovrik");
  EXPECT_EQ(offered["agent"], "dovrik-client/1");
  EXPECT_EQ(offered["client"], "native-host");
  EXPECT_EQ(offered["authorization"], "");
  EXPECT_EQ(Drain(**stream), std::vector<std::string>{"task.added"});
}

// The event sent ahead of the oversized message must still be delivered.
TEST_F(EventStreamTest, AMessageAboveTheLimitEndsTheStream) {
  Serve("huge");
  auto stream = client_->Events(ctx_);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(Drain(**stream), std::vector<std::string>{"task.added"});
}

TEST_F(EventStreamTest, EndingTheContextClosesNormally) {
  Serve("wait");
  auto [ctx, cancel] = core::WithCancel(ctx_);
  auto stream = client_->Events(ctx);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Takes the handshake report off the output, so that the next line read is the one about the
  // close.
  NextLine();
  // Receives with ctx_, not ctx: the drain after the cancel needs a context that is still alive.
  auto first = (*stream)->Events().ReceiveFor(ctx_, std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task_id, "t1");
  cancel();
  EXPECT_EQ(Drain(**stream), std::vector<std::string>{});
  // 1000 is the WebSocket code for a normal closure, so the server saw a proper close frame and
  // not just a lost connection.
  EXPECT_EQ(NextLine(), (core::Json{{"close", 1000}}));
}

}  // namespace
}  // namespace dovrik::client
