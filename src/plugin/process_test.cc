/*
 * Runs real plugin processes through Process and checks what the host sees of them: answers,
 * notifications, ring log lines and the way each one ends. The fixture's Start picks a runtime and
 * a MODE for the child, sends its notifications to one Notes list shared by the whole test, and
 * remembers the process so that the fixture can kill it. Callbacks arrive on waiter threads, so
 * tests either poll up to a time bound or rely on a Call having returned. The last test drives
 * RingLog alone with a fake clock.
 */
#include "plugin/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include <re2/re2.h>

#include "core/json.h"
#include "plugin/internal/plugin_testing.h"
#include "support/wait.h"

namespace dovrik::plugin {
namespace {

using testing::OptionsFor;
using testing::PluginFolder;
using testing::Runtime;
using testsupport::WaitUntil;

using testing::Bounded;
using testing::kBound;

// The notifications a plugin sent, in order.
class Notes {
 public:
  void Add(std::string_view method, const RawJson& params) {
    std::lock_guard lock(mu_);
    notes_.emplace_back(std::string(method), params.Text());
  }
  // Returns a copy, so callers can loop over the notes without holding the lock that Add needs on
  // the waiter thread.
  std::vector<std::pair<std::string, std::string>> All() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // The params of the first note of method, waiting for it.
  std::string Await(std::string_view method) const {
    // Stays empty when the bound passes without such a note, so a missing note shows up as a
    // failed comparison in the caller. The earliest match wins, even if an earlier plugin of the
    // same test sent it.
    std::string out;
    WaitUntil(
        [&] {
          for (auto& [m, p] : All()) {
            if (m == method) {
              out = p;
              return true;
            }
          }
          return false;
        },
        kBound);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

// Declares "method" as an integer where the plugin answers with a string, so that CallInto gets a
// valid result it cannot decode.
struct TypedAnswer {
  int64_t method = 0;
  template <class V>
  void Fields(V& v) {
    v("method", method);
  }
};

class ProcessTest : public ::testing::Test {
 protected:
  ~ProcessTest() override {
    // Also covers tests that an ASSERT ended early: a child left running would keep its waiter and
    // writer alive, and the group's wait would not finish.
    for (auto& p : started_) p->Kill();
  }

  // Returns null after a failure instead of asserting, because gtest's ASSERT macros work only in
  // functions returning void; callers assert on the pointer. Ids count up from "p1" within a test.
  std::shared_ptr<Process> Start(Runtime runtime, const std::string& mode,
                                 std::function<void(ProcessOptions&)> adjust = {}) {
    std::string id = "p" + std::to_string(++plugins_);
    folder_.Add(id, runtime);
    auto o = OptionsFor(folder_, id, {"MODE=" + mode}, &threads_);
    EXPECT_TRUE(o) << o.error().Message();
    if (!o) return nullptr;
    o->notify = [this](std::string_view method, const RawJson& params) {
      notes_.Add(method, params);
    };
    o->logger = core::Logger(core::NewJSONHandler(log_, {.level = core::Level::kDebug}));
    // Runs last, so a test can replace any option set above, the logger and the notify callback
    // included.
    if (adjust) adjust(*o);
    auto p = Process::Start(std::move(*o));
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    started_.push_back(*p);
    return *p;
  }

  // False when the bound passes before every exit step has run.
  static bool Done(Process& p) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kBound);
    return p.WaitDone(ctx);
  }
  static int Count(const std::vector<std::string>& lines, std::string_view text) {
    return testing::CountLines(lines, text);
  }

  core::ThreadGroup threads_;  // first: waited for after every process was killed
  PluginFolder folder_;
  Notes notes_;
  std::shared_ptr<core::MemoryWriter> log_ = std::make_shared<core::MemoryWriter>();
  std::vector<std::shared_ptr<Process>> started_;
  int plugins_ = 0;
};

TEST_F(ProcessTest, PythonNodeAndNativePluginsAnswerAndStopInAnOrderlyWay) {
  struct Row {
    Runtime runtime;
    std::string want;
  } rows[] = {
      {Runtime::kPython, R"({"method":"hello","params":{"a":[1,"x"]}})"},
      {Runtime::kNode, R"({"method":"hello","params":{"a":[1,"x"]},"runtime":"node"})"},
      {Runtime::kNative, R"({"ok":true})"},
  };
  for (const Row& row : rows) {
    auto p = Start(row.runtime, "echo");
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) {
      auto got = p->Call(Bounded(), "hello", R"({"a":[1,"x"]})");
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Text(), row.want);
    }
    // Returns only once the exit has been handled, so the checks below need no waiting.
    p->Stop(std::chrono::seconds(3));
    EXPECT_TRUE(p->Exited());
    EXPECT_EQ(p->ExitReason(), "stopped");
    EXPECT_EQ(p->WaitFailure(), "");  // it left on "shutdown": nothing was killed
    auto after = p->Call(Bounded(), "hello");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "plugin process exited: stopped");
    EXPECT_EQ(p->BadLines(), 0);
  }
}

