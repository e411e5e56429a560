// The tools' state, the installation job, checks and updates against the fake release service.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/errors.h"
#include "media/internal/media_testing.h"

namespace dovrik::media {
namespace {

using testing::MediaHome;
using testing::kBound;
using testsupport::WaitUntil;

// The reference points into st, so the status must live as long as the entry is used. A name that
// is not there records a failure without stopping the test, and the shared empty entry gives the
// caller something valid to read.
const ComponentStatus& Entry(const ToolsStatus& st, const std::string& name) {
  for (const ComponentStatus& c : st.tools) {
    if (c.name == name) return c;
  }
  static const ComponentStatus none;
  ADD_FAILURE() << "no entry " << name;
  return none;
}

// Also true when no job was ever started, so the answer means something only after InstallTools
// has succeeded.
bool JobEnded(Service& s) {
  return !s.tool_manager().ToolsStatusNow(core::Context::Background()).installing;
}

// Waits until the job downloads tool and has received some of it.
bool Downloading(Service& s, const std::string& tool) {
  // Both tests that call this make the release service stall the ffmpeg download, so the state
  // polled for stays in place and cannot slip by between two looks.
  return WaitUntil(
      [&] {
        auto st = s.tool_manager().ToolsStatusNow(core::Context::Background());
        return st.progress && st.progress->name == tool && st.progress->received > 0;
      },
      kBound);
}

// Tools that are absent still get an entry, and the entries have a fixed order: yt-dlp, deno,
// ffmpeg. The CheckComponent test below relies on it when it reads entries by index.
TEST(ToolsStatus, NothingInstalled) {
  MediaHome h;
  Service& s = h.Start();
  ToolsStatus st = s.tool_manager().ToolsStatusNow(core::Context::Background());
  EXPECT_FALSE(st.ready);
  EXPECT_FALSE(st.installing);
  EXPECT_FALSE(st.progress);
  ASSERT_EQ(st.tools.size(), 3u);
  EXPECT_EQ(st.tools[0].name, "yt-dlp");
  EXPECT_EQ(st.tools[1].name, "deno");
  EXPECT_EQ(st.tools[2].name, "ffmpeg");
  for (const ComponentStatus& c : st.tools) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.installed);
    EXPECT_TRUE(c.installable);
    EXPECT_TRUE(c.updatable);
    EXPECT_EQ(c.install_hint, "");
  }
  // The entry shows the same text as the error a media task would get, so both places tell the
  // user the same thing.
  EXPECT_EQ(st.tools[0].error, ytdlp::MissingYtDlpError().Message());
  EXPECT_EQ(st.tools[1].error, "no JavaScript runtime was found (Deno, or Node.js 20 or newer)");
  // With no job and no unfit tool, these two members are left out of the JSON altogether, not
  // written as null or false.
  const std::string json = core::ToJson(st).dump();
  EXPECT_EQ(json.find("\"progress\""), std::string::npos) << json;
  EXPECT_EQ(json.find("unfit"), std::string::npos) << json;
}

