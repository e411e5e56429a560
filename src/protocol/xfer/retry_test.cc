#include "protocol/xfer/retry.h"

#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/settings.h"
#include "platform/scoped_temp_dir.h"
#include "platform/sys_error.h"
#include "protocol/xfer/xfer_testing.h"

namespace dovrik::xfer {
namespace {

using std::chrono::seconds;

TEST(Retry, DelayDoublesJittersAndHonoursRetryAfter) {
  const RetryPolicy policy{.max_retries = 8, .base_delay = seconds(1), .max_delay = seconds(120)};
  struct Case {
    const char* name;
    int64_t attempt;
    core::Duration retry_after;
    core::Duration base;  // before jitter
    core::Duration at_least;
  };
  for (const Case& c : {
           Case{.name = "attempt 0 is attempt 1", .attempt = 0, .base = seconds(1)},
           Case{.name = "attempt 1", .attempt = 1, .base = seconds(1)},
           Case{.name = "attempt 3", .attempt = 3, .base = seconds(4)},
           Case{.name = "attempt 8", .attempt = 8, .base = seconds(120)},
           Case{.name = "attempt 9 is capped", .attempt = 9, .base = seconds(120)},
           Case{.name = "retry-after wins", .attempt = 1, .retry_after = seconds(5),
                .base = seconds(1), .at_least = seconds(5)},
       }) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 50; ++i) {
      auto d = Delay(policy, c.attempt, c.retry_after);
      EXPECT_GE(d, std::max(c.base * 3 / 4, c.at_least));
      EXPECT_LT(d, std::max(c.base * 5 / 4, c.at_least + core::Duration(1)));
    }
  }
  EXPECT_EQ(Delay(policy, 1, std::chrono::hours(2)), std::chrono::hours(1));
}

TEST(Retry, RunsUntilSuccessOrAPermanentError) {
  const RetryPolicy policy{.max_retries = 3, .base_delay = std::chrono::microseconds(1),
                           .max_delay = std::chrono::microseconds(2)};
  auto retryable = core::Error(core::NewError(core::ErrorKind::kNetwork, "read", "reset"));
  auto permanent = core::Error(core::NewError(core::ErrorKind::kNotFound, "probe", "550"));
  struct Case {
    const char* name;
    int64_t max_retries;
    core::Error fail;
    int succeed_on;  // 0: never
    int runs;
    bool ok;
  };
  for (const Case& c : {
           Case{.name = "third run succeeds", .max_retries = 3, .fail = retryable,
                .succeed_on = 3, .runs = 3, .ok = true},
           Case{.name = "retries run out", .max_retries = 3, .fail = retryable, .runs = 4},
           Case{.name = "negative never retries", .max_retries = -1, .fail = retryable, .runs = 1},
           Case{.name = "permanent", .max_retries = 3, .fail = permanent, .runs = 1},
       }) {
    SCOPED_TRACE(c.name);
    RetryPolicy p = policy;
    p.max_retries = c.max_retries;
    int runs = 0;
    auto r = Retry(core::Context::Background(), p, [&]() -> core::Result<void> {
      ++runs;
      if (runs == c.succeed_on) return {};
      return core::Fail(c.fail);
    });
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r.error() == c.fail);
    }
  }

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  RetryPolicy slow{.max_retries = 5, .base_delay = std::chrono::hours(1),
                   .max_delay = std::chrono::hours(1)};
  auto r = Retry(ctx, slow, [&, cancel = cancel]() -> core::Result<void> {
    cancel();
    return core::Fail(retryable);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
}

TEST(Retry, WantedConnections) {
  struct Case {
    const char* name;
    core::TaskOptions options;
    bool no_task = false;
    int64_t protocol_default = 0;
    int64_t default_connections = 8;
    int64_t per_task = 16;
    int64_t want;
  };
  for (const Case& c : {
           Case{.name = "defaults", .want = 4},
           Case{.name = "no task", .no_task = true, .want = 4},
           Case{.name = "setting lowers", .default_connections = 2, .want = 2},
           Case{.name = "setting never raises", .protocol_default = 3, .want = 3},
           Case{.name = "task asks", .options = {.connections = 10}, .want = 10},
           Case{.name = "task maximum", .options = {.connections = 10, .max_connections = 3},
                .want = 3},
           Case{.name = "settings maximum", .options = {.connections = 10}, .per_task = 6,
                .want = 6},
           Case{.name = "no segmentation",
                .options = {.connections = 10, .no_segmentation = true}, .want = 1},
       }) {
    SCOPED_TRACE(c.name);
    auto settings = core::DefaultSettings("");
    settings.downloads.default_connections = c.default_connections;
    settings.downloads.max_connections_per_task = c.per_task;
    core::Task task;
    task.options = c.options;
    EXPECT_EQ(WantedConnections(c.no_task ? nullptr : &task, c.protocol_default, settings),
              c.want);
  }
}

TEST(Retry, ConnectionLimitAnswers) {
  EXPECT_TRUE(LooksLikeConnLimit("421 Too many connections (8) from this IP"));
  EXPECT_TRUE(LooksLikeConnLimit(
      "530 Sorry, the maximum number of clients (5) for this user are already connected"));
  EXPECT_TRUE(LooksLikeConnLimit("421 PER-IP LIMIT"));
  EXPECT_FALSE(LooksLikeConnLimit("550 No such file"));
}

TEST(Retry, ClassifyLocal) {
  EXPECT_EQ(ClassifyLocal(core::Error(), "write"), nullptr);
  auto own = core::NewError(core::ErrorKind::kUnsafePath, "write", "bad");
  EXPECT_EQ(ClassifyLocal(core::Wrap(own, "x"), "write"), own);
  struct Case {
    const char* name;
    core::Error err;
    core::ErrorKind kind;
    bool retryable;
  };
  for (const Case& c : {
           Case{.name = "full", .err = platform::Errno("write", "/p", ENOSPC),
                .kind = core::ErrorKind::kDiskFull, .retryable = true},
           Case{.name = "denied", .err = platform::Errno("open", "/p", EACCES),
                .kind = core::ErrorKind::kPermission},
           Case{.name = "other", .err = platform::Errno("write", "/p", EIO),
                .kind = core::ErrorKind::kIO},
       }) {
    SCOPED_TRACE(c.name);
    auto te = ClassifyLocal(c.err, "write");
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->retryable, c.retryable);
    EXPECT_EQ(te->op, "write");
  }
}