TEST_F(ProcessTest, ErrorsResultsAndTaskSinks) {
  auto p = Start(Runtime::kPython, "crlf");
  ASSERT_TRUE(p);
  auto failed = p->Call(Bounded(), "fail");
  ASSERT_FALSE(failed);
  auto rpc = core::As<RpcError>(failed.error());
  ASSERT_TRUE(rpc);
  EXPECT_EQ(rpc->code, 12);
  EXPECT_EQ(rpc->message, "it failed");
  EXPECT_EQ(rpc->data.Text(), R"({"kind":"network"})");

  TypedAnswer typed;
  auto bad_result = p->CallInto(Bounded(), "x", "", typed);
  // Takes an empty error if decoding unexpectedly succeeded, so the next assertion fails instead
  // of an error being read from a success.
  core::Error bad = bad_result ? core::Error() : bad_result.error();
  ASSERT_TRUE(core::As<BadResponseError>(bad));
  EXPECT_EQ(bad.Message(),
            "invalid response from plugin: member \"method\": expected a 64-bit integer, got "
            "string");

  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<std::string> states;
  auto sink = std::make_shared<TaskSink>(TaskSink{
      .progress =
          [&](int64_t d, int64_t t) {
            std::lock_guard lock(mu);
            progress.emplace_back(d, t);
          },
      .state =
          [&](const RawJson& s) {
            std::lock_guard lock(mu);
            states.push_back(s.Text());
          },
  });
  ASSERT_TRUE(p->RegisterTask("t1", sink));
  // The second sink is refused and the first keeps its place: the progress checked below arrives
  // in the first.
  EXPECT_FALSE(p->RegisterTask("t1", std::make_shared<TaskSink>()));
  // One waiter thread dispatches the lines in order, so notifications the plugin wrote ahead of
  // its answer have reached the sink when Call returns.
  ASSERT_TRUE(p->Call(Bounded(), "progress", R"({"taskId":"t1"})"));
  {
    std::lock_guard lock(mu);
    // Negative counts, a null state and one over 1 MiB are dropped; an absent total is -1.
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{5, -1}, {7, 10}}));
    EXPECT_EQ(states, std::vector<std::string>{R"({"offset":7})"});
  }
  p->UnregisterTask("t1", std::make_shared<TaskSink>());  // not that sink: stays
  ASSERT_TRUE(p->Call(Bounded(), "progress", R"({"taskId":"t1"})"));
  p->UnregisterTask("t1", sink);
  ASSERT_TRUE(p->Call(Bounded(), "progress", R"({"taskId":"t1"})"));
  {
    std::lock_guard lock(mu);
    // Two entries from the first call and two from the second, which still found the sink; the
    // third call came after the real removal and added none.
    EXPECT_EQ(progress.size(), 4u);
  }
  // The params alone are 4,194,304 letters and two quotes, already over the limit before the
  // request's own members are added.
  auto huge = p->Call(Bounded(), "x", "\"" + std::string(kMaxMessageBytes, 'h') + "\"");
  EXPECT_EQ(huge.error().Message(), "request exceeds 4 MiB");
  EXPECT_EQ(core::ErrorText(
                p->NotifyPlugin(Bounded(), "x", "\"" + std::string(kMaxMessageBytes, 'h') + "\"")),
            "request exceeds 4 MiB");
  ASSERT_TRUE(p->NotifyPlugin(Bounded(), "cancel", R"({"taskId":"t1"})"));
  // A notification has no answer, so the plugin's "seen" note is the proof of arrival. It also
  // shows that the refused oversized messages did not end the process.
  EXPECT_EQ(notes_.Await("seen"), R"({"method":"cancel","params":{"taskId":"t1"}})");
}

