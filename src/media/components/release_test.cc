/*
 * Exercises the release machinery against loopback servers and checks both the results and the
 * requests that reached those servers. Pure text helpers are tested first with literal tables,
 * then tag lookup and the redirect guard, then the host slot, the resumable download and the
 * installation record. In the download tests a release server redirects to a second, download
 * server whose routes are scripted to reset, refuse or change size. Request logs and a recording
 * clock then show how many attempts were made, from which offset and after which waits.
 */
#include "media/components/release.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/classify.h"
#include "core/errors.h"
#include "media/components/components_testing.h"
#include "platform/fs.h"
#include "support/counting_factory.h"

namespace dovrik::media::components {
namespace {

using testing::FakeReleases;
using testing::TaskErrOf;
using testing::WaitRecorder;

const std::string kHexA(64, 'a');
// Exactly 64 digits (60 + 4) in mixed case, so a parser that accepts the digest but forgets to
// lower-case it gives a different value than the expected literal.
const std::string kHexB = std::string(60, 'B') + "C0d9";

// Each rejected line breaks a single rule: one digit too few, a third field, or 64 characters that
// are not all hexadecimal. The name yt-dlp appears twice with different digests, so the result
// also shows which line was kept.
TEST(ParseSums, KeepsOnlyDigestAndNameLines) {
  const std::string text = kHexA + "  yt-dlp\n" +                //
                           kHexB + " *yt-dlp.exe\r\n" +          // binary mark, upper case, CRLF
                           std::string(63, 'a') + "  short\n" +  // 63 digits
                           kHexA + "  three fields\n" +          //
                           "zz" + std::string(62, 'a') + "  nothex\n" +  //
                           "\n" + kHexB + "  yt-dlp\n";                  // a later line wins
  auto sums = ParseSums(text);
  EXPECT_EQ(
      sums,
      (std::map<std::string, std::string>{
          {"yt-dlp", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc0d9"},
          {"yt-dlp.exe", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbc0d9"}}));

  // A line past 64 KiB ends the reading.
  auto cut = ParseSums(kHexA + "  first\n" + std::string(70000, 'x') + "\n" + kHexA + "  after\n");
  // The 70,000-character line exceeds 65,536, so reading stops there. The valid line behind it is
  // lost while the entry already parsed is kept: a partial map, not an empty one.
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut.contains("first"));
}

TEST(CompareVersions, NumbersThenTexts) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The first row separates numeric from text order: 10 is greater than 9 as a number, but "10"
  // sorts before "9" as text. In the 2.1.0 against 2.1 row the third parts are "0" and the empty
  // text, so they are compared as texts and the longer version wins; a trailing zero is therefore
  // not ignored.
  for (const Case& c : std::vector<Case>{
           {"2025.10.22", "2025.9.5", 1},
           {"2025.01.01", "2025.1.1", 0},
           {"v2.1.0", "2.1.0", 0},
           {"2.1.0", "2.1", 1},
           {"2.1", "2.1.0", -1},
           {"1.2.beta", "1.2.alpha", 1},
           {"1.2.3", "1.2.x", -1},  // "3" and "x" compare as texts
           {"", "0", -1},
           {"7.1", "7.1", 0},
           {"-1", "0", -1},
       }) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which a comparison treating its left and right
    // sides differently, for instance over a missing part, would not do.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseNames, ProjectsPreviousNamesAndProcessors) {
  EXPECT_EQ(ProjectOf("/yt-dlp/yt-dlp/releases/latest/download/x"), "yt-dlp/yt-dlp");
  // Slashes are trimmed from both ends before segments are counted, so the doubled leading slash
  // does not produce an empty first segment.
  EXPECT_EQ(ProjectOf("//a/"), "a");
  EXPECT_EQ(ProjectOf(""), "");
  EXPECT_EQ(PreviousName("/t/yt-dlp"), "/t/yt-dlp.previous");
  EXPECT_EQ(PreviousName("/t/yt-dlp.exe"), "/t/yt-dlp.previous.exe");
  // The dot belongs to the folder a.b, not to the file name. Searching the whole path for the last
  // dot would insert the suffix inside the folder name and point to another directory.
  EXPECT_EQ(PreviousName("/a.b/ffmpeg"), "/a.b/ffmpeg.previous");
  EXPECT_EQ(ArchOfMachine("x86_64"), "amd64");
  EXPECT_EQ(ArchOfMachine("aarch64"), "arm64");
  EXPECT_EQ(ArchOfMachine("armv7l"), "arm");
  EXPECT_EQ(ArchOfMachine("i686"), "386");
  EXPECT_EQ(ArchOfMachine("riscv64"), "riscv64");
}

// Four routes fail in different ways: an answer that is no redirect, a redirect without a tag
// part, one whose tag is empty, and an error status. The first three are unsupported, while the
// 503 keeps its own server-error kind, so a caller can tell an outage from an unexpected page.
TEST(LatestTag, ReadsTheTagFromTheRedirect) {
  FakeReleases fr;
  ASSERT_TRUE(fr.ok());
  auto& rel = fr.release();
  // The target ends with a slash, so taking the text after the last slash without trimming would
  // yield an empty tag instead of v2025.10.22.
  ASSERT_TRUE(
      rel.SetRoute({{"path", "/p/a/latest"}, {"redirect", "/p/a/releases/tag/v2025.10.22/"}}));
  ASSERT_TRUE(rel.SetRoute({{"path", "/p/b/latest"}, {"status", 200}, {"body", "<html>"}}));
  ASSERT_TRUE(rel.SetRoute({{"path", "/p/c/latest"}, {"redirect", "/p/c/releases"}}));
  ASSERT_TRUE(rel.SetRoute({{"path", "/p/d/latest"}, {"redirect", "/p/d/releases/tag/"}}));
  ASSERT_TRUE(rel.SetRoute({{"path", "/p/e/latest"}, {"status", 503}, {"retry_after", "7"}}));
  const auto bg = core::Context::Background();

  auto tag = LatestTag(bg, fr.Client(), rel.Url("/p/a/latest"));
  ASSERT_TRUE(tag) << core::ErrorText(tag);
  EXPECT_EQ(*tag, "v2025.10.22");
  auto log = rel.Log("/p/a/latest");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("User-Agent"), "Dovrik-component-updater");
  EXPECT_FALSE(log[0].HasHeader("Range"));
  EXPECT_EQ(rel.RequestCount("/p/a/releases/tag/v2025.10.22/"), 0u);  // not followed

  struct Case {
    const char* path;
    core::ErrorKind kind;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"/p/b/latest", core::ErrorKind::kUnsupported,
            "cannot determine the latest release version"},
           {"/p/c/latest", core::ErrorKind::kUnsupported,
            "unexpected redirect for the latest release"},
           {"/p/d/latest", core::ErrorKind::kUnsupported,
            "unexpected redirect for the latest release"},
           {"/p/e/latest", core::ErrorKind::kServerError, "503 Service Unavailable"},
       }) {
    auto r = LatestTag(bg, fr.Client(), rel.Url(c.path));
    auto te = TaskErrOf(r);
    ASSERT_TRUE(te) << c.path << ": " << core::ErrorText(r);
    EXPECT_EQ(te->kind, c.kind) << c.path;
    EXPECT_EQ(te->message, c.message) << c.path;
    EXPECT_EQ(te->op, "update");
  }
  // A scheme other than http or https is reported as invalid input, a different kind from what a
  // server's bad answer gives.
  auto bad = LatestTag(bg, fr.Client(), "ftp://127.0.0.1/x");
  ASSERT_TRUE(TaskErrOf(bad));
  EXPECT_EQ(TaskErrOf(bad)->message, "invalid release URL");
  EXPECT_EQ(TaskErrOf(bad)->kind, core::ErrorKind::kInvalidInput);
}

TEST(ReleaseRequest, GuardsRedirectsOfTheReleaseHost) {
  FakeReleases fr;
  ASSERT_TRUE(fr.ok());
  auto& rel = fr.release();
  const std::string p = FakeReleases::kProject;
  // Another project of the release host, named in another case or not.
  ASSERT_TRUE(rel.SetRoute(
      {{"path", p + "/latest/download/moved"}, {"redirect", "/Other/Tool/releases/x"}}));
  // This target differs from the first request's project only in letter case, so the hop counts as
  // staying inside the project and must be followed.
  ASSERT_TRUE(rel.SetRoute({{"path", p + "/latest/download/case"},
                            {"redirect", "/YT-DLP/Yt-Dlp/releases/download/v1/case"}}));
  ASSERT_TRUE(rel.SetRoute(
      {{"path", "/YT-DLP/Yt-Dlp/releases/download/v1/case"}, {"body", "same project"}}));
  ASSERT_TRUE(rel.SetRoute({{"path", "/Other/Tool/releases/x"}, {"body", "never"}}));
  fr.Publish("elsewhere", "from the download host");
  const auto bg = core::Context::Background();

  auto moved = HttpGetFrom(bg, fr.Client(), fr.Base() + "moved", false, 0);
  auto te = TaskErrOf(moved);
  ASSERT_TRUE(te) << core::ErrorText(moved);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_EQ(te->message,
            "the release of 127.0.0.1/yt-dlp/yt-dlp now redirects to 127.0.0.1/Other/Tool: Dovrik "
            "does not take tools from another project than the one it names (a newer Dovrik knows "
            "the new address)");
  EXPECT_TRUE(core::As<ProjectMovedError>(moved.error()));
  // The other project's route would have answered, so a count of zero proves that the guard stops
  // the chain before the hop is requested, not after its answer arrives.
  EXPECT_EQ(rel.RequestCount("/Other/Tool/releases/x"), 0u);

  // Offset 5 cuts "same " from the first body and "from " from the second, leaving "project" and
  // "the download host". The second name also shows that a hop to a different host is outside the
  // project check.
  for (const char* name : {"case", "elsewhere"}) {
    auto r = HttpGetFrom(bg, fr.Client(), fr.Base() + name, false, 5);
    ASSERT_TRUE(r) << name << ": " << core::ErrorText(r);
    EXPECT_EQ(r->resp.status, 206) << name;
    auto body = r->resp.ReadAll(1 << 20);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, name == std::string("case") ? std::string("project")
                                                 : std::string("the download host"));
  }
  // This log belongs to the download server, so it shows that the Range and User-Agent headers
  // survive the redirect to another host. Without the range there, a resumed download would start
  // again from byte 0.
  auto hops = fr.Fetches("elsewhere");
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].range, "bytes=5-");
  EXPECT_EQ(hops[0].Header("User-Agent"), "Dovrik-component-updater");
}

