/*
 * Drives the settings manager against real files below a temporary home. The fixture loads a
 * manager and commits one seeding change; most tests then alter settings through the public
 * methods and compare what comes back with what is on disk. A followed hook serves as the third
 * witness: its channel shows whether a commit was published, and it can be polled without waiting
 * because a change returns after its hooks have run. The start test makes its own managers, since
 * it is about the options given to Load.
 */
#include "config/manager.h"

#include <thread>

#include <gtest/gtest.h>

#include "config/settings_testing.h"
#include "core/json.h"

namespace dovrik::config {
namespace {

using testing::SettingsHome;

// Gives each test a fresh home and a manager whose seeded values are the ones later changes must
// carry over: the password hash, the fingerprint, the first-run flag and one ui entry.
class ManagerTest : public ::testing::Test {
 protected:
  // The seeding goes through a normal commit, which writes a backup first, so tests can read the
  // .bak file from the start. The ui value is raw JSON with 1.50 in it: were it parsed and printed
  // again as a number, the trailing zero would be lost, and a later test checks that it is not.
  void SetUp() override {
    auto m = home_.Load();
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
    ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
      s.api.remote.password_hash = "hash-1";
      s.api.remote.cert_fingerprint = "fp-1";
      s.general.first_run_done = true;
      s.ui["sidebar"] = core::RawJson{"{\"w\":1.50}"};
      return {};
    }));
  }
  // Parses the file anew on each call, so that a check sees what was written and not the manager's
  // snapshot. The file must hold valid JSON.
  core::Json FileTree() const {
    return *core::ParseJson(platform::testing::ReadFileText(home_.File()));
  }

  // Declared before m_ and therefore destroyed after it, so the home outlives the manager that
  // uses it.
  SettingsHome home_;
  std::unique_ptr<Manager> m_;
};

// The backup is checked as strictly as the file itself, because from the next commit on it holds
// the password hash too.
TEST_F(ManagerTest, FilesAreOwnerOnly) {
  EXPECT_EQ(platform::testing::FileMode(home_.paths.config), 0700u);
  EXPECT_EQ(platform::testing::FileMode(home_.File()), 0600u);
  EXPECT_EQ(platform::testing::FileMode(home_.File() + ".bak"), 0600u);
  EXPECT_EQ(m_->Path(), home_.File());
}

// Tells three outcomes apart: an error from the function, a result that fails validation, and a
// function that does nothing. The first two must leave file, backup and channel untouched; the
// third is a full commit.
TEST_F(ManagerTest, UpdateErrorChangesNothingAndNoOpStillCommits) {
  auto sub = m_->Follow(Hook::kEngine);
  const std::string file = platform::testing::ReadFileText(home_.File());
  const std::string bak = platform::testing::ReadFileText(home_.File() + ".bak");
  core::Error boom = core::Error::New("boom");
  auto r = m_->Update([&](core::Settings& s) -> core::Result<void> {
    // The copy is altered before the failure, so the later check for "light" proves that a
    // half-made change is dropped with the copy.
    s.general.theme = "dark";
    return core::Fail(boom);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), boom);
  EXPECT_EQ(m_->Get().general.theme, "light");
  EXPECT_EQ(platform::testing::ReadFileText(home_.File()), file);
  EXPECT_EQ(platform::testing::ReadFileText(home_.File() + ".bak"), bak);
  EXPECT_FALSE(sub.channel->TryReceive());

  // Here the function succeeds and validation refuses its result, which must happen before the
  // file is written.
  auto invalid = m_->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_active = -1;
    return {};
  });
  ASSERT_FALSE(invalid);
  auto v = core::As<core::ValidationError>(invalid.error());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->field, "downloads.maxActive");
  EXPECT_EQ(platform::testing::ReadFileText(home_.File()), file);
  EXPECT_FALSE(sub.channel->TryReceive());

  ASSERT_TRUE(m_->Update([](core::Settings&) -> core::Result<void> { return {}; }));
  EXPECT_EQ(platform::testing::ReadFileText(home_.File() + ".bak"), file)
      << "the backup holds the settings before the change";
  // The value must already be there, as Update returns only after the hooks of its commit have
  // run.
  EXPECT_TRUE(sub.channel->TryReceive()) << "a no-op update is published";
  sub.cancel();
}

