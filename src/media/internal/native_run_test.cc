/*
 * Drives NativeRunner against a local nginx and a real ffmpeg, with a small cookie policy and
 * reason table standing in for the injected ones. The fixture wires these together and records
 * which cookie setting each client was asked for, while a recording reporter keeps the states,
 * metadata and log lines of a job. The tests cover a full HLS download, the same download behind a
 * fallback reporter, the mapping of errors to reasons, cancellation, and the order of tries under
 * each policy. Tests that need nginx or ffmpeg skip themselves when it is absent.
 */
#include "media/internal/native_run.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "media/fetch/fetch_testing.h"
#include "media/ffmpeg/ffmpeg_testing.h"
#include "media/internal/fallback.h"
#include "media/internal/task_rules.h"
#include "platform/scoped_temp_dir.h"
#include "support/real_servers.h"
#include "support/recording_reporter.h"

namespace dovrik::media {
namespace {

// The cookie policy as the ladder applies it to native reads.
core::Result<bool> PolicyForTest(std::string_view policy, bool available,
                                 const CookieTry& attempt) {
  // "never" wins over available cookies, and "always" without any cookies falls through to the
  // plain try below.
  const bool usable = available && policy != "never";
  auto with_cookies = [&]() -> core::Result<bool> {
    if (auto done = attempt(true); !done) return core::Fail(done.error());
    return true;
  };
  if (policy == "always" && usable) return with_cookies();
  auto done = attempt(false);
  // Only a refusal that cookies might cure leads to a second try. Other failures, such as a
  // missing page, are returned as they are, and a success leaves te null.
  if (auto te = done ? nullptr : core::As<core::TaskError>(done.error());
      usable && te &&
      (te->kind == core::ErrorKind::kAuthRequired || te->kind == core::ErrorKind::kForbidden)) {
    return with_cookies();
  }
  if (!done) return core::Fail(done.error());
  // False tells the caller that the try that succeeded had no cookies.
  return false;
}

// DNS and network errors share "network" on purpose: the runner has to tell apart an error whose
// kind is that of the reason from one that merely maps to it.
std::string ReasonForTest(const core::Error& err) {
  auto te = core::AsTaskError(err);
  if (!te) return "";
  switch (te->kind) {
    case core::ErrorKind::kDNS:
    case core::ErrorKind::kNetwork:
      return "network";
    case core::ErrorKind::kNotFound:
      return "unavailable";
    case core::ErrorKind::kDRMProtected:
      return "drm";
    default:
      return "";
  }
}

// The runner's settings function and the clients made by Source capture this object by address, so
// it has to stay where it was built for as long as they are used.
struct NativeRunFixture {
  platform::ScopedTempDir root, temp;
  fetch::testing::LoopbackFetch lb;
  std::unique_ptr<testsupport::Nginx> nginx;
  std::shared_ptr<core::Settings> settings =
      std::make_shared<core::Settings>(core::DefaultSettings(""));
  NativeRunner runner;
  // One entry for each client made through Source, in order, so a test can compare the whole
  // sequence of tries.
  std::vector<bool> cookie_tries;

