// The registrations in XDG folders of the test's own, with GLib (gio) and desktop-file-utils as
// the peers that read them the way a desktop does.
#include "desktop/internal/registrations.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "desktop/internal/desktop_testing.h"
#include "desktop/internal/integration_state.h"
#include "platform/fs.h"
#include "support/wait.h"

namespace dovrik::desktop {
namespace {

// Goes through kIntegrationKeys instead of naming fields, so a new key is switched on here without
// an edit. The exact file list and the count of error lines in the tests below do not follow by
// themselves.
core::IntegrationState AllOn() {
  core::IntegrationState s;
  for (std::string_view key : kIntegrationKeys) KeyValue(s, key) = true;
  return s;
}

// Reads up to 4 MiB (1 << 22), more than the list of just over 1 MiB that one test writes, so that
// file comes back whole. A failed read gives "<missing>", which shows up in the failure text of a
// comparison.
std::string ReadText(const std::string& path) {
  return platform::ReadFileLimited(path, 1 << 22).value_or("<missing>");
}

// home_ has to stay declared before data_ and config_: their initialisers call home_.Data() and
// home_.Config(), and members are built in the order of declaration, whatever the initialiser list
// says.
class RegistrationsTest : public ::testing::Test {
 protected:
  // XdgRegistrations gets its folders through XdgOptions, but gio is a process of its own and
  // finds them through these variables. Both have to point at the same folders, or gio would look
  // in the real user's.
  RegistrationsTest()
      : data_("XDG_DATA_HOME", home_.Data()), config_("XDG_CONFIG_HOME", home_.Config()) {}

  // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. After a
  // failure the caller goes on with a state in which everything is off.
  core::IntegrationState StatusOf(XdgRegistrations& r) {
    auto s = r.Status(core::Context::Background());
    EXPECT_TRUE(s);
    return s.value_or(core::IntegrationState{});
  }
  // The current state is what Status reads from the files, so a key that already reads as wanted
  // is not in the change plan. Tests that must write a key again, or remove one that reads off,
  // call r.Apply themselves with a current state of their own.
  core::Result<void> Apply(XdgRegistrations& r, const core::IntegrationState& wanted) {
    return r.Apply(core::Context::Background(), StatusOf(r), wanted);
  }

