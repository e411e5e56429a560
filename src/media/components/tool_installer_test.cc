/*
 * Runs ToolInstaller against a fake release server with real archives, whose executables are small
 * scripts that print a version line or fail. The fixture's Archive packs such scripts, Release
 * publishes the result with a matching checksum listing, and Install then works in a tools
 * directory under a temporary folder. The tests compare that directory's full listing as well as
 * file contents, so a leftover download, extraction folder or previous copy makes them fail. Fetch
 * counts show which assets were requested.
 */
#include "media/components/tool_installer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/errors.h"
#include "media/components/components_testing.h"

namespace dovrik::media::components {
namespace {

using testing::FakeReleases;
using testing::TaskErrOf;

using testing::k70;
using testing::k71;
using testing::kDev;

// The candidates sit at depth 2 (b/c/ffmpeg) and depth 1 (b/FFmpeg and a/FFMPEG), so depth rules
// out the first and walking order puts a before b.
TEST(FindExecutable, TakesTheShallowestRegularFileInAnyCase) {
  platform::ScopedTempDir dir;
  const std::string root = dir.Path();
  testing::WriteExecutable(root + "/b/c/ffmpeg", "deep");
  testing::WriteExecutable(root + "/b/FFmpeg", "shallow b");
  testing::WriteExecutable(root + "/a/FFMPEG", "shallow a");
  std::filesystem::create_directories(root + "/ffmpeg.d/ffmpeg");  // a folder of that name
  // At depth 0 this link would beat every regular file if links were followed or accepted.
  ASSERT_EQ(::symlink((root + "/b/c/ffmpeg").c_str(), (root + "/Ffmpeg").c_str()), 0);
  EXPECT_EQ(FindExecutable(root, "ffmpeg"), root + "/a/FFMPEG");
  // With a gone, the other file at depth 1 wins over the deeper one, although only the deeper one
  // matches in letter case.
  std::filesystem::remove_all(root + "/a");
  EXPECT_EQ(FindExecutable(root, "ffmpeg"), root + "/b/FFmpeg");
  EXPECT_EQ(FindExecutable(root, "ffprobe"), "");
  // A root that does not exist gives the same empty result as a root without a match.
  EXPECT_EQ(FindExecutable(root + "/missing", "ffmpeg"), "");
}

TEST(NotInstallable, IsTheFeatureSentinel) {
  core::Error err = NotInstallableError("ffmpeg");
  EXPECT_TRUE(core::Is(err, core::ErrFeatureNotAvailable));
  EXPECT_EQ(err.Message(),
            "feature not available: Dovrik has no ffmpeg build to install on this system");
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fr_.ok());
    in_.http = fr_.factory();
    // The directory does not exist yet, so Install has to create it. Stages and archives are kept
    // beside it, not in it, so Tools() lists only what the installer left.
    in_.dir = dir_.Path() + "/tools";
    in_.os_name = "linux";
    in_.clock = &clock_;
    // The check really runs the installed script, so a wrong mode or a broken file shows up as a
    // failure. The two tools take differently spelled version flags.
    in_.verify = [](const core::Context& ctx, const std::string& tool, const std::string& path) {
      return testing::RunForVersion(ctx, path, tool == "ffmpeg" ? "-version" : "--version");
    };
  }