// Runs against the yt-dlp package of the host, so it is skipped where that file does not exist.
TEST(ToolsStatus, DebiansYtDlpAloneIsUnfit) {
  if (!std::filesystem::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "no Debian yt-dlp";
  MediaHome h;
  std::filesystem::create_symlink("/usr/bin/yt-dlp", h.bin() + "/yt-dlp");
  h.Tool("deno", testing::kDeno);
  h.Tool("ffmpeg", testing::kFFmpeg);
  Service& s = h.Start();
  ToolsStatus st = s.tool_manager().ToolsStatusNow(core::Context::Background());
  const ComponentStatus& y = Entry(st, "yt-dlp");
  EXPECT_TRUE(y.installed);
  EXPECT_EQ(y.source, "path");
  EXPECT_TRUE(y.unfit);
  // The expected text takes the version from the entry itself, because the host's package decides
  // which version that is.
  EXPECT_EQ(y.error, "yt-dlp " + y.version +
                         " is too old for Dovrik, which needs the release 2025.11.12 or a newer "
                         "one");
  EXPECT_TRUE(Entry(st, "deno").installed);
  EXPECT_EQ(Entry(st, "ffmpeg").version, "7.1");
  // All three tools are installed here; the unfit yt-dlp alone is enough to keep the status from
  // being ready.
  EXPECT_FALSE(st.ready);
}

TEST(InstallJob, InstallsTheMissingToolsThenTheyAreInUse) {
  MediaHome h;
  h.PublishAll();
  Service& s = h.Start();
  // Asking before the job matters: this miss must not be remembered, or the same question after
  // the job would still be answered with no.
  EXPECT_FALSE(s.discovery().YtDlp()) << "what the ytdlp capability asks";
  ASSERT_TRUE(s.tool_manager().InstallTools({}));
  ASSERT_TRUE(WaitUntil([&] { return JobEnded(s); }, kBound));
  EXPECT_TRUE(s.discovery().YtDlp()) << "found at once, with no restart";
  ToolsStatus st = s.tool_manager().ToolsStatusNow(core::Context::Background());
  EXPECT_TRUE(st.ready) << core::ToJson(st).dump();
  for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"yt-dlp", "2025.11.20"}, {"deno", "2.1.4"}, {"ffmpeg", "7.1"}}) {
    SCOPED_TRACE(name);
    const ComponentStatus& c = Entry(st, name);
    EXPECT_TRUE(c.installed);
    EXPECT_TRUE(c.managed);
    EXPECT_EQ(c.source, "managed");
    EXPECT_EQ(c.version, version);
    EXPECT_EQ(c.error, "");
  }
  // The single name ffmpeg brings two programs: ffprobe is installed beside it and reported in the
  // same entry.
  EXPECT_EQ(Entry(st, "ffmpeg").ffprobe, h.tools() + "/ffprobe");
  EXPECT_EQ(s.discovery().LocateTool("yt-dlp").value_or(""), h.tools() + "/yt-dlp");

  // Everything is there now: a job without names fetches nothing more.
  ASSERT_TRUE(h.releases.downloads().ClearLog());
  // A list with a blank name is refused. It does not count as the empty list, which is accepted on
  // the next line and means whatever is missing.
  EXPECT_FALSE(s.tool_manager().InstallTools({" "}));
  ASSERT_TRUE(s.tool_manager().InstallTools({}));
  ASSERT_TRUE(WaitUntil([&] { return JobEnded(s); }, kBound));
  // The log was cleared after the first job, so an entry here could only come from the second one.
  EXPECT_TRUE(h.releases.Fetches("yt-dlp_linux").empty());

  // Updating what is current changes nothing.
  auto same = s.tool_manager().UpdateComponent(core::Context::Background(), "yt-dlp");
  ASSERT_TRUE(same) << testing::Failure(same);
  EXPECT_FALSE(same->updated);
  EXPECT_TRUE(same->active);
  EXPECT_EQ(same->version, "2025.11.20");
  EXPECT_EQ(same->message, "already up to date");
  auto ff = s.tool_manager().UpdateComponent(core::Context::Background(), "ffmpeg");
  ASSERT_TRUE(ff) << testing::Failure(ff);
  EXPECT_FALSE(ff->updated);
  EXPECT_EQ(ff->message, "already up to date");
  // The log still counts from the same clearing, so this covers both the second job and the ffmpeg
  // update: the build was recognised as current without being downloaded again.
  EXPECT_TRUE(h.releases.Fetches(components::testing::k71).empty());
}

// Holds a job in the middle of one download, so that a joining request, the progress and the
// cancel can be looked at one after the other.
TEST(InstallJob, ACancelDuringTheFFmpegDownloadIsRecorded) {
  MediaHome h;
  h.PublishAll({{"stall_after", 64}});
  // With a managed yt-dlp already there, the job has only deno and ffmpeg to fetch. That is what
  // lets the empty yt-dlp log at the end prove that the second request's name was not acted on.
  h.Managed("yt-dlp", testing::kYtDlpNew);
  Service& s = h.Start();
  ASSERT_TRUE(s.tool_manager().InstallTools({}));
  // A second request joins the running job; its names are ignored.
  ASSERT_TRUE(s.tool_manager().InstallTools({"yt-dlp"}));
  ASSERT_TRUE(Downloading(s, "ffmpeg"));
  ToolsStatus during = s.tool_manager().ToolsStatusNow(core::Context::Background());
  EXPECT_TRUE(during.installing);
  // The total has to be larger than the 64 at which the download stalls, otherwise the download
  // could finish before the cancel.
  EXPECT_GT(during.progress->total, 64);
  EXPECT_TRUE(Entry(during, "deno").installed) << "deno came first";
  s.tool_manager().CancelInstall();
  ASSERT_TRUE(WaitUntil([&] { return JobEnded(s); }, kBound));
  ToolsStatus after = s.tool_manager().ToolsStatusNow(core::Context::Background());
  // The reason stays in the tool's entry after the job has ended, while the progress is dropped
  // and no partial file is left under the tool's final name.
  EXPECT_EQ(Entry(after, "ffmpeg").error, "the installation was canceled");
  EXPECT_FALSE(after.progress);
  EXPECT_FALSE(std::filesystem::exists(h.tools() + "/ffmpeg"));
  EXPECT_TRUE(h.releases.Fetches("yt-dlp_linux").empty()) << "the joined request started nothing";
  s.tool_manager().CancelInstall();  // nothing runs: nothing happens
}

