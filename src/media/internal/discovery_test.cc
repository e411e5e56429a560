// Tool discovery and the tool locator over stand-in tools on a search path of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.h"
#include "media/internal/media_testing.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;

std::shared_ptr<const core::TaskError> TaskErrorOf(const core::Error& err) {
  auto te = core::AsTaskError(err);
  return te;
}

int Probes(const MediaHome& h) {
  std::error_code ec;
  if (!std::filesystem::exists(h.bin() + "/probes", ec)) return 0;
  std::string text = components::testing::ReadAll(h.bin() + "/probes");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(VersionRules, NodeMajorAndTheDatedReleases) {
  EXPECT_EQ(NodeMajor("20.11.1"), 20);
  EXPECT_EQ(NodeMajor("18"), 18);
  // A leading letter is not skipped: the head "v20" fails at its first character and the whole
  // result is 0.
  EXPECT_EQ(NodeMajor("v20.1"), 0);
  EXPECT_EQ(NodeMajor(""), 0);
  struct Case {
    const char* version;
    bool takes;
  };
  // The first row is the oldest release accepted and the fourth is one day short of it. "2026.1.3"
  // shows that months and days without a leading zero are valid. The last two rows fail on the
  // date pattern, before any comparison.
  for (const Case& c : std::vector<Case>{{"2025.11.12", true},
                                         {"2025.11.20", true},
                                         {"2026.1.3", true},
                                         {"2025.11.11", false},
                                         {"2023.03.04", false},
                                         {"1.2.3", false},
                                         {"nightly", false}}) {
    EXPECT_EQ(TakesJSRuntime(c.version), c.takes) << c.version;
  }
}

TEST(ToolVersion, ReadsTheFirstDottedVersionAndNamesFailures) {
  MediaHome h;
  // The match starts at the first digit and stops before "-beta", so neither the "v" nor the
  // suffix may show up in the result.
  h.Tool("good", testing::Prints("tool v1.22.3-beta"));
  // Runs without error but prints nothing to match, which has to give another message than a tool
  // that fails to run.
  h.Tool("mute", testing::Prints("no digits here"));
  h.Tool("broken", components::testing::Script(""));
  auto good = ToolVersion(core::Context::Background(), h.bin() + "/good");
  EXPECT_EQ(good.value_or(""), "1.22.3");
  auto mute = ToolVersion(core::Context::Background(), h.bin() + "/mute");
  ASSERT_FALSE(mute);
  EXPECT_EQ(TaskErrorOf(mute.error())->message, "mute printed no version");
  EXPECT_EQ(TaskErrorOf(mute.error())->kind, core::ErrorKind::kToolMissing);
  auto broken = ToolVersion(core::Context::Background(), h.bin() + "/broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(TaskErrorOf(broken.error())->message, "cannot run broken --version");
  EXPECT_EQ(TaskErrorOf(broken.error())->op, "probe");
  // The context has ended before the call, and the tool itself works. The error must be the
  // caller's cancellation, not a missing tool.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto cancelled = ToolVersion(ctx, h.bin() + "/good");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled)) << cancelled.error().Message();
}

TEST(FindYtDlp, TakesTheSettingThenTheManagedCopyThenThePath) {
  MediaHome h;
  Service& s = h.Start();
  // Nothing is installed yet, so every source is tried and the general message comes back.
  auto none = s.discovery().YtDlp();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), ytdlp::MissingYtDlpError().Message());

  // An old release is good enough here: the search looks at files only and leaves the version to
  // YtdlpUnfit and JsRuntimes.
  h.Tool("yt-dlp", testing::kYtDlpOld);
  auto on_path = s.discovery().YtDlp();
  ASSERT_TRUE(on_path) << testing::Failure(on_path);
  EXPECT_EQ(on_path->path, h.bin() + "/yt-dlp");
  EXPECT_EQ(on_path->source, "path");
  EXPECT_EQ(on_path->dir, h.data() + "/tmp/ytdlp-cwd");

  // The copy on the search path stays where it is, so this result proves the order and not just
  // that a managed copy is found.
  h.Managed("yt-dlp", testing::kYtDlpNew);
  auto managed = s.discovery().YtDlp();
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->path, h.tools() + "/yt-dlp");
  EXPECT_EQ(managed->source, "managed");

  // A configured path that is no executable file fails without trying the managed copy.
  std::filesystem::create_directories(h.dir.Path() + "/folder");
  // One entry exists but is a folder, the other does not exist; both must be refused in the same
  // words.
  for (const std::string& configured : {h.dir.Path() + "/folder", h.dir.Path() + "/missing"}) {
    // The blanks around the path must be trimmed, as the expected message holds the bare path.
    h.box.Change([&](core::Settings& st) { st.media.yt_dlp_path = "  " + configured + " "; });
    auto refused = s.discovery().YtDlp();
    ASSERT_FALSE(refused);
    auto te = TaskErrorOf(refused.error());
    EXPECT_EQ(te->kind, core::ErrorKind::kToolMissing);
    EXPECT_EQ(te->op, "probe");
    EXPECT_EQ(te->message,
              "the configured media.ytDlpPath does not exist or is not executable: " + configured);
  }
  // A file without execute permission is refused as well.
  ASSERT_TRUE(platform::WriteFileAtomic(h.dir.Path() + "/plain", testing::kYtDlpNew, 0644));
  h.box.Change([&](core::Settings& st) { st.media.yt_dlp_path = h.dir.Path() + "/plain"; });
  EXPECT_FALSE(s.discovery().YtDlp());
  // The same file that was found as "path" above is now reported as "settings", and it wins over
  // the managed copy that is still installed.
  h.box.Change([&](core::Settings& st) { st.media.yt_dlp_path = h.bin() + "/yt-dlp"; });
  auto configured = s.discovery().YtDlp();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->source, "settings");
}

