// Test-only (included by the package's *_test.cc): a fake release service on loopback and the
// assets its tests publish. The release host (127.0.0.1) answers the project's addresses with
// redirects to a download host (127.0.0.2) that serves the bytes with ranges, as the real service
// does; a clock records the retry waits and lets them pass at once.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/internal/archive_testing.h"
#include "core/clock.h"
#include "core/text.h"
#include "media/components/release.h"
#include "media/fetch/fetch_testing.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/generated_content.h"
#include "support/http_test_server.h"

namespace dovrik::media::components::testing {

// FFmpeg builds of linux/amd64: the development one and two release branches.
inline const std::string kDev = "ffmpeg-master-latest-linux64-gpl.tar.xz";
inline const std::string k70 = "ffmpeg-n7.0-latest-linux64-gpl-7.0.3.tar.xz";
inline const std::string k71 = "ffmpeg-n7.1-latest-linux64-gpl-7.1.2.tar.xz";

// A clock whose sleeps return at once, moving its time by what was asked and remembering it.
class WaitRecorder final : public core::Clock {
 public:
  core::Time Now() const override { return fake_.Now(); }
  std::chrono::steady_clock::time_point Steady() const override { return fake_.Steady(); }
  bool Sleep(const core::Context& ctx, core::Duration d) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    fake_.Advance(d);
    return !ctx.IsDone();
  }
  bool SleepUntil(const core::Context& ctx,
                  std::chrono::steady_clock::time_point until) const override {
    return Sleep(ctx, until - Steady());
  }
  core::TimerService& Timers() const override { return fake_.Timers(); }

  std::vector<core::Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable core::FakeClock fake_;  // moved by the sleeps of a const clock
  mutable std::mutex mu_;         // guards waits_
  mutable std::vector<core::Duration> waits_;
};

// The release service of one project: Base() is its download address, assets are published at
// the download host under /files/.
class FakeReleases {
 public:
  static constexpr const char* kProject = "/yt-dlp/yt-dlp/releases";

  FakeReleases() {
    auto r = testsupport::HTTPTestServer::Start();
    auto d = testsupport::HTTPTestServer::Start({.host = "127.0.0.2"});
    EXPECT_TRUE(r && d) << "cannot start the release servers";
    if (r) release_ = std::move(*r);
    if (d) downloads_ = std::move(*d);
  }
  bool ok() const { return release_ && downloads_; }
  testsupport::HTTPTestServer& release() { return *release_; }
  testsupport::HTTPTestServer& downloads() { return *downloads_; }

  std::string Base() const { return release_->Url(std::string(kProject) + "/latest/download/"); }
  std::string Latest() const { return release_->Url(std::string(kProject) + "/latest"); }
  ReleaseClient Client(const core::Clock* clock = nullptr) const {
    return ReleaseClient{.http = fetch_.factory(), .host = "127.0.0.1", .clock = clock};
  }
  const std::shared_ptr<netx::Factory>& factory() const { return fetch_.factory(); }

  // The download address of name redirects to the download host, which serves bytes with the
  // route's extra fields.
  void Publish(const std::string& name, const std::string& bytes,
               const nlohmann::json& extra = nlohmann::json::object()) {
    Redirect(name);
    nlohmann::json route = {{"path", "/files/" + name}, {"body_b64", core::Base64Encode(bytes)}};
    route.update(extra);
    EXPECT_TRUE(downloads_->SetRoute(route));
  }
  void PublishFile(const std::string& name, const std::string& path) {
    Redirect(name);
    EXPECT_TRUE(downloads_->SetRoute({{"path", "/files/" + name}, {"file", path}}));
  }
  void Redirect(const std::string& name) {
    EXPECT_TRUE(release_->SetRoute({{"path", std::string(kProject) + "/latest/download/" + name},
                                    {"redirect", downloads_->Url("/files/" + name)}}));
  }
  // The requests the download host saw for name.
  std::vector<testsupport::LoggedRequest> Fetches(const std::string& name) {
    return downloads_->Log("/files/" + name);
  }

 private:
  fetch::testing::LoopbackFetch fetch_;
  std::unique_ptr<testsupport::HTTPTestServer> release_;
  std::unique_ptr<testsupport::HTTPTestServer> downloads_;
};

// "<digest>  <name>" lines.
inline std::string SumsLine(const std::string& bytes, const std::string& name) {
  return testsupport::SHA256Hex(bytes) + "  " + name + "\n";
}

inline void WriteExecutable(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(platform::WriteFileAtomic(path, text, 0755));
}

// A shell script printing line for any arguments, or exiting with status 1 when line is empty.
inline std::string Script(const std::string& line) {
  return line.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\necho '" + line + "'\n";
}

// Runs path with arg; its first output line, or the exit status as the error.
inline core::Result<std::string> RunForVersion(const core::Context& ctx, const std::string& path,
                                               const std::string& arg) {
  platform::LimitedBuffer out(4096);
  auto exit = platform::RunProcess(ctx, {.argv = {path, arg}, .out = &out});
  if (!exit) return core::Fail(exit.error());
  if (exit->exit_code != 0) return core::Fail(core::Errorf("exit status {}", exit->exit_code));
  std::string text = out.String();
  return text.substr(0, text.find('\n'));
}

inline std::string ReadAll(const std::string& path) { return fetch::testing::ReadWhole(path); }

using archive::internal::ListDir;
using archive::internal::ModeOf;

// Runs a command line through the shell; the test fails when it does not exit 0.
inline void Shell(const std::string& command) {
  platform::LimitedBuffer out(1 << 16);
  auto exit = platform::RunProcess(core::Context::Background(),
                                   {.argv = {"/bin/sh", "-c", command}, .out = &out, .err = &out});
  ASSERT_TRUE(exit) << core::ErrorText(exit);
  ASSERT_EQ(exit->exit_code, 0) << command << "\n" << out.String();
}

template <class T>
std::shared_ptr<const core::TaskError> TaskErrOf(const core::Result<T>& r) {
  return fetch::testing::TaskErrOf(r);
}

}  // namespace dovrik::media::components::testing
