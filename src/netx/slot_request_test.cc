// The fetch frame against a scripted peer on loopback through a real factory: when the host slot is
// held and given back, what a failure becomes, and how a whole answer is bounded.
#include "netx/slot_request.h"

#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/context.h"
#include "netx/factory_testing.h"
#include "netx/http_peers_testing.h"
#include "support/counting_factory.h"

namespace dovrik::netx {
namespace {

using K = core::ErrorKind;

// Every answer ends its connection, so that no handler of the peer waits on a pooled one.
constexpr std::string_view kClose = "Connection: close\r\n";

// Sends through a real client while counting_ wraps the same factory and tracks how many slots are
// held. Send notes that count from inside the builder, the one moment between taking the slot and
// sending.
class SlotRequestTest : public testing::FactoryFixture {
 protected:
  void SetUp() override {
    testing::FactoryFixture::SetUp();
    counting_ = std::make_shared<testsupport::CountingFactory>(factory_);
    // The client comes from the plain factory; SendOnSlot gets the counting one, so its Acquire is
    // what moves the count.
    auto c = factory_->Client({});
    ASSERT_TRUE(c) << testing::ErrText(c.error());
    client_ = *c;
  }
  core::Result<core::HTTPResponse> Send(const testing::Peer& peer, std::string_view path,
                                        const core::Context& ctx = core::Context::Background(),
                                        bool context_error = true) {
    SlotRequest how{.host = "127.0.0.1", .op = "probe", .context_error = context_error};
    return SendOnSlot(ctx, *counting_, *client_, how, [&]() -> core::Result<core::HTTPRequest> {
      held_while_built_ = counting_->held.load();
      return testing::Get(peer.URL(path), ctx);
    });
  }

  std::shared_ptr<testsupport::CountingFactory> counting_;
  std::shared_ptr<core::HTTPClient> client_;
  // -1 until a builder has run, so a builder that was never called cannot pass for one that ran
  // without a slot.
  int held_while_built_ = -1;
};

// The count is 1 while building, still 1 once the response is back, and 0 after ReadAll. No Close
// is called here, so reading the body whole has to release the slot.
TEST_F(SlotRequestTest, TheBodyHoldsTheSlotUntilClosed) {
  testing::Peer peer([](const testing::Seen&) { return testing::Ok("doc", kClose); });
  auto resp = Send(peer, "/doc");
  ASSERT_TRUE(resp) << testing::ErrText(resp.error());
  EXPECT_EQ(held_while_built_, 1);
  EXPECT_EQ(counting_->held.load(), 1);
  auto body = resp->ReadAll(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "doc");
  EXPECT_EQ(counting_->held.load(), 0);
}

// Covers a failing builder, a broken transport and an ended context. The count must be back at 0
// after each kind, or later requests to the host would run short of slots.
TEST_F(SlotRequestTest, FailuresGiveTheSlotBack) {
  testing::Peer peer([](const testing::Seen& seen) -> std::string {
    // The connection ends in the middle of a header name, so the client never gets a complete
    // head.
    if (seen.head.starts_with("GET /cut"))
      return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Len";
    // The bracket of the IPv6 host is never closed, so the Location cannot be parsed. It carries a
    // password, which an error quoting the URL would repeat.
    return "HTTP/1.1 302 Found\r\nLocation: http://ann:hunter2@[::1/x\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n";
  });

  // A builder's failure is handed on as it is.
  const core::Error refused = core::Error::New("no credential");
  auto built = SendOnSlot(core::Context::Background(), *counting_, *client_,
                          {.host = "127.0.0.1", .op = "probe"},
                          [&]() -> core::Result<core::HTTPRequest> { return core::Fail(refused); });
  ASSERT_FALSE(built);
  EXPECT_TRUE(core::Is(built.error(), refused));
  EXPECT_EQ(counting_->held.load(), 0);

  // A transport failure is a task error of the caller's operation and host, its text redacted.
  for (const char* path : {"/cut", "/moved"}) {
    SCOPED_TRACE(path);
    auto resp = Send(peer, path);
    ASSERT_FALSE(resp);
    auto te = core::AsTaskError(resp.error());
    ASSERT_TRUE(te) << resp.error().Message();
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->host, "127.0.0.1");
    EXPECT_EQ(te->message.find("hunter2"), std::string::npos) << te->message;
    EXPECT_EQ(counting_->held.load(), 0);
  }
  // Shows that the message still speaks of the Location. Without this, the password check above
  // would also pass on a text that had dropped all detail.
  EXPECT_NE(core::AsTaskError(Send(peer, "/moved").error())->message.find("Location"),
            std::string::npos);