  // A .tar.xz (or .zip, by 7zz) of files: path in the archive -> the line its script prints
  // ("" for one that fails).
  std::string Archive(const std::string& name, const std::map<std::string, std::string>& files) {
    // The counter gives each call its own stage and output, such as stage-1 and "1-" plus the
    // name, so a second archive of the same name does not pick up files from the first.
    const std::string stage = dir_.Path() + "/stage-" + std::to_string(++archives_);
    std::filesystem::create_directories(stage);
    for (const auto& [path, line] : files)
      testing::WriteExecutable(stage + "/" + path, testing::Script(line));
    const std::string out = dir_.Path() + "/" + std::to_string(archives_) + "-" + name;
    if (name.ends_with(".zip")) {
      // Changing into the stage first keeps its path out of the names stored in the zip; tar gets
      // the same effect from -C.
      testing::Shell("cd '" + stage + "' && 7zz a -tzip -bd '" + out + "' . >/dev/null");
    } else {
      testing::Shell("tar -cJf '" + out + "' -C '" + stage + "' .");
    }
    return out;
  }
  // Publishes the archive as asset with a checksum listing that also names the other assets.
  void Release(const std::string& asset, const std::string& archive,
               const std::vector<std::string>& others = {kDev, k70},
               const std::string& listed_digest = "") {
    fr_.PublishFile(asset, archive);
    const std::string bytes = testing::ReadAll(archive);
    std::string sums;
    // The other assets are only listed, not published here, so the installer can consider them
    // without there being a file to fetch.
    for (const auto& other : others) sums += testing::SumsLine(other, other);
    // The real digest is used unless a test passes its own, which is how a mismatch is arranged.
    sums += (listed_digest.empty() ? testsupport::SHA256Hex(bytes) : listed_digest) + "  " + asset +
            "\n";
    // The listing is published under the same name each time, so a later Release changes what the
    // next Install sees.
    fr_.Publish("checksums.sha256", sums);
  }
  Tool FFmpeg() const { return FFmpegTool(fr_.Base(), "linux", "amd64"); }
  std::vector<std::string> Tools() const { return testing::ListDir(in_.dir); }

  FakeReleases fr_;
  testing::WaitRecorder clock_;
  platform::ScopedTempDir dir_;
  ToolInstaller in_;
  int archives_ = 0;
};

// The listing names the development build, k70 and k71, and k71 has to win. In its archive
// bin/FFMPEG lies at depth 2 and the duplicate under doc/examples at depth 3, so the first one is
// installed, under the lower-case name.
TEST_F(InstallerTest, TakesTheHighestBranchFromANestedFolder) {
  const std::string top = "ffmpeg-n7.1-latest-linux64-gpl-7.1.2/";
  Release(k71, Archive(k71, {{top + "bin/FFMPEG", "ffmpeg version n7.1.2"},
                             {top + "bin/ffprobe", "ffprobe version n7.1.2"},
                             {top + "doc/examples/ffmpeg", "the deeper duplicate"}}));
  std::vector<int64_t> received;
  in_.progress = [&](const std::string& tool, int64_t r, int64_t) {
    EXPECT_EQ(tool, "ffmpeg");
    received.push_back(r);
  };
  auto rec = in_.Install(core::Context::Background(), FFmpeg());
  ASSERT_TRUE(rec) << core::ErrorText(rec);
  EXPECT_EQ(rec->asset, k71);
  EXPECT_EQ(rec->version, "ffmpeg version n7.1.2");
  EXPECT_EQ(rec->path, in_.dir + "/ffmpeg");
  // Nothing was installed before, so there is no previous copy, neither in the record nor in the
  // listing below.
  EXPECT_EQ(rec->previous, "");
  EXPECT_EQ(rec->installed_at, clock_.Now());
  EXPECT_EQ(testing::ReadAll(in_.Path("ffmpeg")), testing::Script("ffmpeg version n7.1.2"));
  EXPECT_EQ(testing::ReadAll(in_.Path("ffprobe")), testing::Script("ffprobe version n7.1.2"));
  EXPECT_EQ(testing::ModeOf(in_.Path("ffmpeg")), 0755u);
  EXPECT_EQ(testing::ModeOf(in_.Path("ffprobe")), 0755u);
  EXPECT_EQ(Tools(), (std::vector<std::string>{"ffmpeg", "ffmpeg.json", "ffprobe"}));
  auto meta = in_.Metadata("ffmpeg");
  ASSERT_TRUE(meta && meta->has_value());
  EXPECT_EQ((*meta)->sha256, rec->sha256);
  EXPECT_FALSE(received.empty());
  EXPECT_EQ(fr_.Fetches(k71).size(), 1u);
  // The default build was listed but must not be downloaded when a release branch is available.
  EXPECT_EQ(fr_.Fetches(kDev).size(), 0u);

  // Asking again after the installation gives the same choice, and the published digest equals the
  // one recorded from the downloaded bytes.
  auto offer = in_.remote(core::Context::Background(), FFmpeg());
  ASSERT_TRUE(offer) << core::ErrorText(offer);
  EXPECT_EQ(offer->asset, k71);
  EXPECT_EQ(offer->digest, rec->sha256);
}

