#include "protocol/torrent/internal/redacting_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/errors.h"
#include "security/redact.h"

namespace dovrik::torrent {
namespace {

// Keeps every record it is given, with the attributes fixed by WithAttrs in front.
class Capture final : public core::Handler {
 public:
  struct Store {
    std::mutex mu;
    std::vector<core::Record> records;
  };
  explicit Capture(std::shared_ptr<Store> store, core::Level level = core::Level::kDebug,
                   std::vector<core::Attr> fixed = {})
      : store_(std::move(store)), level_(level), fixed_(std::move(fixed)) {}
  bool Enabled(const core::Context&, core::Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(level_);
  }
  core::Result<void> Handle(const core::Context&, const core::Record& record) const override {
    core::Record copy = record;
    copy.attrs.insert(copy.attrs.begin(), fixed_.begin(), fixed_.end());
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(copy));
    return {};
  }
  std::shared_ptr<core::Handler> WithAttrs(std::vector<core::Attr> attrs) const override {
    auto fixed = fixed_;
    fixed.insert(fixed.end(), attrs.begin(), attrs.end());
    return std::make_shared<Capture>(store_, level_, std::move(fixed));
  }
  std::shared_ptr<core::Handler> WithGroup(std::string) const override {
    return std::make_shared<Capture>(store_, level_, fixed_);
  }

 private:
  std::shared_ptr<Store> store_;
  core::Level level_;
  std::vector<core::Attr> fixed_;
};

TEST(RedactTrackerURL, Table) {
  struct Row {
    const char* name;
    const char* in;
    const char* want;
  };
  for (const Row& row : std::vector<Row>{
           {"pass key segment", "http://tracker.example:6969/0123456789abcdef0123/announce",
            "http://tracker.example:6969/redacted/announce"},
           {"short segments stay", "udp://t.example:80/announce", "udp://t.example:80/announce"},
           {"user and password", "https://bob:hunter2@t.example/announce",
            "https://redacted@t.example/announce"},
           {"query and fragment", "http://t.example/a?passkey=abc&x=1#frag",
            "http://t.example/a?redacted"},
           {"magnet", "MAGNET:?xt=urn:btih:abc&tr=http://x", "magnet:?redacted"},
           {"unparsable", "http://bad host/", "[redacted-url]"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RedactTrackerURL(row.in), row.want);
  }
}

TEST(RedactText, RewritesEveryLinkThenRedactsTheRest) {
  EXPECT_EQ(RedactText("announce to http://t.example/0123456789abcdef0123/announce failed"),
            "announce to http://t.example/redacted/announce failed");
  EXPECT_EQ(RedactText("got \"magnet:?xt=urn:btih:aa&dn=x\" and wss://w.example/?k=v ok"),
            "got \"magnet:?redacted\" and wss://w.example/?redacted ok");
  // Without a link only the generic redaction applies.
  const std::string plain = "peer said Authorization: Bearer abcdef0123456789 password=swordfish";
  EXPECT_EQ(RedactText(plain), security::RedactString(plain));
  EXPECT_EQ(RedactText("nothing to hide"), "nothing to hide");
}

TEST(RedactingHandler, LevelsAndAttributes) {
  auto store = std::make_shared<Capture::Store>();
  auto next = std::make_shared<Capture>(store);
  core::Logger service(NewRedactingHandler(next, core::Level::kDebug));
  core::Logger lib(NewRedactingHandler(next, core::Level::kWarn));

  lib.Info("library chatter");
  EXPECT_FALSE(lib.Enabled(core::Level::kInfo));
  service.Debug("service detail");
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records[0].message, "service detail");

  core::Error plain_err = core::Error::New("connection refused");
  core::Error url_err =
      core::Error::New("tracker http://t.example/0123456789abcdef0123/announce: timeout");
  lib.With({{"tracker", "udp://t.example:1337/ABCDEFGHIJKLMNOPQRST/announce"}})
      .Warn("tracker error magnet:?xt=urn:btih:ff",
            {{"plain", plain_err},
             {"url", url_err},
             {"count", 3},
             core::Attr::Group("peer", {{"source", "http://u:p@seed.example/f?x=1"}})});
  ASSERT_EQ(store->records.size(), 2u);
  const core::Record& r = store->records[1];
  EXPECT_EQ(r.message, "tracker error magnet:?redacted");
  ASSERT_EQ(r.attrs.size(), 5u);
  EXPECT_EQ(r.attrs[0].value().str(), "udp://t.example:1337/redacted/announce");
  // An error that needs nothing keeps its value; one holding a tracker URL becomes its text.
  ASSERT_EQ(r.attrs[1].value().kind(), core::Value::Kind::kAny);
  EXPECT_EQ(*r.attrs[1].value().any()->As<core::Error>(), plain_err);
  ASSERT_EQ(r.attrs[2].value().kind(), core::Value::Kind::kString);
  EXPECT_EQ(r.attrs[2].value().str(), "tracker http://t.example/redacted/announce: timeout");
  EXPECT_EQ(r.attrs[3].value().integer(), 3);
  ASSERT_EQ(r.attrs[4].value().kind(), core::Value::Kind::kGroup);
  EXPECT_EQ(r.attrs[4].value().group()[0].value().str(), "http://redacted@seed.example/f?redacted");
}

// A task error that names a tracker with a pass key leaves as a task error of its own, same kind,
// the key replaced; one with nothing to hide is the very error given.
TEST(RedactErr, TaskErrorsLoseTheirPassKeys) {
  auto te = std::make_shared<core::TaskError>();
  te->kind = core::ErrorKind::kNetwork;
  te->op = "probe";
  te->retryable = true;
  te->message = "fetch http://t.example/0123456789abcdef0123/announce: refused";
  core::Error wrapped = core::Wrap(core::Error(te), "probe the link");
  core::Error out = RedactErr(wrapped);
  auto got = core::AsTaskError(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "fetch http://t.example/redacted/announce: refused");
  EXPECT_EQ(got->kind, core::ErrorKind::kNetwork);
  EXPECT_TRUE(got->retryable);
  EXPECT_EQ(out.Message().find("probe the link"), std::string::npos);
  EXPECT_EQ(te->message.find("redacted"), std::string::npos);  // the shared record is untouched

  auto quiet = std::make_shared<core::TaskError>();
  quiet->kind = core::ErrorKind::kTimeout;
  quiet->message = "slow";
  core::Error plain = core::Wrap(core::Error(quiet), "probe the link");
  EXPECT_EQ(RedactErr(plain), plain);
}

}  // namespace
}  // namespace dovrik::torrent
