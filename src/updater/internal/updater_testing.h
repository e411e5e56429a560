// A temporary home for updater tests: settings in a temp folder, a TLS feed server on loopback
// whose CA the settings trust, a fresh signing key, and an "installed" program folder whose
// executable the updater's seam names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "config/manager.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"
#include "netx/factory.h"
#include "platform/scoped_temp_dir.h"
#include "support/http_test_server.h"
#include "updater/internal/key_testing.h"
#include "updater/sign.h"
#include "updater/updater.h"

namespace dovrik::updater::testing {

// One asset of a feed, as JSON.
inline std::string AssetJSON(std::string_view url, std::string_view kind = "archive",
                             std::string_view sha256 = std::string(64, 'a'), int64_t size = 1024,
                             std::string_view os = core::BuildOS(),
                             std::string_view arch = core::BuildArch()) {
  // Doubled braces print as single ones. The texts are inserted without escaping, so a quote or
  // backslash in an argument would break the JSON.
  return fmt::format(R"({{"os":"{}","arch":"{}","kind":"{}","url":"{}","sha256":"{}","size":{}}})",
                     os, arch, kind, url, sha256, size);
}

// Must outlive the updaters it makes, since their options hold a plain pointer to settings.
class UpdaterHome {
 public:
  UpdaterHome() {
    auto srv = testsupport::HTTPTestServer::Start({.tls = true});
    EXPECT_TRUE(srv) << srv.error().Message();
    // A server that fails to start is recorded as a test failure and leaves server null; the
    // settings below then get empty addresses.
    if (srv) server = std::move(*srv);
    paths = {tmp.Path() + "/config", tmp.Path() + "/data", tmp.Path() + "/cache",
             tmp.Path() + "/logs"};
    settings = config::Manager::Load(
                   paths, {config::WithLogger(core::Logger()), config::WithHome(tmp.Path())})
                   .value();
    Change([&](core::Settings& s) {
      s.network.custom_ca_file = server ? server->CAFile() : "";
      s.updates.feed_url = server ? server->Url("/feed.json") : "";
    });
    config::Manager* m = settings.get();
    // The factory receives a function instead of a snapshot, so each call of it reads the settings
    // as they are then, including later edits made through Change.
    net = netx::NewFactory(
        {.settings = [m] { return std::make_shared<const core::Settings>(m->Get()); },
         .version = "test"});
    // The folder comes first because ofstream does not create missing parents; the mode is set
    // afterwards because a new file has no execute bits.
    std::filesystem::create_directories(InstallDir());
    std::ofstream(Executable()) << "old program";
    std::filesystem::permissions(Executable(), std::filesystem::perms(0755));
  }

  // Kept apart from the constructor because a fatal gtest assertion needs a function returning
  // void. It leaves only Change, so the constructor carries on after a failed update.
  template <class Fn>
  void Change(Fn&& fn) {
    auto r = settings->Update([&](core::Settings& s) -> core::Result<void> {
      fn(s);
      return {};
    });
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::string InstallDir() const { return tmp.Path() + "/install"; }
  std::string Executable() const { return InstallDir() + "/dovrik"; }

  // A signed feed document announcing version with the given assets (a JSON array's content).
  std::string Feed(std::string_view version, std::string_view assets,
                   std::string_view channel = "stable") const {
    // assets lands between the brackets as it is: several objects need commas between them, and an
    // empty text gives an empty list.
    std::string doc = fmt::format(
        R"({{"version":"{}","channel":"{}","publishedAt":"2026-03-01T10:00:00.5+01:00",)"
        R"("notes":{{"en":"Fixes."}},"assets":[{}]}})",
        version, channel, assets);
    auto signed_doc = SignFeed(doc, key.private_pem);
    EXPECT_TRUE(signed_doc) << signed_doc.error().Message();
    // A signing failure is recorded above and yields an empty document, as a function with a
    // result cannot use ASSERT.
    return signed_doc.value_or("");
  }
  void Serve(const std::string& doc) {
    ASSERT_TRUE(server->SetRoute({{"path", "/feed.json"}, {"body", doc}}));
  }

  // Options for an updater of version 1.2.0 running Executable().
  Options MakeOptions() {
    return Options{
        .settings = settings.get(),
        .http = net,
        .paths = paths,
        .version = "1.2.0",
        .logger = core::Logger(),
        .executable = [exe = Executable()]() -> core::Result<std::string> { return exe; },
    };
  }
  std::unique_ptr<Updater> NewUpdater(Options options) {
    // Takes the public half of the key that Feed signs with, so documents from the same home match
    // this updater and those from another home do not.
    auto u = Updater::New(core::Base64Encode(key.public_key), std::move(options));
    EXPECT_TRUE(u) << u.error().Message();
    return u ? std::move(*u) : nullptr;
  }
  std::unique_ptr<Updater> NewUpdater() { return NewUpdater(MakeOptions()); }

  // Declared first and so destroyed last: the folder outlasts the settings and the server.
  // Likewise settings precedes net, whose function points into it.
  platform::ScopedTempDir tmp;
  config::Paths paths;
  std::unique_ptr<config::Manager> settings;
  std::shared_ptr<netx::Factory> net;
  std::unique_ptr<testsupport::HTTPTestServer> server;
  TestKey key = MakeTestKey();
};

}  // namespace dovrik::updater::testing
