/*
 * Checks the choice of build for the two helper tools and the reading of checksum files, with no
 * network and no disk. A Tool is built from a base address, a system and a processor; its asset
 * name then serves as the pattern for Branch, which Pick and Downgrade are tested against.
 * WorthUpdating is tested last as a table, since it joins the branch order, the digest and the age
 * of the installed build. PublishedSum is a free function, tested on texts in several layouts.
 */
#include "media/components/tool.h"

#include <gtest/gtest.h>

#include "media/components/components_testing.h"

namespace dovrik::media::components {
namespace {

using testing::k70;
using testing::k71;
using testing::kDev;
const std::string k710 = "ffmpeg-n7.10-latest-linux64-gpl-7.10.1.tar.xz";

TEST(Tools, AssetsBySystem) {
  // The base address is given without its final slash, and the expected base_url below has one:
  // asset names are appended to it directly.
  Tool deno = DenoTool("http://h/d/e/download", "linux", "amd64");
  EXPECT_EQ(deno.name, "deno");
  EXPECT_EQ(deno.base_url, "http://h/d/e/download/");
  EXPECT_EQ(deno.asset, "deno-x86_64-unknown-linux-gnu.zip");
  EXPECT_EQ(deno.sums, "deno-x86_64-unknown-linux-gnu.zip.sha256sum");
  EXPECT_EQ(deno.files, std::vector<std::string>{"deno"});
  EXPECT_FALSE(deno.stable);
  EXPECT_EQ(DenoTool("", "windows", "arm64").asset, "deno-aarch64-pc-windows-msvc.zip");
  EXPECT_EQ(DenoTool("", "darwin", "amd64").base_url, kDenoBaseURL);
  // A processor with no build gives an empty asset name rather than an error, and the checksum
  // name stays empty too instead of becoming a bare ".sha256sum".
  EXPECT_EQ(DenoTool("", "linux", "arm").asset, "");
  EXPECT_EQ(DenoTool("", "linux", "arm").sums, "");

  Tool ff = FFmpegTool("", "linux", "amd64");
  EXPECT_EQ(ff.base_url, kFFmpegBaseURL);
  EXPECT_EQ(ff.asset, kDev);
  EXPECT_EQ(ff.sums, "checksums.sha256");
  EXPECT_EQ(ff.files, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(FFmpegTool("", "linux", "arm64").asset, "ffmpeg-master-latest-linuxarm64-gpl.tar.xz");
  EXPECT_EQ(FFmpegTool("", "windows", "amd64").asset, "ffmpeg-master-latest-win64-gpl.zip");
  EXPECT_EQ(FFmpegTool("", "windows", "arm64").asset, "ffmpeg-master-latest-winarm64-gpl.zip");
  Tool none = FFmpegTool("", "windows", "386");
  EXPECT_EQ(none.asset, "");
  EXPECT_FALSE(none.stable);
}

TEST(Tools, BranchesAndPicks) {
  Tool ff = FFmpegTool("", "linux", "amd64");
  EXPECT_EQ(ff.Branch(k71), "7.1");
  EXPECT_EQ(ff.Branch(k710), "7.10");
  EXPECT_EQ(ff.Branch(kDev), "");
  EXPECT_EQ(ff.Branch("ffmpeg-n7.1-latest-win64-gpl-7.1.2.zip"), "");  // another system
  // The whole name has to match, so one more letter after the extension is enough to make it no
  // branch build.
  EXPECT_EQ(ff.Branch("ffmpeg-n7.1-latest-linux64-gpl-7.1.2.tar.xzz"), "");
  EXPECT_EQ(ff.Branch("ffmpeg-n7.1-latest-linux64-gpl-7.1.2xtarxxz"), "");  // dots are dots

  const std::string d = std::string(64, 'a');
  // The 8.0 build has the highest number, but its name is for win64, so the linux tool passes over
  // it and takes 7.1, the highest of its own.
  EXPECT_EQ(ff.Pick({{kDev, d}, {k70, d}, {k71, d}, {"ffmpeg-n8.0-latest-win64-gpl-8.0.zip", d}}),
            k71);
  // Major and minor compare as separate integers: 7.10 is minor 10 against minor 1. Read as
  // decimal fractions the two would be equal.
  EXPECT_EQ(ff.Pick({{kDev, d}, {k71, d}, {k710, d}}), k710);  // numbers, not texts
  EXPECT_EQ(ff.Pick({{kDev, d}}), kDev);
  // An empty list still yields a name, the tool's default asset, so a caller of Pick gets
  // something to ask for.
  EXPECT_EQ(ff.Pick({}), kDev);
  Tool win = FFmpegTool("", "windows", "amd64");
  EXPECT_EQ(win.Pick({{"ffmpeg-master-latest-win64-gpl.zip", d}}),
            "ffmpeg-master-latest-win64-gpl.zip");
  Tool deno = DenoTool("", "linux", "amd64");
  EXPECT_EQ(deno.Pick({{k71, d}}), deno.asset);
}

TEST(Tools, DowngradesAndUpdates) {
  Tool ff = FFmpegTool("", "linux", "amd64");
  EXPECT_EQ(ff.Downgrade(k71, k70),
            "the release lists the ffmpeg 7.0 branch, older than the installed 7.1");
  EXPECT_EQ(ff.Downgrade(k71, kDev),
            "the release lists no build of a release branch of ffmpeg for this system today, only "
            "the development one");
  EXPECT_EQ(ff.Downgrade(k70, k71), "");
  EXPECT_EQ(ff.Downgrade(k71, k71), "");
  // A development build has no branch number, so no listed branch counts as older than it.
  EXPECT_EQ(ff.Downgrade(kDev, k70), "");
  EXPECT_EQ(DenoTool("", "linux", "amd64").Downgrade(k71, k70), "");

  const core::Time at = core::Time(std::chrono::seconds(1'750'000'000));
  // The record carries the digest of 64 "a"; in the table, "same" therefore means the installed
  // build itself and "other" a rebuilt or different one.
  auto installed = [&](const std::string& asset) {
    return std::optional<Installed>(
        Installed{.sha256 = std::string(64, 'a'), .asset = asset, .installed_at = at});
  };
  const std::string same(64, 'a'), other(64, 'b');
  const auto day = std::chrono::hours(24);
  struct Case {
    const char* what;
    std::optional<Installed> rec;
    std::string listed, digest;
    // Time passed since the installation; an empty value is zero, which shows that the update is
    // wanted at once and not after a wait.
    core::Duration after;
    bool want;
  };
  // A higher branch, or a branch after a development build, is taken at once. A new digest on the
  // same branch waits until more than 30 days have passed: day 30 is still too early, day 31 is
  // not. A step down is refused even after 400 days.
  for (const Case& c : std::vector<Case>{
           {"nothing installed", std::nullopt, kDev, other, {}, true},
           {"same build", installed(k71), k71, same, 400 * day, false},
           {"older branch", installed(k71), k70, other, 400 * day, false},
           {"only a development build", installed(k71), kDev, other, 400 * day, false},
           {"development to branch", installed(kDev), k70, other, {}, true},
           {"higher branch", installed(k70), k71, other, {}, true},
           {"same branch, soon", installed(k71), k71, other, 29 * day, false},
           {"same branch, exactly 30 days", installed(k71), k71, other, 30 * day, false},
           {"same branch, a month on", installed(k71), k71, other, 31 * day, true},
           {"new development build, soon", installed(kDev), kDev, other, day, false},
           {"new development build, later", installed(kDev), kDev, other, 31 * day, true},
       }) {
    EXPECT_EQ(ff.WorthUpdating(c.rec, c.listed, c.digest, at + c.after), c.want) << c.what;
  }
}

TEST(Tools, PublishedSums) {
  const std::string a(64, 'a'), b(64, 'b');
  // Six letters and 58 zeros make the 64 digits of a SHA-256; the capitals show that the result
  // comes back in lower case.
  const std::string upper = "ABCDEF" + std::string(58, '0');
  const std::string asset = "deno-x86_64-unknown-linux-gnu.zip";
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> want;
  };
  // A line naming the asset wins over an earlier digest. Without one, a digest counts when it is
  // the sole distinct value in the text, so a repeated one passes and two different ones do not. A
  // lone digest on a line that names another file is refused as well.
  for (const Case& c : std::vector<Case>{
           {"a line naming the asset", a + "  other\n" + b + "  " + asset + "\n", b},
           {"a bare digest", a + "\n", a},
           {"another layout", "SHA256 (" + asset + ") = " + upper + "\r\n",
            core::AsciiLower(upper)},
           {"one digest twice", "Hash: " + a + "\nagain " + a + " x y\n", a},
           {"two digests, no line", "Hash: " + a + "\nHash: " + b + "\n", std::nullopt},
           {"a line for another asset only", a + "  something-else.zip\n", std::nullopt},
           {"nothing", "", std::nullopt},
           {"65 digits are no digest", a + "a\n", std::nullopt},
       }) {
    EXPECT_EQ(PublishedSum(c.file, asset), c.want) << c.what;
  }
}

}  // namespace
}  // namespace dovrik::media::components