// Both whole replacement and patch bring their own hash and fingerprint. Neither is refused for
// it: the two values are put back to the current ones while the theme in the same change is
// applied, first "dark", then "system".
TEST_F(ManagerTest, ReplaceAndPatchKeepTheRemoteSecrets) {
  core::Settings s = m_->Get();
  s.api.remote.password_hash = "other";
  s.api.remote.cert_fingerprint = "other";
  s.general.theme = "dark";
  auto r = m_->Replace(s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->api.remote.password_hash, "hash-1");
  EXPECT_EQ(r->api.remote.cert_fingerprint, "fp-1");
  EXPECT_EQ(r->general.theme, "dark");

  auto p = m_->PatchJSON(R"({"api":{"remote":{"passwordHash":"x","certFingerprint":"y"}},
                             "general":{"theme":"system"}})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(m_->Get().api.remote.password_hash, "hash-1");
  EXPECT_EQ(m_->Get().api.remote.cert_fingerprint, "fp-1");
  EXPECT_EQ(m_->Get().general.theme, "system");
  EXPECT_EQ(FileTree()["general"]["theme"], "system");
}

// Each row is refused for a different reason, and the field tells the client where: the member's
// path when one member is at fault, "body" when the patch as a whole is. The oversized row is one
// byte over 16 MiB and consists of spaces, which is no JSON document either, so its message proves
// that the size is checked before parsing.
TEST_F(ManagerTest, PatchRefusals) {
  struct Row {
    const char* name;
    std::string patch;
    std::string field;
    std::string message;  // a prefix
  } rows[] = {
      {"type mismatch", R"({"downloads":{"maxActive":"3"}})", "downloads.maxActive",
       "expected a JSON number, got string"},
      {"fraction for an integer", R"({"downloads":{"maxActive":2.5}})", "downloads.maxActive",
       "expected a JSON number, got number 2.5"},
      {"unknown member", R"({"downloads":{"nope":1}})", "downloads.nope", "unknown setting"},
      {"not an object", "[]", "body", "a settings patch must be a JSON object"},
      {"two documents", "{} {}", "body", "invalid JSON: "},
      {"too large", std::string(16 * 1024 * 1024 + 1, ' '), "body", "settings patch too large"},
      {"invalid value", R"({"downloads":{"maxActive":-3}})", "downloads.maxActive", ""},
  };
  // Read once before the loop and compared once after it, so a write by any of the rows would
  // show.
  const std::string file = platform::testing::ReadFileText(home_.File());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = m_->PatchJSON(row.patch);
    ASSERT_FALSE(r);
    auto v = core::As<core::ValidationError>(r.error());
    ASSERT_TRUE(v) << r.error().Message();
    EXPECT_EQ(v->field, row.field);
    // rfind from position 0 can match only at the start, which makes this a prefix test. The empty
    // message of the last row therefore accepts any text.
    EXPECT_EQ(v->message.rfind(row.message, 0), 0u) << v->message;
  }
  EXPECT_EQ(platform::testing::ReadFileText(home_.File()), file);
}

