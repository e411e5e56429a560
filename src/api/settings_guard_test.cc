/*
 * Exercises the remote-change rules as plain function calls, with no server or settings manager
 * behind them. Small builders produce JSON trees, rules and settings; the tests pass a before and
 * an after state to a check and compare the refusal's typed detail and its exact message. The
 * value comparison and path lookup are tested by themselves, since the checks on whole settings
 * rest on them. The larger tests are tables in which an empty expected field means the change is
 * accepted. Each row carries its own before and after values or is applied to the same unmodified
 * settings, so rows do not affect one another.
 */
#include "api/settings_guard.h"

#include <gtest/gtest.h>

#include "config/settings_tree.h"
#include "core/errors.h"

namespace dovrik::api {
namespace {

// Text that does not parse marks the test as failed but does not stop it: the caller then goes on
// with a default JsonValue, so the first message, which quotes the text, is the one to read.
config::JsonValue GuardTree(std::string_view text) {
  auto tree = config::ParseJsonTree(text);
  EXPECT_TRUE(tree) << text << ": " << core::ErrorText(tree);
  return tree.value_or(config::JsonValue());
}

// The settings that stand for the daemon's stored state. The port must differ from the one a new
// core::Settings record holds: RemotePutComparesWholeTrees leaves the port out of a replacement
// and expects that to count as a change.
core::Settings GuardSettings() {
  core::Settings s = core::DefaultSettings("/home/u/Downloads");
  s.api.port = 9900;
  return s;
}

core::RulePostAction GuardAction(std::string type, core::StringMap params = {}) {
  return core::RulePostAction{.type = std::move(type), .params = std::move(params)};
}

// Sets only what the rule checks compare, the identifier and the post actions; the rule's own
// folder keeps its initial value until with_dir in RemoteRuleFolders sets one.
core::Rule GuardRule(std::string id, std::vector<core::RulePostAction> actions) {
  core::Rule rule;
  rule.id = std::move(id);
  rule.actions.post_actions = std::move(actions);
  return rule;
}

core::Settings GuardWithRules(std::vector<core::Rule> rules) {
  core::Settings s = GuardSettings();
  s.organize.rules = std::move(rules);
  return s;
}

// Accepted when field is empty; else refused as an E naming field (in its member where) with
// message.
template <class E>
void ExpectGuardAnswer(const core::Result<void>& checked, const std::string& field,
                       const std::string& message, std::string E::*where) {
  // The error may be read only from a failed result, so an accepted change is turned into an empty
  // Error, which tests as false and lets both outcomes share the code below.
  const core::Error err = checked ? core::Error() : checked.error();
  // An accepted row ends here and its message is never compared, so callers may build one from
  // empty strings.
  if (field.empty()) {
    EXPECT_FALSE(err) << err.Message();
    return;
  }
  auto refused = core::As<E>(err);
  // A failed ASSERT returns from this helper only; the calling loop still goes on to its next row.
  ASSERT_TRUE(refused) << err.Message();
  // The member pointer lets one helper serve both refusals, which keep the refused place under
  // different names: path in RemoteProtectedError, field in RemoteRuleActionError.
  EXPECT_EQ((*refused).*where, field);
  EXPECT_EQ(err.Message(), message);
}

TEST(SettingsGuard, SameAndEmptyValues) {
  struct Row {
    const char* name;
    const char* a;  // a tree {"v": ...}; "{}" for an absent value
    const char* b;
    bool same;
  };
  // Two rules meet here. Emptiness is decided first, so 0.0 and -0e3 are the same although their
  // texts differ, while 1 and 1.0 are not empty and differ by text. Inside objects an absent
  // member equals an empty one, but a list's length counts: [1] and [1,0] differ even though the
  // extra element is a zero.
  const Row rows[] = {
      {"absent and false", "{}", R"({"v":false})", true},
      {"absent and zero", "{}", R"({"v":0})", true},
      {"zero written as a decimal", R"({"v":0.0})", R"({"v":-0e3})", true},
      {"absent and empty text", "{}", R"({"v":""})", true},
      {"absent and empty list", "{}", R"({"v":[]})", true},
      {"null and object of empties", R"({"v":null})", R"({"v":{"x":0,"y":[]}})", true},
      {"numbers by their text", R"({"v":1})", R"({"v":1.0})", false},
      {"equal texts", R"({"v":"a"})", R"({"v":"a"})", true},
      {"kinds differ", R"({"v":"1"})", R"({"v":1})", false},
      {"absent and a value", "{}", R"({"v":"x"})", false},
      {"member missing from the second", R"({"v":{"x":1,"y":0}})", R"({"v":{"x":1}})", true},
      {"extra empty member", R"({"v":{"x":1}})", R"({"v":{"x":1,"y":""}})", true},
      {"extra member with a value", R"({"v":{"x":1}})", R"({"v":{"x":1,"y":2}})", false},
      {"object and list", R"({"v":{"x":1}})", R"({"v":[1]})", false},
      {"lists in order", R"({"v":[1,{"a":0}]})", R"({"v":[1,{}]})", true},
      {"lists reordered", R"({"v":[1,2]})", R"({"v":[2,1]})", false},
      {"lists of other lengths", R"({"v":[1]})", R"({"v":[1,0]})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::JsonValue a = GuardTree(row.a), b = GuardTree(row.b);
    // For a "{}" row the lookup gives a null pointer, which is how an absent value reaches
    // SameJSON.
    EXPECT_EQ(SameJSON(LookupTree(a, "v"), LookupTree(b, "v")), row.same);
    // The comparison must not depend on which side is the current one: a member missing from the
    // first object has to be treated like one missing from the second.
    EXPECT_EQ(SameJSON(LookupTree(b, "v"), LookupTree(a, "v")), row.same);
  }
  // A number whose text does not read as one is never empty.
  config::JsonValue odd = config::JsonValue::Number("zero");
  // The value is built by hand because JSON has no such number. Were it taken as empty, it would
  // compare equal to an absent member and a change could pass unnoticed.
  EXPECT_FALSE(EmptyJSON(&odd));
}

TEST(SettingsGuard, LookupFollowsObjectsOnly) {
  config::JsonValue tree = GuardTree(R"({"a":{"b":{"c":3}},"l":[{"x":1}],"s":"t"})");
  ASSERT_NE(LookupTree(tree, "a.b.c"), nullptr);
  // Numbers keep their written text, which is what the exact comparison of numbers relies on.
  EXPECT_EQ(LookupTree(tree, "a.b.c")->text, "3");
  EXPECT_EQ(LookupTree(tree, "a.x.c"), nullptr);
  EXPECT_EQ(LookupTree(tree, "s.x"), nullptr);
  // The list's only element has an "x", but lists are not searched or indexed; a path ends at the
  // first value that is no object.
  EXPECT_EQ(LookupTree(tree, "l.x"), nullptr);
}

TEST(SettingsGuard, RemotePatchOfProtectedMembers) {
  struct Row {
    const char* name;
    const char* patch;
    std::string field;  // "" when accepted
  };
  // The expected field is the protected entry, not the deepest member sent: a change of
  // plugins.enabled.p is reported as "plugins". Only a differing value is refused, so port 9811,
  // which the default settings already hold, passes where 9999 does not. In the last row the patch
  // names clipboardMonitor first, yet api.remote.enabled is reported, because the order of the
  // protected table decides and not the order of the body.
  const Row rows[] = {
      {"remote port", R"({"api":{"remote":{"port":9999}}})", "api.remote.port"},
      {"remote port unchanged", R"({"api":{"remote":{"port":9811}}})", ""},
      {"unprotected member", R"({"downloads":{"maxActive":2},"ui":{"w":{"z":1.0}}})", ""},
      {"dns sent back unchanged", R"({"network":{"dns":{"mode":"system"}}})", ""},
      {"dns server added", R"({"network":{"dns":{"servers":["1.1.1.1"]}}})", "network.dns"},
      {"any member under plugins", R"({"plugins":{"enabled":{"p":true}}})", "plugins"},
      {"plugin folder", R"({"plugins":{"dir":"/tmp/p"}})", "plugins"},
      {"scanner program", R"({"security":{"avScan":{"command":"/bin/sh"}}})", "security.avScan"},
      {"yt-dlp program", R"({"media":{"ytDlpPath":"/tmp/x"}})", "media.ytDlpPath"},
      {"ffmpeg program", R"({"media":{"ffmpegPath":"/tmp/x"}})", "media.ffmpegPath"},
      {"allowed commands",
       R"({"automation":{"allowedCommands":[{"id":"c","name":"c","path":"/bin/sh"}]}})",
       "automation.allowedCommands"},
      {"download folder", R"({"downloads":{"defaultDir":"/home/u/.config/autostart"}})",
       "downloads.defaultDir"},
      {"temporary folder", R"({"downloads":{"tempDir":"/tmp/t"}})", "downloads.tempDir"},
      {"proxy", R"({"network":{"proxy":{"url":"http://evil.test:3128"}}})", "network.proxy.url"},
      {"mark of the web", R"({"security":{"markOfTheWeb":false}})", "security.markOfTheWeb"},
      {"executable warning", R"({"security":{"warnExecutables":false}})",
       "security.warnExecutables"},
      {"update feed", R"({"updates":{"feedUrl":"https://evil.test/feed"}})", "updates.feedUrl"},
      {"connectivity probe", R"({"network":{"connectivityCheckUrl":"http://127.0.0.1:22/"}})",
       "network.connectivityCheckUrl"},
      {"power actions", R"({"automation":{"power":{"allow":true,"afterAllComplete":"shutdown"}}})",
       "automation.power"},
      {"a scheme that reads local files",
       R"({"security":{"allowedSchemes":["http","https","ftp","ftps","sftp","magnet","webdav",)"
       R"("webdavs","dav","davs","s3","file"]}})",
       "security.allowedSchemes"},
      {"media file names", R"({"media":{"filenameTemplate":"%(title)s/x.%(ext)s"}})",
       "media.filenameTemplate"},
      {"any member of the trash", R"({"organize":{"trash":{"retentionDays":1}}})",
       "organize.trash"},
      {"media preferences", R"({"media":{"preferredMaxHeight":720,"embedChapters":false}})", ""},
      {"removing a protected member", R"({"api":{"port":null}})", "api.port"},
      {"the first of two in table order",
       R"({"general":{"clipboardMonitor":true},"api":{"remote":{"enabled":true}}})",
       "api.remote.enabled"},
  };
  core::Settings current = GuardSettings();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = CheckRemotePatch(current, row.patch);
    core::Error err = done ? core::Error() : done.error();
    if (row.field.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    auto refused = core::As<RemoteProtectedError>(err);
    // Unlike in ExpectGuardAnswer, a failure here leaves the test itself, so the rows after it are
    // not checked.
    ASSERT_TRUE(refused) << err.Message();
    EXPECT_EQ(refused->path, row.field);
    EXPECT_EQ(err.Message(), row.field + " can only be changed from the local machine");
  }
}

TEST(SettingsGuard, RemotePatchMustBeAnObject) {
  // A list, a string, a cut-off object and an empty body: input that parses to the wrong kind and
  // input that does not parse get the same answer.
  for (const char* body : {"[1]", "\"x\"", "{", ""}) {
    SCOPED_TRACE(body);
    auto checked = CheckRemotePatch(GuardSettings(), body);
    ASSERT_FALSE(checked);
    auto invalid = core::As<core::ValidationError>(checked.error());
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->field, "body");
    EXPECT_EQ(invalid->message, "a settings patch must be a JSON object");
  }
  // A patch the settings cannot hold is left to the settings manager's own refusal.
  EXPECT_TRUE(CheckRemotePatch(GuardSettings(), R"({"downloads":{"maxActive":"many"}})"));
}

TEST(SettingsGuard, RemotePutComparesWholeTrees) {
  core::Settings current = GuardSettings();
  // Sending the stored settings back whole must pass, or a remote page that saves the full record
  // could change nothing at all.
  EXPECT_TRUE(CheckRemotePut(current, current));
  // A member left out of a replacement takes a new record's value: the stored port is another.
  auto missing_port = SettingsFromTree(GuardTree(R"({"api":{}})"));
  ASSERT_TRUE(missing_port);
  auto put = CheckRemotePut(current, *missing_port);
  ASSERT_FALSE(put);
  auto refused = core::As<RemoteProtectedError>(put.error());
  ASSERT_TRUE(refused);
  // Only the first differing path is reported, so whatever else the nearly empty tree changes is
  // not named.
  EXPECT_EQ(refused->path, "api.port");
}

TEST(SettingsGuard, RemoteRuleActions) {
  const core::RulePostAction command = GuardAction("command", {{"commandId", "c1"}});
  struct Row {
    const char* name;
    std::vector<core::Rule> before;
    std::vector<core::Rule> after;
    std::string field;  // "" when accepted
    std::string action;
  };
  // Rules are matched by identifier, while the index in the field is the position in the new list:
  // r1 stands second, hence rules[1]. An action is compared with its parameters, so commandId c2
  // in place of c1 is a new command. Repeats are not counted: one stored command covers two sent
  // ones, and rules that share an identifier cover each other's actions.
  const std::vector<Row> rows = {
      {"sent back unchanged", {GuardRule("r1", {command})}, {GuardRule("r1", {command})}, "", ""},
      {"new command action",
       {GuardRule("r0", {}), GuardRule("r1", {})},
       {GuardRule("r0", {}), GuardRule("r1", {GuardAction("notify"), command})},
       "organize.rules[1].actions.postActions",
       "command"},
      {"parameter changed",
       {GuardRule("r1", {command})},
       {GuardRule("r1", {GuardAction("command", {{"commandId", "c2"}})})},
       "organize.rules[0].actions.postActions",
       "command"},
      {"open action moved to a new identifier",
       {GuardRule("r1", {GuardAction("open")})},
       {GuardRule("r2", {GuardAction("open")})},
       "organize.rules[0].actions.postActions",
       "open"},
      {"rule removed",
       {GuardRule("r1", {command}), GuardRule("r2", {})},
       {GuardRule("r2", {})},
       "",
       ""},
      {"reordered and repeated",
       {GuardRule("r1", {command, GuardAction("open")})},
       {GuardRule("r1", {GuardAction("open"), command, command})},
       "",
       ""},
      {"rules of one identifier pool their actions",
       {GuardRule("r1", {command}), GuardRule("r1", {GuardAction("open")})},
       {GuardRule("r1", {GuardAction("open"), command})},
       "",
       ""},
      {"other action types pass",
       {},
       {GuardRule("r1", {GuardAction("notify"), GuardAction("move", {{"dir", "/x"}})})},
       "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectGuardAnswer(
        CheckRemoteRules(GuardWithRules(row.before), GuardWithRules(row.after)), row.field,
        "the \"" + row.action + "\" post action can only be configured from the local machine",
        &RemoteRuleActionError::field);
  }
}

TEST(SettingsGuard, RemoteRuleFolders) {
  auto move = [](std::string dir) { return GuardAction("move", {{"dir", std::move(dir)}}); };
  // Takes the rule by value and returns the changed copy, so it can wrap a GuardRule call inside a
  // table row.
  auto with_dir = [](core::Rule rule, std::string dir) {
    rule.actions.dir = std::move(dir);
    return rule;
  };
  struct Row {
    const char* name;
    std::vector<core::Rule> before;
    std::vector<core::Rule> after;
    std::string field;  // "" when accepted
  };
  // A folder is known only at the place that held it. A rule's own /srv/a does not cover a move
  // action to /srv/a, nor does r1's folder cover r2. Move and extract share one place, so changing
  // the type with the same folder passes. The dir of a rename action is not looked at, and a move
  // with an empty dir names no folder.
  const std::vector<Row> rows = {
      {"extract folder added",
       {GuardRule("r1", {GuardAction("extract")})},
       {GuardRule("r1", {GuardAction("extract", {{"dir", "/srv/x"}})})},
       "organize.rules[0].actions.postActions[0].params.dir"},
      {"move folder taken from the rule's own folder",
       {with_dir(GuardRule("r1", {}), "/srv/a")},
       {with_dir(GuardRule("r1", {move("/srv/a")}), "/srv/a")},
       "organize.rules[0].actions.postActions[0].params.dir"},
      {"folder taken by another rule identifier",
       {with_dir(GuardRule("r1", {}), "/srv/a")},
       {with_dir(GuardRule("r1", {}), "/srv/a"), with_dir(GuardRule("r2", {}), "/srv/a")},
       "organize.rules[1].actions.dir"},
      {"move changed to extract with the same folder",
       {GuardRule("r1", {move("/srv/a")})},
       {GuardRule("r1", {GuardAction("extract", {{"dir", "/srv/a"}, {"deleteArchive", "true"}})})},
       ""},
      {"rules reordered, actions repeated",
       {with_dir(GuardRule("r1", {move("/srv/a")}), "/srv/b"), GuardRule("r2", {})},
       {GuardRule("r2", {}), with_dir(GuardRule("r1", {move("/srv/a"), move("/srv/a")}), "/srv/b")},
       ""},
      {"other parameters and types name no folder",
       {},
       {GuardRule("r1", {GuardAction("rename", {{"dir", "/srv/x"}, {"template", "t"}}), move("")})},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectGuardAnswer(CheckRemoteFolders(GuardWithRules(row.before), GuardWithRules(row.after)),
                      row.field, row.field + " can only be changed from the local machine",
                      &RemoteProtectedError::path);
  }
}

TEST(SettingsGuard, EmptyParametersEqualAbsentOnes) {
  config::JsonValue before = GuardTree(
      R"({"organize":{"rules":[{"id":"r1","actions":{"postActions":[{"type":"open","params":{}}]}}]}})");
  auto current = SettingsFromTree(before);
  ASSERT_TRUE(current) << core::ErrorText(current);
  // A merge patch replaces lists whole, so the merged rule holds an open action without params
  // where the stored one has an empty object. Treating the two as different would refuse an action
  // the user already had.
  auto done = CheckRemotePatch(
      *current,
      R"({"organize":{"rules":[{"id":"r1","actions":{"postActions":[{"type":"open"}]}}]}})");
  core::Error err = done ? core::Error() : done.error();
  EXPECT_FALSE(err) << err.Message();
}

TEST(SettingsGuard, SettingsFromTreeRefusesMalformedTrees) {
  auto bad = SettingsFromTree(GuardTree(R"({"downloads":{"maxActive":"four"}})"));
  ASSERT_FALSE(bad);
  auto invalid = core::As<core::ValidationError>(bad.error());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->field, "body");
  // Only the prefix is fixed; the rest of the message describes the particular decoding error and
  // is left open.
  EXPECT_TRUE(invalid->message.starts_with("invalid settings: ")) << invalid->message;
}

}  // namespace
}  // namespace dovrik::api
