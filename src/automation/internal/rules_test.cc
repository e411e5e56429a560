// Rules: compilation and matching as tables, the merge of matching rules, the rules preparer's
// guards on what the request chose, and the rule test.
#include "automation/internal/rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/server_testing.h"
#include "api/settings_guard.h"
#include "automation/internal/recording_manager_testing.h"
#include "automation/internal/rule_name_rows_testing.h"
#include "automation/internal/service_testing.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/owned_dirs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::automation {
namespace {

core::Rule Enabled(std::string id, core::RuleMatch match = {}, core::RuleActions actions = {}) {
  return core::Rule{.id = std::move(id),
                    .name = "",
                    .enabled = true,
                    .match = std::move(match),
                    .actions = std::move(actions)};
}

RuleInput Input(std::string url, std::string name = "file.bin") {
  RuleInput in{.url = url, .hosts = InputHosts(url, "", ""), .name = std::move(name)};
  in.kind = "http";
  in.source = "api";
  return in;
}

TEST(CompiledRules, MatchEachConditionAsATable) {
  const std::string long_expr = "a" + std::string(kMaxRuleRegexBytes - 1, '.');
  struct Row {
    std::string name;
    core::RuleMatch match;
    RuleInput in;
    bool want;
  };
  auto with = [](RuleInput in, auto fn) {
    fn(in);
    return in;
  };
  const RuleInput plain = Input("https://dl.Example.com/a/Report.PDF", "Report.PDF");
  std::vector<Row> rows = {
      {"no condition matches everything", {}, plain, true},
      {"domain and its subdomains", {.domains = {"example.com"}}, plain, true},
      {"subdomain pattern", {.domains = {"*.example.com"}}, plain, true},
      {"subdomain pattern never the domain itself",
       {.domains = {"*.example.com"}},
       Input("http://example.com/x"),
       false},
      {"letters without a dot are another domain",
       {.domains = {"example.com"}},
       Input("http://badexample.com/x"),
       false},
      {"final dot and case of the host",
       {.domains = {"EXAMPLE.com"}},
       Input("http://Example.COM./x"),
       true},
      {"a magnet has no host but its page has",
       {.domains = {"tracker.org"}},
       with(Input("magnet:?xt=urn:btih:0"),
            [](RuleInput& in) { in.hosts = InputHosts(in.url, "https://tracker.org/p", ""); }),
       true},
      {"a magnet alone has no host", {.domains = {"*"}}, Input("magnet:?xt=urn:btih:0"), false},
      {"extension with dot and case", {.extensions = {" .PDF "}}, plain, true},
      {"gz matches tar.gz", {.extensions = {"gz"}}, Input("http://h/a.tar.gz", "a.tar.gz"), true},
      {"tar.gz matches", {.extensions = {"tar.gz"}}, Input("http://h/a.tar.gz", "a.tar.gz"), true},
      {"another extension", {.extensions = {"zip"}}, plain, false},
      {"no extension at all", {.extensions = {"zip"}}, Input("http://h/README", "README"), false},
      {"mime prefix with parameters",
       {.mime_types = {"video/*"}},
       with(plain, [](RuleInput& in) { in.mime_type = " Video/MP4 ; codecs=x"; }),
       true},
      {"mime without content type never matches", {.mime_types = {"*"}}, plain, false},
      {"mime exact",
       {.mime_types = {"text/plain"}},
       with(plain, [](RuleInput& in) { in.mime_type = "text/plain2"; }),
       false},
      {"category ignoring case",
       {.categories = {"Documents"}},
       with(plain, [](RuleInput& in) { in.category = "documents"; }),
       true},
      {"kind exactly", {.kinds = {"HTTP"}}, plain, false},
      {"kind", {.kinds = {"ftp", "http"}}, plain, true},
      {"source glob",
       {.sources = {"BROWSER*"}},
       with(plain, [](RuleInput& in) { in.source = "browser-firefox"; }),
       true},
      {"glob star stops at a slash",
       {.sources = {"a*"}},
       with(plain, [](RuleInput& in) { in.source = "a/b"; }),
       false},
      {"malformed glob only equal",
       {.sources = {"[ab"}},
       with(plain, [](RuleInput& in) { in.source = "[ab"; }),
       true},
      {"malformed glob matches nothing else",
       {.sources = {"[ab"}},
       with(plain, [](RuleInput& in) { in.source = "a"; }),
       false},
      {"negated class",
       {.sources = {"[^x]"}},
       with(plain, [](RuleInput& in) { in.source = "y"; }),
       true},
      {"url text ignoring case", {.url_contains = "/A/report"}, plain, true},
      {"url text with its spaces", {.url_contains = "a /"}, plain, false},
      {"expression unanchored on the raw url", {.url_regex = R"(a/Rep\w+\.PDF)"}, plain, true},
      {"expression is case-sensitive", {.url_regex = "report"}, plain, false},
      {"expression of 2048 bytes compiles",
       {.url_regex = long_expr},
       Input("http://h/a" + std::string(3000, 'x')),
       true},
      {"expression of 2049 bytes disables the rule",
       {.url_regex = long_expr + "."},
       Input("http://h/a" + std::string(3000, 'x')),
       false},
      {"broken expression disables the rule",
       {.domains = {"example.com"}, .url_regex = "(a"},
       plain,
       false},
      {"min size with unknown size", {.min_size = 10}, plain, false},
      {"sizes equal to the bounds",
       {.min_size = 10, .max_size = 10},
       with(plain, [](RuleInput& in) { in.size = 10; }),
       true},
      {"above max", {.max_size = 10}, with(plain, [](RuleInput& in) { in.size = 11; }), false},
      {"every condition must hold",
       {.domains = {"example.com"}, .extensions = {"zip"}},
       plain,
       false},
  };
  core::Logger quiet;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto rules = CompileRules({Enabled("r", r.match)}, quiet);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].matches(r.in), r.want);
  }
}

