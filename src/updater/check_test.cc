/*
 * Runs Updater::Check against a test HTTP server: a test publishes a feed with Serve, builds an
 * Updater over the home's settings, then compares the returned result or error with the stored
 * check time and the server's request log. Together these tell apart a check that stopped before
 * the network, one that fetched and failed, and one that succeeded. Settings, key, paths and
 * server belong to one UpdaterHome per test, so what a check stores is visible to the next step.
 * The last tests cover the download folder, the removal of staging folders and the errors of
 * construction.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "updater/internal/install_kind.h"
#include "updater/internal/updater_testing.h"
#include "updater/public_key.h"
#include "updater/updater.h"
#include "updater/verify.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;
using testing::AssetJSON;
using testing::UpdaterHome;

// Reads the stored settings, not the updater, so it shows what a check has really saved. Tests
// that expect no value use it to prove that a check stopped before recording its time.
std::optional<core::Time> LastCheck(const UpdaterHome& home) {
  return home.settings->Get().updates.last_check;
}

TEST(Check, OffersANewerSignedReleaseWithThisMachinesArchive) {
  UpdaterHome home;
  // The installer stands first in the feed, yet the archive must be chosen below: the choice goes
  // by the kind of asset, not by its position.
  home.Serve(home.Feed("1.3.0", AssetJSON("https://h/installer", "installer") + "," +
                                    AssetJSON("https://h/d.tar.gz", "archive")));
  auto u = home.NewUpdater();
  auto r = u->Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->available);
  EXPECT_TRUE(r->can_apply);
  EXPECT_EQ(r->reason, "");
  ASSERT_TRUE(r->asset);
  EXPECT_EQ(r->asset->url, "https://h/d.tar.gz");
  EXPECT_EQ(r->install_kind, "standalone");
  EXPECT_EQ(r->download_dir, home.paths.cache + "/updates");
  // The saved time must equal the result's checked_at exactly, so both come from one reading of
  // the clock.
  ASSERT_TRUE(LastCheck(home));
  EXPECT_EQ(*LastCheck(home), r->checked_at);
  auto log = home.server->Log("/feed.json");
  // One check costs exactly one request for the feed, and that request names the running version
  // in its User-Agent.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("User-Agent").value_or(""), "Dovrik/1.2.0");

  // Members in their documented order, the check time in UTC, the feed's time in its offset.
  core::Json j = core::ToJson(*r);
  // Names are collected by iterating because lookups by name would pass with any member order. The
  // empty reason of an offered release has no member in the list.
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "latest", "available", "canApply", "notes",
                                             "publishedAt", "channel", "signatureValid",
                                             "installKind", "asset", "checkedAt", "downloadDir"}));
  // The half second and the +01:00 offset must survive as announced; a conversion to UTC would
  // have given 09:00:00.5 instead.
  EXPECT_EQ(j["publishedAt"], "2026-03-01T10:00:00.5+01:00");
  EXPECT_TRUE(j["checkedAt"].get<std::string>().ends_with("Z"));
  auto back = core::FromJson<CheckResult>(j, {});
  ASSERT_TRUE(back) << back.error().Message();
  // Writing the parsed result again must give the same JSON, so no member is lost or changed on
  // the way back.
  EXPECT_EQ(core::ToJson(*back), j);

  // Last is a copy of the result.
  auto last = u->Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(core::ToJson(*last), j);
}

// Covers the decision made after a feed has been verified. Each row publishes its own feed and
// builds a new Updater, because the running version and the executable path come in through the
// options, while the wanted channel comes from the settings.
TEST(Check, EvaluatesTheFeedRowByRow) {
  struct Row {
    std::string name;
    std::string version;  // announced
    std::string channel;  // of the feed
    std::string wanted;   // updates.channel
    std::string running;  // the program's version
    std::string exe;      // where it runs; empty: the temp install
    std::string assets;   // empty: one archive for this machine
    std::string reason;
    // Rows that leave out both flags expect no offer. "package managed" and "no asset" set only
    // the first: a newer release exists and is reported, but this installation cannot apply it.
    bool available = false;
    bool can_apply = false;
  } rows[] = {
      {"newer", "1.3.0", "stable", "stable", "1.2.0", "", "", "", true, true},
      {"beta feed under stable", "1.3.0", "beta", "stable", "1.2.0", "", "", "prerelease_ignored"},
      {"pre-release under stable", "2.0.0-rc.1", "stable", "stable", "1.2.0", "", "",
       "prerelease_ignored"},
      {"beta feed under beta", "1.3.0", "beta", "beta", "1.2.0", "", "", "", true, true},
      {"pre-release under beta", "2.0.0-rc.1", "stable", "beta", "1.2.0", "", "", "", true, true},
      {"development build", "1.3.0", "stable", "stable", "dev", "", "", "development_build"},
      {"same", "1.2.0", "stable", "stable", "1.2.0", "", "", "up_to_date"},
      {"older", "1.1.9", "stable", "stable", "1.2.0", "", "", "older_than_current"},
      {"package managed", "1.3.0", "stable", "stable", "1.2.0", "/usr/bin/dovrik", "",
       "package_managed", true},
      {"no asset", "1.3.0", "stable", "stable", "1.2.0", "", "__other", "no_asset", true},
  };
  UpdaterHome home;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The text in assets is only a switch: any non-empty value, such as "__other", serves a single
    // windows zip, which leaves this machine without a matching archive.
    std::string assets = row.assets.empty() ? AssetJSON("https://h/d.tar.gz")
                                            : AssetJSON("https://h/x.zip", "archive",
                                                        std::string(64, 'a'), 1, "windows");
    home.Serve(home.Feed(row.version, assets, row.channel));
    home.Change([&](core::Settings& s) { s.updates.channel = row.wanted; });
    auto options = home.MakeOptions();
    options.version = row.running;
    if (!row.exe.empty()) {
      // The path is copied into the callback, so the callback does not depend on the row.
      options.executable = [exe = row.exe]() -> core::Result<std::string> { return exe; };
    }
    auto u = home.NewUpdater(options);
    auto r = u->Check(core::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->reason, row.reason);
    EXPECT_EQ(r->available, row.available);
    EXPECT_EQ(r->can_apply, row.can_apply);
    // An asset is present exactly when the update can be applied. A package-managed install
    // therefore gets none, although the feed lists a matching archive.
    EXPECT_EQ(r->asset.has_value(), row.can_apply);
    // Declining a release is not an error: the check succeeds, the signature counts as valid, and
    // the announced version and channel are reported whatever the reason.
    EXPECT_TRUE(r->signature_valid);
    EXPECT_EQ(r->latest, row.version);
    EXPECT_EQ(r->channel, row.channel);
  }
}

// Covers two failures after a good check: a feed signed with the wrong key, and a correctly signed
// feed with bad content. Both must leave the result of Last at 1.3.0.
TEST(Check, ARejectedOrInvalidFeedKeepsTheLastResult) {
  UpdaterHome home;
  auto u = home.NewUpdater();
  home.Serve(home.Feed("1.3.0", AssetJSON("https://h/d.tar.gz")));
  ASSERT_TRUE(u->Check(core::Context::Background()));

  // The document is well formed and really signed, only with a key that this updater does not
  // trust. It is put together by hand so that the foreign key can sign it.
  TestKey other = MakeTestKey();
  std::string doc = R"({"version":"1.4.0","channel":"stable","publishedAt":"2026-03-01T10:00:00Z",)"
                    R"("assets":[)" +
                    AssetJSON("https://h/e.tar.gz") + "]}";
  home.Serve(SignFeed(doc, other.private_pem).value());
  auto r = u->Check(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrFeedSignature)) << r.error().Message();
  // The error carries a result of its own. It names the running version but leaves latest empty,
  // so the 1.4.0 from an unverified document is not passed on.
  auto rejected = core::As<FeedRejection>(r.error());
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->result.signature_valid);
  EXPECT_EQ(rejected->result.error,
            "update feed signature is missing or invalid: the signature does not match the "
            "document");
  EXPECT_EQ(rejected->result.current, "1.2.0");
  EXPECT_EQ(rejected->result.latest, "");
  EXPECT_EQ(u->Last()->latest, "1.3.0");

  // Signed but broken content: corrupted, and no result.
  home.Serve(home.Feed("1.4", AssetJSON("https://h/e.tar.gz")));
  // The signature is good this time, so the failure has to come from reading the content: "1.4" is
  // refused as a version, and the message names the member at fault.
  r = u->Check(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_FALSE(core::Is(r.error(), ErrFeedSignature));
  auto te = core::AsTaskError(r.error());
  EXPECT_EQ(te->kind, core::ErrorKind::kCorrupted);
  EXPECT_EQ(te->op, "check");
  EXPECT_TRUE(te->message.starts_with("invalid feed: version:")) << te->message;
  EXPECT_EQ(u->Last()->latest, "1.3.0");
}

TEST(Check, WithThePlaceholderKeyFetchesNothing) {
  UpdaterHome home;
  // A newer release is on offer, so the empty request log below shows that the check did not ask
  // for it, not that there was nothing to find.
  home.Serve(home.Feed("1.3.0", AssetJSON("https://h/d.tar.gz")));
  auto made = Updater::New(kPlaceholderPublicKey, home.MakeOptions());
  ASSERT_TRUE(made) << made.error().Message();
  auto r = (*made)->Check(core::Context::Background());
  // Having no usable key is an ordinary outcome with a reason, not an error. Construction succeeds
  // too, so a build with the placeholder still gets a working Updater object.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->available);
  EXPECT_EQ(r->reason, "no_update_key");
  EXPECT_EQ(r->current, "1.2.0");
  EXPECT_EQ(home.server->Log().size(), 0u);
  EXPECT_FALSE(LastCheck(home));
  // Applying checks first, so it downloads nothing either.
  EXPECT_FALSE((*made)->Apply(core::Context::Background()));
  EXPECT_EQ(home.server->Log().size(), 0u);
}

// A bad address is a validation error on the settings field, unlike a failed fetch, which is a
// task error. It leaves neither a request nor a check time behind.
TEST(Check, RefusesAnUnacceptableFeedAddressBeforeAnything) {
  UpdaterHome home;
  auto u = home.NewUpdater();
  struct Row {
    std::string url;
    std::string message;
  } rows[] = {
      {"", "required"},
      {"https://127.0.0.1/" + std::string(4096, 'a'), "longer than 4096 characters"},
  };
  // The second address has 18 characters before its 4096 letters, 4114 in all, so it exceeds the
  // limit although its scheme and host are fine.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // The updater was built before the loop, so the address must be read from the settings at each
    // check and not be kept from construction.
    home.Change([&](core::Settings& s) { s.updates.feed_url = row.url; });
    auto r = u->Check(core::Context::Background());
    ASSERT_FALSE(r);
    auto v = core::As<core::ValidationError>(r.error());
    ASSERT_TRUE(v) << r.error().Message();
    EXPECT_EQ(v->field, "updates.feedUrl");
    EXPECT_EQ(v->message, row.message);
  }
  EXPECT_FALSE(LastCheck(home));
  EXPECT_EQ(home.server->Log().size(), 0u);
}

TEST(Check, FailedFetchesAreTaskErrorsAndStillRecordTheTime) {
  UpdaterHome home;
  auto u = home.NewUpdater();
  struct Row {
    std::string name;
    testsupport::RouteValue route;
    core::ErrorKind kind;
    std::string message;
  };
  // One byte more than the 1048576 that the messages name, the smallest body that must be refused.
  const std::string big(1048577, 'x');
  std::vector<Row> rows = {
      {"206",
       {{"path", "/feed.json"}, {"status", 206}},
       core::ErrorKind::kHTTP,
       "unexpected HTTP status 206"},
      {"304",
       {{"path", "/feed.json"}, {"status", 304}},
       core::ErrorKind::kHTTP,
       "unexpected HTTP status 304"},
      {"404", {{"path", "/other"}}, core::ErrorKind::kNotFound, "unexpected HTTP status 404"},
      {"announced too large",
       {{"path", "/feed.json"}, {"body", big}},
       core::ErrorKind::kCorrupted,
       "update feed larger than 1048576 bytes"},
      {"too large without length",
       {{"path", "/feed.json"}, {"body", big}, {"no_length", true}},
       core::ErrorKind::kCorrupted,
       "update feed larger than 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Old routes go first. The "404" row depends on this: it sets only /other, so /feed.json has
    // no route left to answer it.
    ASSERT_TRUE(home.server->ClearRoutes());
    ASSERT_TRUE(home.server->SetRoute(row.route));
    // Emptied before each check, so that a time found afterwards was written by this failed check
    // and not by an earlier row.
    home.Change([&](core::Settings& s) { s.updates.last_check.reset(); });
    auto r = u->Check(core::Context::Background());
    ASSERT_FALSE(r);
    auto te = core::AsTaskError(r.error());
    EXPECT_EQ(te->kind, row.kind) << te->Message();
    EXPECT_EQ(te->message, row.message);
    EXPECT_EQ(te->op, "check");
    EXPECT_TRUE(LastCheck(home));
  }
  // The announced length is refused before the body is read.
  ASSERT_TRUE(home.server->SetRoute({{"path", "/feed.json"}, {"body", big}, {"rate", 65536}}));
  ASSERT_FALSE(u->Check(core::Context::Background()));
  auto log = home.server->Log("/feed.json");
  // The slowed route keeps the server from handing over the whole body at once. Fewer than 1048576
  // of the 1048577 bytes sent means the client left before the end.
  EXPECT_LT(log.back().bytes_sent, int64_t{1} << 20);
  // No check in this test succeeded, so there is still no last result; failures do not create one.
  EXPECT_FALSE(u->Last());
}

TEST(Check, ACancelledCheckRecordsNothing) {
  UpdaterHome home;
  auto u = home.NewUpdater();
  // The answer is held back far longer than the test needs, so the check can end early only
  // through the cancellation.
  ASSERT_TRUE(home.server->SetRoute({{"path", "/feed.json"}, {"delay", 60}}));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Waits until the request has reached the server, so the cancellation hits a fetch in progress
  // and not a check that has yet to start. The thread gets its own copy of cancel, which is a
  // structured binding.
  std::thread canceller([&, cancel = cancel] {
    home.server->WaitForRequests("/feed.json", 1, std::chrono::seconds(30));
    cancel();
  });
  auto r = u->Check(ctx);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().Message();
  // This is the difference from a failed fetch, which does record its time.
  EXPECT_FALSE(LastCheck(home));
}

TEST(Check, FollowsHTTPSRedirectsOnly) {
  UpdaterHome home;
  auto plain = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(plain) << plain.error().Message();
  // A second TLS server on another loopback address with the home server's certificates, so the
  // accepted redirect changes host while the certificate still passes.
  auto other = testsupport::HTTPTestServer::Start(
      {.host = "127.0.0.2", .tls = true, .certificates = home.server->Certificates()});
  ASSERT_TRUE(other) << other.error().Message();
  // Both targets serve the same valid feed, so only the scheme of the redirect can explain why one
  // is refused and the other accepted.
  const std::string doc = home.Feed("1.3.0", AssetJSON("https://h/d.tar.gz"));
  ASSERT_TRUE((*plain)->SetRoute({{"path", "/feed.json"}, {"body", doc}}));
  ASSERT_TRUE((*other)->SetRoute({{"path", "/feed.json"}, {"body", doc}}));
  auto u = home.NewUpdater();

  ASSERT_TRUE(
      home.server->SetRoute({{"path", "/feed.json"}, {"redirect", (*plain)->Url("/feed.json")}}));
  auto r = u->Check(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("redirect to a non-https URL refused"), std::string::npos)
      << r.error().Message();
  // The refusal must come before the plain server is contacted, not after its answer has been
  // read.
  EXPECT_EQ((*plain)->Log().size(), 0u);

  ASSERT_TRUE(
      home.server->SetRoute({{"path", "/feed.json"}, {"redirect", (*other)->Url("/feed.json")}}));
  r = u->Check(core::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->available);
  EXPECT_EQ((*other)->Log("/feed.json").size(), 1u);
}

// The data folder counts only when the cache folder is empty. A relative cache folder such as
// "rel" gives no download folder at all; it does not fall back to "/d".
TEST(DownloadDir, IsTheCacheOrDataFolderWhenAbsolute) {
  UpdaterHome home;
  struct Row {
    std::string cache, data, want;
  } rows[] = {
      {"/c", "/d", "/c/updates"},
      {"", "/d", "/d/updates"},
      {"", "", ""},
      {"rel", "/d", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cache + "|" + row.data);
    auto options = home.MakeOptions();
    options.paths.cache = row.cache;
    options.paths.data = row.data;
    EXPECT_EQ(home.NewUpdater(options)->DownloadDir(), row.want);
  }
}

TEST(CleanupStaging, RemovesStagingFoldersOnly) {
  UpdaterHome home;
  const std::string dir = home.InstallDir();
  fs::create_directories(dir + "/.dovrik-update-123/inner");
  // A file inside a nested folder makes sure that removal is recursive. The temporary stream
  // closes at the end of the statement, so the file is complete before the cleanup.
  std::ofstream(dir + "/.dovrik-update-123/inner/f") << "x";
  fs::create_directories(dir + "/.dovrik-update-9");
  // Two near misses that must stay: a plain file whose name has the staging prefix, and a folder
  // whose name does not.
  std::ofstream(dir + "/.dovrik-update-file") << "keep";
  fs::create_directories(dir + "/.dovrik-other");
  home.NewUpdater()->CleanupStaging();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // A directory iterator gives entries in no defined order, so they are sorted before the
  // comparison. The "dovrik" entry comes from the home, not from this test.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".dovrik-other", ".dovrik-update-file", "dovrik"}));
}

TEST(Updater, ConstructionNeedsSettingsHTTPAndAValidKey) {
  UpdaterHome home;
  auto options = home.MakeOptions();
  options.settings = nullptr;
  EXPECT_EQ(Updater::New(core::Base64Encode(home.key.public_key), options).error().Message(),
            "updater: Options.Settings is required");
  // Options are made afresh, so that only the HTTP client is missing now and the error cannot stem
  // from the settings removed above.
  options = home.MakeOptions();
  options.http = nullptr;
  EXPECT_EQ(Updater::New(core::Base64Encode(home.key.public_key), options).error().Message(),
            "updater: Options.HTTP is required");
  auto bad = Updater::New("AAAA", home.MakeOptions());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("updater: trusted public key: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace dovrik::updater
