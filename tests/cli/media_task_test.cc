// Media tasks in the real daemon, read by the native engine from nginx on loopback: ffmpeg-made
// HLS, DASH and mp4 files end as placed files, a SAMPLE-AES playlist ends drm_protected, and a
// daemon killed outright during an HLS download resumes it without fetching a segment again that
// its saved state counted as done.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "config/instance.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/text.h"
#include "daemon/health.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/child_process.h"
#include "support/dovrik_process.h"
#include "support/real_servers.h"
#include "support/tree_paths.h"
#include "support/wait.h"

namespace dovrik {
namespace {

namespace fs = std::filesystem;
using testsupport::DovrikProcess;
using testsupport::WaitUntil;

// Applies to each wait separately: a daemon coming up, a task ending, the saved state filling and
// the daemon's exit.
constexpr auto kMediaTaskBound = std::chrono::seconds(120);

// Segments from s004 on are served at 3 KiB/s while the gate file exists.
constexpr const char* kSlowSegments = R"(
    location = /probe { return 204; }
    location ~ ^/slow/s0(0[4-9]|[1-9][0-9])\.ts$ {
      set $segment_rate 0;
      if (-f $document_root/slow/gate) { set $segment_rate 3k; }
      limit_rate $segment_rate;
    }
)";

// ffmpeg cuts HLS segments at key frames, so -g 10 sets one every ten frames to let the one-second
// target be met. %03d numbers the files from s000, which makes a file's number equal to its index
// in the playlist. The kill test relies on that when it compares saved indexes with names in the
// access log.
std::vector<std::string> MediaTaskHLSArgs(const std::string& dir, int seconds) {
  auto args = media::ffmpeg::testing::TestSource(seconds);
  args.insert(args.end(), {"-c:v", "libx264", "-g", "10", "-c:a", "aac", "-hls_time", "1",
                           "-hls_playlist_type", "vod", "-hls_segment_filename",
                           dir + "/s%03d.ts", dir + "/index.m3u8"});
  return args;
}

class MediaTaskDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with paths_ not
    // yet filled in.
    if (media::ffmpeg::testing::RealRunner().ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
    paths_ = {.config = home_.Path() + "/config",
              .data = home_.Path() + "/data",
              .cache = home_.Path() + "/cache",
              .logs = home_.Path() + "/data/logs"};
    ASSERT_TRUE(platform::MakeDirs(paths_.config));
    ASSERT_TRUE(platform::MakeDirs(dl_));
    const std::string r = root_.Path();
    for (const char* d : {"/Talk", "/Dash", "/slow"}) fs::create_directories(r + d);
    // Generate returns an error text, so "" means success and a mismatch prints the reason.
    ASSERT_EQ(media::ffmpeg::testing::Generate(MediaTaskHLSArgs(r + "/Talk", 2)), "");
    auto dash = media::ffmpeg::testing::TestSource(2);
    dash.insert(dash.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "10", "-c:a",
                             "aac", "-seg_duration", "1", "-f", "dash", r + "/Dash/index.mpd"});
    ASSERT_EQ(media::ffmpeg::testing::Generate(dash), "");
    ASSERT_EQ(media::ffmpeg::testing::MakeMP4(r + "/clip.mp4"), "");
    // Twelve seconds in one-second pieces gives clearly more than the four segments that are
    // served at full speed, so there is something left to fetch after the kill.
    ASSERT_EQ(media::ffmpeg::testing::Generate(MediaTaskHLSArgs(r + "/slow", 12)), "");
    // Written by hand, and the s0.ts it names is never created: the refusal has to come from the
    // key line in the playlist, not from the media.
    media::ffmpeg::testing::WriteText(
        r + "/drm.m3u8",
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
        "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
    // Comes before the settings are written, because they need the server's address for the probe.
    auto n = testsupport::Nginx::Start({.root = r, .extra_server_config = kSlowSegments});
    ASSERT_TRUE(n) << n.error().Message();
    nginx_ = std::move(*n);
    // Kept in a member and fixed in the settings, so Call reaches the second daemon of the kill
    // test on the same port as the first.
    port_ = testsupport::FreeLoopbackPort();
    // Nothing leaves loopback; the connectivity probe succeeds, or downloads wait for a network.
    ASSERT_TRUE(platform::WriteFileAtomic(
        paths_.SettingsFile(),
        fmt::format(R"({{"network": {{"proxy": {{"mode": "none"}}, "connectivityCheckUrl": "{}"}},
                        "downloads": {{"stateSaveIntervalMs": 200, "retry": {{"maxRetries": 0}}}},
                        "media": {{"concurrentFragments": 2}},
                        "api": {{"port": {}}}}})",
                    nginx_->Url("/probe"), port_),
        0600));
  }
  // Runs even when an ASSERT ended the body early, so it finds the daemon through its info file
  // and not through a local of the test. After a normal end the process is gone and nothing
  // happens. The wait lets the daemon leave before the temporary folders are removed with the
  // fixture's members.
  void TearDown() override {
    if (auto info = config::ReadDaemonInfo(paths_); info && config::ProcessAlive(info->pid)) {
      ::kill(static_cast<pid_t>(info->pid), SIGTERM);
      WaitUntil([&] { return !config::ProcessAlive(info->pid); }, std::chrono::seconds(30));
    }
  }

  std::unique_ptr<DovrikProcess> StartDaemon() {
    auto d = std::make_unique<DovrikProcess>(testsupport::DovrikExe(), home_.Path(),
                                             std::vector<std::string>{"daemon"});
    // The pid must match as well: a killed daemon can leave its info file behind, and without this
    // check the second start could be taken as ready on the strength of the first one's entry.
    const bool up = WaitUntil(
        [&] {
          auto info = config::ReadDaemonInfo(paths_);
          return info && info->pid == d->Pid() && daemon::CheckHealth(info->port);
        },
        kMediaTaskBound);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. Callers get null and must assert on it themselves.
    EXPECT_TRUE(up) << d->Err();
    return up ? std::move(d) : nullptr;
  }
  // The API's answer (status, body) through curl with the daemon's token.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    std::ifstream in(paths_.TokenFile());
    std::stringstream token;
    token << in.rdbuf();
    // There is no -f here, so the body of an error answer is kept. -w appends a newline and the
    // status code after the body, which is split off again below.
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s", "-X", method, "-w", "\n%{http_code}", "-H",
        "Authorization: Bearer " + std::string(core::TrimSpace(token.str())),
        fmt::format("http://127.0.0.1:{}{}", port_, path)};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    platform::LimitedBuffer out(1 << 22);
    auto exit = platform::RunProcess(core::Context::Background(), {.argv = argv, .out = &out});
    // Status 0 stands for no HTTP answer at all, so it can't be mistaken for a refusal by the
    // daemon.
    if (!exit || exit->exit_code != 0) return {0, ""};
    std::string text = out.String();
    // The last newline is the one from -w, so newlines inside the body survive. For {"a":1}
    // followed by a newline and 201, nl is 7 and the result is 201 with the body {"a":1}.
    const size_t nl = text.rfind('\n');
    if (nl == std::string::npos) return {0, text};
    return {std::atoi(text.c_str() + nl + 1), text.substr(0, nl)};
  }
  // Adds a media task for the path on nginx; its id, or "" with a test failure.
  std::string Add(const std::string& path, const core::Json& options = core::Json::object()) {
    // The target folder is named in the request, and the tests later check that finished files lie
    // directly in it.
    core::Json req = {{"url", nginx_->Url(path)}, {"kind", "media"}, {"dir", dl_}};
    if (!options.empty()) req["options"] = options;
    auto [status, body] = Call("POST", "/api/v1/tasks", req.dump());
    EXPECT_TRUE(status == 200 || status == 201) << status << " " << body;
    auto json = core::ParseJson(body);
    if (!json || !json->is_object()) return "";
    return json->value("id", std::string());
  }
  core::Json Task(const std::string& id) {
    auto [status, body] = Call("GET", "/api/v1/tasks/" + id);
    // Any failure becomes a null value and not an error, so a single bad answer only makes Ended
    // poll once more.
    if (status != 200) return core::Json();
    auto json = core::ParseJson(body);
    return json ? *json : core::Json();
  }
  // The task once it completed or failed (null when neither came in time).
  core::Json Ended(const std::string& id) {
    core::Json t;
    WaitUntil(
        [&] {
          t = Task(id);
          // The object check comes first because Task may give null, which has no members to read.
          const std::string s = t.is_object() ? t.value("status", std::string()) : "";
          return s == "completed" || s == "failed";
        },
        kMediaTaskBound);
    // This is the last reading taken. Callers must therefore check the status and not take the
    // return as proof that the task ended.
    return t;
  }
  std::string DaemonLog() const {
    std::ifstream in(paths_.logs + "/dovrik.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The task's resume state as the store holds it ("" when none).
  std::string StoredState(const std::string& id) const {
    // Each failure here, from a missing sqlite3 to a locked database, gives "", which DoneSegments
    // turns into an empty set.
    auto sqlite = platform::LookPath("sqlite3", platform::Getenv("PATH"));
    if (!sqlite) return "";
    platform::LimitedBuffer out(1 << 22);
    // -readonly keeps the query from changing a database that a running daemon has open.
    auto exit = platform::RunProcess(
        core::Context::Background(),
        {.argv = {*sqlite, "-readonly", paths_.DatabaseFile(),
                  "SELECT CAST(state AS TEXT) FROM task_state WHERE task_id = '" + id + "'"},
         .out = &out});
    return exit && exit->exit_code == 0 ? std::string(core::TrimSpace(out.String())) : "";
  }
  // The segment numbers a native state counts as done (a size above 0), over all tracks.
  static std::set<size_t> DoneSegments(const std::string& state) {
    // Text that is empty, unparsable or without tracks gives an empty set, so a poll can call this
    // before the first save.
    std::set<size_t> done;
    auto json = core::ParseJson(state);
    if (!json || !json->is_object() || !json->contains("tracks")) return done;
    for (const auto& [id, track] : (*json)["tracks"].items()) {
      const auto& sizes = track.value("sizes", core::Json::array());
      for (size_t i = 0; i < sizes.size(); ++i) {
        // Indexes from all tracks go into one set, so the same index in two tracks counts once.
        // Sizes of 900, 0 and 1200 in a single track give 0 and 2.
        if (sizes[i].is_number() && sizes[i].get<int64_t>() > 0) done.insert(i);
      }
    }
    return done;
  }

  platform::ScopedTempDir home_{"dovrik-media-task-e2e"};
  platform::ScopedTempDir root_{"dovrik-media-task-www"};
  config::Paths paths_;
  std::string dl_ = home_.Path() + "/dl";
  // Declared after root_, so it is destroyed first and the server object goes before the folder it
  // serves.
  std::unique_ptr<testsupport::Nginx> nginx_;
  int port_ = 0;
};

TEST_F(MediaTaskDaemon, StreamsAndFilesEndPlacedAndProtectedOnesRefused) {
  auto d = StartDaemon();
  ASSERT_TRUE(d);
  struct Row {
    std::string path;
    core::Json options;
    std::string want_engine;
  };
  // The mp4 names the native engine, so the machine's yt-dlp never reads it.
  const Row rows[] = {
      {"/Talk/index.m3u8", core::Json::object(), "native-hls"},
      {"/Dash/index.mpd", core::Json::object(), "native-dash"},
      {"/clip.mp4", {{"media", {{"engine", "native"}}}}, "native-direct"},
  };
  std::vector<std::string> ids;
  // All tasks are added before any is waited for, so they can overlap. ids keeps the order of
  // rows, which lets the loop below use one index for both.
  for (const auto& r : rows) ids.push_back(Add(r.path, r.options));
  const std::string drm = Add("/drm.m3u8");
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    core::Json t = Ended(ids[i]);
    ASSERT_EQ(t.value("status", std::string()), "completed") << t.dump() << DaemonLog();
    EXPECT_EQ(t["meta"].value("mediaEngine", std::string()), rows[i].want_engine) << t.dump();
    EXPECT_FALSE(t["meta"].contains("mediaError")) << t.dump();
    const std::string path = t.value("path", std::string());
    ASSERT_FALSE(path.empty()) << t.dump();
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    // An exact match of the parent folder, so a file left in a subfolder or a working folder
    // doesn't pass.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dl_)) << path;
    EXPECT_GT(fs::file_size(path), 0u);
  }
  // The refusal must show in three places: the task's status, the kind of its error and the media
  // error in its metadata.
  core::Json refused = Ended(drm);
  EXPECT_EQ(refused.value("status", std::string()), "failed") << refused.dump();
  EXPECT_EQ(refused["error"].value("kind", std::string()), "drm_protected") << refused.dump();
  EXPECT_EQ(refused["meta"].value("mediaError", std::string()), "drm") << refused.dump();

  d->Signal(SIGTERM);
  // A daemon that doesn't exit in time becomes -1 and fails the same comparison as a bad exit
  // code.
  EXPECT_EQ(d->WaitFor(kMediaTaskBound).value_or(-1), 0) << d->Err();
}

