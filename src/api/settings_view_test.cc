/*
 * Checks both directions of the settings view. ClientSettingsJSON is run on default settings with
 * a few fields changed, and its text is parsed again to look at single members, while the raw text
 * is searched where exact spelling matters. StripClientOnly is run on literal bodies and once on
 * real output, which ties the two functions together.
 */
#include "api/settings_view.h"

#include <gtest/gtest.h>

#include "config/json_tree.h"

namespace dovrik::api {
namespace {

TEST(SettingsView, HidesTheHashAndTellsWhetherOneIsStored) {
  core::Settings s = core::DefaultSettings("/home/u/Downloads");
  // Unsorted members and spellings such as 1e3 and 0.50 expose a missing sort or a number that
  // went through a double.
  s.ui["web"] = core::RawJson{R"({"zoom":1.0,"big":1e3,"list":[0.50]})"};
  s.downloads.retry.retry_on_http = core::List<int64_t>();
  for (bool hashed : {false, true}) {
    SCOPED_TRACE(hashed);
    s.api.remote.password_hash = hashed ? "$argon2id$v=19$stored-hash" : "";
    auto text = ClientSettingsJSON(s);
    ASSERT_TRUE(text) << core::ErrorText(text);
    EXPECT_EQ(text->find("passwordHash"), std::string::npos);
    // The value is searched for as well as the member name, so a hash that leaks under another
    // name is caught too.
    EXPECT_EQ(text->find("stored-hash"), std::string::npos);
    auto tree = config::ParseJsonTree(*text);
    ASSERT_TRUE(tree) << *text;
    EXPECT_EQ(tree->Find("api")->Find("remote")->Find("passwordSet")->boolean, hashed);
    // The user interfaces' members keep their numbers as written.
    EXPECT_NE(text->find(R"("web":{"big":1e3,"list":[0.50],"zoom":1.0})"), std::string::npos)
        << *text;
    // Absent lists are shown empty.
    const config::JsonValue* codes = tree->Find("downloads")->Find("retry")->Find("retryOnHttp");
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(codes->kind, config::JsonValue::Kind::kArray);
    // Members come out in ascending order at every level: the sorted tree writes the same bytes.
    EXPECT_EQ(config::DumpJsonTree(*tree), *text);
  }
}

// Each row after the first breaks exactly one of the three conditions in SettingsWarnings: a URL
// that is not blank, manual mode, BitTorrent enabled. A warning in such a row therefore points at
// the condition that was lost.
TEST(SettingsView, AProxyWarnsWhatBitTorrentSwitchesOff) {
  struct Row {
    const char* name;
    std::string mode, url;
    bool torrent;
    bool warned;
  };
  const Row rows[] = {
      {"manual proxy", "manual", "socks5://127.0.0.1:1080", true, true},
      {"blank URL", "manual", " \t", true, false},
      {"system proxy", "system", "socks5://127.0.0.1:1080", true, false},
      {"BitTorrent off", "manual", "socks5://127.0.0.1:1080", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::Settings s = core::DefaultSettings("/home/u/Downloads");
    s.network.proxy.mode = row.mode;
    s.network.proxy.url = row.url;
    s.torrent.enabled = row.torrent;
    auto text = ClientSettingsJSON(s);
    ASSERT_TRUE(text) << core::ErrorText(text);
    auto tree = config::ParseJsonTree(*text);
    ASSERT_TRUE(tree) << *text;
    const config::JsonValue* warnings = tree->Find("warnings");
    if (!row.warned) {
      // The member is absent rather than an empty list when there is nothing to warn about.
      EXPECT_EQ(warnings, nullptr) << *text;
      continue;
    }
    ASSERT_NE(warnings, nullptr) << *text;
    ASSERT_EQ(warnings->array.size(), 1u);
    EXPECT_EQ(warnings->array[0].text, kTorrentProxyWarning);
    // Sent back, the answer is the settings again.
    EXPECT_EQ(StripClientOnly(*text).find("warnings"), std::string::npos);
  }
}

TEST(SettingsView, StripClientOnly) {
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  };
  // Rows that lose a member expect the compact dump; the others expect their input byte for byte,
  // odd spacing and broken JSON included. In the first row remote and then api become empty and go
  // as well, while in the second both keep a port and stay.
  const Row rows[] = {
      {"removed with the objects it empties",
       R"({"api":{"remote":{"passwordSet":true}},"ui":{"x":1.0}})", R"({"ui":{"x":1.0}})"},
      {"removed beside other members",
       R"({"api":{"port":1,"remote":{"passwordSet":false,"port":2}}})",
       R"({"api":{"port":1,"remote":{"port":2}}})"},
      {"absent: the bytes as sent", "{ \"ui\" : {\"b\":1, \"a\":2} }",
       "{ \"ui\" : {\"b\":1, \"a\":2} }"},
      {"elsewhere than api.remote", R"({"api":{"passwordSet":true}})",
       R"({"api":{"passwordSet":true}})"},
      {"not an object", R"([{"api":{"remote":{"passwordSet":true}}}])",
       R"([{"api":{"remote":{"passwordSet":true}}}])"},
      {"not JSON", "{\"api\":", "{\"api\":"},
      {"warnings dropped", R"({"ui":{"x":1.0},"warnings":["a"]})", R"({"ui":{"x":1.0}})"},
      {"warnings and passwordSet", R"({"api":{"remote":{"passwordSet":true}},"warnings":[]})",
       "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StripClientOnly(row.body), row.want);
  }
}

}  // namespace
}  // namespace dovrik::api
