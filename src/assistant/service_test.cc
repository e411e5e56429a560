// The service over a real engine and SQLite store: construction, the guards, the task lookup,
// the search limits and the insights report at its full inputs against a golden file.
// DOVRIK_UPDATE_GOLDEN=1 rewrites the golden file; read the diff before committing it.
#include "assistant/service.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/insights_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "support/tree_paths.h"

namespace dovrik::assistant {
namespace {

using engine::Bg;

// An engine over a store filled with the history, reading the history's settings.
struct HistoryEngine {
  // Fills the store before the engine is built on it, so the engine starts with the history
  // already in place. With fill false the store stays empty; reversed only changes the order in
  // which the same rows go in.
  explicit HistoryEngine(bool reversed = false, bool fill = true) {
    home.OpenStore();
    if (fill) {
      EXPECT_TRUE(home.store->Tasks().SaveTasks(Bg(), testing::HistoryTasks(reversed)));
      for (const auto& r : testing::HistoryErrors(reversed)) {
        EXPECT_TRUE(home.store->Stats().AddNetworkError(Bg(), r));
      }
    }
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(Bg()));
    // The override assigns a whole Settings value, so whatever the engine loaded at Start is
    // replaced and not merged.
    engine::EngineTesting::Override(*e, [](core::Settings& s) { s = testing::HistorySettings(); });
  }
  // The engine is closed here, before any member is destroyed, so the store is still open while it
  // shuts down.
  ~HistoryEngine() { (void)e->Close(); }

  // Passes no settings function, so the service reads the manager's settings, the ones overridden
  // above. The service keeps a plain pointer to the engine; the tests declare the HistoryEngine
  // first so that it outlives the service.
  std::shared_ptr<Service> NewService() {
    auto made = Service::New({.manager = e.get()});
    EXPECT_TRUE(made) << core::ErrorText(made);
    return made ? *made : nullptr;
  }

  // Declared before the engine: members are destroyed in reverse order, so the engine goes before
  // the store it uses.
  engine::EngineHome home;
  std::unique_ptr<engine::Engine> e;
};

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssistantService, NewNeedsSettingsOrAManager) {
  auto none = Service::New({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "assistant: Options.Settings or Options.Manager is required");

  // Settings alone: the operations that need the engine say so, after the sentence was read.
  auto alone = Service::New({.settings = [] { return core::DefaultSettings("/dl"); }});
  ASSERT_TRUE(alone);
  // The empty query gives a ValidationError although there is no engine either, which fixes the
  // order: the sentence is checked first, the engine after it.
  auto search = (*alone)->Search(Bg(), "", "en", 0);
  ASSERT_FALSE(search);
  EXPECT_TRUE(core::As<core::ValidationError>(search.error())) << search.error().Message();
  // The sentence is English and lang is "fr": the error text follows lang, not the language of the
  // query.
  search = (*alone)->Search(Bg(), "failed videos", "fr", 0);
  ASSERT_FALSE(search);
  EXPECT_TRUE(core::Is(search.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(search.error().Message(), "le moteur de téléchargement n'est pas disponible");
  auto insights = (*alone)->Insights(Bg(), "en");
  ASSERT_FALSE(insights);
  EXPECT_EQ(insights.error().Message(), "the download engine is not available");
  // A rule needs no engine.
  auto rule = (*alone)->RuleFromText(Bg(), "put pdf files into Papers", "en");
  ASSERT_TRUE(rule) << core::ErrorText(rule);
  EXPECT_EQ(rule->rule.actions.dir, "/dl/Papers");
}

TEST(AssistantService, GuardsAndTheTaskLookup) {
  HistoryEngine h(false, false);
  // The settings function captures this flag by reference. Changing it later turns the assistant
  // off for the same service, which works only if the settings are read again on each operation.
  bool enabled = true;
  auto svc = Service::New({.manager = h.e.get(),
                           .settings =
                               [&] {
                                 core::Settings s = testing::HistorySettings();
                                 s.assistant.enabled = enabled;
                                 return s;
                               }})
                 .value();
  auto unknown = svc->Diagnose(Bg(), "nope", "fr");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrTaskNotFound));
  EXPECT_EQ(unknown.error().Message(), "tâche introuvable");
  auto empty = svc->Diagnose(Bg(), "", "en-GB");
  ASSERT_FALSE(empty);
  auto invalid = core::As<core::ValidationError>(empty.error());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->field, "taskId");
  EXPECT_EQ(invalid->message, "a task id is required");

  auto added = h.e->Tasks().AddTask(Bg(), {.url = "https://example.com/file.bin"});
  ASSERT_TRUE(added) << core::ErrorText(added);
  // An unknown language code must not fail the call.
  auto diagnosis = svc->Diagnose(Bg(), added->id, "xx");
  ASSERT_TRUE(diagnosis) << core::ErrorText(diagnosis);
  EXPECT_NE(diagnosis->topic, "unknown");
  // Uses the task that was just diagnosed successfully, so the failure can only come from the
  // cancelled context.
  auto [cancelled, cancel] = core::WithCancel(Bg());
  cancel();
  EXPECT_FALSE(svc->Diagnose(cancelled, added->id, "en"));

  // Off: every operation refuses with the sentence, the sentence's errors included.
  enabled = false;
  // The Search entry has an empty query, which gives a ValidationError while the assistant is on.
  // Getting the turned-off error here shows that this guard runs before the query is checked.
  for (auto err :
       {svc->Diagnose(Bg(), added->id, "fr").error(), svc->Search(Bg(), "", "fr", 0).error(),
        svc->RuleFromText(Bg(), "put pdf files into Papers", "fr").error(),
        svc->Insights(Bg(), "fr").error()}) {
    EXPECT_TRUE(core::Is(err, core::ErrFeatureNotAvailable));
    EXPECT_EQ(err.Message(), "l'assistant est désactivé (Paramètres › Assistant)");
  }
}