// The stalled download does not end by itself, so Close has to stop the job as well as wait for
// it.
TEST(InstallJob, CloseWaitsForTheRunningJob) {
  MediaHome h;
  h.PublishAll({{"stall_after", 64}});
  Service& s = h.Start();
  ASSERT_TRUE(s.tool_manager().InstallTools({"ffmpeg"}));
  ASSERT_TRUE(Downloading(s, "ffmpeg"));
  EXPECT_TRUE(s.Close());
  // Read once, without polling: the job must already be over when Close returns.
  EXPECT_FALSE(s.tool_manager().ToolsStatusNow(core::Context::Background()).installing);
  auto closed = s.tool_manager().InstallTools({});
  ASSERT_FALSE(closed);
  // After Close the status can still be read, but a new job is refused with an error that callers
  // can recognise by kind.
  EXPECT_TRUE(core::Is(closed.error(), core::ErrClosed));
  EXPECT_EQ(closed.error().Message(), "engine closed");
}

TEST(InstallJob, NamesAreCheckedExactlyAndAConfiguredYtDlpStays) {
  MediaHome h;
  h.PublishAll();
  h.Tool("yt-dlp", testing::kYtDlpOld);
  Service& s = h.Start();
  // One unknown name refuses the whole list, even though yt-dlp before it is valid. Names are
  // compared with their case, so FFmpeg is not ffmpeg.
  auto refused = s.tool_manager().InstallTools({"yt-dlp", "FFmpeg"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "names: unknown tool \"FFmpeg\" (yt-dlp, ffmpeg, deno)");
  EXPECT_FALSE(s.tool_manager().ToolsStatusNow(core::Context::Background()).installing);

  // From here on the old yt-dlp is the user's explicit choice. Although it is too old to use, a
  // job without names must not fetch another one over it.
  h.box.Change([&](core::Settings& st) { st.media.yt_dlp_path = h.bin() + "/yt-dlp"; });
  // Spaces around a name are dropped before it is compared, so this installs deno.
  ASSERT_TRUE(s.tool_manager().InstallTools({" deno "}));
  ASSERT_TRUE(WaitUntil([&] { return JobEnded(s); }, kBound));
  ASSERT_TRUE(s.tool_manager().InstallTools({}));
  ASSERT_TRUE(WaitUntil([&] { return JobEnded(s); }, kBound));
  ToolsStatus st = s.tool_manager().ToolsStatusNow(core::Context::Background());
  // Covers both jobs: the one that named only deno and the one without names, which added just
  // ffmpeg.
  EXPECT_TRUE(h.releases.Fetches("yt-dlp_linux").empty());
  const ComponentStatus& y = Entry(st, "yt-dlp");
  EXPECT_EQ(y.source, "settings");
  EXPECT_TRUE(y.error.starts_with("yt-dlp 2023.03.04 is too old")) << y.error;
  EXPECT_TRUE(Entry(st, "deno").managed);
  EXPECT_TRUE(Entry(st, "ffmpeg").managed);
  EXPECT_FALSE(st.ready);

  // Named, the managed copy is installed beside the configured one, which stays in use.
  auto update = s.tool_manager().UpdateComponent(core::Context::Background(), "yt-dlp");
  ASSERT_TRUE(update) << testing::Failure(update);
  // The two flags answer different questions: updated says that a new copy was installed, active
  // whether that copy is the one in use.
  EXPECT_TRUE(update->updated);
  EXPECT_FALSE(update->active);
  EXPECT_EQ(update->message, "media.ytDlpPath is set: the configured yt-dlp stays in use");
}

TEST(UpdateComponent, UnknownNamesLookupFailuresAndTheSlot) {
  MediaHome h;
  h.PublishYtDlp("2025.11.20");  // no "latest" address: the newest release is unknown
  Service& s = h.Start();
  const core::Context bg = core::Context::Background();
  // The names differ from valid ones only by case, or name the program that can stand in for deno
  // without being a component itself. Update and check refuse them with the same kind of error.
  for (const std::string name : {"YT-DLP", "Deno", "node"}) {
    auto update = s.tool_manager().UpdateComponent(bg, name);
    ASSERT_FALSE(update);
    EXPECT_TRUE(core::Is(update.error(), core::ErrNotFound));
    EXPECT_EQ(update.error().Message(), "not found: unknown component \"" + name + "\"");
    EXPECT_TRUE(core::Is(s.tool_manager().CheckComponent(bg, name).error(), core::ErrNotFound));
  }
  // Not knowing the newest release does not stop an installation: the published 2025.11.20 is
  // still fetched and put to use.
  auto installed = s.tool_manager().UpdateComponent(bg, "yt-dlp");
  ASSERT_TRUE(installed) << testing::Failure(installed);
  EXPECT_TRUE(installed->updated);
  EXPECT_TRUE(installed->active);
  EXPECT_EQ(installed->version, "2025.11.20");
  EXPECT_EQ(installed->path, h.tools() + "/yt-dlp");

  // While an update holds the slot, another waits only as long as its context allows.
  h.PublishAll({{"stall_after", 64}});
  std::thread holder([&] { (void)s.tool_manager().UpdateComponent(s.ctx(), "ffmpeg"); });
  // The fetch in the log shows that the thread already holds the slot. Without this wait the
  // second update could come first and take it.
  ASSERT_TRUE(WaitUntil([&] { return !h.releases.Fetches(components::testing::k71).empty(); },
                        kBound));
  auto [short_ctx, cancel] = core::WithTimeout(bg, std::chrono::milliseconds(200));
  // This asks for yt-dlp while ffmpeg is being updated and still has to wait, so there is one slot
  // for all components and not one for each.
  auto waited = s.tool_manager().UpdateComponent(short_ctx, "yt-dlp");
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(core::Is(waited.error(), core::ErrDeadlineExceeded)) << waited.error().Message();
  // Close must come before the join: the thread's update runs on the service's context and its
  // download stalls, so joining first would wait for a download that does not end.
  EXPECT_TRUE(s.Close());
  holder.join();
}

TEST(VersionCache, KeptWhileTheFileStaysTheSameNeverForAFailure) {
  MediaHome h;
  Service& s = h.Start();
  const std::string tool = h.bin() + "/tool";
  h.Tool("tool", testing::Prints("1.0"));
  int reads = 0;
  // Makes a reader that counts its calls and gives a fixed answer. Passing a new answer for the
  // same key shows whether a result was read now or came from the cache.
  auto reader = [&](core::Result<std::string> answer) {
    return [&reads, answer] {
      ++reads;
      return answer;
    };
  };
  // An age of zero means no limit: such an entry is dropped only when the file changes.
  const core::Duration forever = core::Duration::zero();
  EXPECT_EQ(s.discovery().CachedVersion("tool|" + tool, tool, forever, reader("1.0")).value_or(""),
            "1.0");
  EXPECT_EQ(s.discovery().CachedVersion("tool|" + tool, tool, forever, reader("2.0")).value_or(""),
            "1.0");
  EXPECT_EQ(reads, 1);
  // Another modification time is another file.
  std::filesystem::last_write_time(
      tool, std::filesystem::last_write_time(tool) - std::chrono::hours(1));
  // The time was moved back by an hour, not forward, so the cache must test for a different time
  // and not just for a later one.
  EXPECT_EQ(s.discovery().CachedVersion("tool|" + tool, tool, forever, reader("2.0")).value_or(""),
            "2.0");
  // A failure is not remembered, so a repaired tool is seen at the next read.
  const std::string other = "other|" + tool;
  // A new key has no entry yet although the file is the same, so the failing reader really runs
  // and is counted.
  EXPECT_FALSE(s.discovery().CachedVersion(other, tool, forever,
                                           reader(core::Fail(core::Error::New("cannot run")))));
  EXPECT_EQ(s.discovery().CachedVersion(other, tool, forever, reader("3.0")).value_or(""), "3.0");
  // With an age limit the entry expires on the service's clock.
  const std::string aged = "aged|" + tool;
  EXPECT_EQ(
      s.discovery().CachedVersion(aged, tool, std::chrono::seconds(60), reader("4.0")).value_or(""),
      "4.0");
  // At 59 of the 60 seconds the old answer still holds; the two seconds added below make 61, and
  // the reader runs again.
  h.clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(
      s.discovery().CachedVersion(aged, tool, std::chrono::seconds(60), reader("5.0")).value_or(""),
      "4.0");
  h.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(
      s.discovery().CachedVersion(aged, tool, std::chrono::seconds(60), reader("5.0")).value_or(""),
      "5.0");
  // Eight lookups, six reads: 1.0, 2.0 after the time change, the failure, 3.0, 4.0 and 5.0. The
  // other two were answered from the cache.
  EXPECT_EQ(reads, 6);
}

TEST(UpdateComponent, InstallingYtDlpForgetsThePythonProbe) {
  MediaHome h;
  h.PublishAll();
  Service& s = h.Start();
  EXPECT_FALSE(s.discovery().YtDlp());  // no Python yet: remembered for a minute
  // Python appears only after the miss was remembered, so the remembered answer is now out of
  // date.
  h.Tool("python3", testing::PythonWithYtDlp("2025.11.20"));
  auto installed = s.tool_manager().UpdateComponent(core::Context::Background(), "yt-dlp");
  ASSERT_TRUE(installed) << testing::Failure(installed);
  // Removing the managed copy leaves the Python module as the only yt-dlp to find. The fake clock
  // has not moved, so finding it means the installation dropped the remembered miss.
  std::filesystem::remove(s.updater().ManagedPath());
  auto py = s.discovery().YtDlp();
  ASSERT_TRUE(py) << "probed again without waiting for the minute";
  EXPECT_EQ(py->source, "python");
}

TEST(CheckComponent, CurrentLatestAndWhetherAnUpdateIsWorthIt) {
  MediaHome h;
  h.PublishAll();
  // Node.js can serve as the JavaScript runtime, so it is reported under the component named deno.
  h.Tool("node", testing::kNode20);
  Service& s = h.Start();
  const core::Context bg = core::Context::Background();

  auto y = s.tool_manager().CheckComponent(bg, "yt-dlp");
  ASSERT_TRUE(y) << testing::Failure(y);
  // Nothing is installed, so the current version is empty, and a known newest release then counts
  // as an available update.
  EXPECT_EQ(y->current, "");
  EXPECT_EQ(y->latest, "2025.11.20");
  EXPECT_TRUE(y->update_available);
  h.Tool("yt-dlp", testing::kYtDlpNew);
  EXPECT_FALSE(s.tool_manager().CheckComponent(bg, "yt-dlp")->update_available);

  // The tag carries a leading v that the reported version drops: v2.1.4 becomes 2.1.4.
  h.Tag("v2.1.4");
  auto d = s.tool_manager().CheckComponent(bg, "deno");
  ASSERT_TRUE(d) << testing::Failure(d);
  EXPECT_EQ(d->current, "node 20.11.1");
  EXPECT_EQ(d->latest, "2.1.4");
  EXPECT_FALSE(d->update_available) << "a Node.js in use is not Dovrik's to update";
  std::filesystem::remove(h.bin() + "/node");
  // With Node.js gone no runtime is left, so the same newest release is now worth installing.
  EXPECT_TRUE(s.tool_manager().CheckComponent(bg, "deno")->update_available);

  auto f = s.tool_manager().CheckComponent(bg, "ffmpeg");
  ASSERT_TRUE(f) << testing::Failure(f);
  // The newest ffmpeg build is identified by a text of 64 characters, not by a version number such
  // as 7.1.
  EXPECT_EQ(f->latest.size(), 64u);
  EXPECT_TRUE(f->update_available);
  // The check leaves the newest build known to the tools' entries.
  std::vector<ComponentStatus> now = s.tool_manager().Components(bg);
  EXPECT_EQ(now[2].latest, f->latest);
  EXPECT_EQ(now[1].latest, "2.1.4");
}

// The fake clock is moved in two steps of one minute: nothing may be installed after the first,
// and the second must set off the update.
TEST(AutoUpdate, InstallsTheManagedYtDlpAfterTheFirstDelay) {
  MediaHome h;
  h.PublishAll();
  h.box.Change([](core::Settings& st) { st.media.auto_update_yt_dlp = true; });
  Service& s = h.Start();
  // The clock may only be moved once something sleeps on it; moved earlier, the minute would pass
  // before the delay had begun.
  ASSERT_TRUE(WaitUntil([&] { return h.clock.Sleepers() > 0; }, kBound));
  h.clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(WaitUntil([&] { return h.clock.Sleepers() > 0; }, kBound));
  EXPECT_FALSE(std::filesystem::exists(s.updater().ManagedPath()));
  h.clock.Advance(std::chrono::minutes(1));
  // The log line is written once the update is done, so waiting for it avoids looking at a file
  // that is still being installed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& line : h.log->Lines()) {
          if (line.find("yt-dlp updated automatically") != std::string::npos) return true;
        }
        return false;
      },
      kBound));
  EXPECT_TRUE(IsExecutable(s.updater().ManagedPath()));
}

}  // namespace
}  // namespace dovrik::media
