/*
 * Checks the hook table against the real settings type, and the manager's calls against the table.
 * The table tests derive every setting's path from the type description, change each one in a tree
 * of defaults and compare the hooks found. The fixture tests watch every hook of a loaded manager
 * and record which calls follow a commit, in what order and with which snapshot. The last two
 * cover a hook that commits by itself and a watch ended while its hook is running.
 */
#include "config/settings_hooks.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/manager.h"
#include "config/settings_testing.h"
#include "config/settings_tree.h"
#include "config/type_desc.h"

namespace dovrik::config {
namespace {

// The dotted path of every member of the settings that is not itself a record.
void Keys(const TypeDesc& type, const std::string& path, std::vector<std::string>& out) {
  // Recurses into records only, so a list or a map is one key, whatever it holds. The name stands
  // alone at the top level, which avoids a leading dot.
  for (const auto& [name, member] : type.fields) {
    std::string key = path.empty() ? name : path + "." + name;
    if (member->kind == TypeDesc::Kind::kRecord) {
      Keys(*member, key, out);
    } else {
      out.push_back(key);
    }
  }
}

// tree with the value at key replaced by one it cannot hold already.
JsonValue ChangedAt(JsonValue tree, const std::string& key) {
  // The tree was taken by value, so the caller's defaults stay unchanged and can serve for the
  // next key.
  JsonValue* at = &tree;
  for (const std::string& part : PathKeys(key)) {
    // A parent that is null or no object is replaced by an empty one, so a key can be set below a
    // section that the defaults leave out.
    if (!at->is_object()) *at = JsonValue::MakeObject();
    at = &at->object[part];
  }
  *at = JsonValue::String("changed " + key);
  return tree;
}

// Turns a set into text in hook order, such as "bandwidth, torrent rates", so a failed comparison
// names the hooks instead of showing a bit mask.
std::string Names(HookSet hooks) {
  std::string out;
  for (int i = 0; i < kHookCount; ++i) {
    if (!Has(hooks, static_cast<Hook>(i))) continue;
    if (!out.empty()) out += ", ";
    out += HookName(static_cast<Hook>(i));
  }
  return out;
}

TEST(SettingsTableTest, EveryKeyReachesItsHooksOrIsReadOnUse) {
  std::vector<std::string> keys;
  Keys(Describe<core::Settings>(), "", keys);
  // Guards against an empty or cut-short walk of the type, with which the loop below would pass
  // while checking little or nothing.
  ASSERT_GT(keys.size(), 100u);
  auto defaults = ToTree(core::DefaultSettings("/downloads"));
  ASSERT_TRUE(defaults) << defaults.error().Message();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const SettingsRow* nearest = nullptr;
    for (const SettingsRow& row : SettingsTable()) {
      // The dot is part of the comparison, so a row matches whole path parts only. The rule is
      // spelled out here again and does not depend on the code under test.
      if (key == row.path || key.starts_with(std::string(row.path) + ".")) {
        // Of the rows that match, the longest path is the most specific: for "torrent.uploadLimit"
        // that row wins over "torrent".
        if (nearest == nullptr || row.path.size() > nearest->path.size()) nearest = &row;
      }
    }
    ASSERT_NE(nearest, nullptr) << "no row of the settings table covers " << key;
    const HookSet hooks = HooksFor(key);
    // Zero means that no ancestor row has a hook either, so the nearest row has to say who reads
    // the setting.
    if (hooks == 0) {
      EXPECT_FALSE(nearest->reader.empty()) << "read on use, but the table says by whom";
    }
    EXPECT_FALSE(Has(hooks, Hook::kEngine)) << "the engine hears of every commit anyway";
    // Two routes must agree: the hooks looked up by path, and those found by comparing the
    // defaults with a tree in which only this key differs.
    EXPECT_EQ(Names(HooksOfChange(*defaults, ChangedAt(*defaults, key))), Names(hooks))
        << "a change of " << key << " reaches " << Names(hooks);
  }
  for (const SettingsRow& row : SettingsTable()) {
    // Catches a row whose path no longer names a setting, for example after a member was renamed.
    EXPECT_NE(FindSettingsMember(row.path), nullptr) << row.path << " is no setting";
    EXPECT_TRUE(row.hooks != 0 || !row.reader.empty()) << row.path;
  }
}

TEST(SettingsTableTest, ChangesDeepInASectionAndWholeSections) {
  auto before = ToTree(core::DefaultSettings("/downloads"));
  ASSERT_TRUE(before);
  JsonValue after = *before;
  EXPECT_EQ(HooksOfChange(*before, after), 0u);
  // A map's own keys lie below the setting; a section that appears (ui is absent by default).
  after.object["bandwidth"].object["perHost"].object["example.com"] = JsonValue::Number("10");
  // The ui row has no hooks, so this second change must add nothing to the expected set.
  after.object["ui"].object["sidebar"] = JsonValue::Bool(true);
  EXPECT_EQ(HooksOfChange(*before, after), Bit(Hook::kBandwidth));
  // A removed section is compared with null member by member, and each of its members reaches the
  // updater through the row of the section.
  after.object.erase("updates");
  EXPECT_EQ(HooksOfChange(*before, after), Bit(Hook::kBandwidth) | Bit(Hook::kUpdater));
}

// Loads a manager and watches every hook, counting the calls per hook and keeping their order. The
// callbacks hold a pointer to the fixture, so TearDown ends the watches before its members are
// destroyed.
class SettingsHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = home_.Load();
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
    for (int i = 0; i < kHookCount; ++i) {
      unwatch_.push_back(m_->Watch(static_cast<Hook>(i), [this, i](const auto& s) {
        ++calls_[i];
        // Called after the commit: the snapshot is the current one.
        if (m_->Current() != s) stale_ = true;
        order_.push_back(static_cast<Hook>(i));
      }));
    }
  }
  void TearDown() override {
    for (auto& unwatch : unwatch_) unwatch();
  }
  // Returns the counts and resets them together with the order, so each check sees only the calls
  // since the one before.
  std::array<int, kHookCount> Calls() {
    auto got = calls_;
    calls_ = {};
    order_.clear();
    return got;
  }
  static std::array<int, kHookCount> Only(std::initializer_list<Hook> hooks) {
    std::array<int, kHookCount> want{};
    for (Hook h : hooks) want[static_cast<int>(h)] = 1;
    return want;
  }

  // Declared before m_ and therefore destroyed after it, so the home outlives the manager that
  // works in it.
  testing::SettingsHome home_;
  std::unique_ptr<Manager> m_;
  std::vector<std::function<void()>> unwatch_;
  std::array<int, kHookCount> calls_{};
  std::vector<Hook> order_;
  bool stale_ = false;
};

