/*
 * Runs Updater against local fake release servers and a temporary tools directory, with small
 * scripts standing in for yt-dlp that are really executed to read their version. The fixture
 * publishes a build together with its checksum file, and each test then calls Install and compares
 * the directory, the returned record and the requests the servers saw. The failure tests install a
 * good copy first, because what they check is that this copy survives.
 */
#include "media/components/updater.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/components/components_testing.h"
#include "platform/fs.h"

namespace dovrik::media::components {
namespace {

using testing::FakeReleases;
using testing::TaskErrOf;

// The last row of each system shows the fallbacks: linux on "386" gets the plain "yt-dlp", and so
// does a system with no build of its own.
TEST(YtDlpAsset, ChoosesTheBuildOfTheSystem) {
  struct Case {
    const char* os;
    const char* arch;
    const char* asset;
  };
  for (const Case& c : std::vector<Case>{{"linux", "amd64", "yt-dlp_linux"},
                                         {"linux", "arm64", "yt-dlp_linux_aarch64"},
                                         {"linux", "arm", "yt-dlp_linux_armv7l"},
                                         {"linux", "386", "yt-dlp"},
                                         {"windows", "386", "yt-dlp_x86.exe"},
                                         {"windows", "arm64", "yt-dlp_arm64.exe"},
                                         {"windows", "amd64", "yt-dlp.exe"},
                                         {"darwin", "arm64", "yt-dlp_macos"},
                                         {"plan9", "amd64", "yt-dlp"}}) {
    EXPECT_EQ(YtDlpAsset(c.os, c.arch), c.asset) << c.os << "/" << c.arch;
  }
}

class UpdaterTest : public ::testing::Test {
 protected:
  // System and processor are fixed, so the same asset name is expected whatever machine runs the
  // tests. The scripts are still executed by the real host.
  void SetUp() override {
    ASSERT_TRUE(fr_.ok());
    u_.http = fr_.factory();
    u_.base_url = fr_.Base();
    u_.dir = dir_.Path() + "/tools";
    u_.os_name = "linux";
    u_.arch_name = "amd64";
    u_.clock = &clock_;
    u_.verify = [](const core::Context& ctx, const std::string& path) {
      return testing::RunForVersion(ctx, path, "--version");
    };
  }
  // Publishes a release whose build is script, listed with the digest of listed (script itself
  // when empty).
  void Release(const std::string& script, const std::string& listed = "") {
    fr_.Publish("yt-dlp_linux", script);
    // The line for "other" comes first and has the same digest as the script, so the right entry
    // must be found by its name. A different "listed" text makes the published digest disagree
    // with the build.
    fr_.Publish("SHA2-256SUMS",
                testing::SumsLine(script, "other") +
                    testing::SumsLine(listed.empty() ? script : listed, "yt-dlp_linux"));
  }