TEST(CompiledRules, DropDisabledRulesAndWarnOncePerRefusedExpression) {
  auto writer = std::make_shared<core::MemoryWriter>();
  core::Logger log(core::NewJSONHandler(writer, {}));
  core::Rule off = Enabled("off");
  off.enabled = false;
  auto rules = CompileRules(
      {off, Enabled("long", {.url_regex = std::string(kMaxRuleRegexBytes + 1, 'a')}),
       Enabled("bad", {.url_regex = "(a"}), Enabled("ok", {.extensions = {"", " .Zip", "."}})},
      log);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].invalid);
  EXPECT_TRUE(rules[1].invalid);
  EXPECT_FALSE(rules[2].invalid);
  EXPECT_EQ(rules[2].exts, std::vector<std::string>{"zip"});
  const std::string text = writer->Contents();
  EXPECT_NE(text.find(R"("msg":"automation: rule regular expression too long, rule disabled")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("length":2049)"), std::string::npos);
  EXPECT_NE(text.find(R"("msg":"automation: invalid rule regular expression, rule disabled")"),
            std::string::npos);
  EXPECT_EQ(writer->Lines().size(), 2u);
}

class RulesTest : public ::testing::Test {
 protected:
  void SetRules(std::vector<core::Rule> rules) {
    home_.Change([&](core::Settings& s) { s.organize.rules = core::List<core::Rule>(rules); });
    svc_ = home_.NewService(engine_);
  }
  // A task as the engine builds it before the preparers.
  core::Task NewTask(std::string url, std::string name) {
    core::Task t;
    t.id = "t1";
    t.kind = core::Kind::kHTTP;
    t.url = std::move(url);
    t.name = std::move(name);
    t.dir = home_.tmp.Path("dl");
    t.queue_id = "main";
    t.category = "general";
    t.source = "api";
    return t;
  }
  // A service over other settings than the home's.
  std::unique_ptr<Service> ServiceOver(config::Manager* settings) {
    Options o = home_.ServiceOptions(engine_);
    o.settings = settings;
    return Service::New(std::move(o)).value();
  }
  core::Result<void> Prepare(core::Task& t, const core::AddRequest& req) {
    return svc_->RulesPreparer()->Prepare(core::Context::Background(), t, &req);
  }

