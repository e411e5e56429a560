// The help topics and the chat: the topic choice and every answer as golden text in both
// languages, the local intent router over a real engine and store, and the chat with a failing
// language model on the scriptable test server. DOVRIK_UPDATE_GOLDEN=1 rewrites the golden files.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "assistant/fold.h"
#include "assistant/internal/topics.h"
#include "assistant/rule.h"
#include "assistant/service.h"
#include "core/errors.h"
#include "core/json.h"
#include "engine/engine_testing.h"
#include "netx/factory.h"
#include "netx/sysproxy.h"
#include "support/http_test_server.h"
#include "support/tree_paths.h"

namespace dovrik::assistant {
namespace {

using engine::Bg;

// A missing file reads as an empty string, so a golden comparison then fails on the text instead
// of stopping at the open.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Folds the question as LocalAnswer does before choosing a topic. The empty string stands for no
// match.
std::string TopicId(std::string_view question) {
  const Topic* t = BestTopic(Fold(question));
  return t != nullptr ? t->id : "";
}

TEST(HelpTopics, TheBestTopicOfAQuestion) {
  // The size and both ends of the table are pinned because equal scores go to the earlier topic:
  // inserting or moving an entry can change answers.
  ASSERT_EQ(Topics().size(), 29u);
  EXPECT_EQ(Topics()[0].id, "media_login");
  EXPECT_EQ(Topics()[28].id, "queues");
  struct Row {
    const char* question;
    const char* topic;
  } rows[] = {
      {"how do i limit the download speed", "bandwidth"},  // 4 words beat "limit"-less topics
      {"Comment mettre une limite de vitesse sur la file ?", "bandwidth"},
      {"speed limit for a queue", "bandwidth"},
      {"my download is stuck, should I resume it?", "timeouts"},  // 1 each: the earlier wins
      {"dnssec everywhere", ""},
      {"what about dns", "dns"},
      {"vimeo video", "media_login"},  // a shared score: the first topic
      {"zzz", ""},
      {"Combien de téléchargements simultanés ?", "max-active"},
  };
  for (const Row& row : rows) EXPECT_EQ(TopicId(row.question), row.topic) << row.question;
  // "limit the download speed" weighs its four words; "limit" alone is no keyword.
  EXPECT_EQ(TopicScore(*FindTopic("bandwidth"), Fold("how do i limit the download speed")), 4);
  // Proves that this question is a real tie, so the row above that expects "media_login" does test
  // the table order.
  EXPECT_EQ(TopicScore(*FindTopic("media_login"), Fold("vimeo video")),
            TopicScore(*FindTopic("media"), Fold("vimeo video")));
}

// A settings fixture that every answer reads something of.
core::Settings TopicSettings() {
  core::Settings s = core::DefaultSettings("/home/u/Downloads");
  s.network.proxy.mode = "manual";
  s.network.dns.mode = "doh";
  // 1.5 MiB, that is 1.5 × 1048576: a value whose display needs a decimal.
  s.network.metered.speed_limit = 1572864;
  s.network.metered.pause_queues = true;
  // 2 × 1048576 = 2097152 bytes per second.
  s.bandwidth.global_limit = 2 << 20;
  // Three rules of which two are enabled, so counting all of them gives a different text from
  // counting the active ones.
  s.bandwidth.schedule =
      std::vector<core::SpeedRule>{{.enabled = true}, {.enabled = false}, {.enabled = true}};
  // 5 GiB. The LL suffix is needed because 5368709120 does not fit in a 32-bit int.
  s.automation.quotas.daily_limit_bytes = 5LL << 30;
  s.torrent.seed_ratio = 1.5;
  s.assistant.provider = "openai";
  s.privacy.history_retention_days = 30;
  s.media.subtitle_languages = std::vector<std::string>{"fr", "en"};
  return s;
}

TEST(HelpTopics, EveryAnswerInBothLanguages) {
  const core::Settings s = TopicSettings();
  for (const char* lang : {"en", "fr"}) {
    SCOPED_TRACE(lang);
    std::string all;
    // Each answer is preceded by its id in brackets, so a difference in the golden text shows
    // which topic it belongs to. The order of topics is part of the comparison too.
    for (const Topic& t : Topics()) all += "[" + t.id + "]\n" + t.answer(s, lang) + "\n\n";
    const std::string golden =
        testsupport::SourcePath(std::string("src/assistant/testdata/topics.") + lang + ".txt");
    // The temporary stream is closed at the end of this statement, so the file is complete when it
    // is read back below. In update mode the comparison therefore checks the text just written.
    if (std::getenv("DOVRIK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << all;
    EXPECT_EQ(all, Slurp(golden));
  }
}

TEST(HelpTopics, AnswersShowTheSettings) {
  core::Settings s = core::DefaultSettings("/dl");
  // Captures s by reference: each change to the settings below shows in the next answer.
  auto answer = [&](std::string_view id, std::string_view lang) {
    return FindTopic(id)->answer(s, lang);
  };
  s.network.proxy.mode = "manual";
  EXPECT_NE(answer("proxy", "fr").find("Mode du proxy : manuel ("), std::string::npos);
  // "manual" is translated in the French answer above, whereas "pac" is printed as it is.
  s.network.proxy.mode = "pac";
  EXPECT_NE(answer("proxy", "en").find("Proxy mode: pac ("), std::string::npos);
  s.assistant.provider = "openai";
  EXPECT_NE(answer("assistant", "en").find("Current provider: OpenAI, consent off."),
            std::string::npos);
  s.assistant.provider = "";
  EXPECT_NE(answer("assistant", "fr").find("Fournisseur actuel : aucun, consentement désactivé."),
            std::string::npos);
  EXPECT_NE(answer("quota", "fr").find("quotidien aucun, mensuel aucun."), std::string::npos);
  EXPECT_NE(answer("privacy", "en").find("the history is kept none days"), std::string::npos);
  // Two of the three rules are enabled, and the answer counts those two.
  s.bandwidth.schedule =
      std::vector<core::SpeedRule>{{.enabled = true}, {.enabled = false}, {.enabled = true}};
  EXPECT_NE(answer("bandwidth", "en").find("unlimited (Settings › Bandwidth), with 2 speed rules"),
            std::string::npos);
  // An empty list prints as nothing, which leaves the space before the full stop.
  s.media.subtitle_languages = std::vector<std::string>{};
  EXPECT_NE(answer("media", "en").find("subtitles . Protected"), std::string::npos);
  // The ratio is shown with one decimal even when it is whole: 2 becomes "2.0".
  s.torrent.seed_ratio = 2;
  EXPECT_NE(answer("torrent", "fr").find("ratio de 2.0 ("), std::string::npos);
  EXPECT_NE(answer("night", "en").find("(02:00–07:00, currently off;"), std::string::npos);
}

TEST(HelpTopics, TheRuleExamplesAreUnderstood) {
  const core::Settings s = core::DefaultSettings("/dl");
  // A fixed home folder, so the result does not depend on the account running the test.
  HomeFolder home = []() -> core::Result<std::string> { return std::string("/home/u"); };
  // These are the sentences that the help text offers as examples, so a change to the rule parser
  // that breaks them is caught here.
  for (auto [sentence, lang] : {std::pair{kRuleExampleEN, "en"}, std::pair{kRuleExampleFR, "fr"}}) {
    // The null queue list is what LocalAnswer passes when it has no manager.
    auto rule = RuleFromText(sentence, lang, s, nullptr, home);
    ASSERT_TRUE(rule) << sentence << ": " << core::ErrorText(rule);
    EXPECT_FALSE(rule->rule.match.domains.empty()) << sentence;
    EXPECT_FALSE(rule->rule.actions.dir.empty()) << sentence;
  }
}

// Tasks of every kind the intents read, in a real store behind a real engine.
struct ChatHome {
  // The order matters: the store is opened, filled, and only then given to an engine, so the
  // engine starts with these records in place.
  ChatHome() {
    home.OpenStore();
    failed.id = "failed1";
    failed.url = "https://dl.example.com/big.iso";
    failed.name = "big.iso";
    failed.status = core::Status::kFailed;
    // Filled completely before it is assigned to the task.
    auto err = std::make_shared<core::TaskError>();
    err->kind = core::ErrorKind::kNotFound;
    err->code = 404;
    err->message = "404 Not Found";
    failed.error = err;
    safe.id = "safe1";
    safe.url = "https://dl.example.com/tool.zip";
    safe.name = "tool.zip";
    safe.status = core::Status::kCompleted;
    // The expected checksum equals the sha256 below and no warning is set, so the safety answer
    // shows the matching checksum and the fingerprint together.
    safe.options.checksum = core::Checksum{.algo = "sha256", .value = std::string(64, 'a')};
    safe.sha256 = std::string(64, 'a');
    warned.id = "warned1";
    warned.url = "https://dl.example.com/setup.pdf.exe";
    warned.name = "setup.pdf.exe";
    warned.status = core::Status::kCompleted;
    // "executable" is listed before "double_extension", the reverse of the order in which
    // SafetyAnswer prints them. "slow_server" is there for the speed answer, which counts one slow
    // download.
    warned.warnings = {"executable", "double_extension", "slow_server"};
    // This task is not saved below. Tests pass it directly to the assistant, so it does not appear
    // in listings or counts.
    torrent.id = "torrent1";
    torrent.kind = core::Kind::kTorrent;
    torrent.url = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    torrent.name = "linux.iso";
    torrent.status = core::Status::kActive;
    torrent.torrent = std::make_shared<core::TorrentStatus>();
    torrent.torrent->peers = 12;
    torrent.torrent->seeds = 3;
    int i = 0;
    // Covers the three saved tasks. Their creation times are one second apart, which gives them a
    // definite order.
    for (core::Task* t : {&failed, &safe, &warned}) {
      t->kind = t->kind == core::Kind::kNone ? core::Kind::kHTTP : t->kind;
      t->dir = "/dl";
      t->queue_id = "main";
      t->created_at = core::Time(std::chrono::seconds(1'800'000'000 + i++));
      t->updated_at = t->created_at;
    }
    // Checked with EXPECT, because the fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(home.store->Tasks().SaveTasks(Bg(), std::vector<core::Task>{failed, safe, warned}));
    // Four errors with the same host and kind, which the failures answer groups as "example.com: 4
    // × ".
    for (int k = 0; k < 4; ++k) {
      EXPECT_TRUE(home.store->Stats().AddNetworkError(
          Bg(), {.time = core::Time(std::chrono::seconds(1'800'000'000 + k)),
                 .host = "dl.example.com",
                 .kind = core::ErrorKind::kNotFound,
                 .code = 404}));
    }
    home.StopMainQueue();
    e = home.NewEngine();
    EXPECT_TRUE(e->Start(Bg()));
  }
  ~ChatHome() { (void)e->Close(); }

  // Declared before the engine, so it is destroyed after it: members go in reverse order, and the
  // engine uses the store held here.
  engine::EngineHome home;
  std::unique_ptr<engine::Engine> e;
  core::Task failed, safe, warned, torrent;
};

// Runs one question per row against LocalAnswer directly, so neither message validation nor a
// language model is involved. Several rows match more than one intent and so fix the order of the
// steps.
TEST(LocalChat, TheIntentsInTheirOrder) {
  ChatHome h;
  const core::Settings s = core::DefaultSettings("/dl");
  auto svc = Service::New({.manager = h.e.get(), .settings = [&] { return s; }}).value();
  // Has no manager, so the steps that need an engine are skipped. Two rows use it to show which
  // answers remain.
  auto bare = Service::New({.settings = [&] { return s; }}).value();
  const std::string rules_en = FindTopic("rules")->answer(s, "en");
  // The help text is not reachable from here, so it is recovered from the greeting: the hello
  // sentence and its newline are cut off and the rest is the help. The first row then checks the
  // greeting as a whole.
  const std::string help_en = svc->LocalAnswer(Bg(), s, "en", "bonjour", nullptr, {})
                                  .substr(std::string("Hello! I am the Dovrik assistant; I work "
                                                      "offline.\n")
                                              .size());
  // Built with the same functions and the same empty log as the calls below, so it tests which
  // intent was chosen rather than the wording of a diagnosis.
  auto diagnosis = [&](const core::Task& t, std::string_view lang) {
    return RenderDiagnosis(lang, Diagnose(&t, {}, lang, s));
  };
  // A row fills in the checks it needs; an empty string turns that check off. An exact answer is
  // given where it is known in full, a start or a fragment where part of it comes from elsewhere.
  struct Row {
    const char* name;
    Service* svc;
    const char* lang;
    std::string question;
    const core::Task* task;
    std::string want;         // the whole answer, when given
    std::string starts_with;  // else its start
    std::string contains;     // and something it holds
  } rows[] = {
      {"hello", svc.get(), "en", "bonjour", nullptr,
       "Hello! I am the Dovrik assistant; I work offline.\n" + help_en},
      {"bonjour en français", svc.get(), "fr", "Bonjour !", nullptr, "",
       "Bonjour ! Je suis l'assistant de Dovrik ; je fonctionne hors ligne.\nJe peux :\n"},
      {"thanks", svc.get(), "en", "merci", nullptr, "You're welcome!"},
      {"merci", svc.get(), "fr", "merci", nullptr, "Avec plaisir !"},
      {"nonsense", svc.get(), "en", "blah", nullptr,
       "I did not understand the question. " + help_en},
      {"why with a task", svc.get(), "en", "why did it fail?", &h.failed,
       diagnosis(h.failed, "en")},
      {"why without a task", svc.get(), "en", "why did it fail?", nullptr, "",
       "Recent failed downloads:\n- big.iso: ", "\n\nRecurring problems:\n- example.com: 4 × "},
      {"why without an engine", bare.get(), "en", "why did it fail?", nullptr, help_en},
      {"a rule", svc.get(), "en", "put pdf files into Documents/Papers", nullptr, "", "",
       "\nAdd it from Automation › Rules (\"Create from a sentence\")"},
      {"a rule without an action", svc.get(), "en", "rule for pdf files", nullptr, rules_en},
      {"a rule the settings refuse", svc.get(), "en", "a rule to put tar.gz files into Archives",
       nullptr, "", "", "\n\n" + rules_en},
      {"a verb and a place only", svc.get(), "en", "put it in the basket", nullptr, "",
       "I did not understand the question."},
      {"how-to with a search word", svc.get(), "en", "show me how to limit the download speed",
       nullptr, FindTopic("bandwidth")->answer(s, "en")},
      {"search", svc.get(), "en", "show failed downloads", nullptr, "", "",
       "1 downloads match.\n- big.iso (failed)"},
      {"search in French", svc.get(), "fr", "montre les téléchargements terminés", nullptr, "", "",
       "2 téléchargements correspondent."},
      {"slow without a task", svc.get(), "en", "why is it slow", nullptr, "",
       "Why downloads can be slow, with your settings:\n- 1 recent downloads came from slow "
       "servers.\n- Other common causes"},
      {"slow without an engine", bare.get(), "en", "why is it slow", nullptr,
       "Why downloads can be slow, with your settings:\n- Nothing in your settings slows the "
       "downloads down.\n- Other common causes: a slow or busy server (try a mirror), Wi-Fi far "
       "from the router, a VPN, or other programs using the connection."},
      {"slow, not running", svc.get(), "en", "so slow", &h.failed, "",
       "Why downloads can be slow, with your settings:\n- This download is not running."},
      {"slow torrent", svc.get(), "en", "faster please", &h.torrent, "", "",
       "The torrent has 12 peers and 3 seeders"},
      {"safe file", svc.get(), "en", "is this file safe?", &h.safe,
       "Safety of \"tool.zip\":\n- Dovrik found no warning sign (name, type and content "
       "checked). This does not guarantee that the file is safe: open it only if you trust its "
       "source, and scan it with your antivirus when in doubt.\n- Its checksum matched the "
       "expected value.\n- SHA-256: " +
           std::string(64, 'a') + " (compare it with the one published by the site)."},
      {"est-il sûr", svc.get(), "fr", "est-il sûr ?", &h.warned, "",
       "Sécurité de « setup.pdf.exe » :"},
      {"safety without a task", svc.get(), "en", "is this file safe?", nullptr,
       FindTopic("security")->answer(s, "en")},
      {"anything about a task", svc.get(), "en", "hmm", &h.safe, diagnosis(h.safe, "en")},
      {"a help topic", svc.get(), "fr", "comment limiter la vitesse", nullptr,
       FindTopic("bandwidth")->answer(s, "fr")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The empty log matches the one used for the expected diagnoses.
    std::string got = row.svc->LocalAnswer(Bg(), s, row.lang, row.question, row.task, {});
    if (!row.want.empty()) {
      EXPECT_EQ(got, row.want);
    }
    if (!row.starts_with.empty()) {
      EXPECT_TRUE(got.starts_with(row.starts_with)) << got;
    }
    if (!row.contains.empty()) {
      EXPECT_NE(got.find(row.contains), std::string::npos) << got;
    }
  }
  // The warnings of an unsafe file, in their order.
  std::string unsafe = SafetyAnswer(h.warned, "en");
  // The task lists these two codes the other way round, so this holds only because SafetyAnswer
  // follows its own order.
  EXPECT_LT(unsafe.find(WarningText("double_extension")->en),
            unsafe.find(WarningText("executable")->en))
      << unsafe;
}

TEST(LocalChat, TheChatOperation) {
  ChatHome h;
  // Not const and captured by reference: Chat asks for the settings on each call, so the change
  // further down takes effect without a new service.
  core::Settings s = core::DefaultSettings("/dl");
  auto svc = Service::New({.manager = h.e.get(), .settings = [&] { return s; }}).value();
  struct Bad {
    std::string message;
    std::string task_id;
    std::string text;
  } bad[] = {
      {"", "", "type a question"},
      {" \n\t ", "", "type a question"},
      {std::string(4001, 'x'), "", "the message is too long (at most 4000 characters)"},
  };
  // Each of these is refused during validation. The last message is 4001 characters long, one
  // above the limit.
  for (const Bad& b : bad) {
    auto got = svc->Chat(Bg(), {.message = b.message, .task_id = b.task_id});
    ASSERT_FALSE(got);
    auto invalid = core::As<core::ValidationError>(got.error());
    ASSERT_TRUE(invalid) << got.error().Message();
    // The field name tells the caller which input to mark, so it is checked along with the text.
    EXPECT_EQ(invalid->field, "message");
    EXPECT_EQ(invalid->message, b.text);
  }
  // 4000 characters but 8000 bytes in UTF-8, so it passes only if the limit counts characters.
  std::string many_e;
  for (int i = 0; i < 4000; ++i) many_e += "é";
  auto long_ok = svc->Chat(Bg(), {.message = many_e});
  EXPECT_TRUE(long_ok) << core::ErrorText(long_ok);
  // Exactly at the limit, and with an unknown language, which is answered in English.
  auto marks = svc->Chat(Bg(), {.message = std::string(4000, '?'), .lang = "zz"});
  ASSERT_TRUE(marks) << core::ErrorText(marks);
  EXPECT_TRUE(marks->reply.starts_with("I did not understand the question.")) << marks->reply;
  EXPECT_EQ(marks->provider, "local");
  EXPECT_FALSE(marks->used_llm);
  // An unknown task is an error even though "why?" could be answered without one. The message
  // follows the requested language while the error itself stays recognisable.
  auto unknown = svc->Chat(Bg(), {.message = "why?", .lang = "fr", .task_id = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), core::ErrTaskNotFound));
  EXPECT_EQ(unknown.error().Message(), "tâche introuvable");
  // This goes through the store: the task is found by its id instead of being handed over as in
  // the previous test.
  auto with_task = svc->Chat(Bg(), {.message = "why did it fail?", .task_id = "failed1"});
  ASSERT_TRUE(with_task) << core::ErrorText(with_task);
  EXPECT_EQ(core::ToJson(*with_task)["provider"], "local");
  // An empty note is left out of the JSON, not sent as an empty string.
  EXPECT_FALSE(core::ToJson(*with_task).contains("note"));

  // Off, and no language model: even a greeting is refused.
  s.assistant.enabled = false;
  auto off = svc->Chat(Bg(), {.message = "bonjour", .lang = "fr"});
  ASSERT_FALSE(off);
  EXPECT_TRUE(core::Is(off.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(off.error().Message(), "l'assistant est désactivé (Paramètres › Assistant)");
}

// One service goes through three states: the model fails with the local assistant on, fails with
// it off, and finally answers. Settings and the server's route are changed between the calls.
TEST(LocalChat, AFailingLanguageModel) {
  auto started = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(started) << started.error().Message();
  auto& server = **started;
  (void)server.SetRoute(
      {{"path", "/api/chat"}, {"status", 500}, {"body", R"({"error":"out of memory"})"}});
  core::Settings s = core::DefaultSettings("/dl");
  // The provider, the consent and the endpoint are set together, so that the request really goes
  // out, here to the test server.
  s.assistant.provider = "ollama";
  s.assistant.consent = true;
  s.assistant.endpoint = server.Origin();
  // Keeps the log in memory so that the warning can be looked up afterwards.
  auto out = std::make_shared<core::MemoryWriter>();
  core::Logger logger{core::NewJSONHandler(out, {.level = core::Level::kDebug})};
  // Hands out a fresh copy of the current settings on each call and ignores the machine's proxy,
  // which could otherwise divert the request.
  auto factory =
      netx::NewFactory({.settings = [&] { return std::make_shared<const core::Settings>(s); },
                        .version = "test",
                        .load_system_proxy = netx::NoSystemProxy});
  // There is no manager: a question without a task id needs none, and neither does the fallback
  // for "merci".
  auto svc =
      Service::New({.settings = [&] { return s; }, .http = factory, .logger = logger}).value();

  auto got = svc->Chat(Bg(), {.message = "merci"});
  ASSERT_TRUE(got) << core::ErrorText(got);
  // The reason joins the HTTP status with the error text taken from the response body.
  EXPECT_EQ(got->note,
            "Ollama could not answer (HTTP 500: out of memory); here is the answer of "
            "the local assistant.");
  // The reply is the note, a blank line and the local answer, which is still the one for "merci".
  EXPECT_EQ(got->reply, got->note + "\n\nYou're welcome!");
  // The provider named is the one that wrote the answer, not the one that was tried.
  EXPECT_EQ(got->provider, "local");
  EXPECT_FALSE(got->used_llm);
  EXPECT_NE(out->Contents().find("assistant: provider request failed, answering locally"),
            std::string::npos);
  // Exactly one request: the failed call is not repeated.
  ASSERT_EQ(server.RequestCount("/api/chat"), 1u);
  // The logged body is JSON, so the line break of the prompt appears as a backslash and an n,
  // hence the double backslash here.
  EXPECT_NE(server.Log("/api/chat")[0].body.find("Question:\\nmerci"), std::string::npos);

  // The model is still configured, so Chat tries it instead of reporting the assistant as turned
  // off. With no local answer to fall back on, its failure becomes the result.
  s.assistant.enabled = false;
  got = svc->Chat(Bg(), {.message = "merci", .lang = "fr"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrProviderFailed));
  EXPECT_EQ(got.error().Message(),
            "Ollama n'a pas pu répondre (HTTP 500: out of memory), et "
            "l'assistant local est désactivé.");

  // A provider that answers.
  s.assistant.enabled = true;
  (void)server.SetRoute({{"path", "/api/chat"}, {"body", R"({"message":{"content":"Hi!"}})"}});
  got = svc->Chat(Bg(), {.message = "hello"});
  ASSERT_TRUE(got) << core::ErrorText(got);
  // Comparing the whole object also shows that no note is sent when the model answers, and that
  // the local greeting for "hello" was not used.
  EXPECT_EQ(core::ToJson(*got),
            core::Json::parse(R"({"reply":"Hi!","provider":"ollama","usedLLM":true})"));
}

}  // namespace
}  // namespace dovrik::assistant