TEST_F(ProcessTest, ALineOfFourMebibytesPassesAndOneByteMoreEndsTheProcess) {
  auto big = Start(Runtime::kPython, "big");
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->Call(Bounded(), "after"));
  std::string log = notes_.Await("log");
  // The frame is {"jsonrpc":"2.0","method":"log","params": with 41 bytes, and the closing brace
  // makes 42. That leaves 4,194,262 bytes of params in a line of exactly 4 MiB.
  EXPECT_EQ(log.size(), 4u * 1024 * 1024 - 42);  // the line less its frame: the note arrived whole
  for (std::string mode : {"big1", "nonl10m"}) {
    SCOPED_TRACE(mode);
    auto p = Start(Runtime::kPython, mode);
    ASSERT_TRUE(p);
    ASSERT_TRUE(Done(*p));
    // The process is killed here too, but the first recorded reason wins, so the signal does not
    // replace it.
    EXPECT_EQ(p->ExitReason(), "plugin sent a message larger than 4 MiB");
  }
}

TEST_F(ProcessTest, BadLinesAreCountedAndTheFirstFiftyNoted) {
  auto p = Start(Runtime::kPython, "badlines");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Call(Bounded(), "after"));
  // 60 lines that are not JSON and one of version 1.0; blank lines and responses with a string or
  // null id are no bad lines.
  EXPECT_EQ(p->BadLines(), 61);
  EXPECT_EQ(notes_.Await("log"), R"({"level":"info","message":"no version"})");
  p->Stop(std::chrono::seconds(3));
}

TEST_F(ProcessTest, PluginRequestsAreAnsweredWithMethodNotFound) {
  auto p = Start(Runtime::kPython, "request");
  ASSERT_TRUE(p);
  // The plugin sends each reply it received back as an "answer" note; both must be in before their
  // order is compared.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int answers = 0;
        for (auto& [m, _] : notes_.All()) answers += m == "answer";
        return answers == 2;
      },
      kBound));
  std::vector<std::string> answers;
  for (auto& [m, params] : notes_.All()) {
    if (m == "answer") answers.push_back(params);
  }
  // The reply repeats the request's id, and a null id still counts as a request that gets an
  // answer.
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"the host does not accept requests"}})",
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"the host does not accept requests"}})"}));
}

TEST_F(ProcessTest, StandardErrorReachesTheRingLogCutCleanedAndRedacted) {
  auto logs = std::make_shared<RingLog>();
  auto p = Start(Runtime::kPython, "stderr", [&](ProcessOptions& o) { o.logs = logs; });
  ASSERT_TRUE(p);
  notes_.Await("log");
  // Standard error is a different pipe from the one carrying the note awaited above, so that note
  // says nothing about how far this stream has been read.
  ASSERT_TRUE(
      WaitUntil([&] { return Count(logs->Snapshot(), "last without newline") == 1; }, kBound));
  std::vector<std::string> lines = logs->Snapshot();
  ASSERT_EQ(lines.size(), 5u);
  // Drops the time stamp and the source tag, up to and including the first "] ".
  auto text = [&](size_t i) { return lines[i].substr(lines[i].find("] ") + 2); };
  EXPECT_TRUE(lines[0].find(" [stderr] ") != std::string::npos) << lines[0];
  // Cut after 2,048 bytes, with the ellipsis added on top of them.
  EXPECT_EQ(text(0), std::string(2048, 'e') + "\u2026");
  EXPECT_EQ(text(1), "edge " + std::string(2043, 'f'));  // exactly 2,048 bytes: whole
  EXPECT_EQ(text(2).find("sekrit"), std::string::npos) << text(2);
  EXPECT_EQ(text(3), "rtl  here [31m red");
  EXPECT_EQ(text(4), "last without newline");
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[stderr\] e+…)"));
}

TEST_F(ProcessTest, ALastLineWithoutNewlineIsDispatchedThenTheProcessKilled) {
  auto logs = std::make_shared<RingLog>();
  auto p = Start(Runtime::kPython, "nonewline", [&](ProcessOptions& o) { o.logs = logs; });
  ASSERT_TRUE(p);
  ASSERT_TRUE(Done(*p));
  std::vector<std::string> got;
  // No polling needed: the last line is dispatched before the exit steps that Done waited for.
  for (auto& [m, params] : notes_.All()) got.push_back(params);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"level":"info","message":"first"})",
                                           R"({"level":"info","message":"last"})"}));
  // Nobody asked for this exit, so the reason is the signal; after Stop it would read "stopped".
  EXPECT_EQ(p->ExitReason(), "signal: killed");
  EXPECT_EQ(Count(logs->Snapshot(), "[host] process exited: signal: killed"), 1);
}