// In a merge patch null removes a member. For a list this gives the absent state, which is written
// to the file as null and is distinct from an empty list.
TEST_F(ManagerTest, PatchNullEmptiesAListAndEmptyPatchRecommits) {
  auto sub = m_->Follow(Hook::kEngine);
  auto r = m_->PatchJSON(R"({"browser":{"fileTypes":null}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->browser.file_types.absent());
  EXPECT_TRUE(FileTree()["browser"]["fileTypes"].is_null());
  EXPECT_TRUE(sub.channel->TryReceive());

  // With the file gone, its return shows that an empty patch writes everything again from the
  // settings in memory. The ui text is compared exactly, 1.50 included.
  std::filesystem::remove(home_.File());
  ASSERT_TRUE(m_->PatchJSON("{}"));
  EXPECT_TRUE(std::filesystem::exists(home_.File())) << "an empty patch rewrites the file";
  EXPECT_TRUE(sub.channel->TryReceive());
  EXPECT_EQ(m_->Get().ui.at("sidebar").text, "{\"w\":1.50}");
  sub.cancel();
}

// Starts from two values that differ from the defaults, so each reset shows both what it restores
// and what it leaves: resetting ui keeps the 9, resetting downloads gives 4 and keeps "dark".
TEST_F(ManagerTest, ResetSectionsAndEverything) {
  ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
    s.general.theme = "dark";
    s.downloads.max_active = 9;
    return {};
  }));
  auto ui = m_->Reset("ui");
  ASSERT_TRUE(ui) << ui.error().Message();
  EXPECT_TRUE(ui->ui.empty());
  EXPECT_EQ(ui->downloads.max_active, 9);

  // The ui section was just emptied, so it needs a new entry to show that a full reset leaves ui
  // alone.
  ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
    s.ui["k"] = core::RawJson{"true"};
    return {};
  }));
  auto downloads = m_->Reset("downloads");
  ASSERT_TRUE(downloads);
  EXPECT_EQ(downloads->downloads.max_active, 4);
  EXPECT_EQ(downloads->general.theme, "dark");

  auto all = m_->Reset("");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->general.theme, "light");
  EXPECT_TRUE(all->general.first_run_done);
  EXPECT_EQ(all->api.remote.password_hash, "hash-1");
  EXPECT_EQ(all->api.remote.cert_fingerprint, "fp-1");
  EXPECT_EQ(all->ui.at("k").text, "true");

  // A plain top-level member, a dotted path and an unknown name are all refused: only the name of
  // a whole section is accepted.
  for (const char* bad : {"version", "downloads.retry", "nope"}) {
    SCOPED_TRACE(bad);
    auto r = m_->Reset(bad);
    ASSERT_FALSE(r);
    auto v = core::As<core::ValidationError>(r.error());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->field, "section");
    EXPECT_EQ(v->message, fmt::format("unknown settings section \"{}\"", bad));
  }
}

// Three commits arrive while nobody reads. The channel holds one value, so 2 replaces 1 and 3
// replaces 2; the first read gives 3 and the second finds nothing.
TEST_F(ManagerTest, SlowSubscriberFindsOnlyTheNewestValue) {
  auto slow = m_->Follow(Hook::kEngine);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(m_->Update([i](core::Settings& s) -> core::Result<void> {
      s.downloads.max_active = i;
      return {};
    }));
  }
  auto got = slow.channel->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->downloads.max_active, 3);
  EXPECT_FALSE(slow.channel->TryReceive());
  slow.cancel();
  EXPECT_TRUE(slow.channel->IsClosed());
  // A second cancel must do nothing, and a commit after it must still succeed with the channel
  // closed.
  slow.cancel();
  ASSERT_TRUE(m_->Update([](core::Settings&) -> core::Result<void> { return {}; }));
}

// Four writers each add 1 ten times to a count that starts at 1, so it must end at 1 + 4 * 10 =
// 41. Two updates working from the same snapshot would lose an increment and end lower.
TEST_F(ManagerTest, ConcurrentUpdatesApplyInTurnAndSubscribersEndOnTheNewest) {
  constexpr int kThreads = 4, kEach = 10;
  auto sub = m_->Follow(Hook::kEngine);
  // Ends the reader even when an assertion returns early.
  std::shared_ptr<void> cancel_at_end(nullptr, [&](void*) { sub.cancel(); });
  std::atomic<int> last_seen{-1};
  std::jthread reader([&] {
    while (auto s = sub.channel->Receive(core::Context::Background())) {
      last_seen = static_cast<int>(s->downloads.max_active);
    }
  });
  ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_active = 1;
    s.downloads.max_connections_per_host = 1;
    return {};
  }));
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = m_->Update([](core::Settings& s) -> core::Result<void> {
          s.downloads.max_connections_per_host += 1;
          return {};
        });
        EXPECT_TRUE(r) << r.error().Message();
      }
    });
  }
  // Destroying a jthread joins it, so all forty updates are done before the final one sets 7.
  // Without this a writer could commit after it.
  writers.clear();
  ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_active = 7;
    return {};
  }));
  EXPECT_EQ(m_->Get().downloads.max_connections_per_host, 1 + kThreads * kEach);
  // The reader may not have taken the 7 yet when the channel closes. The check below thus relies
  // on Receive handing out a value still held before it reports the end.
  sub.cancel();
  reader.join();
  EXPECT_EQ(last_seen.load(), 7);
}