TEST(FindYtDlp, ThePythonModuleIsProbedOncePerMinute) {
  MediaHome h;
  Service& s = h.Start();
  // This miss matters for what follows: it starts the minute during which Python is not looked for
  // again.
  auto missing = s.discovery().YtDlp();
  ASSERT_FALSE(missing);
  h.Tool("python3", testing::PythonWithYtDlp("2025.11.20"));
  // The failed probe is remembered: no Python runs within the minute.
  EXPECT_FALSE(s.discovery().YtDlp());
  // The count of 0 shows that the answer came from memory, and not from a python3 that was tried
  // and failed.
  EXPECT_EQ(Probes(h), 0);

  // One second past the limit of 60, so the remembered miss is stale and the new python3 is found.
  h.clock.Advance(std::chrono::seconds(61));
  auto py = s.discovery().YtDlp();
  ASSERT_TRUE(py) << testing::Failure(py);
  EXPECT_EQ(py->path, h.bin() + "/python3");
  EXPECT_EQ(py->args, (std::vector<std::string>{"-m", "yt_dlp"}));
  EXPECT_EQ(py->source, "python");
  EXPECT_EQ(Probes(h), 1);
  // Asked again with the clock unmoved: the hit is remembered just as the miss was, and the count
  // stays at 1.
  ASSERT_TRUE(s.discovery().YtDlp());
  EXPECT_EQ(Probes(h), 1);
  // The folder was made by the probe, which runs inside it.
  EXPECT_TRUE(std::filesystem::is_directory(h.data() + "/tmp/ytdlp-cwd"));

  // The locator gives no interpreter to callers that need an executable.
  auto located = s.discovery().LocateTool("yt-dlp");
  ASSERT_FALSE(located);
  EXPECT_EQ(TaskErrorOf(located.error())->message,
            "yt-dlp is only available as a Python module (" + h.bin() + "/python3 -m yt_dlp)");
}

