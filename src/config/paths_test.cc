/*
 * Checks folder resolution, the fixed file names, folder creation and the download folder against
 * exact paths and messages. The rules take their inputs as arguments, so most cases pass a map as
 * the environment and an invented home instead of changing the process. Cases that touch the disk
 * work below a scoped temporary folder.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/file_testing.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::config {
namespace {

// The map moves into the closure, so the lookup owns its data and can outlive the argument. A name
// not in the map gives an empty string, which is how EnvLookup reports an unset variable.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A relative DOVRIK_HOME becomes absolute against the working folder, so those rows must build
// their expected paths at run time.
std::string Cwd() { return std::filesystem::current_path().string(); }

// In the portable rows logs lie inside data; in the XDG rows they lie under the state folder. In
// the mixed row, " /c " is trimmed to give "/c/dovrik", while the relative "rel" is passed over
// for "/home/u/.local/share/dovrik".
TEST(ResolvePaths, PortableAndXdgRules) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::string home;
    // Aggregate order matters in the rows: config, data, cache, logs.
    Paths want;
  } rows[] = {
      {"lone tilde with spaces", {{"DOVRIK_HOME", "  ~ \t"}}, "/home/u",
       {"/home/u/config", "/home/u/data", "/home/u/cache", "/home/u/data/logs"}},
      {"tilde slash", {{"DOVRIK_HOME", "~/portable/"}}, "/home/u",
       {"/home/u/portable/config", "/home/u/portable/data", "/home/u/portable/cache",
        "/home/u/portable/data/logs"}},
      {"tilde name is not expanded", {{"DOVRIK_HOME", "~other/x"}}, "/home/u",
       {Cwd() + "/~other/x/config", Cwd() + "/~other/x/data", Cwd() + "/~other/x/cache",
        Cwd() + "/~other/x/data/logs"}},
      {"lone tilde without home", {{"DOVRIK_HOME", "~"}}, "",
       {Cwd() + "/~/config", Cwd() + "/~/data", Cwd() + "/~/cache", Cwd() + "/~/data/logs"}},
      {"cleaned", {{"DOVRIK_HOME", "/p//q/../r/"}}, "",
       {"/p/r/config", "/p/r/data", "/p/r/cache", "/p/r/data/logs"}},
      {"white space only counts as unset", {{"DOVRIK_HOME", "   "}}, "/home/u",
       {"/home/u/.config/dovrik", "/home/u/.local/share/dovrik", "/home/u/.cache/dovrik",
        "/home/u/.local/state/dovrik/logs"}},
      {"xdg variables, relative ones ignored",
       {{"XDG_CONFIG_HOME", " /c "}, {"XDG_DATA_HOME", "rel"}, {"XDG_CACHE_HOME", "/k"},
        {"XDG_STATE_HOME", "/s"}},
       "/home/u",
       {"/c/dovrik", "/home/u/.local/share/dovrik", "/k/dovrik", "/s/dovrik/logs"}},
      {"all xdg variables need no home",
       {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"},
        {"XDG_STATE_HOME", "/s"}},
       "",
       {"/c/dovrik", "/d/dovrik", "/k/dovrik", "/s/dovrik/logs"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ResolvePathsFrom(Env(row.env), row.home);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->config, row.want.config);
    EXPECT_EQ(got->data, row.want.data);
    EXPECT_EQ(got->cache, row.want.cache);
    EXPECT_EQ(got->logs, row.want.logs);
  }

  // Three of the four base folders are set. The state folder alone still needs a home, and that is
  // enough to fail the whole call.
  auto missing = ResolvePathsFrom(
      Env({{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"}}), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "config: cannot determine the user home directory");
}

TEST(Paths, FixedNames) {
  Paths p{"/c", "/d", "/k", "/d/logs"};
  EXPECT_EQ(p.SettingsFile(), "/c/settings.json");
  EXPECT_EQ(p.TokenFile(), "/c/api-token");
  EXPECT_EQ(p.CredentialsFile(), "/c/credentials.json");
  EXPECT_EQ(p.DaemonFile(), "/d/daemon.json");
  EXPECT_EQ(p.LockFile(), "/d/daemon.lock");
  EXPECT_EQ(p.DatabaseFile(), "/d/dovrik.db");
  EXPECT_EQ(p.TLSDir(), "/d/tls");
  EXPECT_EQ(p.TrashDir(), "/d/trash");
  EXPECT_EQ(p.PluginsDir(), "/d/plugins");
  EXPECT_EQ(p.ToolsDir(), "/d/tools");
  EXPECT_EQ(p.TorrentsDir(), "/d/torrents");
  // An empty folder must not leave a leading separator, which would turn the name into a path at
  // the root.
  EXPECT_EQ(Paths{}.SettingsFile(), "settings.json");
}

TEST(Paths, EnsureDirsCreatesOwnerOnlyFoldersInOrder) {
  platform::ScopedTempDir tmp;
  auto paths = ResolvePathsFrom(Env({{"DOVRIK_HOME", tmp.Path("home")}}), "");
  ASSERT_TRUE(paths);
  ASSERT_TRUE(paths->EnsureDirs());
  for (const auto& dir : {paths->config, paths->data, paths->cache, paths->logs}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(platform::testing::FileMode(dir), 0700u);
  }
  // A second run meets all four folders already in place and must succeed.
  ASSERT_TRUE(paths->EnsureDirs()) << "existing folders are fine";

  // The empty member is third in creation order, so config and data must exist afterwards and logs
  // must not.
  Paths no_cache{tmp.Path("x/config"), tmp.Path("x/data"), "", tmp.Path("x/logs")};
  auto r = no_cache.EnsureDirs();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "config: empty directory in Paths");
  EXPECT_TRUE(std::filesystem::is_directory(no_cache.config));
  EXPECT_TRUE(std::filesystem::is_directory(no_cache.data));
  EXPECT_FALSE(std::filesystem::exists(no_cache.logs));

  // A regular file stands where a parent folder is needed, so creation fails at config, and the
  // absolute paths "/d", "/k" and "/l" are never reached.
  std::ofstream(tmp.Path("file")) << "x";
  Paths blocked{tmp.Path("file/config"), "/d", "/k", "/l"};
  auto b = blocked.EnsureDirs();
  ASSERT_FALSE(b);
  // Finding the text at position 0 makes this a prefix test; the system's own wording after "mkdir
  // " is left open.
  EXPECT_EQ(b.error().Message().rfind("config: create " + tmp.Path("file/config") + ": mkdir ", 0), 0u)
      << b.error().Message();
}

TEST(DefaultDownloadDir, UserDirsThenHomeThenTemp) {
  platform::ScopedTempDir tmp;
  const std::string home = tmp.Path("home");
  std::filesystem::create_directories(home + "/.config");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // rule reads it. Truncation keeps one row's text out of the next.
  auto write_dirs = [&](const std::string& text) {
    std::ofstream(home + "/.config/user-dirs.dirs", std::ios::trunc) << text;
  };
  struct Row {
    const char* name;
    const char* file;  // null: no file
    std::string want;
  } rows[] = {
      {"no file", nullptr, home + "/Downloads"},
      {"home relative",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n",
       home + "/Herunterladen"},
      {"absolute with trailing separator", "XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", "/srv/dl"},
      {"last assignment wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\"\"\n", home + "/my \"dl\""},
      {"relative value ignored", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", home + "/Downloads"},
      {"unquoted value ignored", "XDG_DOWNLOAD_DIR=/x\n", home + "/Downloads"},
      {"set to home means off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home + "/Downloads"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row wrote, so a row with a null file really runs without one.
    // Removing an absent file is no error.
    std::filesystem::remove(home + "/.config/user-dirs.dirs");
    if (row.file) write_dirs(row.file);
    EXPECT_EQ(DefaultDownloadDirFrom(Env({}), home, "/tmp"), row.want);
  }

  // XDG_CONFIG_HOME says where user-dirs.dirs lives.
  std::filesystem::create_directories(tmp.Path("cfg"));
  // The home folder still holds the last row's user-dirs.dirs, which leads to home/Downloads.
  // Getting "/elsewhere" therefore proves that the file under XDG_CONFIG_HOME was the one read.
  std::ofstream(tmp.Path("cfg/user-dirs.dirs")) << "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n";
  EXPECT_EQ(DefaultDownloadDirFrom(Env({{"XDG_CONFIG_HOME", tmp.Path("cfg")}}), home, "/tmp"),
            "/elsewhere");
  EXPECT_EQ(DefaultDownloadDirFrom(Env({}), "", "/var/tmp"), "/var/tmp/Dovrik Downloads");
  // This call uses the real environment, so only the promise of a non-empty result can be checked.
  EXPECT_FALSE(DefaultDownloadDir().empty());
}

}  // namespace
}  // namespace dovrik::config
