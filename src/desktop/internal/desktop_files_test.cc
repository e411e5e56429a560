// Line edits of the desktop's files: one line changes, every other byte stays.
#include "desktop/internal/desktop_files.h"

#include <gtest/gtest.h>

namespace dovrik::desktop {
namespace {

constexpr std::string_view kGroup = "[Default Applications]";

TEST(SetGroupValue, ChangesOneLineAndKeepsTheRest) {
  const std::string list =
      "# mine\n[Added Associations]\nx-scheme-handler/magnet=a.desktop;\n\n"
      "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/magnet = "
      "other.desktop;\n"
      "\n[Other]\nk=v";
  struct Row {
    const char* name;
    std::string text;
    std::string key;
    std::optional<std::string> value;
    std::string want;
  } rows[] = {
      {"replaced, spacing kept", list, "x-scheme-handler/magnet", "ours.desktop;",
       "# mine\n[Added Associations]\nx-scheme-handler/magnet=a.desktop;\n\n"
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/magnet = "
       "ours.desktop;\n"
       "\n[Other]\nk=v"},
      {"added after the group's last line", list, "application/x-bittorrent", "t.desktop;",
       "# mine\n[Added Associations]\nx-scheme-handler/magnet=a.desktop;\n\n"
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/magnet = "
       "other.desktop;\n"
       "application/x-bittorrent=t.desktop;\n\n[Other]\nk=v"},
      {"removed", list, "text/html", std::nullopt,
       "# mine\n[Added Associations]\nx-scheme-handler/magnet=a.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/magnet = other.desktop;\n\n[Other]\nk=v"},
      {"removing what is absent", list, "text/plain", std::nullopt, list},
      {"no group yet", "[Other]\nk=v", "text/plain", "t.desktop;",
       "[Other]\nk=v\n[Default Applications]\ntext/plain=t.desktop;\n"},
      {"no file yet", "", "text/plain", "t.desktop;",
       "[Default Applications]\ntext/plain=t.desktop;\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SetGroupValue(row.text, kGroup, row.key, row.value), row.want);
  }
  // A value taken and put back restores the line as it was.
  auto saved = GroupValue(list, kGroup, "x-scheme-handler/magnet");
  ASSERT_EQ(saved, "other.desktop;");
  EXPECT_EQ(FirstItem(*saved), "other.desktop");
  std::string taken = SetGroupValue(list, kGroup, "x-scheme-handler/magnet", "ours.desktop;");
  EXPECT_EQ(SetGroupValue(taken, kGroup, "x-scheme-handler/magnet", saved), list);
  // Another group's line of the same key is not the default.
  EXPECT_EQ(GroupValue(list, "[Added Associations]", "x-scheme-handler/magnet"), "a.desktop;");
  EXPECT_EQ(GroupValue(list, kGroup, "k"), std::nullopt);
}

TEST(DesktopEntryText, ListsAndExecArgumentsRoundTrip) {
  std::vector<std::string> items = {"a.desktop;b.desktop;", "", "x y\\z"};
  EXPECT_EQ(EncodeList(items), "a.desktop\\;b.desktop\\;;;x\\sy\\\\z;");
  EXPECT_EQ(DecodeList(EncodeList(items)), items);
  // Quotes only where the format reserves a character: a quoted plain path is no program to
  // readers that split at blanks and take quotes literally.
  struct Row {
    std::string_view arg, exec;
  } rows[] = {
      {"/usr/bin/dovrik", "/usr/bin/dovrik"},
      {"/opt/dovrik-1.2/bin/dovrik_x+y=z@a,b:c", "/opt/dovrik-1.2/bin/dovrik_x+y=z@a,b:c"},
      {"/opt/my app/dovrik", "\"/opt/my app/dovrik\""},
      {"/opt/a;b", "\"/opt/a;b\""},
      {"/opt/~x", "\"/opt/~x\""},
      {"/opt/a#b(c)", "\"/opt/a#b(c)\""},
      // The quoting escapes first, then the string escape doubles every backslash.
      {"/a$b`c\\d", "\"/a\\\\$b\\\\`c\\\\\\\\d\""},
      {"", "\"\""},
  };
  for (const Row& row : rows) EXPECT_EQ(ExecArgument(row.arg), row.exec) << row.arg;
}

}  // namespace
}  // namespace dovrik::desktop
