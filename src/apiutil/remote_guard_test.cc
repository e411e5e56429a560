/*
 * Checks which post actions and folders may be named in a remote request and how a refusal is
 * answered. GuardAction builds the actions, and GuardRefusal flattens an outcome to a string, so
 * an accepted list compares equal to "". The folder cases run against real folders in a temporary
 * directory, since a link on disk changes the outcome. The last test hands the errors of both
 * checks to FailRemote, which writes the answer for them.
 */
#include "apiutil/remote_guard.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "apiutil/testing/http_testing.h"
#include "config/json_tree.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::apiutil {
namespace {

core::PostAction GuardAction(core::PostActionType type, core::StringMap params = {}) {
  return core::PostAction{.type = type, .params = std::move(params)};
}

// The field and action of a refusal, or "" when there is none.
std::string GuardRefusal(const core::Error& e) {
  if (!e) return "";
  auto refused = core::As<RemoteActionError>(e);
  // An error of another type comes back in angle brackets, so the comparison fails and shows its
  // message instead of passing as "no refusal".
  if (!refused) return "<other error: " + e.Message() + ">";
  return refused->field + " " + refused->action;
}
// A successful result has no error to read, so it is settled before error() is called.
std::string GuardRefusal(const core::Result<void>& r) { return r ? "" : GuardRefusal(r.error()); }

TEST(RemoteGuard, ActionsOfARequest) {
  using T = core::PostActionType;
  EXPECT_EQ(GuardRefusal(CheckRemoteActions("options.postActions", {})), "");
  EXPECT_EQ(GuardRefusal(CheckRemoteActions("options.postActions",
                                            {GuardAction(T::kNotify), GuardAction(T::kMove),
                                             GuardAction(T::kExtract), GuardAction(T::kScan)})),
            "");
  // Two refused kinds follow an accepted one: kOpen at index 1 and kCommand at index 2. The error
  // must name index 1, the first refusal in list order.
  auto open_result = CheckRemoteActions(
      "options.postActions",
      {GuardAction(T::kNotify), GuardAction(T::kOpen), GuardAction(T::kCommand)});
  core::Error open = open_result ? core::Error() : open_result.error();
  EXPECT_EQ(GuardRefusal(open), "options.postActions[1] open");
  EXPECT_EQ(open.Message(),
            "the \"open\" post action can only be configured from the local machine");
  EXPECT_TRUE(core::Is(open, core::ErrForbidden));
  // The field prefix is used as given, however nested, with the index of the action appended.
  EXPECT_EQ(GuardRefusal(CheckRemoteActions("items[3].options.postActions",
                                            {GuardAction(T::kCommand, {{"program", "/bin/sh"}})})),
            "items[3].options.postActions[0] command");
}

TEST(RemoteGuard, ContainsAction) {
  std::vector<core::RulePostAction> actions = {
      {.type = "command", .params = {{"a", "1"}, {"b", "2"}}}, {.type = "open"}};
  // The parameters are listed in the opposite order here and still match.
  EXPECT_TRUE(ContainsAction(actions, "command", {{"b", "2"}, {"a", "1"}}));
  // Parameters are compared as a whole: a subset is no match, and neither are the same keys with
  // another value.
  EXPECT_FALSE(ContainsAction(actions, "command", {{"a", "1"}}));
  EXPECT_FALSE(ContainsAction(actions, "command", {{"a", "1"}, {"b", "3"}}));
  EXPECT_TRUE(ContainsAction(actions, "open", {}));
  EXPECT_FALSE(ContainsAction(actions, "notify", {}));
}

TEST(RemoteGuard, DownloadFolders) {
  namespace fs = std::filesystem;
  platform::ScopedTempDir tmp("dovrik-guard");
  std::string dl = tmp.Path("dl");
  std::string videos = tmp.Path("videos");
  std::string outside = tmp.Path("outside");
  // dl has to exist before the link can be made inside it. The folder named as temp_dir below is
  // not created.
  for (const std::string& d : {dl, videos, outside, dl + "/music"}) fs::create_directories(d);
  // A link inside the download folder that leads out of it.
  fs::create_directory_symlink(outside, dl + "/escape");

  core::Settings s;
  s.downloads.default_dir = dl;
  s.downloads.temp_dir = tmp.Path("tmp");
  s.organize.categories = {core::Category{.id = "video", .dir = videos},
                           core::Category{.id = "music", .dir = "music"},
                           core::Category{.id = "none"}};
  // The default folder comes first, then the categories in order. The relative "music" is joined
  // to the default, and the category without a folder adds nothing.
  EXPECT_EQ(RemoteDownloadFolders(s),
            (std::vector<std::string>{dl, videos, (fs::path(dl) / "music").string()}));
  // A comparison of leading text would not do for these rows: dl + "x" begins with the text of dl
  // but is a sibling, and the dot-dot and link rows start below dl but end in outside.
  struct Row {
    const char* name;
    std::string dir;
    bool allowed;
  } rows[] = {
      {"empty: the default", "", true},
      {"the default folder", dl, true},
      {"the default folder with a separator", dl + "/", true},
      {"below the default folder, not yet made", dl + "/new/deeper", true},
      {"a category folder", videos + "/clips", true},
      {"a relative category below the default", dl + "/music/album", true},
      {"a sibling sharing the prefix", dl + "x", false},
      {"dot-dot out of the default", dl + "/../outside", false},
      {"through a link that leads out", dl + "/escape/x", false},
      {"the temporary folder", tmp.Path("tmp") + "/x", false},
      {"an autostart folder", "/root/.config/autostart", false},
      {"relative", "dl", false},
      {"root", "/", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = CheckRemoteDir("items[2].dir", row.dir, s);
    core::Error e = done ? core::Error() : done.error();
    EXPECT_EQ(!e, row.allowed) << e.Message();
    if (e) {
      auto refused = core::As<RemoteFolderError>(e);
      // Stops the test here on a null pointer, because the next check dereferences it.
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->field, "items[2].dir");
      EXPECT_TRUE(core::Is(e, core::ErrForbidden));
    }
  }
  using T = core::PostActionType;
  // A relative folder is accepted for an action, unlike for an item's dir above, as long as it
  // stays inside: "a/../../.." goes one level down and three up, so it ends two levels above its
  // start.
  struct ActionRow {
    const char* name;
    std::vector<core::PostAction> actions;
    std::string field;  // of the refusal, "" for none
  } action_rows[] = {
      {"move into a category", {GuardAction(T::kMove, {{"dir", videos}})}, ""},
      {"move relative", {GuardAction(T::kMove, {{"dir", "sorted/2027"}})}, ""},
      {"extract beside", {GuardAction(T::kExtract)}, ""},
      {"move out",
       {GuardAction(T::kNotify), GuardAction(T::kMove, {{"dir", outside}})},
       "postActions[1].params.dir"},
      {"extract out",
       {GuardAction(T::kExtract, {{"dir", "/root/.config/autostart"}})},
       "postActions[0].params.dir"},
      {"relative climbing out",
       {GuardAction(T::kMove, {{"dir", "a/../../.."}})},
       "postActions[0].params.dir"},
      {"other actions keep their parameters", {GuardAction(T::kRename, {{"dir", "/etc"}})}, ""},
  };
  for (const ActionRow& row : action_rows) {
    SCOPED_TRACE(row.name);
    auto done = CheckRemoteActionFolders("postActions", row.actions, s);
    core::Error e = done ? core::Error() : done.error();
    // A row without a refusal gives a null pointer, which is compared as "".
    auto refused = core::As<RemoteFolderError>(e);
    EXPECT_EQ(refused ? refused->field : "", row.field) << e.Message();
  }

  core::Settings none;
  // Without a default folder nothing but the default itself may be named.
  EXPECT_FALSE(static_cast<bool>(CheckRemoteDir("dir", "/anything", none)));
  EXPECT_TRUE(static_cast<bool>(CheckRemoteDir("dir", "", none)));
}

TEST(RemoteGuard, RefusalAnswer) {
  apiutil::MemoryResponse w;
  EXPECT_TRUE(FailRemote(
      w, CheckRemoteActions("postActions", {GuardAction(core::PostActionType::kOpen)}).error()));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body,
            "{\"error\":\"forbidden\",\"message\":\"the \\\"open\\\" post action can only be "
            "configured from the local machine\",\"field\":\"postActions[0]\"}\n");

  apiutil::MemoryResponse folder;
  // Default settings name no folder, so "/etc" is certain to be refused and error() can be read
  // directly.
  EXPECT_TRUE(FailRemote(folder, CheckRemoteDir("dir", "/etc", core::Settings{}).error()));
  EXPECT_EQ(folder.status, 403);
  auto body = core::ParseJson(folder.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["field"], "dir");
  EXPECT_FALSE(body->contains("kind"));

  apiutil::MemoryResponse other;
  // Both refusals match ErrForbidden, but the bare sentinel is not enough: without a refusal's
  // detail FailRemote returns false and leaves the response unwritten, with status 0.
  EXPECT_FALSE(FailRemote(other, core::ErrForbidden));
  EXPECT_EQ(other.status, 0);

  apiutil::MemoryRequest local;
  EXPECT_FALSE(IsRemote(local));
  local.access.remote = true;
  EXPECT_TRUE(IsRemote(local));
}

}  // namespace
}  // namespace dovrik::apiutil