TEST(Retry, SafeJoinKeepsSentinelAndCause) {
  platform::ScopedTempDir dir("xfer-join");
  auto ok = SafeJoin(dir.Path(), "a.bin");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, dir.Path() + "/a.bin");
  for (const char* name : {"", "."}) {
    auto r = SafeJoin(dir.Path(), name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrPathEscapes);
  }
  auto up = SafeJoin(dir.Path(), "../x");
  ASSERT_FALSE(up);
  EXPECT_TRUE(core::Is(up.error(), ErrPathEscapes));
  EXPECT_TRUE(core::As<core::TaskError>(up.error()));
  EXPECT_TRUE(up.error().Message().starts_with("path escapes the allowed directory: "))
      << up.error().Message();
}

TEST(Retry, StallErrorText) {
  auto te = StallError("h", seconds(30));
  EXPECT_EQ(te->message, "transfer stalled: no data received for 30s");
  EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
  EXPECT_TRUE(te->retryable);
  EXPECT_EQ(te->host, "h");
  EXPECT_EQ(StallError("h", std::chrono::minutes(1))->message,
            "transfer stalled: no data received for 1m0s");
}

using testing::PlainFactory;

class ProxyFactory final : public PlainFactory, public core::ProxyDialer {
 public:
  core::Result<std::unique_ptr<core::Conn>> DialContextProxy(const core::Context&,
                                                             std::string_view proxy,
                                                             std::string_view,
                                                             std::string_view address) override {
    seen.push_back(std::string(proxy) + " " + std::string(address));
    return core::Fail(core::Error::New("stop"));
  }
};

TEST(Retry, RawDialerRoutes) {
  core::Env none;
  auto missing = RawDialer(none, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::As<core::TaskError>(missing.error())->message, "no network factory");

  auto plain = std::make_shared<PlainFactory>();
  core::Env env{.http = plain};
  auto blank = RawDialer(env, "  \t ");
  ASSERT_TRUE(blank);
  (void)(*blank)(core::Context::Background(), "tcp", "h:21");
  EXPECT_EQ(plain->seen, std::vector<std::string>{"direct h:21"});
  auto refused = RawDialer(env, "socks5://127.0.0.1:1080");
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::As<core::TaskError>(refused.error())->kind, core::ErrorKind::kUnsupported);

  auto proxied = std::make_shared<ProxyFactory>();
  env.http = proxied;
  auto via = RawDialer(env, " socks5://127.0.0.1:1080 ");
  ASSERT_TRUE(via);
  (void)(*via)(core::Context::Background(), "tcp", "h:21");
  EXPECT_EQ(proxied->seen, std::vector<std::string>{"socks5://127.0.0.1:1080 h:21"});
}

}  // namespace
}  // namespace dovrik::xfer