  // An ended context is its own error unless the caller wants a task error.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before sending, so the failure may arise while acquiring or while sending; both
  // places apply the context_error choice.
  cancel();
  auto own = Send(peer, "/doc", ctx);
  ASSERT_FALSE(own);
  EXPECT_TRUE(core::Is(own.error(), core::ErrCanceled));
  EXPECT_FALSE(core::As<core::TaskError>(own.error()));
  // The same cancellation, now classified: the caller gets a task error whose kind still says it
  // was cancelled.
  auto task = Send(peer, "/doc", ctx, /*context_error=*/false);
  ASSERT_FALSE(task);
  ASSERT_TRUE(core::As<core::TaskError>(task.error()));
  EXPECT_EQ(core::As<core::TaskError>(task.error())->kind, K::kCanceled);
  EXPECT_EQ(counting_->held.load(), 0);
}

// Each row fetches one path and reads it with a limit of 64 bytes. The big body has 100, so it
// must fail whether or not its length is declared.
TEST_F(SlotRequestTest, WholeAnswers) {
  const std::string big(100, 'x');
  testing::Peer peer([&](const testing::Seen& seen) -> std::string {
    auto is = [&](std::string_view path) {
      // The trailing space ends the request target, so a path does not match a longer one that
      // starts with it.
      return seen.head.starts_with("GET " + std::string(path) + " ");
    };
    if (is("/doc")) return testing::Ok("document", kClose);
    if (is("/busy"))
      return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\n"
             "Content-Length: 5\r\nConnection: close\r\n\r\nlater";
    if (is("/announced")) return testing::Ok(big, kClose);
    // No Content-Length, so the excess can be found only by reading past byte 64.
    if (is("/unannounced")) return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
    // The declared 50 is within the limit, but the stream ends after two bytes. The read itself
    // fails and carries read_op, not the request's own operation.
    if (is("/short")) return "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\nab";
    return "";
  });
  const core::Error stopped = core::Error::New("limiter stopped");
  struct Row {
    const char* path;
    bool stop_in_took;
    std::string body;          // when it succeeds
    std::string message_part;  // of the failure, when it fails
    // Of the task error; empty skips that check, as for the errors of too_large and took.
    std::string op;
  };
  const std::vector<Row> rows = {
      {"/doc", false, "document", "", ""},
      {"/busy", false, "", "503 Service Unavailable", "probe"},
      {"/announced", false, "", "too large", ""},
      {"/unannounced", false, "", "too large", ""},
      {"/short", false, "", "", "read"},
      {"/doc", true, "", "limiter stopped", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto resp = Send(peer, row.path);
    // Holds for the 503 too: SendOnSlot hands back any status, and ReadWhole is what judges it.
    ASSERT_TRUE(resp) << testing::ErrText(resp.error());
    size_t took = 0;
    WholeAnswer limit{.max_bytes = 64,
                      .too_large = [] { return core::InvalidError("url", "too large"); },
                      .read_op = "read",
                      .took = [&](size_t n) -> core::Result<void> {
                        took += n;
                        if (row.stop_in_took) return core::Fail(stopped);
                        return {};
                      }};
    auto got =
        ReadWhole(core::Context::Background(), *resp, {.host = "127.0.0.1", .op = "probe"}, limit);
    // Checked before success and failure part ways, since ReadWhole must close the body in both.
    EXPECT_EQ(counting_->held.load(), 0);
    if (!row.body.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, row.body);
      // The sizes reported to took add up to the body, so a rate limiter is charged for exactly
      // what was read.
      EXPECT_EQ(took, row.body.size());
      continue;
    }
    ASSERT_FALSE(got);
    // An empty message_part is found at position 0, so the "/short" row accepts any text and
    // relies on the op check.
    EXPECT_NE(got.error().Message().find(row.message_part), std::string::npos)
        << got.error().Message();
    if (row.stop_in_took) {
      EXPECT_TRUE(core::Is(got.error(), stopped));
    }
    if (!row.op.empty()) {
      auto te = core::AsTaskError(got.error());
      ASSERT_TRUE(te);
      EXPECT_EQ(te->op, row.op);
      EXPECT_EQ(te->host, "127.0.0.1");
    }
  }
  // The refusal's delay is kept.
  auto busy = Send(peer, "/busy");
  ASSERT_TRUE(busy);
  // took is left unset, which ReadWhole allows, and the status fails before too_large could be
  // needed.
  auto refused = ReadWhole(core::Context::Background(), *busy, {.host = "127.0.0.1", .op = "probe"},
                           {.max_bytes = 64, .too_large = [] { return core::Error(); }});
  ASSERT_FALSE(refused);
  // Retry-After: 7 is in seconds, kept as 7 * 1000 milliseconds.
  EXPECT_EQ(core::AsTaskError(refused.error())->retry_after_ms, 7000);
}

}  // namespace
}  // namespace dovrik::netx