TEST_F(SettingsHooksTest, ACommitCallsTheHooksOfWhatItChangedOnce) {
  struct Case {
    const char* what;
    Manager::Mutator change;
    std::array<int, kHookCount> want;
  };
  // The cases run in this order on one manager, and each builds on the last. The second changes
  // nothing, so it shows that a commit without a difference still calls the engine hook and no
  // other.
  const Case cases[] = {
      {"bandwidth.globalLimit",
       [](core::Settings& s) -> core::Result<void> {
         s.bandwidth.global_limit = 1 << 20;
         return {};
       },
       Only({Hook::kBandwidth, Hook::kTorrentRates, Hook::kEngine})},
      {"the same limit again", [](core::Settings&) -> core::Result<void> { return {}; },
       Only({Hook::kEngine})},
      {"privacy.logLevel",
       [](core::Settings& s) -> core::Result<void> {
         s.privacy.log_level = "debug";
         return {};
       },
       Only({Hook::kLogLevel, Hook::kEngine})},
      {"downloads.maxActive and updates.autoCheck",
       [](core::Settings& s) -> core::Result<void> {
         // Two sections change in one commit: downloads reaches automation, updates reaches the
         // updater, and the engine is called once for both.
         s.downloads.max_active = 7;
         s.updates.auto_check = !s.updates.auto_check;
         return {};
       },
       Only({Hook::kAutomation, Hook::kUpdater, Hook::kEngine})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(m_->Update(c.change));
    EXPECT_EQ(Calls(), c.want);
  }
  // Refused changes call nothing.
  EXPECT_FALSE(m_->PatchJSON(R"({"bandwidth":{"globalLimit":-5}})"));
  // The refused patch must not reach even the engine hook, which otherwise hears of every commit.
  EXPECT_EQ(Calls(), Only({}));
  EXPECT_FALSE(stale_);
}

TEST_F(SettingsHooksTest, AHookThatCommitsGetsItsChangeAppliedAfterItReturns) {
  std::vector<std::string> seen;
  auto unwatch = m_->Watch(Hook::kRemoteListener, [&](const auto& s) {
    seen.push_back(s->api.remote.cert_fingerprint);
    // The first call sees an empty fingerprint and commits one; the call for that commit sees "fp"
    // and stops. Without this condition the hook would commit again on every call.
    if (s->api.remote.cert_fingerprint.empty()) {
      // As the remote listener records the certificate it started with.
      auto r = m_->Update([](core::Settings& next) -> core::Result<void> {
        next.api.remote.cert_fingerprint = "fp";
        return {};
      });
      EXPECT_TRUE(r);
      seen.push_back("recorded");
    }
  });
  ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.port = 7001;
    return {};
  }));
  // "recorded" stands before "fp": the inner Update returned while the first call was still
  // running, and the hook was called for the new commit only afterwards.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "recorded", "fp"}));
  EXPECT_EQ(calls_[static_cast<int>(Hook::kEngine)], 2);
  // The appliers before the engine, commit after commit.
  EXPECT_EQ(order_, (std::vector<Hook>{Hook::kRemoteListener, Hook::kEngine, Hook::kRemoteListener,
                                       Hook::kEngine}));
  unwatch();
  // The second call checks that ending a watch twice does no harm.
  unwatch();
  ASSERT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
    s.api.remote.port = 7002;
    return {};
  }));
  // Still the three entries from before, so the commit with port 7002 no longer reached the ended
  // watch.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SettingsHooksTest, EndingAWatchWaitsForItsRunningCall) {
  // Declared before the threads: the jthreads are joined when they are destroyed, which happens
  // before these flags and the watch go out of scope.
  std::atomic<bool> inside{false}, release{false}, ended{false};
  auto unwatch = m_->Watch(Hook::kUpdater, [&](const auto&) {
    // Tells the test that the hook is running; it then stays inside until release is set.
    inside = true;
    while (!release) std::this_thread::yield();
    // ended is set only after unwatch returns, so seeing it here would mean that unwatch did not
    // wait for this call.
    EXPECT_FALSE(ended.load()) << "the watch ended while its hook ran";
  });
  // The commit runs on its own thread because Update calls the hook, which blocks until the test
  // releases it.
  std::jthread committer([&] {
    EXPECT_TRUE(m_->Update([](core::Settings& s) -> core::Result<void> {
      s.updates.auto_check = !s.updates.auto_check;
      return {};
    }));
  });
  while (!inside) std::this_thread::yield();
  std::jthread ender([&] {
    unwatch();
    ended = true;
  });
  release = true;
  ender.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace dovrik::config