TEST(FindFFmpeg, SettingFolderOrFileThenManagedThenPath) {
  MediaHome h;
  Service& s = h.Start();
  // With no ffmpeg anywhere, the error has to tell the user how to get one.
  auto none = s.discovery().FindFFmpeg();
  ASSERT_FALSE(none);
  EXPECT_EQ(TaskErrorOf(none.error())->op, "postprocess");
  EXPECT_EQ(TaskErrorOf(none.error())->message,
            "ffmpeg was not found; install the video tools (Settings > Video & audio > Video "
            "tools, or \"dovrik tools install\") or set media.ffmpegPath");

  h.Tool("ffmpeg", testing::kFFmpeg);
  auto path_only = s.discovery().FindFFmpeg();
  ASSERT_TRUE(path_only);
  EXPECT_EQ(path_only->source, "path");
  // A missing ffprobe leaves its field empty and does not turn the result into a failure.
  EXPECT_EQ(path_only->ffprobe, "");
  h.Tool("ffprobe", testing::kFFprobe);
  // The new file is seen at once, since FindFFmpeg keeps no cache.
  EXPECT_EQ(s.discovery().FindFFmpeg()->ffprobe, h.bin() + "/ffprobe");

  // Only ffmpeg is managed at this point, so the two programs of one result come from different
  // places while the source names that of ffmpeg.
  h.Managed("ffmpeg", testing::kFFmpeg);
  auto managed = s.discovery().FindFFmpeg();
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->ffmpeg, h.tools() + "/ffmpeg");
  EXPECT_EQ(managed->ffprobe, h.bin() + "/ffprobe") << "no managed ffprobe: the path's";
  EXPECT_EQ(managed->source, "managed");

  const std::string folder = h.dir.Path() + "/ff";
  components::testing::WriteExecutable(folder + "/ffmpeg", testing::kFFmpeg);
  components::testing::WriteExecutable(folder + "/ffprobe", testing::kFFprobe);
  // A folder without ffprobe, for the rows that have to fall back to the search path.
  components::testing::WriteExecutable(h.dir.Path() + "/lone/ffmpeg", testing::kFFmpeg);
  struct Case {
    std::string setting, ffmpeg, ffprobe, error;
  };
  // Covers a folder, a file inside it, a file with no ffprobe beside it, a missing path and a
  // folder without ffprobe. The missing path is no directory, so the message names it as set, with
  // no "/ffmpeg" added. Managed and search path copies are still present, so that row also proves
  // that a bad setting has no fallback.
  for (const Case& c : std::vector<Case>{
           {folder, folder + "/ffmpeg", folder + "/ffprobe", ""},
           {folder + "/ffmpeg", folder + "/ffmpeg", folder + "/ffprobe", ""},
           {h.dir.Path() + "/lone/ffmpeg", h.dir.Path() + "/lone/ffmpeg", h.bin() + "/ffprobe",
            ""},
           {h.dir.Path() + "/nothing", "", "",
            "the configured media.ffmpegPath does not exist or is not executable: " +
                h.dir.Path() + "/nothing"},
           {h.dir.Path() + "/lone", h.dir.Path() + "/lone/ffmpeg", h.bin() + "/ffprobe", ""}}) {
    SCOPED_TRACE(c.setting);
    h.box.Change([&](core::Settings& st) { st.media.ffmpeg_path = c.setting; });
    auto found = s.discovery().FindFFmpeg();
    // An empty error column marks a row that has to succeed.
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(TaskErrorOf(found.error())->message, c.error);
      continue;
    }
    ASSERT_TRUE(found) << testing::Failure(found);
    EXPECT_EQ(found->ffmpeg, c.ffmpeg);
    EXPECT_EQ(found->ffprobe, c.ffprobe);
    EXPECT_EQ(found->source, "settings");
  }
}

