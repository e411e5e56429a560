/*
 * Checks the capability and scheme parts of the registry through a real engine's Hooks, plus the
 * free function URLScheme. Capabilities are set in conflicting ways and read back in one Declared
 * call, then through the engine's status, which asks the functions again. The scheme tests show
 * when SchemesFor returns the setting as it is and when it returns an extended list.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testing.h"

namespace dovrik::engine {
namespace {

TEST(Capabilities, NamesValuesAndFunctions) {
  EngineHome home;
  auto e = home.NewEngine({.commit = "  abc123 \n"});
  e->Hooks().SetCapability("  Plugins ", true);
  // One byte over the limit, so it is ignored, as is the blank name after it; neither may show up
  // in the map below.
  e->Hooks().SetCapability(std::string(65, 'x'), true);
  e->Hooks().SetCapability("  ", true);
  e->Hooks().SetCapabilityFunc("ytdlp", [] { return true; });
  e->Hooks().SetCapabilityFunc("broken", []() -> bool { throw std::runtime_error("crash"); });
  e->Hooks().SetCapability("keyring", false);
  e->Hooks().SetCapabilityFunc("keyring", [] { return true; });  // the function replaces the value
  e->Hooks().SetCapabilityFunc("ffmpeg", [] { return true; });
  e->Hooks().SetCapability("ffmpeg", false);                     // and the value replaces the function
  e->Hooks().SetCapabilityFunc("gone", [] { return true; });
  e->Hooks().SetCapabilityFunc("gone", nullptr);
  auto [caps, commit] = e->Hooks().Declared();
  EXPECT_EQ(commit, "abc123");
  std::map<std::string, bool> want = {
      {"broken", false}, {"ffmpeg", false}, {"keyring", true}, {"plugins", true}, {"ytdlp", true}};
  EXPECT_EQ(caps, want);

  // Features reach the same registry through the interface the daemon hands them.
  core::CapabilityRegistry* registry = &e->Hooks();
  // Captured by reference, so changing it between the two reads shows that the function is asked
  // each time and its answer is not cached.
  bool on = false;
  registry->SetCapabilityFunc(" Antivirus", [&on] { return on; });
  EXPECT_FALSE(e->Status().Info().capabilities.at("antivirus"));
  on = true;
  EXPECT_TRUE(e->Status().Info().capabilities.at("antivirus"));
}

TEST(Capabilities, SchemesFor) {
  EngineHome home;
  auto e = home.NewEngine();
  core::Settings empty;
  empty.security.allowed_schemes = {};
  EXPECT_TRUE(e->Hooks().SchemesFor(empty, {"ipfs://x"}).empty());  // no allower

  e->Hooks().SetSchemeAllower([](std::string_view s) {
    if (s == "boom") throw std::runtime_error("crash");
    return s == "ipfs";
  });
  // Of the five, "ipfs" is accepted once for two URLs, "http" is already in the default list,
  // "boom" throws and counts as refused, and "nope" is refused.
  auto got = e->Hooks().SchemesFor(empty, {"ipfs://a", "IPFS://b", "HTTP://c", "boom:x", "nope://d"});
  std::vector<std::string> want = {"http", "https",   "ftp", "ftps", "sftp", "magnet",
                                   "webdav", "webdavs", "dav", "davs", "s3",   "ipfs"};
  EXPECT_EQ(got, want);
  // The scheme is in the default list, so nothing is added and the empty setting comes back, not
  // the defaults.
  EXPECT_TRUE(e->Hooks().SchemesFor(empty, {"HTTP://c"}).empty());

  core::Settings own;
  own.security.allowed_schemes = {"https"};
  EXPECT_EQ(e->Hooks().SchemesFor(own, {"https://x"}), std::vector<std::string>{"https"});
  EXPECT_EQ(e->Hooks().SchemesFor(own, {"ipfs://x"}), (std::vector<std::string>{"https", "ipfs"}));
}

TEST(Capabilities, URLScheme) {
  struct Row {
    const char* url;
    const char* want;
  } rows[] = {
      {"  Magnet:?xt=urn:btih:abc", "magnet"},
      {"C:\\file", "c"},
      {"1http://x", ""},
      {"no colon", ""},
      {":x", ""},
      {"svn+ssh://h/r", "svn+ssh"},
      {"ht tp://x", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(URLScheme(row.url), row.want);
  }
  // The two sides of the length limit: 32 characters are a scheme, 33 are not.
  EXPECT_EQ(URLScheme(std::string(32, 'a') + ":x"), std::string(32, 'a'));
  EXPECT_EQ(URLScheme(std::string(33, 'a') + ":x"), "");
}

}  // namespace
}  // namespace dovrik::engine
