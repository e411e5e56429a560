/*
 * Runs the updater's downloads against a local test server whose routes can serve altered, cut,
 * slow or silent bodies. Each test describes an asset as the feed would, then compares the
 * returned error and the file on disk with what that description allows. The SaveInstaller tests
 * go one level higher and look at the folder that remains after good and failed saves.
 * InstallerName is tested on its own, without a server.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/errors.h"
#include "platform/unique_fd.h"
#include "support/generated_content.h"
#include "support/wait.h"
#include "updater/internal/updater_testing.h"
#include "updater/updater.h"

namespace dovrik::updater {
namespace {

namespace fs = std::filesystem;
using testing::UpdaterHome;

// The digest and size come from the body passed in, not from what the route serves. A test makes a
// mismatch by giving the route another body than the one described here.
Asset AssetFor(const UpdaterHome& home, std::string_view path, std::string_view body) {
  return Asset{.os = "linux",
               .arch = "amd64",
               .kind = "archive",
               .url = home.server->Url(path),
               .sha256 = testsupport::SHA256Hex(body),
               .size = static_cast<int64_t>(body.size())};
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Download into a fresh file; the error and what the file holds.
std::pair<core::Error, std::string> Fetch(Updater& u, const Asset& asset, const std::string& path,
                                          const core::Context& ctx = core::Context::Background()) {
  // O_TRUNC lets the rows of a table share one path without seeing the bytes of the row before.
  platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  auto done = u.Download(ctx, fd.Get(), asset);
  fd.Reset();
  return {done ? core::Error() : done.error(), ReadAll(path)};
}

// The server and the expected digest both derive the content from seed 7, so the test needs no 64
// MiB body of its own. At 256 KiB a read at most, the copy loop makes at least 256 rounds.
TEST(Download, FetchesAndVerifiesALargeAsset) {
  UpdaterHome home;
  constexpr int64_t kSize = int64_t{64} << 20;
  ASSERT_TRUE(
      home.server->SetRoute({{"path", "/big"}, {"generate", {{"seed", 7}, {"size", kSize}}}}));
  auto u = home.NewUpdater();
  Asset asset{.os = "linux",
              .arch = "amd64",
              .kind = "archive",
              .url = home.server->Url("/big"),
              .sha256 = testsupport::GeneratedSHA256(7, 0, kSize),
              .size = kSize};
  // The feed's digest in upper case matches too.
  std::transform(asset.sha256.begin(), asset.sha256.end(), asset.sha256.begin(), ::toupper);
  const std::string out = home.tmp.Path("big");
  platform::UniqueFd fd(::open(out.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto done = u->Download(core::Context::Background(), fd.Get(), asset);
  ASSERT_TRUE(done) << core::ErrorText(done);
  fd.Reset();
  EXPECT_EQ(fs::file_size(out), static_cast<uintmax_t>(kSize));
  // Hashes the file again from disk, which shows that the verified bytes were also the ones
  // written.
  EXPECT_EQ(testsupport::FileSHA256(out).value_or(""), testsupport::GeneratedSHA256(7, 0, kSize));
  EXPECT_EQ(home.server->Log("/big")[0].Header("User-Agent").value_or(""), "Dovrik/1.2.0");
}

TEST(Download, RefusesWhatTheFeedDoesNotDescribe) {
  UpdaterHome home;
  const std::string body(1000, 'b');
  std::string changed = body;
  // The length stays at 1000, so the size checks pass and only the digest can reveal the change.
  changed[500] = 'c';
  // A second server without TLS that would serve the right body at the same path. It is there to
  // show that the updater never asks it.
  auto plain = testsupport::HTTPTestServer::Start();
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_TRUE((*plain)->SetRoute({{"path", "/a"}, {"body", body}}));
  struct Row {
    std::string name;
    testsupport::RouteValue route;
    core::ErrorKind kind;
    std::string op;
    std::string message;  // a part of the message
  };
  // The feed describes 1000 bytes in each row. Without an announced length, the 1010-byte body is
  // cut off after 1001 bytes and the 990-byte one ends early, so both fail on the count. With a
  // length, 1001 is refused before the body is read. A kind of kNone means that the row does not
  // check the kind.
  std::vector<Row> rows = {
      {"one byte changed",
       {{"body", changed}},
       core::ErrorKind::kChecksumMismatch,
       "verify",
       "the SHA-256 of the downloaded update does not match the signed feed"},
      {"longer without length",
       {{"body", body + std::string(10, 'x')}, {"no_length", true}},
       core::ErrorKind::kCorrupted,
       "download",
       "received 1001 bytes, the update feed announces 1000"},
      {"shorter without length",
       {{"body", body.substr(0, 990)}, {"no_length", true}},
       core::ErrorKind::kCorrupted,
       "download",
       "received 990 bytes, the update feed announces 1000"},
      {"announced otherwise",
       {{"body", body + "x"}},
       core::ErrorKind::kCorrupted,
       "download",
       "the server announces 1001 bytes, the update feed 1000"},
      {"reset mid-body",
       {{"body", body}, {"reset_after", 100}},
       core::ErrorKind::kNetwork,
       "download",
       ""},
      {"404",
       {{"status", 404}},
       core::ErrorKind::kNotFound,
       "download",
       "unexpected HTTP status 404"},
      {"redirect to http",
       {{"redirect", (*plain)->Url("/a")}},
       core::ErrorKind::kNone,
       "download",
       "redirect to a non-https URL refused"},
  };
  auto u = home.NewUpdater();
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows leave the path out, and it is filled in here so that each row replaces the route of
    // the one before.
    row.route["path"] = "/a";
    ASSERT_TRUE(home.server->SetRoute(row.route));
    auto [err, got] = Fetch(*u, AssetFor(home, "/a", body), home.tmp.Path("a"));
    ASSERT_TRUE(err);
    auto te = core::AsTaskError(err);
    EXPECT_NE(te->Message().find(row.message), std::string::npos) << te->Message();
    EXPECT_EQ(te->op, row.op) << te->Message();
    if (row.kind != core::ErrorKind::kNone) {
      EXPECT_EQ(te->kind, row.kind) << te->Message();
    }
  }
  // The redirect row pointed at this server, so an empty log proves that the redirect was refused
  // before a request went out.
  EXPECT_EQ((*plain)->Log().size(), 0u);

  // Here the feed itself names the plain server, which the URL check at the start of Download
  // refuses as invalid input.
  Asset insecure = AssetFor(home, "/a", body);
  insecure.url = (*plain)->Url("/a");
  auto [err, got] = Fetch(*u, insecure, home.tmp.Path("a"));
  auto te = core::AsTaskError(err);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->kind, core::ErrorKind::kInvalidInput);
  EXPECT_EQ(te->message, "asset URL: only https URLs are accepted");
}

TEST(Download, AStallEndsTheTransferButASlowOneGoesOn) {
  UpdaterHome home;
  const std::string body(1000, 's');
  auto options = home.MakeOptions();
  options.stall_timeout = std::chrono::seconds(1);
  auto u = home.NewUpdater(options);
  // The two rows stall in different places: the first while Download still waits for the headers,
  // the second inside its copy loop after 100 bytes. Both must give the same error.
  struct Row {
    std::string name;
    testsupport::RouteValue route;
  } rows[] = {
      {"silent before the head", {{"body", body}, {"delay", 60}}},
      {"silent after some bytes", {{"body", body}, {"stall_after", 100}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.route["path"] = "/s";
    ASSERT_TRUE(home.server->SetRoute(row.route));
    auto [err, got] = Fetch(*u, AssetFor(home, "/s", body), home.tmp.Path("s"));
    auto te = core::AsTaskError(err);
    ASSERT_TRUE(te) << err.Message();
    EXPECT_EQ(te->kind, core::ErrorKind::kTimeout);
    // Marked retryable because a stall says nothing against the asset itself, unlike a wrong size
    // or checksum.
    EXPECT_TRUE(te->retryable);
    EXPECT_EQ(te->op, "download");
    EXPECT_EQ(te->message, "the update download stalled: no data received for 1s");
    EXPECT_TRUE(te->err) << "the failure that ended the transfer is the cause";
  }
  // Two bytes a second, each well within the stall time (generous, so that a loaded machine's
  // pauses between them never add up to it).
  options.stall_timeout = std::chrono::seconds(15);
  // A new updater is built because the stall time is handed over with the options at construction.
  auto patient = home.NewUpdater(options);
  const std::string slow = "slow!!";
  ASSERT_TRUE(home.server->SetRoute({{"path", "/slow"}, {"body", slow}, {"rate", 2}}));
  auto [err, got] = Fetch(*patient, AssetFor(home, "/slow", slow), home.tmp.Path("slow"));
  EXPECT_FALSE(err) << err.Message();
  // The whole body must have arrived, since Download also checks its size and digest before it
  // reports success.
  EXPECT_EQ(got, slow);
}

TEST(Download, CancellingMidCopyGivesTheContextsError) {
  UpdaterHome home;
  const std::string body(100000, 'c');
  // Slow enough that half the body means the copy is surely under way.
  ASSERT_TRUE(home.server->SetRoute({{"path", "/c"}, {"body", body}, {"rate", 20000}}));
  auto u = home.NewUpdater();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Fetch blocks this thread until the transfer ends, so the cancel has to come from another one.
  // The cancel follows even when the wait runs out.
  std::thread canceller([&, cancel = cancel] {
    testsupport::WaitUntil(
        [&] {
          auto log = home.server->Log("/c");
          return !log.empty() && log[0].bytes_sent >= 50000;
        },
        std::chrono::seconds(30));
    cancel();
  });
  auto [err, got] = Fetch(*u, AssetFor(home, "/c", body), home.tmp.Path("c"), ctx);
  // The thread uses home by reference and must end before the test's locals are destroyed.
  canceller.join();
  // The plain cancel error is expected, not one wrapped as a network failure of the read it
  // interrupted.
  EXPECT_EQ(err, core::ErrCanceled) << err.Message();
}

// Two saves under different names show that the second removes the first. A third one, which
// fails, must then change nothing.
TEST(SaveInstaller, KeepsOnlyTheNewestInstaller) {
  UpdaterHome home;
  auto u = home.NewUpdater();
  const std::string first = "installer one", second = "installer two";
  ASSERT_TRUE(home.server->SetRoute({{"path", "/dl/setup-1.3.0.run"}, {"body", first}}));
  ASSERT_TRUE(home.server->SetRoute({{"path", "/dl/setup-1.4.0.run"}, {"body", second}}));
  auto a = u->SaveInstaller(core::Context::Background(), "1.3.0",
                            AssetFor(home, "/dl/setup-1.3.0.run", first));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, home.paths.cache + "/updates/setup-1.3.0.run");
  EXPECT_EQ(ReadAll(*a), first);
  EXPECT_EQ(fs::status(*a).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home.paths.cache + "/updates").permissions(), fs::perms(0700));
  // A folder beside the installers, to show that the cleanup after a save removes files only.
  fs::create_directories(home.paths.cache + "/updates/keep-folder");

  auto b = u->SaveInstaller(core::Context::Background(), "1.4.0",
                            AssetFor(home, "/dl/setup-1.4.0.run", second));
  ASSERT_TRUE(b) << b.error().Message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home.paths.cache + "/updates")) {
    left.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep-folder", "setup-1.4.0.run"}));

  // A failed save leaves the folder as it was.
  Asset tampered = AssetFor(home, "/dl/setup-1.4.0.run", second);
  // The size still fits, so the failure comes only after the whole body has been written to the
  // temporary file. The save must then remove that file again.
  tampered.sha256 = std::string(64, '0');
  auto c = u->SaveInstaller(core::Context::Background(), "1.4.0", tampered);
  ASSERT_FALSE(c);
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(home.paths.cache + "/updates")) {
    after.push_back(e.path().filename().string());
  }
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, left);
  // The failed save aimed at the same final name, so this shows that the installer already there
  // was not overwritten.
  EXPECT_EQ(ReadAll(*b), second);
}

TEST(SaveInstaller, WithoutAFolderNothingIsRequested) {
  UpdaterHome home;
  auto options = home.MakeOptions();
  // An empty cache folder together with a relative data folder leaves the updater without a
  // download folder.
  options.paths.cache = "";
  options.paths.data = "relative";
  auto u = home.NewUpdater(options);
  auto r = u->SaveInstaller(core::Context::Background(), "1.4.0", AssetFor(home, "/x", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrFeatureNotAvailable));
  EXPECT_EQ(r.error().Message(),
            "feature not available: no cache directory configured for update installers");
  // The folder is checked before the download starts, so the server sees no request at all.
  EXPECT_EQ(home.server->Log().size(), 0u);
}

TEST(InstallerName, TakesTheLastPathElementOrTheFallback) {
  struct Row {
    std::string url, want;
  } rows[] = {
      {"https://h/dl/setup.exe", "setup.exe"},
      {"https://h/dl/setup.exe/", "setup.exe"},
      {"https://h/dl/a%20b.run", "a b.run"},
      {"https://h", "dovrik-1.4.0-installer"},
      {"https://h///", "dovrik-1.4.0-installer"},
      {"https://h/x/download", "dovrik-1.4.0-installer"},
      {"https://h/..", "dovrik-1.4.0-installer"},
      {"::not a url", "dovrik-1.4.0-installer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(InstallerName(row.url, "1.4.0"), row.want);
  }
  // The last element has 304 characters here and must be cut to the limit of 128 bytes.
  EXPECT_LE(InstallerName("https://h/" + std::string(300, 'n') + ".exe", "1").size(), 128u);
}

}  // namespace
}  // namespace dovrik::updater