TEST(JSRuntime, ManagedDenoThenPathDenoThenNodeFrom20) {
  MediaHome h;
  Service& s = h.Start();
  const core::Context bg = core::Context::Background();
  // Its major number, 18, lies below the minimum, so a program that is present still counts as no
  // runtime.
  h.Tool("node", testing::kNode18);
  EXPECT_FALSE(s.discovery().JSRuntime(bg).found) << "Node.js 18 is no runtime";

  // The old "node" remains and is asked first; the search has to go on to the second name.
  h.Tool("nodejs", testing::kNode20);
  JSRuntimeInfo node = s.discovery().JSRuntime(bg);
  ASSERT_TRUE(node.found);
  EXPECT_EQ(node.name, "node");
  EXPECT_EQ(node.path, h.bin() + "/nodejs");
  EXPECT_EQ(node.version, "node 20.11.1");
  auto deno_missing = s.discovery().LocateTool("deno");
  ASSERT_FALSE(deno_missing) << "Node.js is never the answer for deno";
  EXPECT_EQ(TaskErrorOf(deno_missing.error())->message, "deno not found");

  // Deno must win although a fitting Node.js is still on the search path.
  h.Tool("deno", testing::kDeno);
  JSRuntimeInfo deno = s.discovery().JSRuntime(bg);
  EXPECT_EQ(deno.name, "deno");
  EXPECT_EQ(deno.source, "path");
  EXPECT_EQ(deno.version, "2.1.4");
  // Both copies of Deno now exist, and the managed one has to be taken by the runtime search and
  // the locator alike.
  h.Managed("deno", testing::kDeno);
  EXPECT_EQ(s.discovery().JSRuntime(bg).source, "managed");
  EXPECT_EQ(s.discovery().LocateTool("deno").value_or(""), h.tools() + "/deno");
}

TEST(YtDlpFitness, RuntimeListsUnfitMessagesAndSignedInSessions) {
  MediaHome h;
  Service& s = h.Start();
  const core::Context bg = core::Context::Background();
  h.Tool("yt-dlp", testing::kYtDlpOld);
  auto old = s.discovery().YtDlp();
  ASSERT_TRUE(old);
  EXPECT_TRUE(s.discovery().JsRuntimes(bg, *old).empty());
  // The list of runtimes is empty and none is installed, so the blame falls on the runtime and not
  // on the old yt-dlp.
  auto no_runtime = s.discovery().YoutubeSession(bg, {}, *old);
  ASSERT_TRUE(no_runtime);
  EXPECT_EQ(no_runtime->reason, "js_runtime_missing");

  // With Deno present the obstacle moves to yt-dlp: the reason below changes from
  // js_runtime_missing to tool_missing and the message carries the text on the old release.
  h.Tool("deno", testing::kDeno);
  const std::string too_old =
      "yt-dlp 2023.03.04 is too old for Dovrik, which needs the release 2025.11.12 or a newer one";
  EXPECT_EQ(s.discovery().YtdlpUnfit(bg, *old), too_old);
  EXPECT_TRUE(s.discovery().JsRuntimes(bg, *old).empty());
  auto unfit = s.discovery().YoutubeSession(bg, {}, *old);
  ASSERT_TRUE(unfit);
  EXPECT_EQ(unfit->reason, "tool_missing");
  EXPECT_EQ(unfit->message,
            "not tried: YouTube needs a yt-dlp that runs the player JavaScript for the requests "
            "of a signed-in session; " +
                too_old + "; install the video tools");
  // Points the setting at the very same file. The verdict stays, but the advice on the setting is
  // added because the source is now "settings".
  h.box.Change([&](core::Settings& st) { st.media.yt_dlp_path = h.bin() + "/yt-dlp"; });
  auto configured = s.discovery().YtDlp();
  ASSERT_TRUE(configured);
  EXPECT_EQ(s.discovery().YtdlpUnfit(bg, *configured),
            too_old +
                "; media.ytDlpPath points to it: set a newer copy there, or clear the setting to "
                "use the one Dovrik installs");
  // The setting has to go, or the steps below would keep getting the configured source instead of
  // "path" and "managed".
  h.box.Change([&](core::Settings& st) { st.media.yt_dlp_path.clear(); });

  // A newer copy (another size: a new version is read) takes the runtime.
  h.Tool("yt-dlp", testing::Prints("2025.11.20 "));
  auto fresh = s.discovery().YtDlp();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(s.discovery().JsRuntimes(bg, *fresh),
            (std::vector<std::string>{"deno:" + h.bin() + "/deno"}));
  EXPECT_EQ(s.discovery().YtdlpUnfit(bg, *fresh), "");
  // A list that is not empty ends the check at once, so the made-up entry "deno:x" is enough.
  EXPECT_FALSE(s.discovery().YoutubeSession(bg, {"deno:x"}, *fresh));
  // What the path's copy lacks is noted per version; a managed copy is never noted.
  s.discovery().NoteLacking(bg, "it cannot sign in", *fresh);
  EXPECT_EQ(s.discovery().YtdlpUnfit(bg, *fresh), "it cannot sign in");
  h.Managed("yt-dlp", testing::kYtDlpNew);
  auto managed = s.discovery().YtDlp();
  ASSERT_TRUE(managed);
  // The call has to be dropped because of the source "managed". The note on the other copy must
  // not show either, as its key holds another path.
  s.discovery().NoteLacking(bg, "never kept", *managed);
  EXPECT_EQ(s.discovery().YtdlpUnfit(bg, *managed), "");
}