  AutomationHome home_{At("2024-05-01T10:00:00Z")};
  RecordingManager engine_;
  std::unique_ptr<Service> svc_;
};

TEST_F(RulesTest, MergesMatchingRulesInOrder) {
  core::RuleActions first{.dir = "videos",
                          .category = "video",
                          .priority = 3,
                          .post_actions = {{.type = "notify"}},
                          .tags = {" news ", ""}};
  core::RuleActions second{.dir = "bad:name",
                           .category = "later",
                           .post_actions = {{.type = "move", .params = {{"dir", "/x"}}}},
                           .tags = {"news", "b"}};
  core::Rule stop = Enabled("stop", {}, {.queue_id = "q2"});
  stop.stop_processing = true;
  SetRules({Enabled("a", {}, first), Enabled("b", {}, second), stop,
            Enabled("never", {}, {.exclude = true})});
  auto got = svc_->TestRules({.url = "http://h/v.mp4"});
  EXPECT_EQ(got.matched, (std::vector<std::string>{"a", "b", "stop"}));
  const RuleResult& r = got.result;
  EXPECT_EQ(r.dir, home_.tmp.Path("dl") + "/videos");  // the unusable folder was ignored
  EXPECT_EQ(r.dir_rule, "a");
  EXPECT_EQ(r.category, "later");
  EXPECT_EQ(r.queue_id, "q2");
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"news", "b"}));
  ASSERT_EQ(r.post_actions.size(), 2u);
  EXPECT_EQ(r.post_actions[0].type, core::PostActionType::kNotify);
  EXPECT_EQ(r.post_actions[1].params.at("dir"), "/x");
  EXPECT_FALSE(r.exclude);
  EXPECT_EQ(home_.LogCount("automation: rule directory ignored", {{"rule", "b"}}), 1);

  // An exclusion that matches first stops everything, and the category stays unset.
  SetRules({Enabled("ex", {.extensions = {"exe"}}, {.exclude = true}),
            Enabled("dir", {}, {.dir = "/abs"})});
  auto ex = svc_->TestRules({.url = "http://h/setup.exe"});
  EXPECT_EQ(ex.matched, std::vector<std::string>{"ex"});
  EXPECT_TRUE(ex.result.exclude);
  EXPECT_EQ(ex.result.excluded_by, "ex");
  EXPECT_EQ(ex.result.dir, "");
  EXPECT_EQ(ex.result.category, "");
}

TEST_F(RulesTest, TestFillsTheDetectedCategoryAndTheName) {
  SetRules({});
  auto none = svc_->TestRules({.url = " http://h/dir/report.pdf "});
  EXPECT_TRUE(none.matched.empty());
  EXPECT_EQ(none.result.category, "documents");
  EXPECT_EQ(core::ToJson(none).dump(), R"({"matched":[],"result":{"category":"documents"}})");

  SetRules({Enabled("ui", {.domains = {"h"}, .sources = {"ui"}},
                    {.rename_template = "{domain}-{name}-{date}"})});
  auto named = svc_->TestRules({.url = "http://h/dir/report.pdf"});
  EXPECT_EQ(named.matched, std::vector<std::string>{"ui"});
  EXPECT_EQ(named.result.name, "h-report-2024-05-01.pdf");
  // Another source, and the name given: "ui" is only the default.
  EXPECT_TRUE(svc_->TestRules({.url = "http://h/x", .source = "api"}).matched.empty());
  EXPECT_EQ(svc_->TestRules({.url = "http://h/", .name = "Given.TXT"}).result.name,
            "h-Given-2024-05-01.TXT");
}

