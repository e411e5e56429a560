/*
 * Runs the resolvers end to end against a Python test plugin named "res", whose behaviour and
 * answer are set through environment variables. The fixture installs the plugin, grants it
 * "resolve" and builds a host; the tests then go through the preparer, or through Resolve where no
 * task is involved. They cover what is applied from an item, the refusals and the time limit. The
 * last test calls the origin helpers directly and needs no host.
 */
#include "plugin/internal/resolvers.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "plugin/internal/plugin_testing.h"

namespace dovrik::plugin {
namespace {

using testing::CapsVar;
using testing::HostHome;
using testing::ModeVar;
using testing::Runtime;

constexpr std::string_view kResolveCaps =
    R"({"resolve":true,"resolveHosts":["*.example.com","127.0.0.1"]})";

class Resolvers : public ::testing::Test {
 protected:
  // The plugin is installed and granted before the host is built. The items argument is raw JSON
  // that the plugin is to answer with.
  std::shared_ptr<Host> Start(const std::string& items, std::vector<std::string> extra = {}) {
    home_.folder.Add("res", Runtime::kPython, {"resolve"});
    home_.Allow("res", {"resolve"});
    // The defaults first: a later variable of the same name wins.
    std::vector<std::string> vars = {ModeVar("res", "echo"),
                                     CapsVar("res", std::string(kResolveCaps)),
                                     EnvPrefix("res") + "ITEMS=" + items};
    vars.insert(vars.end(), extra.begin(), extra.end());
    return home_.NewHost(vars);
  }
  core::Result<void> Prepare(Host& host, core::Task& task, const core::AddRequest* req = nullptr) {
    return host.Roles().Preparer()->Prepare(testing::Bounded(), task, req);
  }
  HostHome home_;
};

// The answer mixes good and bad parts, so one call shows what is kept, what is dropped and what
// moves to the secrets. The second item has a file URL that would be refused if it were checked.
TEST_F(Resolvers, TheFirstItemIsCheckedAndApplied) {
  auto host = Start(
      R"([{"url":"https://cdn.example.com/f.bin","name":"a/b.bin",)"
      R"("headers":{"x-custom":"1","Authorization":"Bearer t","Range":"bytes=0-","Host":"h"},)"
      R"("mirrors":["https://m.example.com/f.bin","https://cdn.example.com/f.bin","file:///x"],)"
      R"("checksum":{"algo":"SHA256","value":")" +
      std::string(64, 'A') +
      R"("}},)"
      R"({"url":"file:///never-looked-at"}])");
  ASSERT_TRUE(host);
  core::Task task;
  task.url = "https://www.example.com/page";
  task.secrets = std::make_shared<core::TaskSecrets>();
  task.secrets->cookies = "sid=1";
  task.secrets->headers["Referer"] = "https://secret.example.com/";
  task.options.credential_id = "cred1";
  task.has_secrets = true;
  ASSERT_TRUE(Prepare(*host, task));
  EXPECT_EQ(task.url, "https://cdn.example.com/f.bin");
  EXPECT_EQ(task.kind, core::Kind::kHTTP);
  // Sanitizing reduces "a/b.bin" to its last part.
  EXPECT_EQ(task.name, "b.bin");
  EXPECT_EQ(task.meta["nameSource"], "document");
  // Of the three mirrors, the second equals the item's own URL and the third has a scheme that is
  // not allowed.
  EXPECT_EQ(task.mirrors, std::vector<std::string>{"https://m.example.com/f.bin"});
  // Range and Host are refused, Authorization goes to the secrets, and the remaining name is
  // stored in canonical form.
  EXPECT_EQ(task.options.headers, (core::StringMap{{"X-Custom", "1"}}));
  ASSERT_TRUE(task.secrets);
  // Another host: the cookies and the credential went; the secret Referer stays, and the
  // resolver's Authorization joins the secrets.
  EXPECT_EQ(task.secrets->cookies, "");
  EXPECT_EQ(task.secrets->headers, (core::StringMap{{"Authorization", "Bearer t"},
                                                    {"Referer", "https://secret.example.com/"}}));
  EXPECT_EQ(task.options.credential_id, "");
  EXPECT_TRUE(task.has_secrets);
  ASSERT_TRUE(task.options.checksum);
  EXPECT_EQ(task.options.checksum->algo, "sha256");
  // The digest was sent as 64 capital letters and is stored in lower case, like the algorithm's
  // name.
  EXPECT_EQ(task.options.checksum->value, std::string(64, 'a'));
  auto lines = *(*host->Log("res"));
  EXPECT_EQ(testing::CountLines(lines, "the resolved URL is on another origin"), 1);
  EXPECT_EQ(testing::CountLines(lines, "resolved https://cdn.example.com/f.bin"), 1);

  core::AddRequest chosen;
  chosen.name = "mine.bin";
  chosen.kind = core::Kind::kHTTP;
  core::Task kept;
  kept.url = "https://www.example.com/page";
  ASSERT_TRUE(Prepare(*host, kept, &chosen));
  EXPECT_EQ(kept.name, "");  // the request's name is applied by the engine, never replaced
  EXPECT_EQ(kept.kind, core::Kind::kHTTP);

  core::Task elsewhere;
  elsewhere.url = "https://other.org/page";  // no pattern matches: the resolver is not asked
  ASSERT_TRUE(Prepare(*host, elsewhere));
  EXPECT_EQ(elsewhere.url, "https://other.org/page");
}