TEST(ToolLocator, AnswersItsToolsAndPassesOthersOnUnchanged) {
  // Answers any name and records it, which shows both what was passed on and in which spelling.
  struct Base final : core::ToolLocator {
    core::Result<std::string> Path(std::string_view name) override {
      asked.emplace_back(name);
      return "/base/" + std::string(name);
    }
    std::vector<std::string> asked;
  };
  auto base = std::make_shared<Base>();
  MediaHome h;
  Service& s = h.Start([&](Options& o) { o.env.tools = base; });
  h.Tool("ffmpeg", testing::kFFmpeg);
  h.Tool("yt-dlp", testing::kYtDlpNew);
  std::shared_ptr<core::ToolLocator> tools = s.Tools();
  // The base locator would answer "/base/ffmpeg", so this path proves that the service's own
  // search came first.
  EXPECT_EQ(tools->Path("ffmpeg").value_or(""), h.bin() + "/ffmpeg");
  EXPECT_EQ(tools->Path("FFmpeg.exe").value_or(""), h.bin() + "/ffmpeg");
  // Case is ignored and the underscore form is accepted; "youtube-dl" in the next check leads to
  // the same program.
  EXPECT_EQ(tools->Path("YT_DLP").value_or(""), h.bin() + "/yt-dlp");
  EXPECT_EQ(tools->Path("youtube-dl").value_or(""), h.bin() + "/yt-dlp");
  // A known name that is not found ends in an error and is not handed to the base locator.
  auto probe = tools->Path("ffprobe");
  ASSERT_FALSE(probe);
  EXPECT_EQ(TaskErrorOf(probe.error())->message, "ffprobe not found");
  // Only the lower-case suffix is cut, so this name is no known tool and reaches the base locator
  // with its capitals kept.
  EXPECT_EQ(tools->Path("ffmpeg.EXE").value_or(""), "/base/ffmpeg.EXE");
  EXPECT_EQ(tools->Path("clamscan").value_or(""), "/base/clamscan");
  // The complete list, in order: none of the names answered above may have been asked for.
  EXPECT_EQ(base->asked, (std::vector<std::string>{"ffmpeg.EXE", "clamscan"}));

  // Without a previous locator: the search path, and its own message.
  MediaHome alone;
  // Started without a base locator, so unknown names are looked up on the search path of this
  // second home.
  Service& a = alone.Start();
  alone.Tool("clamscan", testing::Prints("ClamAV 1.0.7"));
  EXPECT_EQ(a.discovery().LocateTool("clamscan").value_or(""), alone.bin() + "/clamscan");
  auto missing = a.discovery().LocateTool("unrar");
  ASSERT_FALSE(missing);
  EXPECT_EQ(TaskErrorOf(missing.error())->message, "unrar not found in PATH");
  // The locator is not tied to a step of the media work, so its own errors carry an empty op.
  EXPECT_EQ(TaskErrorOf(missing.error())->op, "");
}

}  // namespace
}  // namespace dovrik::media