TEST_F(RulesTest, PrepareAppliesWhatTheRequestLeftOpen) {
  SetRules({Enabled("all", {},
                    {.dir = "/rules/zip",
                     .category = "archives",
                     .queue_id = "q2",
                     .priority = 0,
                     .connections = 4,
                     .speed_limit = 1000,
                     .rename_template = "{name}-r",
                     .post_actions = {{.type = "notify"}},
                     .tags = {"r"},
                     .start = false})});
  {
    core::Task t = NewTask("http://h/a.zip", "a.zip");
    core::AddRequest req;
    ASSERT_TRUE(Prepare(t, req));
    EXPECT_EQ(t.meta.at("automation.rules"), "all");
    EXPECT_EQ(t.dir, "/rules/zip");
    EXPECT_EQ(t.meta.at("dirSource"), "rule:all");
    EXPECT_EQ(t.category, "archives");
    EXPECT_EQ(t.queue_id, "q2");
    EXPECT_EQ(t.priority, 0);
    EXPECT_EQ(t.options.connections, 4);
    EXPECT_EQ(t.options.speed_limit, 1000);
    EXPECT_EQ(t.name, "a-r.zip");
    EXPECT_EQ(t.meta.at("nameSource"), "rule:all");
    EXPECT_EQ(t.meta.at("automation.renameTemplate"), "{name}-r");
    EXPECT_EQ(t.meta.at("automation.renamedTo"), "a-r.zip");
    ASSERT_EQ(t.options.post_actions.size(), 1u);
    EXPECT_EQ(t.tags, std::vector<std::string>{"r"});
    EXPECT_EQ(req.start, false);
  }
  {
    // What the request or an earlier preparer chose stays.
    core::Task t = NewTask("http://h/a.zip", "mine.zip");
    t.meta["dirSource"] = "";
    t.meta["nameSource"] = "";
    t.tags = {"r"};
    core::AddRequest req{
        .name = " ", .queue_id = "other", .priority = 2, .category = "mine", .start = true};
    req.options.connections = 2;
    req.options.speed_limit = 5;
    t.options.connections = 2;
    t.options.speed_limit = 5;
    t.priority = 2;
    t.queue_id = "other";
    t.category = "mine";
    ASSERT_TRUE(Prepare(t, req));
    EXPECT_EQ(t.dir, home_.tmp.Path("dl"));
    EXPECT_EQ(t.meta.at("dirSource"), "");
    EXPECT_EQ(t.category, "mine");
    EXPECT_EQ(t.queue_id, "other");
    EXPECT_EQ(t.priority, 2);
    EXPECT_EQ(t.options.connections, 2);
    EXPECT_EQ(t.options.speed_limit, 5);
    EXPECT_EQ(t.name, "mine-r.zip");  // an empty nameSource leaves the name to the rule
    EXPECT_EQ(t.tags, std::vector<std::string>{"r"});
    EXPECT_EQ(req.start, true);
  }
  {
    core::Task t = NewTask("http://h/a.zip", "a.zip");
    t.meta["nameSource"] = "organize";
    core::AddRequest req{.dir = "/mine"};
    t.dir = "/mine";
    ASSERT_TRUE(Prepare(t, req));
    EXPECT_EQ(t.dir, "/mine");
    EXPECT_FALSE(t.meta.contains("dirSource"));
    EXPECT_EQ(t.name, "a.zip");
  }
}

TEST_F(RulesTest, PrepareRefusesExcludedAddsAndCapsPostActions) {
  core::Rule named = Enabled("ex1", {.extensions = {"exe"}}, {.exclude = true});
  named.name = "No programs";
  SetRules({Enabled("tag", {}, {.tags = {"seen"}}), named,
            Enabled("ex2", {.extensions = {"msi"}}, {.exclude = true}),
            Enabled("many", {.extensions = {"zip"}},
                    {.post_actions = {{.type = "notify"}, {.type = "scan"}}})});
  core::Task t = NewTask("http://h/setup.exe", "setup.exe");
  auto refused = Prepare(t, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrForbidden));
  EXPECT_EQ(refused.error().Message(), "forbidden: excluded by rule No programs");
  EXPECT_TRUE(t.meta.empty());
  EXPECT_TRUE(t.tags.empty());
  core::Task msi = NewTask("http://h/setup.msi", "setup.msi");
  EXPECT_EQ(Prepare(msi, {}).error().Message(), "forbidden: excluded by rule ex2");

  core::Task full = NewTask("http://h/a.zip", "a.zip");
  full.options.post_actions.resize(31, core::PostAction{.type = core::PostActionType::kNotify});
  ASSERT_TRUE(Prepare(full, {}));
  ASSERT_EQ(full.options.post_actions.size(), 32u);
  EXPECT_EQ(full.options.post_actions.back().type, core::PostActionType::kNotify);
  EXPECT_EQ(
      home_.LogCount("automation: too many post actions, rule actions dropped", {{"task", "t1"}}),
      1);

  // No rule at all: nothing changes.
  SetRules({});
  core::Task untouched = NewTask("http://h/setup.exe", "setup.exe");
  ASSERT_TRUE(Prepare(untouched, {}));
  EXPECT_TRUE(untouched.meta.empty());
}

