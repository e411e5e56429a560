/*
 * Sends log calls through the handlers into memory writers and compares the captured lines with
 * expected text, so key order, spacing and quoting are fixed here. A fake clock gives records a
 * constant time, which makes whole-line comparison possible. JSON lines are also parsed back,
 * which catches malformed output that a substring search would miss. Other tests cover levels,
 * fan-out to failing writers, concurrent writes and the process-wide default logger, which has to
 * be put back after use.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/json.h"

namespace dovrik::core {
namespace {

// It has Fields, yet the handler writes it as the string "{x:2 name:p}", since it is none of the
// types KnownObject accepts.
struct Point {
  int x = 0;
  std::string name;
  template <class V>
  void Fields(V& v) {
    v("x", x);
    v("name", name);
  }
};

class Lazy final : public LogValuer {
 public:
  Value LogValue() const override { return Value("computed"); }
};

struct Sink {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the time expected in the
  // lines below.
  FakeClock clock{Time(std::chrono::seconds(1'700'000'000))};
};

TEST(JSONHandler, WritesLevelMessageAttributesAndGroups) {
  Sink s;
  Logger log(NewJSONHandler(s.out, {.level = Level::kDebug}), &s.clock);
  log.With({{"app", "dovrik"}})
      .WithGroup("task")
      .With({{"id", "t1"}})
      .Info("started", {{"n", 3},
                        {"ok", true},
                        {"wait", std::chrono::seconds(2)},
                        {"ratio", 0.5},
                        Attr::Group("g", {{"a", 1u}}),
                        {"lazy", std::make_shared<Lazy>()}});
  auto lines = s.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // app was added before the group and stays at the top level; id and the record's own attributes
  // land inside task.
  EXPECT_EQ(lines[0],
            R"({"time":"2023-11-14T22:13:20Z","level":"INFO","msg":"started","app":"dovrik",)"
            R"("task":{"id":"t1","n":3,"ok":true,"wait":2000000000,"ratio":0.5,"g":{"a":1},)"
            R"("lazy":"computed"}})");
  auto parsed = ParseJson(lines[0]);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
}

TEST(JSONHandler, OmitsEmptyGroupsAndKeepsLinesValid) {
  Sink s;
  Logger log(NewJSONHandler(s.out), &s.clock);
  // The group holds no attributes, so the expected line does not mention it. The byte \xff is not
  // valid UTF-8 and must come out as U+FFFD, bytes EF BF BD.
  log.WithGroup("empty").Warn("bad \xff byte \"q\"\n", {});
  log.Info("objects", {Attr::Any("list", std::vector<std::string>{"a", "b"}),
                       Attr::Any("map", std::map<std::string, std::string>{{"k", "v"}}),
                       Attr::Any("point", Point{2, "p"}),
                       {"err", Errorf("boom")},
                       {"", Value()}});
  auto lines = s.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"time\":\"2023-11-14T22:13:20Z\",\"level\":\"WARN\",\"msg\":\"bad \xEF\xBF\xBD byte "
            R"(\"q\"\n"})");
  EXPECT_NE(
      lines[1].find(R"("list":["a","b"],"map":{"k":"v"},"point":"{x:2 name:p}","err":"boom")"),
      std::string::npos)
      << lines[1];
  for (const auto& l : lines) EXPECT_TRUE(ParseJson(l).has_value()) << l;
}

TEST(TextHandler, QuotesWhereNeededAndPrefixesGroups) {
  Sink s;
  Logger log(NewTextHandler(s.out), &s.clock);
  log.Debug("dropped");
  log.WithGroup("req").Error("failed", {{"url", "http://x/a b"}, {"code", 404}, {"empty", ""}});
  auto lines = s.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"(time=2023-11-14T22:13:20Z level=ERROR msg=failed req.url="http://x/a b" req.code=404 req.empty="")");
}

TEST(Logger, LevelsAndFanout) {
  Sink s;
  auto text = std::make_shared<MemoryWriter>();
  Logger log(
      NewFanoutHandler({NewJSONHandler(s.out, {.level = Level::kWarn}), NewTextHandler(text)}),
      &s.clock);
  // The fanout is enabled when at least one of its handlers is: info passes through the text
  // handler's default level alone, debug through neither.
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  log.Info("info only in text");
  log.Warn("both");
  EXPECT_EQ(s.out->Lines().size(), 1u);
  EXPECT_EQ(text->Lines().size(), 2u);
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(ParseLevel("Warning").value(), Level::kWarn);
  EXPECT_FALSE(ParseLevel("loud").has_value());
  Logger().Error("a default logger drops records");
}

// A writer that fails does not keep the others from writing; the first failure is the answer.
TEST(FanoutHandler, ReportsTheFirstFailingWriterAndStillWritesTheRest) {
  int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // write: EBADF
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);       // write: ENOSPC
  ASSERT_GE(read_only, 0);
  ASSERT_GE(full, 0);
  auto kept = std::make_shared<MemoryWriter>();
  Record record{.level = Level::kWarn, .message = "disk trouble"};
  const Context& ctx = Context::Background();

  auto ok = NewFanoutHandler({NewTextHandler(kept), NewJSONHandler(kept)})->Handle(ctx, record);
  EXPECT_TRUE(ok.has_value()) << ErrorText(ok);
  auto failed = NewFanoutHandler({NewTextHandler(NewFdWriter(read_only)),
                                  NewTextHandler(kept), NewJSONHandler(NewFdWriter(full))})
                    ->Handle(ctx, record);
  ASSERT_FALSE(failed.has_value());
  // The first handler fails with EBADF and the third with ENOSPC; the message shows that the
  // earlier failure is returned.
  EXPECT_EQ(failed.error().Message(), "write log: Bad file descriptor");
  // Two lines come from the successful call and one from the text handler placed between the two
  // failing writers.
  EXPECT_EQ(kept->Lines().size(), 3u);
  ::close(read_only);
  ::close(full);
}

TEST(JSONHandler, LinesFromManyThreadsStayWhole) {
  Sink s;
  Logger base(NewJSONHandler(s.out), &s.clock);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      Logger log = base.With({{"thread", t}});
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"i", i}, {"pad", std::string(100, 'x')}});
    });
  }
  // Destroying a jthread joins it, so all 8 * 200 = 1600 lines are written before they are
  // counted.
  threads.clear();
  auto lines = s.out->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(ParseJson(l).has_value()) << l;
}

// Code handed no logger writes through the process default, which the daemon replaces.
TEST(DefaultLogger, IsReplacedForTheWholeProcess) {
  const Logger before = DefaultLogger();
  EXPECT_TRUE(before.Enabled(Level::kInfo));
  EXPECT_FALSE(before.Enabled(Level::kDebug));
  auto out = std::make_shared<MemoryWriter>();
  SetDefaultLogger(Logger(NewJSONHandler(out)));
  DefaultLogger().Info("through the default", {{"n", 1}});
  // Restored before the assertions below, since a failing ASSERT returns from the test at once and
  // would leave the replacement in place for later tests.
  SetDefaultLogger(before);
  DefaultLogger().Info("not captured");
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_NE(out->Lines()[0].find("\"msg\":\"through the default\",\"n\":1"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::core