  XdgHome home_;
  ScopedEnv data_, config_;
  FailingStore store_;
  ExecRunner runner_;
};

TEST_F(RegistrationsTest, EntriesValidateAndLaunchTheHandleCommand) {
  XdgOptions options = home_.Options(&store_);
  // With a runner set, Apply also runs update-desktop-database, which writes the mimeinfo.cache
  // expected below.
  options.runner = &runner_;
  XdgRegistrations r(options);
  ASSERT_TRUE(Apply(r, AllOn()));
  core::IntegrationState on = StatusOf(r);
  EXPECT_EQ(core::ToJson(on), core::ToJson(AllOn()));
  // The comparison is exact and in order. The six keys give one autostart entry and five
  // application entries; the list of defaults and the cache make eight files.
  EXPECT_EQ(
      home_.Files(),
      (std::vector<std::string>{
          "config/autostart/dovrik.desktop", "config/mimeapps.list",
          "data/applications/dovrik-dovrik.desktop",
          "data/applications/dovrik-import-links.desktop",
          "data/applications/dovrik-magnet.desktop", "data/applications/dovrik-metalink.desktop",
          "data/applications/dovrik-torrent.desktop",
          "data/applications/mimeinfo.cache"}));  // update-desktop-database ran
  for (const auto& file : home_.Files()) {
    // mimeapps.list and mimeinfo.cache are not desktop entries, and the validator would refuse
    // them.
    if (!file.ends_with(".desktop")) continue;
    SCOPED_TRACE(file);
    RunResult valid =
        runner_.Run(core::Context::Background(), "desktop-file-validate", {home_.Path(file)});
    EXPECT_FALSE(valid.error) << valid.error.Message() << valid.output;
  }
  // gio mime prints the default and the other programs known for the type, so this shows that GLib
  // finds the entry under the type; that it is the default is covered by the Status check above.
  RunResult mime =
      runner_.Run(core::Context::Background(), "gio", {"mime", "x-scheme-handler/magnet"});
  EXPECT_NE(mime.output.find("dovrik-magnet.desktop"), std::string::npos) << mime.output;
  RunResult meta4 =
      runner_.Run(core::Context::Background(), "gio", {"mime", "application/metalink4+xml"});
  EXPECT_NE(meta4.output.find("dovrik-metalink.desktop"), std::string::npos) << meta4.output;

  // GLib parses our Exec back into exactly the program and its arguments.
  const std::string link = "magnet:?xt=urn:btih:0123&dn=a b $(c) `d` \\e";
  // The link holds spaces, $( ), backticks and a backslash, which a shell would split or expand.
  // The record has one argument per line, so a link split at its spaces would put "b" on a line of
  // its own and fail the comparison.
  RunResult launched = runner_.Run(core::Context::Background(), "gio",
                                   {"launch", home_.Apps() + "/dovrik-magnet.desktop", link});
  ASSERT_FALSE(launched.error) << launched.error.Message();
  const std::string want = "handle\n--\n" + link + "\n";
  // gio launch can return before the started program has written its record, so the text is polled
  // for and not read once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ReadText(home_.Record()) == want; }))
      << ReadText(home_.Record());
}

// Portable mode: what the desktop starts keeps the folder of every file, or it would use others.
TEST_F(RegistrationsTest, PortableModeKeepsItsFolderInEveryCommandLine) {
  XdgOptions options = home_.Options(&store_);
  // The space makes the quoting matter: unquoted, the path would reach the program as two
  // arguments, "/media/stick/My" and "Dovrik".
  options.home = "/media/stick/My Dovrik";
  XdgRegistrations r(options);
  ASSERT_TRUE(Apply(r, AllOn()));
  EXPECT_EQ(core::ToJson(StatusOf(r)), core::ToJson(AllOn()));
  const std::string autostart = ReadText(home_.Config() + "/autostart/dovrik.desktop");
  // The text begins with the space after the quoted executable, so --home has to come directly
  // before the daemon command.
  EXPECT_NE(autostart.find(" --home \"/media/stick/My Dovrik\" daemon --background\n"),
            std::string::npos)
      << autostart;
  // This launch takes the Exec through GLib: the quotes are gone in the record, and --home with
  // its folder stands before handle.
  RunResult launched =
      runner_.Run(core::Context::Background(), "gio",
                  {"launch", home_.Apps() + "/dovrik-dovrik.desktop", "dovrik://show"});
  ASSERT_FALSE(launched.error) << launched.error.Message();
  const std::string want = "--home\n/media/stick/My Dovrik\nhandle\n--\ndovrik://show\n";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ReadText(home_.Record()) == want; }))
      << ReadText(home_.Record());
  // The entries without the folder are another program's: they read off.
  XdgRegistrations elsewhere(home_.Options(&store_));
  EXPECT_FALSE(StatusOf(elsewhere).protocols.magnet);
  EXPECT_FALSE(StatusOf(elsewhere).autostart);
  // A folder that an entry cannot carry registers nothing.
  options.home = "/media/100%";
  // '%' begins a field code in an Exec line, so this folder cannot stand there as plain text.
  XdgRegistrations unsafe(options);
  EXPECT_FALSE(Apply(unsafe, AllOn()));
}

TEST_F(RegistrationsTest, TakingOverAndGivingBackLeavesMimeappsAsBefore) {
  const std::string before =
      "# kept\n[Default Applications]\nx-scheme-handler/magnet = other.desktop;third.desktop;\n"
      "application/metalink+xml=meta.desktop\ntext/html=firefox.desktop;\n\n"
      "[Added Associations]\napplication/x-bittorrent=t.desktop;\n";
  const std::string list = home_.Config() + "/mimeapps.list";
  // The text mixes a comment, spaces around '=', a default of two programs, a blank line and a
  // second section, because the final comparison is byte for byte and would catch a rewrite that
  // tidies any of them.
  ASSERT_TRUE(platform::WriteFileAtomic(list, before, 0644));
  XdgRegistrations r(home_.Options(&store_));
  core::IntegrationState wanted;
  wanted.protocols.magnet = true;
  wanted.file_types.metalink = true;
  ASSERT_TRUE(Apply(r, wanted));
  core::IntegrationState on = StatusOf(r);
  EXPECT_TRUE(on.protocols.magnet);
  EXPECT_TRUE(on.file_types.metalink);
  // The list had no line for application/metalink4+xml, so this one is added, not replaced, and
  // has to disappear entirely on removal.
  EXPECT_NE(ReadText(list).find("application/metalink4+xml=dovrik-metalink.desktop;"),
            std::string::npos);
  // Registering again over our own default saves nothing of ours.
  ASSERT_TRUE(r.Apply(core::Context::Background(), core::IntegrationState{}, wanted));
  // In a desktop entry ';' separates the items of a list, so those inside the saved value are
  // escaped: "other.desktop;third.desktop;" becomes "other.desktop\;third.desktop\;" and the last,
  // bare ';' ends the item.
  EXPECT_NE(ReadText(home_.Apps() + "/dovrik-magnet.desktop")
                .find("X-Dovrik-Previous-Default=other.desktop\\;third.desktop\\;;"),
            std::string::npos);
  ASSERT_TRUE(Apply(r, core::IntegrationState{}));
  EXPECT_EQ(ReadText(list), before);
  EXPECT_FALSE(std::filesystem::exists(home_.Apps() + "/dovrik-magnet.desktop"));
  EXPECT_FALSE(std::filesystem::exists(home_.Apps() + "/dovrik-metalink.desktop"));
}

