/*
 * Checks redaction end to end: a logger writes through the redacting handler into a JSON handler
 * over memory, and the tests read the finished line back. Raw lines are searched for leaked
 * secrets, while parsed lines show what replaced them. The nesting limit is tested on RedactAttr
 * directly, where the returned groups can be walked level by level.
 */
#include "security/redacting_handler.h"

#include <gtest/gtest.h>

#include <map>

#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"
#include "core/url.h"
#include "security/redact.h"

namespace dovrik::security {
namespace {

using core::Attr;
using core::Value;

// Has no branch of its own in RedactAny, so it is logged through its text, here built from the
// visited fields.
struct Job {
  std::string name;
  int n = 0;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("n", n);
  }
};

// Its text comes from String(), which holds a URL with a password.
struct Named {
  std::string String() const { return "see https://u:pw@h/"; }
};

// Members are initialized in declaration order, so out and clock must stay above log, whose
// initializer uses both.
struct Sink {
  std::shared_ptr<core::MemoryWriter> out = std::make_shared<core::MemoryWriter>();
  core::FakeClock clock;
  core::Logger log{NewRedactingHandler(core::NewJSONHandler(out)), &clock};

  // A missing or malformed line fails the test but still returns a default Json, since ASSERT
  // macros cannot be used in a function that returns a value.
  core::Json Last() {
    auto lines = out->Lines();
    EXPECT_FALSE(lines.empty());
    auto j = core::ParseJson(lines.empty() ? "{}" : lines.back());
    EXPECT_TRUE(j.has_value()) << (lines.empty() ? "" : lines.back());
    return j ? *j : core::Json();
  }
};

// Every secret header name is masked as an attribute key and inside a logged header set.
TEST(RedactingHandler, EverySecretHeaderNameIsMasked) {
  Sink s;
  Header headers;
  std::vector<Attr> attrs;
  // Taking the names from SecretHeaderNames covers a newly added header without a change here.
  for (std::string_view lower : SecretHeaderNames()) {
    std::string name = core::CanonicalHeaderKey(lower);
    // The hdr- and attr- prefixes tell which of the two ways leaked when a search below finds one.
    headers[name] = {"hdr-" + name};
    attrs.emplace_back(name, Value("attr-" + name));
  }
  attrs.push_back(Attr::Any("headers", headers));
  s.log.Info("request", std::move(attrs));
  std::string line = s.out->Lines().at(0);
  EXPECT_EQ(line.find("hdr-"), std::string::npos) << line;
  EXPECT_EQ(line.find("attr-"), std::string::npos) << line;
  core::Json j = s.Last();
  for (std::string_view lower : SecretHeaderNames()) {
    std::string name = core::CanonicalHeaderKey(lower);
    SCOPED_TRACE(name);
    EXPECT_EQ(j[name], "REDACTED");
    EXPECT_EQ(j["headers"][name][0], "REDACTED");
  }
}

TEST(RedactingHandler, SecretsNeverReachTheJSONOutput) {
  Sink s;
  Header headers = {{"Authorization", {"Bearer abc.def.ghi"}},
                    {"Cookie", {"sid=topsecret"}},
                    {"Accept", {"*/*"}}};
  // The secrets sit in three places: a URL inside the message text, header values, and a URL
  // object.
  s.log.Info("fetch https://cdn.example.com/f.zip?token=tok123&part=2 failed",
             {Attr::Any("headers", headers),
              Attr::Any("url", core::ParseURL("https://u:pw@h/x?sig=s1&q=ok").value())});
  std::string line = s.out->Lines().at(0);
  for (const char* secret : {"tok123", "abc.def.ghi", "topsecret", ":pw@", "s1"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  core::Json j = s.Last();
  EXPECT_EQ(j["msg"], "fetch https://cdn.example.com/f.zip?token=REDACTED&part=2 failed");
  EXPECT_EQ(j["headers"]["Authorization"][0], "REDACTED");
  EXPECT_EQ(j["headers"]["Cookie"][0], "REDACTED");
  EXPECT_EQ(j["headers"]["Accept"][0], "*/*");
  // A password inside a URL becomes ***, while a secret query value becomes REDACTED.
  EXPECT_EQ(j["url"], "https://u:***@h/x?sig=REDACTED&q=ok");
}

TEST(RedactingHandler, ValuesByKeyAndType) {
  Sink s;
  core::QueryValues q;
  q.Add("z", "1");
  q.Add("sig", "abc");
  q.Add("a", "x y");
  std::vector<Attr> deep = {{"leaf", "v"}};
  s.log.Info(
      "values",
      {{"token", 42},
       {"password", Value(std::vector<Attr>{{"x", 1}})},
       {"authorization", "Bearer zzzzzzzzzz"},
       {"x-api-key", "k"},
       {"code", "password=hunter2"},
       {"policy", "plain"},
       {"", "secret=abc"},
       Attr::Any("bytes", std::vector<uint8_t>(7, 0xAB)),
       Attr::Any("query", q),
       Attr::Any("map",
                 std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"cookie", "c"}}),
       Attr::Any("list", std::vector<std::string>{"ok", "token=t"}),
       Attr::Any("job", Job{"pwd=p1", 3}),
       Attr::Any("named", Named{}),
       {"err", core::Errorf("open https://u:pw@h/: refused")},
       {"task_err", core::NewError(core::ErrorKind::kNetwork, "get", "reset by https://u:pw@h/")},
       Attr::Any("no_err", core::Error()),
       {"n", -5},
       {"u", 5u},
       {"f", 1.5},
       {"b", true},
       {"d", std::chrono::milliseconds(1500)},
       {"t", core::Time(std::chrono::seconds(1))}});
  core::Json j = s.Last();
  // The key wins over the type: the number under token and the whole group under password both
  // become this string.
  EXPECT_EQ(j["token"], "REDACTED");
  EXPECT_EQ(j["password"], "REDACTED");
  EXPECT_EQ(j["authorization"], "REDACTED");
  EXPECT_EQ(j["x-api-key"], "REDACTED");
  // The key code is no secret, so the value stays and only the part that its text marks as a
  // password is masked.
  EXPECT_EQ(j["code"], "password=REDACTED");
  EXPECT_EQ(j["policy"], "plain");
  EXPECT_EQ(j[""], "secret=REDACTED");
  EXPECT_EQ(j["bytes"], "[7 bytes]");
  EXPECT_EQ(j["query"], "a=x+y&sig=REDACTED&z=1");
  EXPECT_EQ(core::DumpJson(j["map"]), R"({"a":"1","b":"2","cookie":"REDACTED"})");
  EXPECT_EQ(core::DumpJson(j["list"]), R"(["ok","token=REDACTED"])");
  EXPECT_EQ(j["job"], "{name:pwd=REDACTED n:3}");
  EXPECT_EQ(j["named"], "see https://u:***@h/");
  EXPECT_EQ(j["err"], "open https://u:***@h/: refused");
  EXPECT_EQ(j["task_err"], "network: reset by https://u:***@h/");
  EXPECT_TRUE(j["no_err"].is_null());
  EXPECT_EQ(j["n"], -5);
  EXPECT_EQ(j["u"], 5);
  EXPECT_EQ(j["f"], 1.5);
  EXPECT_EQ(j["b"], true);
  // 1500 ms arrive as a plain count of nanoseconds, 1500 * 1000000.
  EXPECT_EQ(j["d"], 1500000000);
  EXPECT_EQ(j["t"], "1970-01-01T00:00:01Z");
}

TEST(RedactingHandler, GroupsAreCutBelowSixteenLevels) {
  // Wraps the leaf in the given number of groups, so with the outermost at depth 0, nest(16) puts
  // the leaf itself at depth 16. It survives there because the limit applies to groups only.
  auto nest = [](int levels) {
    Attr a("leaf", "password=p");
    for (int i = 0; i < levels; ++i) a = Attr::Group("g", {a});
    return a;
  };
  // A record attribute has depth 0: groups at depths 0..15 are expanded, one at 16 is cut.
  Attr kept = RedactAttr(nest(16), 0);
  const Attr* at = &kept;
  for (int i = 0; i < 16; ++i) {
    // Must stop the test on a mismatch, because the next line reads the value as a group.
    ASSERT_EQ(at->value().kind(), Value::Kind::kGroup) << i;
    at = &at->value().group().at(0);
  }
  EXPECT_EQ(at->value().str(), "password=REDACTED");

  Attr cut = RedactAttr(nest(17), 0);
  at = &cut;
  // Sixteen steps pass the groups at depths 0 to 15 and land on the seventeenth, which keeps its
  // key but holds the marker text in place of its members.
  for (int i = 0; i < 16; ++i) at = &at->value().group().at(0);
  EXPECT_EQ(at->key(), "g");
  EXPECT_EQ(at->value().str(), "[too deep]");
}

TEST(RedactingHandler, DerivedLoggersStayWrapped) {
  Sink s;
  auto wrapped = s.log.handler();
  EXPECT_EQ(NewRedactingHandler(wrapped), wrapped);
  // session and url are attached before the group opens, so they appear at the top level, while
  // the attributes of the record land under token.
  core::Logger derived =
      s.log.With({{"session", "abc"}, {"url", "https://h/?key=k"}}).WithGroup("token");
  derived.Warn("inner", {{"secret", "s"}, {"note", "api_key=zz"}});
  core::Json j = s.Last();
  EXPECT_EQ(j["session"], "REDACTED");
  EXPECT_EQ(j["url"], "https://h/?key=REDACTED");
  // Group names are never altered, even when they look like secrets.
  EXPECT_EQ(j["token"]["secret"], "REDACTED");
  EXPECT_EQ(j["token"]["note"], "api_key=REDACTED");
  // The wrapper forwards this question, so the answer is the inner handler's own level.
  EXPECT_FALSE(s.log.Enabled(core::Level::kDebug));
}

}  // namespace
}  // namespace dovrik::security
