/*
 * Exercises view checking, the two renderings of a target, and the choice between desktop
 * application and web interface. The first two tests are tables over pure functions; the fixture
 * tests write a real desktop.json, and at times a small shell script as the application, into a
 * temporary folder. No test needs a running daemon: most pass a null client, and the last one
 * stops at the token check.
 */
#include "client/ui_opener.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "core/errors.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::client {
namespace {

// Folds a result into one string, "ok", "field: message" or the bare message, so that a table row
// can state success and refusal in a single column.
std::string Refusal(const core::Result<void>& r) {
  if (r) return "ok";
  auto v = core::As<core::ValidationError>(r.error());
  return v ? v->field + ": " + v->message : r.error().Message();
}

TEST(CheckUIView, Table) {
  // The long rows sit one past their limits: 129 characters for an id, and 14 of prefix plus 16371
  // letters, 16385 bytes, for a URL. C2 85 is U+0085 and E2 80 A8 is U+2028, separators that a
  // plain ASCII test would miss; FF is not UTF-8 and is let through.
  struct Row {
    std::string view;
    std::string argument;
    std::string want;
  } rows[] = {
      {"", "", "ok"},
      {"show", "", "ok"},
      {"show", "x", "view: showing the interface takes no argument"},
      {"task", "ab.c:1-2_3", "ok"},
      {"task", "", "id: a valid task id is required"},
      {"confirm", "-ab", "id: a valid task id is required"},
      {"task", std::string(129, 'a'), "id: a valid task id is required"},
      {"Settings", "", "view: invalid view name"},
      {"settings", "x", "view: the settings view takes no argument"},
      {"updates", "", "ok"},
      {"add", "", "ok"},
      {"add", "https://example.com/a?b=c", "ok"},
      {"add", "https://example.com/a b", "url: must not contain spaces or control characters"},
      {"add", "https://example.com/\ta", "url: must not contain spaces or control characters"},
      {"add", "https://example.com/\na", "url: must not contain spaces or control characters"},
      {"add", "https://example.com/\xC2\x85", "url: must not contain spaces or control characters"},
      {"add", "https://example.com/\xE2\x80\xA8", "url: must not contain spaces or control characters"},
      {"add", "https://example.com/\xFF", "ok"},
      {"add", "example.com/file", "url: must be an absolute URL"},
      {"add", "https://e.com/" + std::string(16'385 - 14, 'a'), "url: longer than 16384 bytes"},
  };
  for (const auto& row : rows) {
    // Cut to 40 characters so the longest row does not flood the trace.
    SCOPED_TRACE(row.view + " " + row.argument.substr(0, 40));
    EXPECT_EQ(Refusal(CheckUIView(row.view, row.argument)), row.want);
  }
}

TEST(UITarget, DesktopArgumentsAndWebFragments) {
  struct Row {
    const char* view;
    const char* argument;
    std::vector<std::string> args;
    const char* fragment;
  } rows[] = {
      {"", "", {"--show"}, ""},
      {"add", "https://e.com/a b?c=d&e", {"--show", "--add-url", "https://e.com/a b?c=d&e"}, ""},
      {"add", "", {"--show"}, "&view=add"},
      {"task", "abc", {"--show", "--open-task", "abc"}, "&view=task&id=abc"},
      {"confirm", "abc", {"--show", "--open-task", "abc", "--confirm"},
       "&view=task&id=abc&confirm=1"},
      {"updates", "", {"--show", "--open-view", "updates"}, "&view=updates"},
      {"settings", "", {"--show"}, "&view=settings"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.view);
    // Built directly, not through ParseUITarget, which would refuse the space in the add row's
    // URL.
    UITarget target{.view = row.view, .argument = row.argument};
    EXPECT_EQ(target.DesktopArgs(), row.args);
    // The add row with a URL has no fragment in the table; its escaped form is compared after the
    // loop, where the space becomes "+" and "&" becomes "%26".
    if (std::string_view(row.view) != "add" || !*row.argument) {
      EXPECT_EQ(target.Fragment(), row.fragment);
    }
  }
  EXPECT_EQ((UITarget{.view = "add", .argument = "https://e.com/a b?c=d&e"}).Fragment(),
            "&view=add&url=https%3A%2F%2Fe.com%2Fa+b%3Fc%3Dd%26e");
}

class UIOpen : public ::testing::Test {
 protected:
  // The script needs its execute bits to be accepted and run. The path goes into the JSON
  // unescaped, so it must hold no quote or backslash.
  void Register(const std::string& script) {
    const std::string exe = dir_.Path() + "/desktop-app";
    ASSERT_TRUE(platform::WriteFileAtomic(exe, script, 0755));
    ASSERT_TRUE(platform::WriteFileAtomic(dir_.Path() + "/desktop.json",
                                          "{\"executable\": \"" + exe + "\"}", 0600));
  }
  // Must stay above paths_: members are initialised in declaration order, and paths_ reads this
  // folder's path.
  platform::ScopedTempDir dir_{"client-ui"};
  config::Paths paths_{.config = dir_.Path(), .data = dir_.Path()};
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(UIOpen, DesktopApplicationStartedWithTheViewsArguments) {
  Register("#!/bin/sh\nexit 0\n");
  std::vector<std::vector<std::string>> started;
  // Both hooks are replaced, so the script is registered but never run; the start hook records the
  // arguments instead.
  UILauncher launcher{
      .open_url = [](const core::Context&, const std::string&) -> core::Result<void> {
        return core::Fail(core::Error::New("no browser here"));
      },
      .start = [&](const core::Context&, const std::string& path,
                   const std::vector<std::string>& args) -> core::Result<void> {
        EXPECT_EQ(path, dir_.Path() + "/desktop-app");
        started.push_back(args);
        return {};
      }};
  ASSERT_TRUE(launcher.Open(ctx_, nullptr, "confirm", "abc", paths_));
  ASSERT_TRUE(launcher.Open(ctx_, nullptr, "updates", "", paths_));
  ASSERT_TRUE(launcher.Open(ctx_, nullptr, "settings", "", paths_));
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                         {"--show", "--open-task", "abc", "--confirm"},
                         {"--show", "--open-view", "updates"},
                         {"--show"}}));
  // A bad request starts nothing.
  EXPECT_EQ(Refusal(launcher.Open(ctx_, nullptr, "task", "", paths_)),
            "id: a valid task id is required");
  // Still three, which shows that the refusal came before the start hook.
  EXPECT_EQ(started.size(), 3u);
}

// Uses the default start, so the script really runs and its exit status 2 comes back as the error,
// there being no client to fall back on.
TEST_F(UIOpen, FailingDesktopApplicationWithoutAClient) {
  Register("#!/bin/sh\nexit 2\n");
  auto got = OpenUI(ctx_, nullptr, "", "", paths_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "desktop-app failed (exit status 2)");
}

TEST_F(UIOpen, NoDesktopApplication) {
  struct Row {
    const char* name;
    std::string content;  // of desktop.json; empty: no file
  } rows[] = {
      {"no file", ""},
      {"not JSON", "{"},
      {"relative", R"({"executable": "bin/app"})"},
      {"a folder", R"({"executable": "/"})"},
      {"missing file", R"({"executable": "/nonexistent/app"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's file; on the first row there is nothing to remove, which is not an
    // error.
    std::filesystem::remove(dir_.Path() + "/desktop.json");
    if (!row.content.empty()) {
      ASSERT_TRUE(platform::WriteFileAtomic(dir_.Path() + "/desktop.json", row.content, 0600));
    }
    auto got = OpenUI(ctx_, nullptr, "", "", paths_);
    ASSERT_FALSE(got);
    // Compares the wrapped error, not its text, which differs from row to row.
    EXPECT_TRUE(core::Is(got.error(), ErrDesktopNotRegistered)) << got.error().Message();
  }
}

TEST_F(UIOpen, WebInterfaceNeedsAValidToken) {
  // The token is refused before a launch code is requested, so nothing has to listen at this
  // address.
  auto client = New("http://127.0.0.1:1", "short");
  auto got = WebUIURL(ctx_, *client, "", "");
  // Refusal takes a result without a value, so the error is moved into one.
  EXPECT_EQ(Refusal(got ? core::Result<void>() : core::Result<void>(core::Fail(got.error()))),
            "token: the client has no valid API token");
}

}  // namespace
}  // namespace dovrik::client