  FakeReleases fr_;
  testing::WaitRecorder clock_;
  platform::ScopedTempDir dir_;
  Updater u_;
};

TEST_F(UpdaterTest, InstallsAndKeepsOnePreviousCopy) {
  // The tag is read from where ".../latest" redirects: the last part of ".../tag/2025.10.22" is
  // the version.
  ASSERT_TRUE(fr_.release().SetRoute(
      {{"path", std::string(FakeReleases::kProject) + "/latest"},
       {"redirect", std::string(FakeReleases::kProject) + "/tag/2025.10.22"}}));
  auto tag = u_.Latest(core::Context::Background());
  ASSERT_TRUE(tag) << core::ErrorText(tag);
  EXPECT_EQ(*tag, "2025.10.22");

  const std::string tools = u_.dir;
  EXPECT_EQ(u_.ManagedPath(), tools + "/yt-dlp");
  EXPECT_EQ(u_.PreviousPath(), tools + "/yt-dlp.previous");
  const std::vector<std::string> versions = {"2025.09.05", "2025.10.22", "2025.11.01"};
  // Three rounds are needed. The first has no copy to keep, the second creates the previous copy,
  // and the third must replace it, so that "2025.10.22" is kept and "2025.09.05" is gone.
  for (size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    const std::string script = testing::Script(versions[i]);
    Release(script);
    auto rec = u_.Install(core::Context::Background());
    ASSERT_TRUE(rec) << core::ErrorText(rec);
    EXPECT_EQ(rec->version, versions[i]);
    EXPECT_EQ(rec->asset, "yt-dlp_linux");
    EXPECT_EQ(rec->sha256, testsupport::SHA256Hex(script));
    EXPECT_EQ(rec->path, tools + "/yt-dlp");
    // The time comes from the injected clock, so it can be compared exactly.
    EXPECT_EQ(rec->installed_at, clock_.Now());
    EXPECT_EQ(testing::ReadAll(tools + "/yt-dlp"), script);
    EXPECT_EQ(testing::ModeOf(tools + "/yt-dlp"), 0755u);

    auto stored = ReadMeta(tools + "/yt-dlp.json");
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->sha256, rec->sha256);
    EXPECT_EQ((*stored)->version, versions[i]);
    // The full listing is compared, which also proves that no temporary download file is left
    // behind.
    if (i == 0) {
      EXPECT_EQ(rec->previous, "");
      EXPECT_EQ(testing::ListDir(tools), (std::vector<std::string>{"yt-dlp", "yt-dlp.json"}));
    } else {
      EXPECT_EQ(rec->previous, tools + "/yt-dlp.previous");
      EXPECT_EQ(testing::ReadAll(tools + "/yt-dlp.previous"), testing::Script(versions[i - 1]));
      EXPECT_EQ(testing::ListDir(tools),
                (std::vector<std::string>{"yt-dlp", "yt-dlp.json", "yt-dlp.previous"}));
    }
  }
  auto sums = fr_.Fetches("SHA2-256SUMS");
  // Stops the test here when nothing was fetched, since reading element 0 of an empty list is
  // undefined.
  ASSERT_FALSE(sums.empty());
  EXPECT_EQ(sums[0].Header("User-Agent"), "Dovrik-component-updater");
}

// Every failure leaves the tools directory as it was: same files, same managed copy.
TEST_F(UpdaterTest, FailuresChangeNothing) {
  const std::string old = testing::Script("2025.01.01");
  Release(old);
  // One installation leaves the program and its record but no previous copy. A failed swap that is
  // undone must therefore end with this same listing.
  ASSERT_TRUE(u_.Install(core::Context::Background()));
  const auto before = testing::ListDir(u_.dir);
  const std::string json_before = testing::ReadAll(u_.dir + "/yt-dlp.json");
  const std::string p = FakeReleases::kProject;

  struct Case {
    const char* name;
    // Changes the servers for one case. It returns void because the ASSERT macros need that, and a
    // failed one leaves this function, not the test.
    std::function<void()> arrange;
    core::ErrorKind kind;
    std::string message;
    // Whether the build itself may be requested: false for the cases that must stop at the
    // checksum file.
    bool asset_requested;
  };
  const std::string good = testing::Script("2025.12.24");
  // The cases follow the order of Install backwards and forwards: a wrong digest and a changed
  // size fail around the download, a script that does not run fails after the swap, and the last
  // two fail before the build is requested.
  const std::vector<Case> cases = {
      {"mismatch", [&] { Release(good, "something else"); }, core::ErrorKind::kChecksumMismatch,
       "checksum mismatch for yt-dlp_linux: expected " + testsupport::SHA256Hex("something else") +
           ", got " + testsupport::SHA256Hex(good),
       true},
      {"does not run", [&] { Release(testing::Script("")); }, core::ErrorKind::kCorrupted,
       "the downloaded yt-dlp does not run: exit status 1", true},
      {"changed total",
       [&] {
         // The transfer breaks off after 100,000 bytes, and the next answer has 400,001 padding
         // characters instead of 400,000. Joining the two parts would mix two different files, so
         // the changed total must end the download.
         Release(good + std::string(400'000, '#'));
         ASSERT_TRUE(fr_.downloads().UpdateRoute(
             "/files/yt-dlp_linux",
             {{"reset_after", 100'000},
              {"next_after", 1},
              {"next", {{"body_b64", core::Base64Encode(good + std::string(400'001, '#'))}}}}));
       },
       core::ErrorKind::kUnsupported, "release asset too large or changed during the download",
       true},
      {"not listed",
       [&] {
         Release(good);
         // Replaces the checksum file that Release has just published with one that lists another
         // system's build.
         fr_.Publish("SHA2-256SUMS", testing::SumsLine(good, "yt-dlp_macos"));
       },
       core::ErrorKind::kUnsupported, "the release has no checksum for yt-dlp_linux", false},
      {"moved project",
       [&] {
         Release(good);
         // The checksum file's address now leads to another project on the same host, so a
         // comparison of host names alone would not notice the move.
         ASSERT_TRUE(fr_.release().SetRoute({{"path", p + "/latest/download/SHA2-256SUMS"},
                                             {"redirect", "/someone/else/releases/sums"}}));
       },
       core::ErrorKind::kUnsupported,
       "the release of 127.0.0.1/yt-dlp/yt-dlp now redirects to 127.0.0.1/someone/else: Dovrik "
       "does not take tools from another project than the one it names (a newer Dovrik knows the "
       "new address)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The first installation and the earlier cases requested the build as well; without this the
    // check on requests below would count theirs.
    ASSERT_TRUE(fr_.downloads().ClearLog());
    auto rec = u_.Install(core::Context::Background());
    auto te = TaskErrOf(rec);
    ASSERT_TRUE(te) << core::ErrorText(rec);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->op, "update");
    EXPECT_EQ(!fr_.Fetches("yt-dlp_linux").empty(), c.asset_requested);
    EXPECT_EQ(testing::ListDir(u_.dir), before);
    EXPECT_EQ(testing::ReadAll(u_.dir + "/yt-dlp"), old);
    // The old copy has been renamed away and back in the case that fails after the swap, so its
    // mode is checked along with its content.
    EXPECT_EQ(testing::ModeOf(u_.dir + "/yt-dlp"), 0755u);
    EXPECT_EQ(testing::ReadAll(u_.dir + "/yt-dlp.json"), json_before);
  }
  // The redirect must be refused from its address alone, without a request to the other project.
  EXPECT_EQ(fr_.release().RequestCount("/someone/else/releases/sums"), 0u);
}

// Two good installations leave "2025.02.02" managed and "2025.01.01" as the previous copy. The
// third deletes the latter, moves the former aside, finds that the new script does not run and
// moves "2025.02.02" back, which leaves the previous name empty.
TEST_F(UpdaterTest, ANewCopyThatDoesNotRunRestoresTheOldOneAndItsPrevious) {
  Release(testing::Script("2025.01.01"));
  ASSERT_TRUE(u_.Install(core::Context::Background()));
  Release(testing::Script("2025.02.02"));
  ASSERT_TRUE(u_.Install(core::Context::Background()));
  // A script made with an empty version exits with status 1, so it passes the checksum and fails
  // when it is run.
  Release(testing::Script(""));
  auto rec = u_.Install(core::Context::Background());
  ASSERT_FALSE(rec);
  EXPECT_EQ(testing::ReadAll(u_.ManagedPath()), testing::Script("2025.02.02"));
  // The old previous copy was the price of the attempt; the managed copy is whole.
  EXPECT_FALSE(std::filesystem::exists(u_.PreviousPath()));
}

TEST_F(UpdaterTest, WithoutVerifyTheVersionStaysEmpty) {
  // An empty function makes Install skip the run, so a build that cannot be executed here could
  // still be installed, with no version known.
  u_.verify = nullptr;
  std::vector<int64_t> received;
  // Keeps the first argument, the bytes received so far; the last report must equal the size of
  // the whole build.
  u_.progress = [&](int64_t r, int64_t) { received.push_back(r); };
  const std::string script = testing::Script("2025.03.03");
  Release(script);
  auto rec = u_.Install(core::Context::Background());
  ASSERT_TRUE(rec) << core::ErrorText(rec);
  EXPECT_EQ(rec->version, "");
  // Guards the call of back() below, which is undefined on an empty vector.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), static_cast<int64_t>(script.size()));
}

}  // namespace
}  // namespace dovrik::media::components