TEST_F(InstallerTest, AFailingNewFFmpegRestoresBothExecutables) {
  Release(k70,
          Archive(k70, {{"bin/ffmpeg", "ffmpeg version n7.0.3"}, {"bin/ffprobe", "probe 7.0"}}),
          {kDev});
  auto first = in_.Install(core::Context::Background(), FFmpeg());
  ASSERT_TRUE(first) << core::ErrorText(first);
  // Kept as raw text, so any rewrite of the record that changes it is noticed, not just a change
  // of version.
  const std::string json = testing::ReadAll(in_.dir + "/ffmpeg.json");

  // The empty line makes the new ffmpeg script fail, while its ffprobe is fine. Both are placed
  // before the check runs, so both have to be taken back.
  Release(k71, Archive(k71, {{"bin/ffmpeg", ""}, {"bin/ffprobe", "probe 7.1"}}));
  auto second = in_.Install(core::Context::Background(), FFmpeg());
  auto te = TaskErrOf(second);
  ASSERT_TRUE(te) << core::ErrorText(second);
  EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted);
  EXPECT_EQ(te->message, "the downloaded ffmpeg does not run: exit status 1");
  EXPECT_EQ(testing::ReadAll(in_.Path("ffmpeg")), testing::Script("ffmpeg version n7.0.3"));
  EXPECT_EQ(testing::ReadAll(in_.Path("ffprobe")), testing::Script("probe 7.0"));
  EXPECT_EQ(testing::ReadAll(in_.dir + "/ffmpeg.json"), json);
  // Rolling back renames the previous copies to their original names, so no ".previous" file
  // remains.
  EXPECT_EQ(Tools(), (std::vector<std::string>{"ffmpeg", "ffmpeg.json", "ffprobe"}));
}

TEST_F(InstallerTest, AnArchiveWithoutFFprobeLeavesTheOldOne) {
  Release(k70, Archive(k70, {{"ffmpeg", "ffmpeg 7.0"}, {"ffprobe", "probe 7.0"}}), {kDev});
  ASSERT_TRUE(in_.Install(core::Context::Background(), FFmpeg()));
  // This archive holds only the main executable, which is enough to install. The old ffprobe is
  // neither replaced nor moved aside, so the listing gains ffmpeg.previous but no
  // ffprobe.previous.
  Release(k71, Archive(k71, {{"x/ffmpeg", "ffmpeg 7.1"}}));
  auto rec = in_.Install(core::Context::Background(), FFmpeg());
  ASSERT_TRUE(rec) << core::ErrorText(rec);
  EXPECT_EQ(rec->previous, in_.dir + "/ffmpeg.previous");
  EXPECT_EQ(testing::ReadAll(in_.Path("ffmpeg")), testing::Script("ffmpeg 7.1"));
  EXPECT_EQ(testing::ReadAll(in_.previous("ffmpeg")), testing::Script("ffmpeg 7.0"));
  EXPECT_EQ(testing::ReadAll(in_.Path("ffprobe")), testing::Script("probe 7.0"));
  EXPECT_EQ(Tools(),
            (std::vector<std::string>{"ffmpeg", "ffmpeg.json", "ffmpeg.previous", "ffprobe"}));
}