// A start from a given text with a change: the file is written once, holding both, without a
// backup; a failing or invalid change fails the load and writes nothing.
TEST(ManagerStart, TheSourceAndTheChangeAreWrittenOnce) {
  // Loads a manager with a source text and a start change. The change sets max_active first and
  // fails afterwards if given an error, so a failed start has already altered its copy; an empty
  // error means success.
  auto start = [](SettingsHome& home, std::string source, core::Error fail, int max_active) {
    return Manager::Load(
        home.paths,
        {WithLogger(home.logger), WithClock(&home.clock),
         WithDefaultDownloadDir(home.tmp.Path("Downloads")), WithHome(home.tmp.Path("home")),
         WithSource(std::move(source)), WithChange([=](core::Settings& s) -> core::Result<void> {
           s.downloads.max_active = max_active;
           if (fail) return core::Fail(fail);
           return {};
         })});
  };
  SettingsHome home;
  // The file says "dark" but the source names no theme, so "light" below can only come from the
  // defaults.
  home.Put(R"({"version": 2, "general": {"theme": "dark"}})");
  auto m = start(home, R"({"downloads": {"defaultConnections": 5}})", {}, 1);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Get().downloads.default_connections, 5);
  EXPECT_EQ((*m)->Get().downloads.max_active, 1);
  EXPECT_EQ((*m)->Get().general.theme, "light") << "the file's own text was not read";
  auto file = core::ParseJson(platform::testing::ReadFileText(home.File()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["downloads"]["defaultConnections"], 5);
  EXPECT_EQ((*file)["downloads"]["maxActive"], 1);
  EXPECT_FALSE(std::filesystem::exists(home.File() + ".bak"));
  // Later changes write as always.
  ASSERT_TRUE((*m)->Update([](core::Settings& s) -> core::Result<void> {
    s.downloads.max_active = 2;
    return {};
  }));
  // The start left no backup, so this one comes from the update.
  EXPECT_TRUE(std::filesystem::exists(home.File() + ".bak"));

  // Both failing starts share a home in which no file was put, so its absence at the end shows
  // that neither wrote one.
  SettingsHome other;
  auto failed = start(other, "{}", core::Error::New("boom"), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom");
  auto invalid = start(other, "{}", {}, -1);
  ASSERT_FALSE(invalid);
  EXPECT_NE(core::As<core::ValidationError>(invalid.error()), nullptr) << invalid.error().Message();
  EXPECT_FALSE(std::filesystem::exists(other.File()));
}

// The null patch makes the list absent, which the view must turn into an empty array. An empty
// hash is left out of the JSON altogether, while the fingerprint stays visible to clients.
TEST_F(ManagerTest, ClientViewHidesTheHashAndFillsAbsentLists) {
  ASSERT_TRUE(m_->PatchJSON(R"({"browser":{"fileTypes":null}})"));
  core::Settings view = ClientView(m_->Get());
  EXPECT_TRUE(view.api.remote.password_hash.empty());
  EXPECT_EQ(view.api.remote.cert_fingerprint, "fp-1");
  core::Json j = core::ToJson(view);
  EXPECT_FALSE(j["api"]["remote"].contains("passwordHash"));
  EXPECT_EQ(j["browser"]["fileTypes"], core::Json::array());
  EXPECT_EQ(m_->Get().api.remote.password_hash, "hash-1") << "the view is a copy";
}

}  // namespace
}  // namespace dovrik::config