TEST_F(Resolvers, RefusesTooManyItemsAndABadURL) {
  {
    // Exactly 1000 items still pass. The loop below sends "many" without COUNT and expects the
    // refusal for more than 1000.
    auto host = Start(R"("many")", {EnvPrefix("res") + "COUNT=1000"});
    ASSERT_TRUE(host);
    core::Task task;
    task.url = "https://www.example.com/page";
    EXPECT_TRUE(Prepare(*host, task));
    // Prepare used just the first item, whereas Resolve checks and returns them all.
    auto all = host->Roles().Resolve(testing::Bounded(), "https://www.example.com/page", {});
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_EQ(all->size(), 1000u);
    ASSERT_TRUE(host->Close());
  }
  // A home of its own, with the plugin added once: Start would add it to home_ again on each call.
  HostHome home;
  home.folder.Add("res", Runtime::kPython, {"resolve"});
  home.Allow("res", {"resolve"});
  for (auto [items, want] : std::vector<std::pair<std::string, std::string>>{
           {R"("many")", "plugin res: returned more than 1000 items"},
           {R"([{"url":"file:///etc/passwd"}])", "plugin res: returned an invalid URL"}}) {
    SCOPED_TRACE(items);
    auto host = home.NewHost({ModeVar("res", "echo"), CapsVar("res", std::string(kResolveCaps)),
                              EnvPrefix("res") + "ITEMS=" + items});
    ASSERT_TRUE(host);
    core::Task task;
    // The host has to match a pattern, or the plugin would be skipped and Prepare would succeed.
    task.url = "https://www.example.com/page";
    auto refused = host->Roles().Preparer()->Prepare(testing::Bounded(), task, nullptr);
    ASSERT_FALSE(refused);
    auto te = core::As<core::TaskError>(refused.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->message, want);
    EXPECT_EQ(te->op, "resolve");
  }
}

TEST_F(Resolvers, AResolverPastItsTimeFailsTheAdd) {
  // Set before Start, which builds the host from home_.
  home_.config.resolve_timeout = std::chrono::milliseconds(300);
  // This mode comes after the default "echo" in the list, so it is the one that takes effect.
  auto host = Start("[]", {ModeVar("res", "resolve-hang")});
  ASSERT_TRUE(host);
  core::Task task;
  task.url = "https://www.example.com/page";
  auto refused = Prepare(*host, task);
  ASSERT_FALSE(refused);
  auto te = core::As<core::TaskError>(refused.error());
  ASSERT_TRUE(te);
  EXPECT_EQ(te->message, "plugin res: resolve timed out after 300ms");
  // The failed call returns before ApplyItem, so the task keeps its URL.
  EXPECT_EQ(task.url, "https://www.example.com/page");
}

TEST(Origins, SameOriginCarryAndDrop) {
  // Covers three allowed differences at once: http to https, the letter case of the host and its
  // trailing dot.
  EXPECT_TRUE(SameOrigin("http://a.example/x", "https://A.example./y"));
  // The same host, but the move gives up a secure scheme.
  EXPECT_FALSE(SameOrigin("https://a.example/x", "http://a.example/y"));
  EXPECT_FALSE(SameOrigin("https://a.example/x", "https://b.example/y"));
  EXPECT_EQ(CarryUserinfo("https://u@a.example/x", "https://a.example/y"), "https://u@a.example/y");
  // User information in the new URL wins over the old.
  EXPECT_EQ(CarryUserinfo("https://u@a.example/x", "https://v@a.example/y"),
            "https://v@a.example/y");
  core::Task task;
  // X-Api-Key counts as sensitive and Accept does not, so only the first is dropped.
  task.options.headers = {{"X-Api-Key", "k"}, {"Accept", "*/*"}};
  EXPECT_TRUE(DropSessionData(task));
  EXPECT_EQ(task.options.headers, (core::StringMap{{"Accept", "*/*"}}));
  // Nothing is left to drop on the second call, so it reports false.
  EXPECT_FALSE(DropSessionData(task));
}

}  // namespace
}  // namespace dovrik::plugin