TEST_F(RulesTest, ARemoteRulesChangeCannotBringACommandActionToATask) {
  SetRules({Enabled("r", {}, {.tags = {"t"}})});
  const std::string patch = R"({"organize": {"rules": [{"id": "r", "name": "", "enabled": true,
      "match": {}, "actions": {"postActions": [{"type": "command",
      "params": {"commandId": "cleanup"}}]}, "stopProcessing": false}]}})";
  auto refused_result = api::CheckRemotePatch(home_.settings->Get(), patch);
  core::Error refused = refused_result ? core::Error() : refused_result.error();
  ASSERT_TRUE(refused);
  auto detail = core::As<api::RemoteRuleActionError>(refused);
  ASSERT_NE(detail, nullptr) << refused.Message();
  EXPECT_EQ(detail->action, "command");
  EXPECT_NE(refused.Message().find(
                "the \"command\" post action can only be configured from the local machine"),
            std::string::npos)
      << refused.Message();
  // The refused change never reached the settings, so a new task gets only the tag.
  svc_ = home_.NewService(engine_);
  core::Task t = NewTask("http://h/a.bin", "a.bin");
  ASSERT_TRUE(Prepare(t, {}));
  EXPECT_EQ(t.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(t.options.post_actions.empty());
}

// A rule in the JSON form of the settings renaming by tmpl, with the actions' extra members.
std::string RuleText(std::string_view tmpl, std::string_view extra = "", std::string_view id = "d") {
  return fmt::format(R"({{"id": "{}", "name": "", "enabled": true, "match": {{}},
      "actions": {{"renameTemplate": {}{}}}, "stopProcessing": false}})",
                     id, core::Json(std::string(tmpl)).dump(), extra);
}

TEST_F(RulesTest, StoredRulesKeepTheirTemplatesLanguageAndTheirFile) {
  // settings.json with a rule of the rules' own templates and one saved marked for organize's.
  platform::ScopedTempDir tmp{"dovrik-rules"};
  const config::Paths paths{tmp.Path("config"), tmp.Path("data"), tmp.Path("cache"),
                            tmp.Path("logs")};
  ASSERT_TRUE(paths.EnsureDirs());
  const std::string stored =
      fmt::format(R"({{"version": 2, "organize": {{"rules": [{}, {}]}}}})",
                  RuleText("{domain}-{name}"),
                  RuleText("{domain}-{name}", R"(, "renameDialect": "organize")", "o"));
  std::ofstream(paths.SettingsFile()) << stored;
  auto settings = config::Manager::Load(paths, {config::WithLogger(core::Logger()),
                                                config::WithDefaultDownloadDir(tmp.Path("dl")),
                                                config::WithHome(tmp.Path())});
  ASSERT_TRUE(settings) << settings.error().Message();
  ASSERT_EQ((*settings)->Get().organize.rules.size(), 2u);
  EXPECT_EQ((*settings)->Get().organize.rules[0].actions.rename_dialect, "");
  EXPECT_EQ((*settings)->Get().organize.rules[1].actions.rename_dialect, "organize");
  std::stringstream file;
  file << std::ifstream(paths.SettingsFile()).rdbuf();
  EXPECT_EQ(file.str(), stored) << "nothing to mark, nothing written";

  // Declared after the settings it reads, so that it goes first. The second rule's name wins.
  std::unique_ptr<Service> svc = ServiceOver(settings->get());
  core::Task t = NewTask("http://www.files.example.org/report.pdf", "report.pdf");
  ASSERT_TRUE(svc->RulesPreparer()->Prepare(core::Context::Background(), t, nullptr));
  EXPECT_EQ(t.name, "example.org-report.pdf");
  EXPECT_EQ(t.meta.at("automation.renameDialect"), "organize");
  EXPECT_EQ(svc->RuleNames()(t, "server.pdf", nullptr), "example.org-server.pdf");
}

