/*
 * Tests how a path is classified, how an asset is chosen and how an Updater treats the path of its
 * own executable. The first two tests run tables of rows through plain functions, with the
 * operating system passed in as text. The last one builds real updaters from an UpdaterHome and
 * replaces the function that names the executable.
 */
#include "updater/internal/install_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/scoped_temp_dir.h"
#include "updater/internal/updater_testing.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;

TEST(DetectInstallKind, FollowsTheFirstMatchingRule) {
  platform::ScopedTempDir tmp;
  // The dovrik files named in the rows are not created: detection looks only at the folders around
  // the path.
  fs::create_directories(tmp.Path("asar/resources/bin"));
  std::ofstream(tmp.Path("asar/resources/app.asar")) << "bundle";
  // The capital R checks that case is ignored, and app is a folder here instead of an app.asar
  // file.
  fs::create_directories(tmp.Path("folder/Resources/app"));
  fs::create_directories(tmp.Path("link/resources"));
  // The target does not exist, so following the link would fail and turn this row into
  // "standalone".
  fs::create_symlink("missing", tmp.Path("link/resources/app.asar"));
  // A resources folder holding neither app.asar nor app proves nothing. The row also relies on the
  // temporary folder lying outside the package trees: under /usr/ it would come out as "package".
  fs::create_directories(tmp.Path("plain/resources"));
  fs::create_directories(tmp.Path("usr/resources"));
  struct Row {
    std::string path;
    std::string goos;
    std::string_view want;
  } rows[] = {
      {tmp.Path("asar/resources/bin/dovrik"), "linux", kDesktop},
      {tmp.Path("folder/Resources/dovrik"), "linux", kDesktop},
      {tmp.Path("link/resources/dovrik"), "linux", kDesktop},  // a dangling link counts
      {tmp.Path("plain/resources/dovrik"), "linux", kStandalone},
      {"/usr/bin/dovrik", "linux", kPackage},
      {"/usr/lib/dovrik/dovrik", "linux", kPackage},
      {"/usr/local/bin/dovrik", "linux", kStandalone},
      {"/bin/dovrik", "linux", kPackage},
      {"/sbin/dovrik", "linux", kPackage},
      {"/snap/dovrik/12/bin/dovrik", "linux", kPackage},
      {"/nix/store/abc-dovrik/bin/dovrik", "linux", kPackage},
      {"/gnu/store/abc-dovrik/bin/dovrik", "linux", kPackage},
      {"/app/bin/dovrik", "linux", kPackage},
      {"/home/linuxbrew/.linuxbrew/bin/dovrik", "linux", kPackage},
      {"/USR/bin/dovrik", "linux", kStandalone},  // the case counts
      {"/home/me/apps/dovrik", "linux", kStandalone},
      {"/opt/usr/bin/dovrik", "linux", kStandalone},
      {"C:\\Users\\me\\Scoop\\Apps\\dovrik\\current\\dovrik.exe", "windows", kPackage},
      {"C:/Users/me/AppData/Local/Microsoft/WinGet/Packages/d/dovrik.exe", "windows", kPackage},
      {"C:\\ProgramData\\chocolatey\\lib\\dovrik\\tools\\dovrik.exe", "windows", kPackage},
      {"C:\\Tools\\scoop\\dovrik.exe", "windows", kStandalone},
      {"/usr/bin/dovrik", "windows", kStandalone},
  };
  // The Windows rows work on a POSIX host: there a backslash does not separate folders, so the
  // resources check finds nothing and the text of the path decides.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(DetectInstallKind(row.path, row.goos), row.want);
  }
}

TEST(SelectAsset, PrefersTheExactProcessorThenUniversalPerWantedKind) {
  auto asset = [](std::string os, std::string arch, std::string kind) {
    // The url spells out kind and arch so that a row can name its winner. Hash and size stay
    // unset, since SelectAsset neither reads nor validates them.
    return Asset{.os = os, .arch = arch, .kind = kind, .url = "https://h/" + kind + "-" + arch};
  };
  struct Row {
    std::string name;
    std::vector<Asset> assets;
    std::string_view install_kind;
    std::string want;  // the chosen url, empty for none
  } rows[] = {
      {"universal archive beats a binary",
       {asset("linux", "amd64", "binary"), asset("linux", "universal", "archive")},
       kStandalone,
       "https://h/archive-universal"},
      {"exact archive although last",
       {asset("linux", "arm64", "archive"), asset("linux", "universal", "archive"),
        asset("linux", "amd64", "archive")},
       kStandalone,
       "https://h/archive-amd64"},
      {"exact binary beats universal binary",
       {asset("linux", "universal", "binary"), asset("linux", "amd64", "binary")},
       kStandalone,
       "https://h/binary-amd64"},
      {"installer only, standalone", {asset("linux", "amd64", "installer")}, kStandalone, ""},
      {"archives only, desktop", {asset("linux", "amd64", "archive")}, kDesktop, ""},
      {"installer for desktop",
       {asset("linux", "amd64", "archive"), asset("linux", "amd64", "installer")},
       kDesktop,
       "https://h/installer-amd64"},
      {"os case counts", {asset("Linux", "amd64", "archive")}, kStandalone, ""},
      {"other processor only", {asset("linux", "arm64", "archive")}, kStandalone, ""},
      {"package wants nothing", {asset("linux", "amd64", "archive")}, kPackage, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = SelectAsset(row.assets, "linux", "amd64", row.install_kind);
    // An empty want stands for no asset. In the first row the archive pass sees both assets and
    // returns the universal archive before any binary is considered.
    EXPECT_EQ(got ? got->url : "", row.want);
  }
}

TEST(CurrentExecutable, IsCleanedAndAFailureCountsAsStandalone) {
  testing::UpdaterHome home;
  auto options = home.MakeOptions();
  options.executable = [&]() -> core::Result<std::string> {
    return home.InstallDir() + "/./sub/../dovrik";
  };
  // On POSIX, sub/.. resolves only when sub exists, so the folder is made before the updater is
  // asked for its path.
  fs::create_directories(home.InstallDir() + "/sub");
  auto u = home.NewUpdater(options);
  // The expected path is made canonical too, because the temporary folder may itself be reached
  // through a link. A failed lookup shows up as an empty string.
  EXPECT_EQ(u->CurrentExecutable().value_or(""), fs::canonical(home.Executable()).string());

  // Shared between the log handler and the test, so the text can be read while the updater still
  // holds its logger.
  auto out = std::make_shared<core::MemoryWriter>();
  options = home.MakeOptions();
  options.logger = core::Logger(core::NewJSONHandler(out, {}));
  options.executable = []() -> core::Result<std::string> {
    return core::Fail(core::Error::New("no such process"));
  };
  u = home.NewUpdater(options);
  EXPECT_EQ(u->InstallKind(), kStandalone);
  // InstallKind returns no error, so the log has to carry both the updater's message and the
  // underlying cause.
  EXPECT_NE(out->Contents().find("cannot locate the running executable"), std::string::npos)
      << out->Contents();
  EXPECT_NE(out->Contents().find("no such process"), std::string::npos);
}

}  // namespace
}  // namespace dovrik::updater
