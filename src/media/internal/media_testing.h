// Test-only (included by the package's *_test.cc): a media service over a private data folder,
// settings the test changes, stand-in tools on a search path of its own (never the machine's
// PATH), a test clock, and the fake release service publishing builds of the three tools.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/settings.h"
#include "media/components/components_testing.h"
#include "media/service.h"
#include "platform/process.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::media::testing {

using components::testing::FakeReleases;

// How long a test waits for a background job; only a fault comes near it.
inline constexpr auto kBound = std::chrono::seconds(60);

// Settings read through a getter, changed by the test between steps.
class SettingsBox {
 public:
  std::shared_ptr<const core::Settings> Get() const {
    std::lock_guard lock(mu_);
    return std::make_shared<const core::Settings>(s_);
  }
  void Change(const std::function<void(core::Settings&)>& fn) {
    std::lock_guard lock(mu_);
    fn(s_);
  }

 private:
  mutable std::mutex mu_;  // guards s_
  core::Settings s_;
};

// A shell script that prints line whatever it is asked.
inline std::string Prints(const std::string& line) { return components::testing::Script(line); }

// The stand-in tools of the tests.
inline const std::string kYtDlpNew = Prints("2025.11.20");
inline const std::string kYtDlpOld = Prints("2023.03.04");
inline const std::string kNode18 = Prints("v18.19.0");
inline const std::string kNode20 = Prints("v20.11.1");
inline const std::string kDeno = Prints("deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)");
inline const std::string kFFmpeg = Prints("ffmpeg version 7.1 Copyright (c) 2000-2024");
inline const std::string kFFprobe = Prints("ffprobe version 7.1 Copyright (c) 2007-2024");

// A python3 that imports yt_dlp (counting its probes in <its folder>/probes) and runs it as a
// module printing version.
inline std::string PythonWithYtDlp(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = -c ]; then echo probe >> \"$(dirname \"$0\")/probes\"; exit 0; fi\n"
         "echo '" + version + "'\n";
}

class MediaHome {
 public:
  MediaHome() {
    std::filesystem::create_directories(bin());
    box.Change([](core::Settings& s) { s.network.proxy.mode = "none"; });
  }
  ~MediaHome() {
    if (svc) (void)svc->Close();
  }

  std::string bin() const { return dir.Path() + "/bin"; }
  std::string data() const { return dir.Path() + "/data"; }
  std::string tools() const { return data() + "/tools"; }
  // Puts a stand-in tool on the search path.
  void Tool(const std::string& name, const std::string& script) const {
    components::testing::WriteExecutable(bin() + "/" + name, script);
  }
  void Managed(const std::string& name, const std::string& script) const {
    components::testing::WriteExecutable(tools() + "/" + name, script);
  }

  Options BaseOptions() {
    core::Env env;
    env.http = releases.factory();
    env.settings = [this] { return box.Get(); };
    env.logger = core::Logger(core::NewJSONHandler(log, {.level = core::Level::kDebug}));
    Options o{.env = env,
              .data_dir = data(),
              .logger = env.logger,
              .release_base_url = releases.Base(),
              .deno_base_url = releases.Base(),
              .ffmpeg_base_url = releases.Base(),
              .look_path = [bin = bin()](std::string_view name) {
                return platform::LookPath(name, bin);
              },
              .clock = &clock};
    return o;
  }
  // The service over BaseOptions, changed by edit first.
  Service& Start(const std::function<void(Options&)>& edit = nullptr) {
    Options o = BaseOptions();
    if (edit) edit(o);
    auto made = Service::New(std::move(o));
    EXPECT_TRUE(made) << made.error().Message();
    if (made) svc = *made;
    return *svc;
  }

  // A .tar.xz (or .zip) holding executables: path in the archive -> script.
  std::string Archive(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string stage = dir.Path() + "/stage-" + std::to_string(++archives_);
    std::filesystem::create_directories(stage);
    for (const auto& [path, script] : files) {
      components::testing::WriteExecutable(stage + "/" + path, script);
    }
    const std::string out = dir.Path() + "/" + std::to_string(archives_) + "-" + name;
    if (name.ends_with(".zip")) {
      components::testing::Shell("cd '" + stage + "' && 7zz a -tzip -bd '" + out +
                                 "' . >/dev/null");
    } else {
      components::testing::Shell("tar -cJf '" + out + "' -C '" + stage + "' .");
    }
    return out;
  }

  // Releases of the three tools on the fake service: yt-dlp 2025.11.20, Deno 2.1.4 and FFmpeg
  // 7.1 (ffmpeg_route adds fields to the FFmpeg build's route, such as a stall).
  void PublishAll(const nlohmann::json& ffmpeg_route = nlohmann::json::object()) {
    PublishYtDlp("2025.11.20");
    const components::Tool deno = components::DenoTool(releases.Base(), "linux", "amd64");
    const std::string zip = Archive(deno.asset, {{"deno", kDeno}});
    releases.PublishFile(deno.asset, zip);
    releases.Publish(deno.sums,
                     components::testing::SumsLine(components::testing::ReadAll(zip), deno.asset));
    const std::string tar = Archive(components::testing::k71,
                                    {{"bin/ffmpeg", kFFmpeg}, {"bin/ffprobe", kFFprobe}});
    releases.Redirect(components::testing::k71);
    nlohmann::json route = {{"path", "/files/" + components::testing::k71}, {"file", tar}};
    route.update(ffmpeg_route);
    EXPECT_TRUE(releases.downloads().SetRoute(route));
    releases.Publish("checksums.sha256",
                     components::testing::SumsLine(components::testing::ReadAll(tar),
                                                   components::testing::k71));
    Tag("2025.11.20");
  }
  void PublishYtDlp(const std::string& version) {
    const std::string script = Prints(version);
    releases.Publish("yt-dlp_linux", script);
    releases.Publish("SHA2-256SUMS", components::testing::SumsLine(script, "yt-dlp_linux"));
  }
  // The tag the "latest" address of the release service redirects to.
  void Tag(const std::string& tag) {
    EXPECT_TRUE(releases.release().SetRoute(
        {{"path", std::string(FakeReleases::kProject) + "/latest"},
         {"redirect", std::string(FakeReleases::kProject) + "/tag/" + tag}}));
  }

  platform::ScopedTempDir dir{"dovrik-media"};
  FakeReleases releases;
  SettingsBox box;
  core::FakeClock clock;
  std::shared_ptr<core::MemoryWriter> log = std::make_shared<core::MemoryWriter>();
  std::shared_ptr<Service> svc;

 private:
  int archives_ = 0;
};

// The message of a failure, "" for none.
template <class T>
std::string Failure(const core::Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

}  // namespace dovrik::media::testing