TEST_F(MediaTaskDaemon, AKilledDaemonResumesWithoutFetchingDoneSegments) {
  // nginx tests for the gate file on each request, so it must exist before the first segment is
  // asked for. The location pattern starts at s004: s003 doesn't match and is sent without a
  // limit.
  media::ffmpeg::testing::WriteText(root_.Path() + "/slow/gate", "");
  auto first = StartDaemon();
  ASSERT_TRUE(first);
  const std::string id = Add("/slow/index.m3u8");
  ASSERT_FALSE(id.empty());
  // The first four segments come at once, the rest crawl: wait until the store holds them as
  // done, then end the daemon without a chance to clean up.
  std::set<size_t> done;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Read from the database and not from the API, because only what has been saved can
        // survive the kill. The settings ask for a save every 200 ms.
        done = DoneSegments(StoredState(id));
        return done.size() >= 4;
      },
      kMediaTaskBound))
      << StoredState(id) << DaemonLog();
  // SIGKILL can't be caught, so no shutdown code runs. The expected exit code is 128 + 9 = 137.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  first.reset();
  // Read again after the daemon is dead, since it may have saved more between the last poll and
  // the kill. This is the state the second run starts from, so the check on repeated fetches must
  // use it.
  const std::string at_kill = StoredState(id);
  done = DoneSegments(at_kill);
  ASSERT_GE(done.size(), 4u) << at_kill;
  size_t total = 0;
  for (const auto& line : media::ffmpeg::testing::ReadLines(root_.Path() + "/slow/index.m3u8")) {
    if (line.ends_with(".ts")) ++total;
  }
  // Requires at least two segments that aren't done. With 12 in the playlist, 10 done passes (11 <
  // 12) and 11 done stops the test, as too little would be left to resume.
  ASSERT_LT(done.size() + 1, total) << "the download ended before the kill";

  // With the gate gone, new requests for the remaining segments run at full speed.
  fs::remove(root_.Path() + "/slow/gate");
  // Marks where the first run's log lines end. It must be taken before the second daemon starts,
  // or some of that daemon's requests would be left out of the check.
  const size_t before = nginx_->AccessLog().size();
  auto second = StartDaemon();
  ASSERT_TRUE(second);
  // A task that was running when the daemon died runs again by itself; resume it in case it waits.
  (void)Call("POST", "/api/v1/tasks/" + id + "/resume");
  core::Json t = Ended(id);
  ASSERT_EQ(t.value("status", std::string()), "completed") << t.dump() << DaemonLog();
  EXPECT_EQ(t["meta"].value("mediaEngine", std::string()), "native-hls");
  EXPECT_TRUE(fs::is_regular_file(t.value("path", std::string()))) << t.dump();

  const auto log = nginx_->AccessLog();
  // The quotes are part of the match, so the path must fill the whole quoted field of the log
  // line.
  const std::regex segment("\"/slow/s(\\d+)\\.ts\"");
  size_t fetched = 0;
  for (size_t i = before; i < log.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(log[i], m, segment)) continue;
    ++fetched;
    // stoul reads decimal, so "004" becomes 4 and can be compared with the saved index directly.
    EXPECT_FALSE(done.contains(std::stoul(m[1]))) << "fetched again: " << log[i];
  }
  // Without this the loop would also pass when no log line matched the pattern at all.
  EXPECT_GT(fetched, 0u) << "the second run fetched no segment";
}

}  // namespace
}  // namespace dovrik