TEST_F(RulesTest, RulesFromTheSettingsRouteNameByTheRulesOwnTemplates) {
  api::ServerHome api;
  ASSERT_TRUE(api.server);
  home_.clock.Set(At(kRowsInstant));
  auto patch = [&](const std::string& rule) {
    return api.Call("PATCH", "/api/v1/settings",
                    fmt::format(R"({{"organize": {{"rules": [{}]}}}})", rule));
  };
  auto task = [&](const std::string& name) {
    core::Task t = NewTask(std::string(kRowsURL), name);
    t.id = kRowsTask;
    t.category = kRowsCategory;
    return t;
  };
  for (const RuleNameRow& r : RuleNameRows()) {
    SCOPED_TRACE(r.tmpl + " on " + r.name);
    api::FetchResult patched = patch(RuleText(r.tmpl));
    ASSERT_EQ(patched.status, 200) << patched.body;
    core::Json answer = core::Json::parse(patched.body, nullptr, false);
    EXPECT_FALSE(answer["organize"]["rules"][0]["actions"].contains("renameDialect"));
    // With organize's templates at hand and without them (no organize feature) alike.
    for (bool organize : {true, false}) {
      Options o = home_.ServiceOptions(engine_);
      o.settings = api.home.settings.get();
      if (!organize) o.template_name = nullptr;
      std::unique_ptr<Service> svc = Service::New(std::move(o)).value();
      core::Task t = task(r.name);
      ASSERT_TRUE(svc->RulesPreparer()->Prepare(core::Context::Background(), t, nullptr));
      EXPECT_EQ(t.name, r.want);
      EXPECT_EQ(t.meta.at("automation.renamedTo"), r.want);
      EXPECT_FALSE(t.meta.contains("automation.renameDialect"));
    }
  }

  // The downloader's other name is named again the same way, once the task is stored.
  ASSERT_EQ(patch(RuleText("{domain}-{name}")).status, 200);
  std::unique_ptr<Service> svc = ServiceOver(api.home.settings.get());
  core::Task t = task("report.pdf");
  ASSERT_TRUE(svc->RulesPreparer()->Prepare(core::Context::Background(), t, nullptr));
  EXPECT_EQ(t.name, "files.example.co.uk-report.pdf");
  EXPECT_EQ(svc->RuleNames()(t, "server.pdf", nullptr), "files.example.co.uk-server.pdf");
  EXPECT_EQ(svc->TestRules({.url = t.url}).result.name, "files.example.co.uk-x");

  // A rule sent back marked for organize's templates keeps the mark and its names.
  api::FetchResult marked = patch(RuleText("{domain}-{name}", R"(, "renameDialect": "organize")"));
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(core::Json::parse(marked.body)["organize"]["rules"][0]["actions"]["renameDialect"],
            "organize");
  svc = ServiceOver(api.home.settings.get());
  t = task("report.pdf");
  ASSERT_TRUE(svc->RulesPreparer()->Prepare(core::Context::Background(), t, nullptr));
  EXPECT_EQ(t.name, "example.co.uk-report.pdf");

  // A dialect the rules do not know is refused.
  api::FetchResult refused = patch(RuleText("{name}", R"(, "renameDialect": "other")"));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("organize.rules[0].actions.renameDialect"), std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace dovrik::automation