  NativeRunFixture() {
    auto n = testsupport::Nginx::Start({.root = root.Path()});
    // A failed start leaves nginx null; each test checks that before calling Source, which
    // dereferences it.
    if (n) nginx = std::move(*n);
    settings->media.concurrent_fragments = 2;
    runner.settings = [this] { return settings; };
    runner.ffmpeg_runner = [] {
      return core::Result<ffmpeg::Runner>(ffmpeg::testing::RealRunner());
    };
    runner.under_policy = PolicyForTest;
    runner.reason_of = ReasonForTest;
  }
  core::Job Job(std::string name) {
    core::Job job;
    job.task.name = std::move(name);
    job.temp_dir = temp.Path();
    job.report = std::make_shared<testsupport::RecordingReporter>();
    return job;
  }
  // The cast holds only for jobs whose reporter is the one set by Job. A test that wraps the
  // reporter has to keep its own pointer to the inner one.
  static testsupport::RecordingReporter& Rec(const core::Job& job) {
    return static_cast<testsupport::RecordingReporter&>(*job.report);
  }
  NativeSource Source(const std::string& path, bool cookies = false) {
    NativeSource src{.url = nginx->Url(path), .cookies = cookies};
    // The client is the same with and without cookies; only the flag is recorded. A test that
    // wants a refusal has to replace this function.
    src.client = [this](bool with_cookies) -> core::Result<std::shared_ptr<fetch::Client>> {
      cookie_tries.push_back(with_cookies);
      return lb.Make(lb.Base());
    };
    return src;
  }
};

TEST(RunNative, FFmpegMadeHLSDownloads) {
  NativeRunFixture fx;
  if (!fx.nginx) GTEST_SKIP() << "no nginx";
  if (fx.runner.ffmpeg_runner()->ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg";
  std::filesystem::create_directories(fx.root.Path() + "/Talk");
  auto args = ffmpeg::testing::TestSource(3);
  // HLS segments can only be cut at key frames, so a short key-frame interval lets one-second
  // segments come out. The list ends with an option whose value, the segment pattern, is added
  // after the loop.
  for (std::string a : {"-c:v", "libx264", "-g", "10", "-c:a", "aac", "-hls_time", "1",
                        "-hls_playlist_type", "vod", "-hls_segment_filename"}) {
    args.push_back(a);
  }
  args.push_back(fx.root.Path() + "/Talk/s%03d.ts");
  args.push_back(fx.root.Path() + "/Talk/index.m3u8");
  ASSERT_EQ(ffmpeg::testing::Generate(args), "");

  auto job = fx.Job("index.m3u8");
  auto res = fx.runner.RunNative(core::Context::Background(), job, "fallback", "hls",
                                 fx.Source("/Talk/index.m3u8"), {.container = "mp4"});
  ASSERT_TRUE(res) << core::ErrorText(res);
  ASSERT_EQ(res->files.size(), 1u);
  EXPECT_TRUE(res->staged);
  // "index" names no title: the planner climbs to the folder's name.
  EXPECT_EQ(std::filesystem::path(res->files[0]).filename(), "Talk.mp4");
  EXPECT_EQ(res->meta["mediaEngine"], "native-hls");
  auto& rec = NativeRunFixture::Rec(job);
  ASSERT_FALSE(rec.States().empty());
  EXPECT_NE(rec.States().back().find(R"("engine":"hls")"), std::string::npos);
  EXPECT_EQ(rec.MetaSeen().count("mediaError"), 0u);
  // The source carries no cookies, so even under "fallback" a single try without them is made.
  EXPECT_EQ(fx.cookie_tries, std::vector<bool>{false});

  // Run as a stream fallback: every state the engine saves carries the stream.
  platform::ScopedTempDir other;
  // The second run gets a temporary directory of its own, so nothing left by the first can
  // influence it.
  auto fb = fx.Job("index.m3u8");
  fb.temp_dir = other.Path();
  // Held apart because the job's reporter is about to be replaced by the wrapper, while the states
  // are still read from this one.
  auto inner = std::static_pointer_cast<testsupport::RecordingReporter>(fb.report);
  fb.report = std::make_shared<FallbackReporter>(
      inner, FallbackStream{.url = fx.nginx->Url("/Talk/index.m3u8"), .kind = "hls"});
  res = fx.runner.RunNative(core::Context::Background(), fb, "fallback", "hls",
                            fx.Source("/Talk/index.m3u8"), {.container = "mp4"});
  ASSERT_TRUE(res) << core::ErrorText(res);
  ASSERT_FALSE(inner->States().empty());
  for (const auto& state : inner->States()) {
    auto stream = FallbackOf(core::Bytes(state.begin(), state.end()));
    ASSERT_TRUE(stream) << state;
    EXPECT_EQ(stream->kind, "hls");
    // Adding the stream must not hide the engine's own state: the same bytes still have to be
    // recognised as HLS.
    EXPECT_EQ(EngineOfState(core::Bytes(state.begin(), state.end())).kind, "hls");
  }
}

TEST(RunNative, FailuresAndTheirReasons) {
  NativeRunFixture fx;
  if (!fx.nginx) GTEST_SKIP() << "no nginx";
  // The playlist names s0.ts, which is never written. Getting the DRM error instead of a missing
  // file shows that the key line alone decides.
  ffmpeg::testing::WriteText(
      fx.root.Path() + "/drm.m3u8",
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
      "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  struct Row {
    std::string name;
    std::string path;
    core::ErrorKind client_error;  // kNone: a real client
    core::ErrorKind want_kind;
    std::string want_meta;  // "" : no mediaError
  };
  const Row rows[] = {
      {"SAMPLE-AES", "/drm.m3u8", core::ErrorKind::kNone, core::ErrorKind::kDRMProtected, "drm"},
      {"missing", "/gone.m3u8", core::ErrorKind::kNone, core::ErrorKind::kNotFound, "unavailable"},
      // dns stands for the reason network, whose kind is network: no mediaError.
      {"dns", "/x.m3u8", core::ErrorKind::kDNS, core::ErrorKind::kDNS, ""},
      {"no reason", "/x.m3u8", core::ErrorKind::kIO, core::ErrorKind::kIO, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto job = fx.Job("Talk.m3u8");
    auto src = fx.Source(r.path);
    // These rows fail while the client is made, before any request, so their path is never read
    // and the error kind is exactly the one given.
    if (r.client_error != core::ErrorKind::kNone) {
      src.client = [&](bool) -> core::Result<std::shared_ptr<fetch::Client>> {
        return core::Fail(core::NewError(r.client_error, "connect", "refused"));
      };
    }
    auto res = fx.runner.RunNative(core::Context::Background(), job, "fallback", "hls", src, {});
    ASSERT_FALSE(res);
    auto te = core::As<core::TaskError>(res.error());
    ASSERT_TRUE(te);
    EXPECT_EQ(te->kind, r.want_kind);
    auto meta = NativeRunFixture::Rec(job).MetaSeen();
    // Missing metadata is read as "", so a row expecting nothing and a row expecting a reason
    // share one check.
    EXPECT_EQ(meta.contains("mediaError") ? meta["mediaError"] : "", r.want_meta);
  }

  // A cancelled run answers the context's error and sets nothing.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the run starts. The address is the missing playlist that gives "unavailable"
  // in the table above, so empty metadata shows that the cancel takes precedence over the reason.
  cancel();
  auto job = fx.Job("Talk.m3u8");
  auto res = fx.runner.RunNative(ctx, job, "fallback", "hls", fx.Source("/gone.m3u8"), {});
  ASSERT_FALSE(res);
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled) || res.error() == ctx.Err())
      << res.error().Message();
  EXPECT_TRUE(NativeRunFixture::Rec(job).MetaSeen().empty());
}

// Refused without cookies, the second try gives them and says so in the task log.
TEST(RunNative, CookiesAfterARefusal) {
  NativeRunFixture fx;
  if (!fx.nginx) GTEST_SKIP() << "no nginx";
  ffmpeg::testing::WriteText(fx.root.Path() + "/drm.m3u8",
                             "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
                             "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n"
                             "#EXTINF:4,\ns0.ts\n#EXT-X-ENDLIST\n");
  for (std::string policy : {"fallback", "always", "never"}) {
    SCOPED_TRACE(policy);
    // The fixture is shared by the three policies, so tries of the previous round have to be
    // dropped first.
    fx.cookie_tries.clear();
    auto job = fx.Job("Talk.m3u8");
    auto src = fx.Source("/drm.m3u8", true);
    // The original function is copied before src.client is replaced; calling src.client from
    // inside its replacement would recurse.
    auto real = src.client;
    src.client = [&, real](bool with) -> core::Result<std::shared_ptr<fetch::Client>> {
      // This branch never reaches the real function, so it records the try itself. With cookies
      // the real one does that, and recording here too would count the try twice.
      if (!with) {
        fx.cookie_tries.push_back(false);
        return core::Fail(core::NewError(core::ErrorKind::kForbidden, "read", "403 Forbidden"));
      }
      return real(true);
    };
    auto res = fx.runner.RunNative(core::Context::Background(), job, policy, "hls", src, {});
    ASSERT_FALSE(res);
    auto& rec = NativeRunFixture::Rec(job);
    // The text has to equal the one logged by RunNative word for word; a changed message shows up
    // as a count of 0.
    const size_t said = rec.Count(
        "the address refused the request without cookies: the cookies of the download are given");
    if (policy == "fallback") {
      // The first try is refused, the second gets as far as the playlist and fails on its key, so
      // the final error is the DRM one and not the refusal.
      EXPECT_EQ(fx.cookie_tries, (std::vector<bool>{false, true}));
      EXPECT_EQ(said, 1u);
      EXPECT_EQ(core::As<core::TaskError>(res.error())->kind, core::ErrorKind::kDRMProtected);
    } else if (policy == "always") {
      EXPECT_EQ(fx.cookie_tries, std::vector<bool>{true});
      EXPECT_EQ(said, 0u);
    } else {
      EXPECT_EQ(fx.cookie_tries, std::vector<bool>{false});
      // Without a second try the refusal itself is the result, and the reason table has no entry
      // for it, so no "mediaError" follows.
      EXPECT_EQ(core::As<core::TaskError>(res.error())->kind, core::ErrorKind::kForbidden);
      EXPECT_EQ(rec.MetaSeen().count("mediaError"), 0u);
    }
  }
}

}  // namespace
}  // namespace dovrik::media