TEST(ReleaseRequest, RefusesARedirectFromHttpsToHttp) {
  auto tls = testsupport::HTTPTestServer::Start({.tls = true});
  // The plain server has another address than the release host 127.0.0.1. The project guard does
  // not cover such a hop, so the refusal below has to come from the scheme check.
  auto plain = testsupport::HTTPTestServer::Start({.host = "127.0.0.2"});
  ASSERT_TRUE(tls && plain);
  ASSERT_TRUE((*plain)->SetRoute({{"path", "/sums"}, {"body", "unprotected"}}));
  ASSERT_TRUE((*tls)->SetRoute({{"path", "/p/q/down"}, {"redirect", (*plain)->Url("/sums")}}));
  ASSERT_TRUE((*tls)->SetRoute({{"path", "/p/q/safe"}, {"body", "protected"}}));
  fetch::testing::LoopbackFetch lb((*tls)->CAFile());
  ReleaseClient rc{.http = lb.factory(), .host = "127.0.0.1"};

  // Fetching over https must succeed first; otherwise a certificate problem could make the second
  // request fail and hide whether the redirect was refused.
  auto safe = FetchSmall(core::Context::Background(), rc, (*tls)->Url("/p/q/safe"), 100);
  ASSERT_TRUE(safe) << core::ErrorText(safe);
  EXPECT_EQ(*safe, "protected");
  auto down = FetchSmall(core::Context::Background(), rc, (*tls)->Url("/p/q/down"), 100);
  auto te = TaskErrOf(down);
  ASSERT_TRUE(te) << core::ErrorText(down);
  EXPECT_EQ(te->kind, core::ErrorKind::kUnsupported);
  EXPECT_NE(te->message.find("not https"), std::string::npos) << te->message;
  EXPECT_EQ((*plain)->RequestCount("/sums"), 0u);
}