// The caller's limit and one written in the sentence both apply, and the smaller wins: "the 20
// largest files" lists 20 with limit 50 and 10 with limit 10. The returned filter keeps the
// sentence's 20 in both cases. With neither given, 100 tasks are listed.
TEST(AssistantService, SearchLimits) {
  HistoryEngine h;
  auto svc = h.NewService();
  struct Row {
    const char* sentence;
    int64_t limit;
    size_t listed;
    int64_t filter_limit;  // 0: no limit member
  } rows[] = {
      {"completed downloads", 0, 100, 0},   {"completed downloads", 1000, 1000, 0},
      {"completed downloads", 10, 10, 0},   {"the 20 largest files", 50, 20, 20},
      {"the 20 largest files", 10, 10, 20}, {"the 20 largest files", 0, 20, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} / {}", row.sentence, row.limit));
    auto got = svc->Search(Bg(), row.sentence, "en", row.limit);
    ASSERT_TRUE(got) << core::ErrorText(got);
    EXPECT_EQ(got->tasks.tasks.size(), row.listed);
    // The total counts the matches before any limit, so it is the same 2000 in every row.
    EXPECT_EQ(got->tasks.total, 2000);
    EXPECT_EQ(got->filter.limit, row.filter_limit);
    EXPECT_EQ(core::ToJson(*got)["filter"].contains("limit"), row.filter_limit != 0);
  }
  // The values just outside the range. 0 is left out because it stands for no limit given.
  for (int64_t bad : {-1, 1001}) {
    auto got = svc->Search(Bg(), "completed downloads", "en", bad);
    ASSERT_FALSE(got);
    auto invalid = core::As<core::ValidationError>(got.error());
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->field, "limit");
    EXPECT_EQ(invalid->message, "the limit must be between 1 and 1000");
  }
  // A search without matches succeeds, and its page must carry an empty JSON array, not null or a
  // missing member.
  auto nothing = svc->Search(Bg(), "failed torrents", "en", 0);
  ASSERT_TRUE(nothing) << core::ErrorText(nothing);
  core::Json page = core::ToJson(*nothing)["tasks"];
  EXPECT_EQ(page["tasks"], core::Json::array());
  EXPECT_EQ(page["total"], 0);
}

// Builds the report twice, over the same rows inserted in order and in reverse. The first text is
// compared with the golden file and the second with the first, so a report that depends on
// insertion order fails.
TEST(AssistantService, InsightsGoldenReportAtFullInputs) {
  const std::string golden = testsupport::SourcePath("src/assistant/testdata/insights_report.json");
  std::string first;
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "rows inserted in reverse" : "rows inserted in order");
    HistoryEngine h(reversed);
    auto svc = h.NewService();
    auto report = svc->Insights(Bg(), "en");
    ASSERT_TRUE(report) << core::ErrorText(report);
    std::string text = core::ToJson(*report).dump(2) + "\n";
    // The text ends in a newline and is never empty, so an empty first marks the first pass.
    if (first.empty()) {
      first = text;
      // The temporary stream is closed at the end of this statement, so the comparison below
      // already reads the rewritten file.
      if (std::getenv("DOVRIK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << text;
      EXPECT_EQ(text, ReadFile(golden));
    } else {
      EXPECT_EQ(text, first);
    }
    // Every list has something to show at these inputs.
    for (const char* list : {"duplicates", "recurringFailures", "recommendations",
                             "ruleSuggestions", "organization"}) {
      // A golden file rewritten with an empty list would still match itself; this check catches
      // that.
      EXPECT_FALSE(core::ToJson(*report)[list].empty()) << list;
    }
  }
}

TEST(AssistantService, AFreshInstallationHasFiveEmptyLists) {
  HistoryEngine h(false, false);
  auto report = h.NewService()->Insights(Bg(), "fr");
  ASSERT_TRUE(report) << core::ErrorText(report);
  EXPECT_EQ(core::ToJson(*report), core::Json::parse(R"({"duplicates":[],"recurringFailures":[],
      "recommendations":[],"ruleSuggestions":[],"organization":[]})"));
}

// Holds one call open while another thread closes the service. Close has to cancel base, refuse
// new calls and return only after End.
TEST(AssistantService, CloseWaitsForTheCallsInFlight) {
  auto svc = Service::New({.settings = [] { return core::Settings{}; }}).value();
  ASSERT_TRUE(svc->Begin());
  std::atomic<bool> ended{false}, closed{false};
  std::jthread closer([&] {
    (void)svc->Close();
    // Records whether the call had ended by the time Close returned; a Close that does not wait
    // would normally store false.
    closed = ended.load();
  });
  // Waiting for the cancellation proves that Close is under way. The Begin check after it relies
  // on Close refusing new calls before it cancels base.
  ASSERT_TRUE(svc->base().WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(svc->Begin());
  // Must be set before End. The other way round, Close could return before the flag is stored and
  // the test would fail at random.
  ended = true;
  svc->End();
  closer.join();
  EXPECT_TRUE(closed);
  // A second Close succeeds too.
  EXPECT_TRUE(svc->Close());
}

}  // namespace
}  // namespace dovrik::assistant