TEST_F(ProcessTest, AnExitDuringACallFailsItAfterTheExitCallback) {
  std::atomic<bool> exit_seen{false};
  auto p = Start(Runtime::kPython, "echo", [&](ProcessOptions& o) {
    o.on_exit = [&](Process& proc) {
      EXPECT_TRUE(proc.Exited());
      exit_seen = true;
    };
  });
  ASSERT_TRUE(p);
  auto died = p->Call(Bounded(), "die");
  ASSERT_FALSE(died);
  // Needs no wait: on_exit runs before pending requests fail, so the flag is set by the time Call
  // returns.
  EXPECT_TRUE(exit_seen);
  EXPECT_EQ(died.error().Message(), "plugin process exited: exit status 5");
  EXPECT_TRUE(core::As<ExitedError>(died.error()));
  EXPECT_FALSE(p->Stopping());
}

TEST_F(ProcessTest, StopWaitsForTheInputToCloseOrKillsAfterTheGrace) {
  auto closes = Start(Runtime::kPython, "ignore-shutdown");
  auto ignores = Start(Runtime::kPython, "ignore-both");
  ASSERT_TRUE(closes && ignores);
  // An answered call shows that the plugin is up and reading before Stop begins.
  ASSERT_TRUE(closes->Call(Bounded(), "ready"));
  ASSERT_TRUE(ignores->Call(Bounded(), "ready"));
  closes->Stop(std::chrono::seconds(3));
  EXPECT_EQ(closes->WaitFailure(), "");  // left when its input closed
  ignores->Stop(std::chrono::seconds(3));
  EXPECT_EQ(ignores->WaitFailure(), "signal: killed");
  // A requested stop keeps the reason "stopped" even when it took a kill; only WaitFailure tells
  // the two apart.
  EXPECT_EQ(ignores->ExitReason(), "stopped");
}

// A dead process counts as gone even before its parent has reaped it: its stat then reads like
// "123 (name) Z 1", with the state right after the bracketed name. An empty text means the entry
// has disappeared.
bool Gone(pid_t pid) {
  std::string stat = platform::testing::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST_F(ProcessTest, HelpersDieWithThePluginAndAnEscapedOneIsLeftBehindWithAWarning) {
  auto p = Start(Runtime::kPython, "grandchild");
  ASSERT_TRUE(p);
  auto pid = core::ParseJson(notes_.Await("grandchild"))->at("pid").get<pid_t>();
  // Without this check, a helper that had died early would make the test pass for the wrong
  // reason.
  EXPECT_FALSE(Gone(pid));
  p->Stop(std::chrono::seconds(3));
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, kBound));

  // The escaped helper holds the output pipe open, so the readers wait out the whole grace; 200 ms
  // keeps that short.
  auto escaped = Start(Runtime::kPython, "escape",
                       [](ProcessOptions& o) { o.output_grace = std::chrono::milliseconds(200); });
  ASSERT_TRUE(escaped);
  ASSERT_TRUE(Done(*escaped));
  std::string params;
  // Keeps the last match, because the list also holds the first plugin's "grandchild" note, which
  // Await would return.
  for (auto& [m, v] : notes_.All()) {
    if (m == "grandchild") params = v;
  }
  auto escaped_pid = core::ParseJson(params)->at("pid").get<pid_t>();
  EXPECT_NE(log_->Contents().find("plugin output still open after exit"), std::string::npos)
      << log_->Contents();
  // The warning names the second plugin started in this test.
  EXPECT_NE(log_->Contents().find(R"("plugin":"p2")"), std::string::npos);
  ::kill(escaped_pid, SIGKILL);
}

TEST_F(ProcessTest, APluginThatNeverReadsHoldsCallersOnlyUntilTheirContextEnds) {
  auto p = Start(Runtime::kPython, "silent");
  ASSERT_TRUE(p);
  // At 200 KiB, one request is larger than a default Linux pipe (64 KiB), so a child that does not
  // read leaves the writer blocked in the middle of the line.
  std::string params = "\"" + std::string(200 * 1024, 'z') + "\"";
  core::Error last;
  // The first deadline error ends the loop; 64 is only a ceiling.
  for (int i = 0; i < 64 && !core::Is(last, core::ErrDeadlineExceeded); ++i) {
    auto [ctx, cancel] =
        core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
    auto got = p->Call(ctx, "fill", params);
    last = got ? core::Error() : got.error();
  }
  EXPECT_TRUE(core::Is(last, core::ErrDeadlineExceeded)) << last.Message();
  p->Kill();
  ASSERT_TRUE(Done(*p));  // the writer stuck on the full pipe let go
  EXPECT_EQ(p->ExitReason(), "signal: killed");
}