TEST(ReleaseRequest, HoldsTheHostSlotUntilTheAnswerIsClosed) {
  FakeReleases fr;
  ASSERT_TRUE(fr.ok());
  // The first two answers are cut after 50,000 bytes; later ones have a reset point far beyond the
  // 200,000-byte body and so finish. The direct request below uses up the first answer, which
  // leaves one reset for FetchAsset and explains its single wait.
  fr.Publish(
      "slot", std::string(200'000, 's'),
      {{"reset_after", 50'000}, {"next_after", 2}, {"next", {{"reset_after", 100'000'000}}}});
  ASSERT_TRUE(fr.release().SetRoute(
      {{"path", std::string(FakeReleases::kProject) + "/latest/download/moved"},
       {"redirect", "/a/b/c"}}));
  auto counting = std::make_shared<testsupport::CountingFactory>(fr.factory());
  WaitRecorder clock;
  ReleaseClient rc{.http = counting, .host = "127.0.0.1", .clock = &clock};
  const auto bg = core::Context::Background();
  {
    auto open = HttpGetFrom(bg, rc, fr.Base() + "slot", false, 0);
    ASSERT_TRUE(open) << core::ErrorText(open);
    EXPECT_EQ(counting->held.load(), 1);
    open->Close();
    EXPECT_EQ(counting->held.load(), 0);
    open->Close();  // once only
    EXPECT_EQ(counting->held.load(), 0);
  }
  // The guard's refusal returns no response that could be closed, so the request itself has to
  // give the slot back on this path.
  EXPECT_FALSE(HttpGetFrom(bg, rc, fr.Base() + "moved", false, 0));
  EXPECT_EQ(counting->held.load(), 0);
  platform::ScopedTempDir dir;
  auto got = FetchAsset(bg, rc, fr.Base() + "slot", dir.Path(), nullptr, ".slot-*");
  ASSERT_TRUE(got) << core::ErrorText(got);
  EXPECT_EQ(clock.Waits().size(), 1u);  // the reset attempt gave its slot back too
  EXPECT_EQ(counting->held.load(), 0);
}

// Shares a pair of servers, a recording clock and a temporary directory among the download tests.
// GoogleTest builds a new fixture for each test, so routes, waits and files do not carry over
// between tests.
class FetchAssetTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against servers
  // that failed to start.
  void SetUp() override { ASSERT_TRUE(fr_.ok()); }
  // A null clock selects the fixture's own recorder. The table test passes one per case instead,
  // because recorded waits would otherwise add up across cases.
  core::Result<FetchedAsset> Fetch(const std::string& name, ProgressFunc progress = nullptr,
                                   const WaitRecorder* clock = nullptr) {
    return FetchAsset(core::Context::Background(), fr_.Client(clock ? clock : &clock_),
                      fr_.Base() + name, dir_.Path(), progress, ".x-download-*.bin");
  }
  static std::vector<int64_t> WaitSeconds(const WaitRecorder& clock) {
    std::vector<int64_t> out;
    for (auto d : clock.Waits()) {
      // The cast truncates to whole seconds, so a wait of 1.9 s would be listed as 1.
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    return out;
  }

  FakeReleases fr_;
  WaitRecorder clock_;
  platform::ScopedTempDir dir_;
};

// The digest and the bytes are checked separately: the file could be right while the running hash
// had missed or repeated bytes around the resume point.
TEST_F(FetchAssetTest, AResetTransferResumesFromWhatItHolds) {
  const int64_t size = 900'000;
  const nlohmann::json gen = {{"seed", 3}, {"size", size}};
  fr_.Redirect("asset");
  ASSERT_TRUE(fr_.downloads().SetRoute({{"path", "/files/asset"},
                                        {"generate", gen},
                                        {"reset_after", 300'000},
                                        {"next_after", 1},
                                        {"next", {{"reset_after", 100'000'000}}}}));
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto got = Fetch("asset", [&](int64_t r, int64_t t) { seen.emplace_back(r, t); });
  ASSERT_TRUE(got) << core::ErrorText(got);
  EXPECT_EQ(got->sha256, testsupport::GeneratedSHA256(3, 0, size));
  EXPECT_EQ(testing::ReadAll(got->path), testsupport::GeneratedBytes(3, 0, size));
  EXPECT_TRUE(got->path.starts_with(dir_.Path() + "/.x-download-") && got->path.ends_with(".bin"));

  auto log = fr_.Fetches("asset");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "");
  ASSERT_TRUE(log[1].range.starts_with("bytes=")) << log[1].range;
  const int64_t resumed = std::stoll(log[1].range.substr(6));
  EXPECT_GT(resumed, 0);
  // The offset is a range, not a fixed number, because a reset may discard bytes that the server
  // sent but the client had not yet read. Rebuilding the header from the parsed number then shows
  // that the range is open-ended, with nothing after the dash.
  EXPECT_LE(resumed, 300'000);
  EXPECT_EQ(log[1].range, fmt::format("bytes={}-", resumed));
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(WaitSeconds(clock_), (std::vector<int64_t>{1}));
  ASSERT_FALSE(seen.empty());
  // The total must stay the size of the whole asset. After resuming at 300,000, the partial answer
  // carries just 600,000 bytes, and reporting that as the total would let received exceed it.
  EXPECT_EQ(seen.back(), std::make_pair(size, size));
}

// The server answers the ranged request with 200 and the full body. The bytes already held and
// their hash state must be dropped; appending after 200,000 held bytes would give a 900,000-byte
// file instead of 700,000.
TEST_F(FetchAssetTest, AnIgnoredRangeRestartsTheFile) {
  const int64_t size = 700'000;
  fr_.Redirect("asset");
  ASSERT_TRUE(fr_.downloads().SetRoute({{"path", "/files/asset"},
                                        {"generate", {{"seed", 5}, {"size", size}}},
                                        {"ranges", false},
                                        {"reset_after", 200'000},
                                        {"next_after", 1},
                                        {"next", {{"reset_after", 100'000'000}}}}));
  auto got = Fetch("asset");
  ASSERT_TRUE(got) << core::ErrorText(got);
  EXPECT_EQ(testing::ReadAll(got->path), testsupport::GeneratedBytes(5, 0, size));
  EXPECT_EQ(got->sha256, testsupport::GeneratedSHA256(5, 0, size));
  auto log = fr_.Fetches("asset");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].range, "");
  EXPECT_EQ(log[1].status, 200);
}

TEST_F(FetchAssetTest, FailuresLeaveNoFile) {
  struct Case {
    const char* name;
    nlohmann::json route;
    size_t requests;
    std::vector<int64_t> waits;
    core::ErrorKind kind;
    const char* message;
  };
  // Waits are one fewer than requests, since nothing follows the last attempt: six requests give
  // five waits. A 404 is final at once. In "changed" the reset is retried, but the second answer
  // announces 600,001 bytes instead of 600,000, and that mismatch ends the download without a
  // third attempt.
  const std::vector<Case> cases = {
      {"changed",
       {{"generate", {{"seed", 1}, {"size", 600'000}}},
        {"reset_after", 100'000},
        {"next_after", 1},
        {"next", {{"generate", {{"seed", 1}, {"size", 600'001}}}, {"reset_after", 100'000'000}}}},
       2,
       {1},
       core::ErrorKind::kUnsupported,
       "release asset too large or changed during the download"},
      {"busy",
       {{"status", 503}},
       6,
       {1, 2, 4, 8, 16},
       core::ErrorKind::kServerError,
       "503 Service Unavailable"},
      {"gone", {{"status", 404}}, 1, {}, core::ErrorKind::kNotFound, "404 Not Found"},
      {"huge",
       {{"generate", {{"seed", 1}, {"size", 536'870'913}}}},
       1,
       {},
       core::ErrorKind::kUnsupported,
       "release asset too large or changed during the download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitRecorder clock;
    fr_.Redirect(c.name);
    nlohmann::json route = c.route;
    route["path"] = std::string("/files/") + c.name;
    ASSERT_TRUE(fr_.downloads().SetRoute(route));
    auto got = Fetch(c.name, nullptr, &clock);
    auto te = TaskErrOf(got);
    ASSERT_TRUE(te) << core::ErrorText(got);
    EXPECT_EQ(te->kind, c.kind);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(fr_.Fetches(c.name).size(), c.requests);
    EXPECT_EQ(WaitSeconds(clock), c.waits);
    // All cases use the same directory, so a leftover temporary file fails its own case and the
    // ones after it.
    EXPECT_EQ(testing::ListDir(dir_.Path()), std::vector<std::string>{});
  }
}

// Without a length the end of the body is the only sign of completion, so the download must
// succeed with the total still unknown instead of taking -1 for a mismatch.
TEST_F(FetchAssetTest, ABodyWithoutLengthEndsWhereTheServerStops) {
  fr_.Publish("open", "all of it", {{"no_length", true}});
  std::vector<int64_t> totals;
  auto got = Fetch("open", [&](int64_t, int64_t t) { totals.push_back(t); });
  ASSERT_TRUE(got) << core::ErrorText(got);
  EXPECT_EQ(testing::ReadAll(got->path), "all of it");
  EXPECT_EQ(got->sha256, testsupport::SHA256Hex("all of it"));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), -1);
}

TEST(MetaFile, WritesMembersInOrderAndReadsThemBack) {
  platform::ScopedTempDir dir;
  const std::string path = dir.Path() + "/yt-dlp.json";
  // A missing record is a success holding no value, whereas the malformed file at the end of this
  // test is an error. Callers must therefore check both the result and the optional inside it.
  auto none = ReadMeta(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Installed rec{.version = "2025.10.22",
                .path = dir.Path() + "/yt-dlp",
                .sha256 = kHexA,
                .asset = "yt-dlp_linux",
                .installed_at = core::Time(std::chrono::milliseconds(1'760'000'000'250))};
  ASSERT_TRUE(WriteMetaFile(dir.Path(), path, rec));
  // Compares the exact text, fixing member order, indentation and the lack of a final newline. The
  // empty previous member is absent, and the 250 ms fraction is written as .25 without its
  // trailing zero.
  EXPECT_EQ(testing::ReadAll(path), "{\n  \"version\": \"2025.10.22\",\n  \"path\": \"" + rec.path +
                                        "\",\n  \"sha256\": \"" + kHexA +
                                        "\",\n  \"asset\": \"yt-dlp_linux\",\n  \"installedAt\": "
                                        "\"2025-10-09T08:53:20.25Z\"\n}");
  rec.previous = dir.Path() + "/yt-dlp.previous";
  ASSERT_TRUE(WriteMetaFile(dir.Path(), path, rec));
  auto back = ReadMeta(path);
  ASSERT_TRUE(back && back->has_value()) << core::ErrorText(back);
  EXPECT_EQ((*back)->previous, rec.previous);
  EXPECT_EQ((*back)->installed_at, rec.installed_at);
  EXPECT_EQ((*back)->sha256, kHexA);
  // After two writes the record is the sole entry, so neither write left its temporary file behind
  // and the second replaced the first.
  EXPECT_EQ(testing::ListDir(dir.Path()), std::vector<std::string>{"yt-dlp.json"});

  ASSERT_TRUE(platform::WriteFileAtomic(path, "{not json", 0644));
  EXPECT_FALSE(ReadMeta(path));
}

}  // namespace
}  // namespace dovrik::media::components