// Failures before anything is placed: nothing is unpacked into the tools directory and no
// download or extraction folder survives.
TEST_F(InstallerTest, FailuresBeforePlacingLeaveNothing) {
  Release(k70, Archive(k70, {{"ffmpeg", "old"}, {"ffprobe", "old probe"}}), {kDev});
  ASSERT_TRUE(in_.Install(core::Context::Background(), FFmpeg()));
  // One installation gives the state that every case below must leave unchanged; the cases share
  // this directory and run in order.
  const auto before = Tools();

  struct Case {
    const char* what;
    std::function<void()> arrange;
    core::ErrorKind kind;
    std::string message;
  };
  // It has no ffprobe, which does not matter: the cases that use it stop before anything is
  // unpacked.
  const std::string good = Archive(k71, {{"ffmpeg", "new"}});
  // Release computes the digest from these very bytes, so the checksum matches and the failure
  // comes from extraction.
  const std::string garbage = dir_.Path() + "/garbage.tar.xz";
  ASSERT_TRUE(platform::WriteFileAtomic(garbage, "not an archive at all", 0644));
  const std::vector<Case> cases = {
      {"mismatch", [&] { Release(k71, good, {kDev}, std::string(64, 'c')); },
       core::ErrorKind::kChecksumMismatch,
       "checksum mismatch for " + k71 + ": expected " + std::string(64, 'c') + ", got " +
           testsupport::SHA256Hex(testing::ReadAll(good))},
      {"no ffmpeg",
       [&] {
         Release(k71, Archive(k71, {{"bin/ffprobe", "p"}}), {kDev});
       },
       core::ErrorKind::kCorrupted, k71 + " does not contain ffmpeg"},
      {"not an archive", [&] { Release(k71, garbage, {kDev}); }, core::ErrorKind::kCorrupted,
       "cannot extract " + k71 + ": "},
      {"no checksum",
       [&] {
         // Puts a proper archive back in place of the garbage, then replaces the listing. With no
         // usable line Pick falls back to the default build, which is why the expected message
         // names kDev and not k71.
         Release(k71, good, {kDev});
         // No line of two fields, and two digests: nothing says which build is which.
         fr_.Publish("checksums.sha256", std::string(64, 'd') + " " + k71 + " extra\n" +
                                             std::string(64, 'e') + " " + kDev + " extra\n");
         // The file is available, so the zero fetch count at the end shows that the installer
         // stopped by itself, not because the download failed.
         fr_.Publish(kDev, "never fetched");
       },
       core::ErrorKind::kUnsupported, "the release has no checksum for " + kDev},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto rec = in_.Install(core::Context::Background(), FFmpeg());
    auto te = TaskErrOf(rec);
    ASSERT_TRUE(te) << core::ErrorText(rec);
    EXPECT_EQ(te->kind, c.kind);
    // Only the start is compared because the extraction case goes on with the unpacker's own text.
    EXPECT_TRUE(te->message.starts_with(c.message)) << te->message;
    EXPECT_EQ(Tools(), before);
    EXPECT_EQ(testing::ReadAll(in_.Path("ffmpeg")), testing::Script("old"));
  }
  EXPECT_EQ(fr_.Fetches(kDev).size(), 0u);
}

TEST_F(InstallerTest, InstallsDenoFromAZipWithABareDigest) {
  Tool deno = DenoTool(fr_.Base(), "linux", "amd64");
  const std::string zip = Archive(deno.asset, {{"deno", "deno 2.1.4 (stable, release)"}});
  fr_.PublishFile(deno.asset, zip);
  // The text does not mention the asset's name, so the digest can only come from the fallback that
  // accepts a single distinct 64-digit word.
  fr_.Publish(deno.sums, "Hash: " + testsupport::SHA256Hex(testing::ReadAll(zip)) + "\n");
  auto rec = in_.Install(core::Context::Background(), deno);
  ASSERT_TRUE(rec) << core::ErrorText(rec);
  EXPECT_EQ(rec->version, "deno 2.1.4 (stable, release)");
  EXPECT_EQ(rec->asset, "deno-x86_64-unknown-linux-gnu.zip");
  EXPECT_EQ(Tools(), (std::vector<std::string>{"deno", "deno.json"}));
  EXPECT_EQ(testing::ModeOf(in_.Path("deno")), 0755u);
}

TEST_F(InstallerTest, ASystemWithoutABuildIsNotInstallable) {
  // There is no entry for windows/386, so the Tool arrives with an empty asset. The installer's
  // own os_name is still linux: the refusal depends on the Tool alone.
  auto rec = in_.Install(core::Context::Background(), FFmpegTool(fr_.Base(), "windows", "386"));
  ASSERT_FALSE(rec);
  EXPECT_TRUE(core::Is(rec.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(rec.error().Message(),
            "feature not available: Dovrik has no ffmpeg build to install on this system");
  // The refusal comes before the first request and before the tools directory is created, so
  // neither leaves a trace.
  EXPECT_TRUE(fr_.release().Log().empty());
  EXPECT_FALSE(std::filesystem::exists(in_.dir));
}

}  // namespace
}  // namespace dovrik::media::components