TEST_F(RegistrationsTest, AChoiceTheUserMadeSinceIsLeftAlone) {
  XdgRegistrations r(home_.Options(&store_));
  core::IntegrationState wanted;
  wanted.protocols.dovrik = true;
  ASSERT_TRUE(Apply(r, wanted));
  const std::string list = home_.Config() + "/mimeapps.list";
  ASSERT_TRUE(platform::WriteFileAtomic(
      list, "[Default Applications]\nx-scheme-handler/dovrik=mine.desktop;\n", 0644));
  EXPECT_FALSE(StatusOf(r).protocols.dovrik);
  // Still ours by its marker: switching it off removes our entry, not the user's default.
  ASSERT_TRUE(r.Apply(core::Context::Background(), wanted, core::IntegrationState{}));
  EXPECT_EQ(ReadText(list), "[Default Applications]\nx-scheme-handler/dovrik=mine.desktop;\n");
  EXPECT_FALSE(std::filesystem::exists(home_.Apps() + "/dovrik-dovrik.desktop"));
}

TEST_F(RegistrationsTest, TheDesktopsOwnListOverridesAndIsOnlyRead) {
  XdgOptions options = home_.Options(&store_);
  // The names are lower-cased for the file names, so GNOME leads to gnome-mimeapps.list. No list
  // exists for ubuntu, the first name, and the search goes on to the next.
  options.current_desktop = "ubuntu:GNOME";
  XdgRegistrations r(options);
  const std::string gnome = home_.Config() + "/gnome-mimeapps.list";
  const std::string choice =
      "[Default Applications]\nx-scheme-handler/magnet=other.desktop;\n"
      "application/metalink4+xml=other.desktop;\n";
  ASSERT_TRUE(platform::WriteFileAtomic(gnome, choice, 0644));
  // An overridden key is no error: Apply succeeds, and only Status tells that the registration has
  // no effect.
  ASSERT_TRUE(Apply(r, AllOn()));
  core::IntegrationState s = StatusOf(r);
  EXPECT_FALSE(s.protocols.magnet);
  EXPECT_FALSE(s.file_types.metalink);
  EXPECT_TRUE(s.protocols.dovrik);
  EXPECT_TRUE(s.file_types.torrent);
  EXPECT_EQ(s.overridden, (std::vector<std::string>{"protocols.magnet", "fileTypes.metalink"}));
  EXPECT_EQ(ReadText(gnome), choice);
  // Posting false for an overridden key agrees with what it reads: nothing changes.
  EXPECT_TRUE(WantChanges(s, s).empty());
}

