/*
 * Tests loading, repairing, migrating and writing back the settings file. Most tests put a file
 * into a temporary SettingsHome, load a manager from it and then compare three results: the
 * settings in memory, the files left in the configuration directory and the log records. The
 * remaining ones call the version, migration and encoding functions directly on trees and settings
 * built in the test. Copies of a replaced file carry the fixed stamp of SettingsHome, so their
 * names can be predicted exactly.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>

#include "config/file_form.h"
#include "config/settings_testing.h"
#include "config/json_tree.h"
#include "core/json.h"

namespace dovrik::config {
namespace {

using testing::Fixture;
using testing::SettingsHome;

// The kind carries its own trailing dash and no leading dot: for "corrupt-" the result is the
// file's path, then ".corrupt-", then the stamp.
std::string Copy(const std::string& file, const std::string& kind) {
  return file + "." + kind + SettingsHome::kStamp;
}

// Runs one check sequence over every kind of file that can be loaded but not kept as it stands. A
// row passes only when the settings, the directory listing, the rewritten file and the single log
// record all agree.
TEST(SettingsFile, DamagedOlderAndNewerFilesAreRepairedWithCopiesAndWarnings) {
  struct Row {
    const char* name;
    const char* fixture;
    // A suffix ending in '-' is completed with the stamp, while any other, such as ".v3.bak", is
    // already the full ending. An empty list means that no copy may appear.
    std::vector<std::string> copies;  // suffixes beside settings.json
    std::string message;              // the warning or information record; "" for none
    std::string fields;               // the reset paths, when reset
    // May be null, as in the row for a top level that is not an object; the loop then skips it and
    // makes only the common checks.
    std::function<void(const core::Settings&)> check;
  } rows[] = {
      {"corrupt JSON, no backup",
       "corrupt.json",
       {".corrupt-"},
       "settings: file is corrupted, starting with default settings",
       "",
       [](const core::Settings& s) { EXPECT_EQ(s.general.theme, "light"); }},
      {"top level is not an object",
       "not_object.json",
       {".corrupt-"},
       "settings: file is corrupted, starting with default settings",
       "",
       nullptr},
      {"wrong types reset member by member",
       "invalid_type.json",
       {".invalid-"},
       "settings: invalid values were reset to their defaults",
       "downloads.maxActive, organize.categories.name",
       [](const core::Settings& s) {
         EXPECT_EQ(s.downloads.max_active, 4);
         EXPECT_EQ(s.downloads.max_connections_per_task, 8) << "neighbours stay";
         EXPECT_EQ(s.general.theme, "dark");
         // Compared as JSON text, so a difference in any encoded member of a category shows, and a
         // failure prints both lists.
         EXPECT_EQ(core::DumpJson(core::ToJson(s.organize.categories)),
                   core::DumpJson(core::ToJson(core::DefaultCategories())));
       }},
      {"only the conflicting sibling is reset",
       "conflict.json",
       {".invalid-"},
       "settings: invalid values were reset to their defaults",
       "downloads.maxConnectionsPerTask, network.dns.mode",
       [](const core::Settings& s) {
         EXPECT_EQ(s.downloads.max_active, 5);
         EXPECT_EQ(s.downloads.max_connections_per_task, 16);
         EXPECT_EQ(s.network.dns.mode, "system");
       }},
      {"unversioned file migrated",
       "unversioned.json",
       {},
       "settings: migrated",
       "",
       [](const core::Settings& s) {
         EXPECT_EQ(s.general.theme, "light");
         EXPECT_EQ(s.general.language, "fr");
       }},
      {"version 1 migrated",
       "v1.json",
       {},
       "settings: migrated",
       "",
       [](const core::Settings& s) { EXPECT_EQ(s.general.theme, "light"); }},
      {"newer version accepted",
       "newer.json",
       {".v3.bak"},
       "settings: file written by a newer Dovrik version, unknown settings are ignored",
       "",
       [](const core::Settings& s) { EXPECT_EQ(s.general.theme, "dark"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new home for each row keeps the copies and log records of one case out of the exact
    // comparisons of the next.
    SettingsHome home;
    const std::string original = Fixture(row.fixture);
    // Stops at a fixture that could not be read or is empty; otherwise the row would test an empty
    // file instead of the damage it names.
    ASSERT_FALSE(original.empty());
    home.Put(original);
    auto m = home.Load();
    ASSERT_TRUE(m) << m.error().Message();
    if (row.check) row.check((*m)->Get());

    std::vector<std::string> want = {"settings.json"};
    for (const auto& suffix : row.copies) {
      // For ".corrupt-" the stamp is appended to give the full name; ".v3.bak" does not end in '-'
      // and is used unchanged.
      std::string name = "settings.json" + suffix + (suffix.back() == '-' ? SettingsHome::kStamp : "");
      want.push_back(name);
      EXPECT_EQ(platform::testing::ReadFileText(home.paths.config + "/" + name), original)
          << "byte-for-byte copy";
      // The copy holds the same settings as the original, so it must be readable and writable by
      // its owner alone.
      EXPECT_EQ(platform::testing::FileMode(home.paths.config + "/" + name), 0600u);
    }
    std::sort(want.begin(), want.end());
    // Comparing the whole listing, not just looking for the wanted names, also catches a leftover
    // temporary file or an unexpected copy. Both sides must be in sorted order for this.
    EXPECT_EQ(home.ConfigNames(), want);

    // Rewritten at the current version, in the file's form.
    std::string written = platform::testing::ReadFileText(home.File());
    auto tree = core::ParseJson(written);
    ASSERT_TRUE(tree);
    // Holds for the newer.json row too: a file of version 3 is written back as version 2, which is
    // why that row expects a copy of the original.
    EXPECT_EQ((*tree)["version"], 2);
    // A member that the settings do not define is dropped by the rewrite; from then on it exists
    // only in a copy, where one was made.
    EXPECT_FALSE(tree->contains("hologram"));
    // The file is the encoder's text plus one final newline, which the encoder itself does not
    // add.
    EXPECT_EQ(written, *EncodeSettingsFile((*m)->Get()) + "\n");
    EXPECT_EQ(platform::testing::FileMode(home.File()), 0600u);

    auto records = home.Records();
    // Exactly one record per load: a second message about the same repair would fail here, and the
    // checks below can rely on index 0.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"], row.message);
    if (!row.fields.empty()) {
      EXPECT_EQ(records[0]["fields"], row.fields);
    }
    if (!row.copies.empty()) {
      // Copy adds the dot itself, so substr(1) removes it from the suffix: ".corrupt-" is passed
      // as "corrupt-". A suffix without the dash is simply appended to the path.
      std::string copy = row.copies[0].back() == '-'
                             ? Copy(home.File(), row.copies[0].substr(1))
                             : home.File() + row.copies[0];
      EXPECT_EQ(records[0]["copy"], copy);
    }
    if (row.message == "settings: migrated") {
      EXPECT_EQ(records[0]["to"], 2);
    }
    if (std::string(row.fixture) == "newer.json") {
      EXPECT_EQ(records[0]["fileVersion"], 3);
    }
  }
}

// A stored list of allowed commands that a newer rule refuses loses the refused entries only.
TEST(SettingsFile, RefusedAllowedCommandsAreLeftOutAndTheOthersKept) {
  SettingsHome home;
  // The placeholder {name} is accepted in "notify", where it is a whole argument of an ordinary
  // program. It is refused in "run-name", where it would be the program text after -c, and in
  // "inside", where it is embedded in a longer argument. "copy" shows that {file} beside a fixed
  // argument is accepted.
  const std::string original = R"({"version": 2, "automation": {"allowedCommands": [
    {"id": "notify", "name": "Notify", "path": "/usr/bin/notify-send", "args": ["{name}"]},
    {"id": "run-name", "name": "Run", "path": "/bin/bash", "args": ["-c", "{name}"]},
    {"id": "copy", "name": "Copy", "path": "/usr/bin/cp", "args": ["{file}", "/backup/"]},
    {"id": "inside", "name": "Inside", "path": "/usr/bin/perl", "args": ["-e", "print '{name}'"]}
  ]}})";
  home.Put(original);
  auto m = home.Load();
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> kept;
  for (const core::CommandSpec& c : (*m)->Get().automation.allowed_commands) kept.push_back(c.id);
  // The comparison includes the order: the survivors keep their relative places although a refused
  // entry stood between them.
  EXPECT_EQ(kept, (std::vector<std::string>{"notify", "copy"}));

  auto records = home.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "settings: refused allowed commands were left out, the others kept");
  const std::string commands = records[0]["commands"];
  // Refused commands are listed in file order, so "run-name" must open the text. The argument
  // index counts from 0: args[1] is the argument after "-c".
  EXPECT_TRUE(commands.starts_with(
      "\"run-name\" (args[1]: {name} cannot be the program text after -c: the interpreter would "
      "run a value that a server chose as code"))
      << commands;
  // Searched for with its leading "; ", which shows that the second refusal is joined to the first
  // in the same record.
  EXPECT_NE(commands.find("; \"inside\" (args[1]: {name} must be a whole argument"),
            std::string::npos)
      << commands;
  EXPECT_EQ(records[0]["copy"], Copy(home.File(), "invalid-"));
  // The refused entries are gone from the rewritten file, so this copy is where the user can still
  // find them.
  EXPECT_EQ(platform::testing::ReadFileText(Copy(home.File(), "invalid-")), original);
  auto written = core::ParseJson(platform::testing::ReadFileText(home.File()));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["automation"]["allowedCommands"].size(), 2u) << "written back without them";
}

TEST(SettingsFile, CorruptFileRestoresADecodableBackup) {
  SettingsHome home;
  home.Put(Fixture("corrupt.json"));
  // The backup lies beside the damaged file under the same name plus ".bak"; it must exist before
  // Load, which is when it is looked for.
  std::ofstream(home.File() + ".bak") << Fixture("v2_system.json");
  auto m = home.Load();
  ASSERT_TRUE(m) << m.error().Message();
  // The default theme is "light", so "system" can only have come from the backup.
  EXPECT_EQ((*m)->Get().general.theme, "system");
  auto records = home.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "settings: file is corrupted, restored the previous version");
  EXPECT_EQ(records[0]["restoredFrom"], home.File() + ".bak");
  EXPECT_EQ(records[0]["copy"], Copy(home.File(), "corrupt-"));
  EXPECT_EQ(platform::testing::ReadFileText(home.File() + ".bak"), Fixture("v2_system.json"))
      << "the backup is not touched";
}

TEST(SettingsFile, FirstStartWritesDefaultsWithoutBackupThenChangesKeepOne) {
  SettingsHome home;
  std::filesystem::create_directories(home.paths.config);
  // A decoy: this backup says "dark", so the comparison with the defaults below would fail if it
  // were restored. A backup replaces a corrupt file, not a missing one.
  std::ofstream(home.File() + ".bak") << "{\"general\":{\"theme\":\"dark\"}}";
  auto m = home.Load();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Get(), (*m)->Defaults()) << "a backup beside a missing file is not read";
  EXPECT_TRUE(home.Records().empty());
  // Remembers the text of the first write, which the backup must equal after the next change.
  const std::string first = platform::testing::ReadFileText(home.File());

  ASSERT_TRUE((*m)->Update([](core::Settings& s) -> core::Result<void> {
    s.general.theme = "dark";
    return {};
  }));
  // The first update replaces the decoy: the backup now holds what the file contained just before
  // the change, byte for byte.
  EXPECT_EQ(platform::testing::ReadFileText(home.File() + ".bak"), first);
  EXPECT_EQ(platform::testing::FileMode(home.File() + ".bak"), 0600u);
}

// A file that cannot be read is not handled like a corrupt one. Load returns an error instead of
// falling back to defaults, so settings that may be intact are not overwritten.
TEST(SettingsFile, ReadFailuresStopTheStart) {
  SettingsHome home;
  // One byte above the limit of 16 MiB: 16 * 1024 * 1024 + 1 = 16777217 bytes.
  home.Put(std::string(16 * 1024 * 1024 + 1, ' '));
  auto m = home.Load();
  ASSERT_FALSE(m);
  // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(m.error().Message().rfind("config: read settings: " + home.File() + ": file too large", 0),
            0u)
      << m.error().Message();
  EXPECT_EQ(home.ConfigNames(), std::vector<std::string>{"settings.json"}) << "no copy is made";

  auto empty = Manager::Load(Paths{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "config: empty configuration directory");
}

TEST(SettingsFile, NullListStaysAbsentAndIsWrittenAsNull) {
  SettingsHome home;
  home.Put(Fixture("null_list.json"));
  auto m = home.Load();
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->Get().browser.file_types.absent());
  // The mutator changes nothing, yet the commit writes the file, which is what lets the next check
  // see how an absent list is encoded.
  ASSERT_TRUE((*m)->Update([](core::Settings&) -> core::Result<void> { return {}; }));
  EXPECT_NE(platform::testing::ReadFileText(home.File()).find("\"fileTypes\": null"),
            std::string::npos);
}

TEST(SettingsFile, VersionLiteralsAndMigrationSteps) {
  // Only a plain non-negative integer literal counts as a version. The string "2", 2.0, 1e0, -1
  // and a missing member all read as 0, the unversioned state, while 7 is returned although it is
  // newer than the current version.
  struct Row {
    const char* json;
    int64_t version;
  } rows[] = {
      {R"({"version":2})", 2},   {R"({"version":"2"})", 0}, {R"({"version":2.0})", 0},
      {R"({"version":-1})", 0},  {R"({})", 0},              {R"({"version":7})", 7},
      {R"({"version":1e0})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(FileVersion(*ParseJsonTree(row.json)), row.version);
  }
  JsonValue tree = *ParseJsonTree(R"({"general":{"theme":"system"}})");
  // Migrating from 0 to 2 turns the theme "system" into "light" and adds the version member at the
  // end of the tree.
  EXPECT_TRUE(MigrateTree(tree, 0, 2, SettingsMigrations()));
  EXPECT_EQ(DumpJsonTree(tree), R"({"general":{"theme":"light"},"version":2})");

  // The start version is an argument and is not taken from the tree, so the tree migrated above
  // can be used again. The step for version 0 fails, and the error names the step and both
  // versions around its cause.
  std::vector<MigrationStep> broken = {{0, "boom", [](JsonValue&) -> core::Result<void> {
                                          return core::Fail(core::Error::New("cause"));
                                        }}};
  EXPECT_EQ(core::ErrorText(MigrateTree(tree, 0, 2, broken)),
            "migrate settings v0 -> v1 (boom): cause");
  // The step from 0 succeeds and leads to version 1, but no step starts there, so the target 2
  // cannot be reached.
  std::vector<MigrationStep> gap = {{0, "ok", [](JsonValue&) -> core::Result<void> { return {}; }}};
  EXPECT_EQ(core::ErrorText(MigrateTree(tree, 0, 2, gap)), "no settings migration from version 1");
  EXPECT_TRUE(MigrateTree(tree, 3, 2, gap)) << "a newer tree is left alone";
}

TEST(SettingsFile, StoredMediaTemplatesMayNameFoldersButNotClimb) {
  // A relative folder in the template is kept. One with a ".." part or an absolute path is
  // replaced by the default template, and the load still succeeds.
  struct Row {
    const char* stored;
    const char* loaded;
  } rows[] = {
      {"%(uploader)s/%(title)s.%(ext)s", "%(uploader)s/%(title)s.%(ext)s"},
      {"%(uploader)s/../%(title)s.%(ext)s", "%(title)s [%(id)s].%(ext)s"},
      {"/tmp/%(title)s.%(ext)s", "%(title)s [%(id)s].%(ext)s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    SettingsHome home;
    // dump() adds the quotes and escapes the template, so the pieces join into valid JSON.
    home.Put(std::string(R"({"version": 2, "media": {"filenameTemplate": )") +
             core::Json(row.stored).dump() + "}}");
    auto m = home.Load();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->Get().media.filename_template, row.loaded);
  }
}

TEST(SettingsFile, FileFormEscapesAndKeepsRawUiValues) {
  core::Settings s = core::DefaultSettings("/dl");
  s.general.language = "<a&b>\u2028";
  // 18446744073709551617 is 2^64 + 1, too large for a 64-bit integer and not exact as a double,
  // and 1.50 would lose its zero as a number. Both survive only if the original digits are kept as
  // text.
  s.ui["b"] = core::RawJson{"{\"n\": 1.50, \"big\": 18446744073709551617}"};
  // Added after "b" but expected before it: the members of ui are written in the order of their
  // names.
  s.ui["a"] = core::RawJson{"[]"};
  auto text = EncodeSettingsFile(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\n  \"version\": 2,\n  \"general\": {\n    \"language\": "
                        "\"\\u003ca\\u0026b\\u003e\\u2028\",",
                        0),
            0u)
      << text->substr(0, 200);
  // Raw values are indented again to fit the file, but their number literals stay as they were.
  EXPECT_NE(text->find("\"ui\": {\n    \"a\": [],\n    \"b\": {\n      \"n\": 1.50,\n"
                       "      \"big\": 18446744073709551617\n    }\n  }\n}"),
            std::string::npos)
      << *text;
  // An unfinished object makes the whole encoding fail, so no text with broken JSON is returned.
  s.ui["bad"] = core::RawJson{"{"};
  EXPECT_FALSE(EncodeSettingsFile(s));
}

}  // namespace
}  // namespace dovrik::config