TEST_F(ProcessTest, AFloodOfProgressAndGarbageKeepsTheRingAndTheLinesBounded) {
  auto logs = std::make_shared<RingLog>();
  auto p = Start(Runtime::kPython, "flood", [&](ProcessOptions& o) { o.logs = logs; });
  ASSERT_TRUE(p);
  std::atomic<int64_t> last{-1};
  ASSERT_TRUE(p->RegisterTask("t1", std::make_shared<TaskSink>(TaskSink{
                                        .progress = [&](int64_t d, int64_t) { last = d; }})));
  ASSERT_TRUE(p->Call(Bounded(), "after"));
  EXPECT_EQ(p->BadLines(), 600);
  // The final value proves that the garbage lines in between neither stopped the dispatch nor cost
  // the last progress report.
  EXPECT_EQ(last, 9999);
  std::vector<std::string> lines = logs->Snapshot();
  // The counter went on to 600 while the ring took only 50 remarks, so garbage cannot push out
  // everything else.
  EXPECT_EQ(lines.size(), 50u);
  EXPECT_EQ(Count(lines, "ignored a line that is not a JSON-RPC 2.0 message"), 50);
  ASSERT_TRUE(p->Call(Bounded(), "stderrflood"));
  ASSERT_TRUE(
      WaitUntil([&] { return Count(logs->Snapshot(), "garbage on stderr 599") == 1; }, kBound));
  lines = logs->Snapshot();
  EXPECT_EQ(lines.size(), kRingLines);
  // Fills the ring completely: the 50 host remarks from before have been pushed out.
  EXPECT_EQ(Count(lines, "[stderr] garbage on stderr"), 500);
  // The first 20 characters are the time stamp, as in 2026-03-01T08:15:31Z; lines of the same
  // second compare as equal.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                             [](auto& a, auto& b) { return a.substr(0, 20) < b.substr(0, 20); }));
  p->Stop(std::chrono::seconds(3));
}

// The count includes the descriptor that the listing itself opens; it is there in every call, so
// comparing two counts stays exact.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(ProcessTest, TwentyPluginsAtOnceLeakNoDescriptor) {
  // One round first, so that lazily opened descriptors (the spawner's, the library's) exist.
  Start(Runtime::kNative, "echo")->Stop(std::chrono::seconds(3));
  // Threads first, then the objects: descriptors may belong to a running thread or, like quit_fd_,
  // to the Process, and both must be gone before the baseline is taken.
  threads_.Wait();
  started_.clear();
  size_t before = OpenDescriptors();
  std::vector<std::shared_ptr<Process>> ps;
  // Started from one thread, since the fixture's counter and list have no lock; only the stops run
  // in parallel.
  for (int i = 0; i < 20; ++i) ps.push_back(Start(Runtime::kNative, "echo"));
  for (auto& p : ps) ASSERT_TRUE(p && p->Call(Bounded(), "x"));
  std::vector<std::thread> stops;
  for (auto& p : ps) stops.emplace_back([p] { p->Stop(std::chrono::seconds(3)); });
  for (auto& t : stops) t.join();
  threads_.Wait();
  // Both lists hold references, and a Process closes its descriptors only when the last one goes.
  ps.clear();
  started_.clear();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(RingLog, KeepsTheLast500LinesInTimeOrder) {
  core::FakeClock clock(core::Time(std::chrono::seconds(1772352930)));
  RingLog ring(&clock);
  EXPECT_TRUE(ring.Snapshot().empty());
  for (int i = 0; i < 501; ++i) {
    ring.Add("host", "line " + std::to_string(i));
    clock.Advance(std::chrono::milliseconds(1500));
  }
  std::vector<std::string> lines = ring.Snapshot();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "2026-03-01T08:15:31Z [host] line 1");
  EXPECT_TRUE(lines.back().ends_with("[host] line 500"));
  // The tab stays; the newline, DEL, U+0085 and the direction mark U+2066 vanish; the byte 0xFF,
  // which is not valid UTF-8, becomes U+FFFD.
  EXPECT_EQ(SanitizeText("a\tb\nc\x7f\xc2\x85\u2066d\xff"), "a\tbcd\uFFFD");
}

}  // namespace
}  // namespace dovrik::plugin