// The text-file entry never becomes the default: the one that stood is named while it is on.
TEST_F(RegistrationsTest, TheTextFileEntryNamesTheDefaultThatStoodAndTakesOnlyItsOwnLineBack) {
  const std::string system_apps = home_.SystemData() + "/applications";
  // This file is what makes editor.desktop count as installed. The cache below also names
  // gone.desktop, and first, but no such entry exists in any applications folder.
  ASSERT_TRUE(platform::WriteFileAtomic(system_apps + "/editor.desktop",
                                        "[Desktop Entry]\nType=Application\nName=E\nExec=e %f\n",
                                        0644));
  ASSERT_TRUE(platform::WriteFileAtomic(system_apps + "/mimeinfo.cache",
                                        "[MIME Cache]\ntext/plain=gone.desktop;editor.desktop;\n",
                                        0644));
  const std::string list = home_.Config() + "/mimeapps.list";
  const std::string entry = home_.Apps() + "/dovrik-import-links.desktop";
  XdgRegistrations r(home_.Options(&store_));
  core::IntegrationState wanted;
  wanted.context_menu = true;
  ASSERT_TRUE(Apply(r, wanted));
  // An entry that is not installed is passed over.
  EXPECT_EQ(ReadText(list), "[Default Applications]\ntext/plain=editor.desktop;\n");
  EXPECT_NE(ReadText(entry).find("\nX-Dovrik-Pinned-Default=editor.desktop\n"), std::string::npos);
  // Applied again, the line is still known as ours.
  ASSERT_TRUE(r.Apply(core::Context::Background(), core::IntegrationState{}, wanted));
  EXPECT_NE(ReadText(entry).find("\nX-Dovrik-Pinned-Default=editor.desktop\n"), std::string::npos);
  ASSERT_TRUE(Apply(r, core::IntegrationState{}));
  // Only the line is taken back; the section header that came with it stays.
  EXPECT_EQ(ReadText(list), "[Default Applications]\n");

  // A default the user chose stays as it is, on and off.
  const std::string chosen = "[Default Applications]\ntext/plain=mine.desktop;\n";
  ASSERT_TRUE(platform::WriteFileAtomic(list, chosen, 0644));
  ASSERT_TRUE(Apply(r, wanted));
  EXPECT_EQ(ReadText(list), chosen);
  // Nothing was written to the list, so the entry must carry no marker that would claim the user's
  // line on removal.
  EXPECT_EQ(ReadText(entry).find("X-Dovrik-Pinned"), std::string::npos);
  ASSERT_TRUE(Apply(r, core::IntegrationState{}));
  EXPECT_EQ(ReadText(list), chosen);
  // And one changed after ours was written is the user's too.
  ASSERT_TRUE(platform::WriteFileAtomic(list, "", 0644));
  // The emptied list makes Apply write its line for editor.desktop again. The user's mine.desktop
  // then replaces it, so on removal the marker and the line name different programs and the line
  // stays.
  ASSERT_TRUE(Apply(r, wanted));
  ASSERT_TRUE(platform::WriteFileAtomic(list, chosen, 0644));
  ASSERT_TRUE(Apply(r, core::IntegrationState{}));
  EXPECT_EQ(ReadText(list), chosen);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(RegistrationsTest, AFailingWriteStopsOnlyItsOwnKey) {
  const std::string before =
      "[Default Applications]\napplication/x-bittorrent=other.desktop;\n# note\n";
  const std::string list = home_.Config() + "/mimeapps.list";
  ASSERT_TRUE(platform::WriteFileAtomic(list, before, 0644));
  // XdgRegistrations holds only a pointer to the store, so a failure can be set before it is
  // built, as here, or between two calls, as further down.
  store_.FailFor("dovrik-torrent.desktop");
  XdgRegistrations r(home_.Options(&store_));
  auto failed_result = Apply(r, AllOn());
  core::Error failed = failed_result ? core::Error() : failed_result.error();
  ASSERT_TRUE(failed);
  // The whole message is compared, which also proves that no other key added an error.
  EXPECT_EQ(failed.Message(),
            "fileTypes.torrent: write " + home_.Apps() + "/dovrik-torrent.desktop: disk full");
  core::IntegrationState s = StatusOf(r);
  core::IntegrationState want = AllOn();
  want.file_types.torrent = false;
  EXPECT_EQ(core::ToJson(s), core::ToJson(want));
  // The foreign default stays where it was, with the line after it.
  std::string after = ReadText(list);
  // The "# note" line is part of the search because it shows that the neighbouring lines were
  // neither moved nor dropped.
  EXPECT_NE(after.find("application/x-bittorrent=other.desktop;\n# note\n"), std::string::npos)
      << after;

  // Removal failing for one key: the others are still removed.
  store_.FailFor("dovrik-magnet.desktop");
  // The torrent key reads off after its failed write, so it is not in this plan and the magnet
  // error stands alone.
  EXPECT_EQ(core::ErrorText(Apply(r, core::IntegrationState{})),
            "protocols.magnet: remove " + home_.Apps() + "/dovrik-magnet.desktop: read-only");
  EXPECT_TRUE(StatusOf(r).protocols.dovrik == false && StatusOf(r).autostart == false);
}

TEST_F(RegistrationsTest, AnUnreadableListOfDefaultsIsNeverReplaced) {
  const std::string list = home_.Config() + "/mimeapps.list";
  // The header line is 23 bytes, so the file has 23 + 1048576 = 1048599 bytes, just over the limit
  // in the message. Taking such a file for an empty one and writing it anew would lose the user's
  // defaults.
  const std::string huge = "[Default Applications]\n" + std::string(1 << 20, '#');
  ASSERT_TRUE(platform::WriteFileAtomic(list, huge, 0644));
  XdgRegistrations r(home_.Options(&store_));
  core::IntegrationState wanted;
  wanted.protocols.magnet = true;
  EXPECT_EQ(core::ErrorText(Apply(r, wanted)),
            "protocols.magnet: " + list + " is larger than 1048576 bytes");
  // Comparing sizes keeps a failure from printing a megabyte of text.
  EXPECT_EQ(ReadText(list).size(), huge.size());
}

TEST_F(RegistrationsTest, AnUnsafeExecutableWritesNothing) {
  struct Row {
    const char* name;
    std::string exe;
    std::string message;
  } rows[] = {
      {"quote", "/opt/do\"vrik", "contains a forbidden character"},
      {"percent", "/opt/100%/dovrik", "contains a forbidden character"},
      {"tab", "/opt/a\tb", "contains a forbidden character"},
      {"DEL", "/opt/a\x7f", "contains a forbidden character"},
      {"relative", "bin/dovrik", "must be an absolute path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    XdgRegistrations r(home_.Options(&store_, row.exe));
    auto failed_result = Apply(r, AllOn());
    core::Error failed = failed_result ? core::Error() : failed_result.error();
    ASSERT_TRUE(failed);
    // As finds the ValidationError inside the joined errors, although each is wrapped with the
    // name of its key.
    auto v = core::As<core::ValidationError>(failed);
    ASSERT_TRUE(v) << failed.Message();
    EXPECT_EQ(v->field, "executable");
    EXPECT_EQ(v->message, row.message);
    // One line for each of the six keys.
    const std::string text = failed.Message();
    // Six messages joined by line breaks hold five of them, so the count changes with the number
    // of keys.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    // The path is refused before anything is written: there is no entry, and no default that would
    // name a missing one.
    EXPECT_TRUE(home_.Files().empty());
    // Status still succeeds with a path that Apply refuses, and reads everything as off.
    EXPECT_EQ(core::ToJson(StatusOf(r)), core::ToJson(core::IntegrationState{}));
  }
  XdgRegistrations unknown(home_.Options(&store_, ""));
  auto failed_result = Apply(unknown, AllOn());
  core::Error failed = failed_result ? core::Error() : failed_result.error();
  EXPECT_TRUE(core::Is(failed, core::ErrFeatureNotAvailable));
  // Autostart is the first key in the plan, so its error opens the joined text; the line break at
  // the end shows that others follow.
  EXPECT_TRUE(failed.Message().starts_with(
      "autostart: feature not available: the Dovrik executable path is unknown\n"));
  EXPECT_TRUE(home_.Files().empty());
}

TEST_F(RegistrationsTest, AutostartStartsTheDesktopApplicationWhenOneIsRegistered) {
  XdgOptions options = home_.Options(&store_);
  options.desktop_executable = "/opt/Dovrik Desktop/app";
  XdgRegistrations r(options);
  core::IntegrationState wanted;
  wanted.autostart = true;
  ASSERT_TRUE(Apply(r, wanted));
  const std::string entry = home_.Config() + "/autostart/dovrik.desktop";
  // The desktop application gets --autostart in place of the program's daemon command, and its
  // path is quoted because of the space.
  EXPECT_NE(ReadText(entry).find("\nExec=\"/opt/Dovrik Desktop/app\" --autostart\n"),
            std::string::npos);
  EXPECT_TRUE(StatusOf(r).autostart);
  // The program's own command there is another start: it reads off.
  XdgRegistrations without(home_.Options(&store_));
  // The file is still there, but its Exec differs from the one these options would write, and a
  // mere file of that name does not count as on.
  EXPECT_FALSE(StatusOf(without).autostart);
  ASSERT_TRUE(Apply(r, core::IntegrationState{}));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace dovrik::desktop
