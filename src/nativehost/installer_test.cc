#include "nativehost/installer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::nativehost {
namespace {

namespace fs = std::filesystem;

// The manifest rules the browsers document: Chromium's name grammar, an absolute path, stdio, and
// origins "chrome-extension://<32 letters a-p>/" without wildcards; Firefox's name grammar and a
// non-empty allowed_extensions. Returns what is wrong, empty when the manifest is accepted.
std::string CheckManifest(const core::Json& m, bool firefox) {
  static const RE2 chromium_name(R"([a-z0-9_]+(\.[a-z0-9_]+)*)");
  static const RE2 firefox_name(R"(\w+(\.\w+)*)");
  static const RE2 origin(R"(chrome-extension://[a-p]{32}/)");
  if (!m.is_object()) return "not an object";
  for (const char* key : {"name", "description", "path", "type"}) {
    if (!m.contains(key) || !m[key].is_string()) return std::string(key) + " missing";
  }
  const std::string name = m["name"];
  if (!RE2::FullMatch(name, firefox ? firefox_name : chromium_name)) return "bad name";
  if (m["path"].get<std::string>().front() != '/') return "path not absolute";
  if (m["type"] != "stdio") return "type";
  const char* list = firefox ? "allowed_extensions" : "allowed_origins";
  if (!m.contains(list) || !m[list].is_array() || m[list].empty()) return "no allowed list";
  if (m.contains(firefox ? "allowed_origins" : "allowed_extensions")) return "other form's list";
  for (const auto& v : m[list]) {
    if (!v.is_string()) return "list entry";
    if (!firefox && !RE2::FullMatch(v.get<std::string>(), origin)) return "bad origin";
  }
  return "";
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallOptions Opts(std::vector<std::string> browsers = {}) {
    return {.browsers = std::move(browsers), .host_path = host_, .home = home_.Path()};
  }
  std::string ManifestOf(const std::string& rel) {
    return home_.Path() + "/" + rel + "/com.dovrik.native.json";
  }
  core::Json Read(const std::string& path) {
    auto text = platform::ReadFileLimited(path, 1 << 20);
    EXPECT_TRUE(text) << path;
    return core::ParseJson(text ? *text : "").value_or(core::Json());
  }

  platform::ScopedTempDir home_{"native-installer"};
  std::string host_ = home_.Write("bin/dovrik-native-host", "#!/bin/sh\n");
};

TEST_F(InstallerTest, InstallsDetectedBrowsersWithValidManifests) {
  fs::create_directories(home_.Path() + "/.config/microsoft-edge/Default");
  fs::create_directories(home_.Path() + "/.mozilla/firefox/abc.default");
  fs::create_directories(home_.Path() + "/.config/chromium/NativeMessagingHosts");
  auto out = Install(Opts());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->error);
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0].browser, "edge");
  EXPECT_EQ(out->results[0].manifest_path,
            ManifestOf(".config/microsoft-edge/NativeMessagingHosts"));
  EXPECT_EQ(out->results[1].browser, "firefox");
  EXPECT_EQ(out->results[1].manifest_path, ManifestOf(".mozilla/native-messaging-hosts"));
  EXPECT_EQ(core::DumpJson(core::ToJson(out->results[0])),
            R"({"browser":"edge","manifestPath":")" + out->results[0].manifest_path + "\"}");

  const core::Json edge = Read(out->results[0].manifest_path);
  EXPECT_EQ(CheckManifest(edge, false), "");
  EXPECT_EQ(edge["allowed_origins"],
            core::Json::array({"chrome-extension://nkkcebjjnfgenppinhkmfcbcknbmkhcj/"}));
  EXPECT_EQ(edge["path"], host_);
  const core::Json firefox = Read(out->results[1].manifest_path);
  EXPECT_EQ(CheckManifest(firefox, true), "");
  EXPECT_EQ(firefox["allowed_extensions"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(out->results[1].manifest_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Member order, indentation and the final line feed are what browsers and people read.
  auto text = platform::ReadFileLimited(out->results[0].manifest_path, 1 << 20);
  EXPECT_TRUE(text->starts_with("{\n  \"name\": \"com.dovrik.native\",\n  \"description\""));
  EXPECT_TRUE(text->ends_with("}\n"));
}

TEST_F(InstallerTest, NoProfileInstallsAllSeven) {
  auto out = Install(Opts());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->results.size(), 7u);
  for (const auto& r : out->results) {
    SCOPED_TRACE(r.browser);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(CheckManifest(Read(r.manifest_path), r.browser == "firefox"), "");
  }
  auto status = Status(Opts());
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 7u);
  for (const auto& s : *status) {
    SCOPED_TRACE(s.browser);
    EXPECT_TRUE(s.installed) << s.error;
    EXPECT_FALSE(s.detected) << "our own manifest folder is no sign of the browser";
    EXPECT_EQ(s.host_path, host_);
    EXPECT_TRUE(s.host_exists);
  }
  EXPECT_EQ((*status)[0].allowed_ids, std::vector<std::string>{kBuiltinExtensionID});
  EXPECT_EQ((*status)[6].allowed_ids, std::vector<std::string>{kFirefoxExtensionID});
}

TEST_F(InstallerTest, OptionsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    InstallOptions opts;
    std::string error;
  } cases[] = {
      {"unknown browser",
       {.browsers = {"safari"}},
       "nativehost: unknown browser \"safari\" (supported: chrome, chromium, edge, brave, vivaldi, "
       "opera, firefox)"},
      {"scope", {.scope = "machine"}, "nativehost: unsupported scope \"machine\" (only \"user\")"},
      {"31 letters",
       {.extension_ids = {std::string(31, 'a')}},
       "nativehost: invalid Chromium extension id \"" + std::string(31, 'a') +
           "\" (32 letters a-p)"},
      {"letter q",
       {.extension_ids = {std::string(31, 'a') + "q"}},
       "nativehost: invalid Chromium extension id \"" + std::string(31, 'a') +
           "q\" (32 letters a-p)"},
      {"relative host",
       {.host_path = "bin/host"},
       "nativehost: the host path must be absolute: \"bin/host\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions o = c.opts;
    o.home = home_.Path();
    if (o.host_path.empty()) o.host_path = host_;
    auto out = Install(o);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_FALSE(fs::exists(home_.Path() + "/.config")) << "written although refused";
  }
}

TEST_F(InstallerTest, NamesAreNormalizedAndIdsListedOnce) {
  InstallOptions o = Opts({" Chrome ", "chrome"});
  const std::string extra(32, 'b');
  o.extension_ids = {kBuiltinExtensionID, " " + extra + " "};
  o.host_path = home_.Path() + "/bin/../bin/dovrik-native-host";
  auto out = Install(o);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->results.size(), 1u);
  const core::Json m = Read(out->results[0].manifest_path);
  EXPECT_EQ(m["allowed_origins"],
            core::Json::array({std::string("chrome-extension://") + kBuiltinExtensionID + "/",
                               "chrome-extension://" + extra + "/"}));
  EXPECT_EQ(m["path"], host_);
}

TEST_F(InstallerTest, StatusJudgesWhatItFinds) {
  const std::string dir = home_.Path() + "/.config/chromium/NativeMessagingHosts";
  auto put = [&](std::string text) {
    ASSERT_TRUE(platform::WriteFileAtomic(dir + "/com.dovrik.native.json", text, 0644));
  };
  auto status = [&]() {
    auto s = Status(Opts({"chromium"}));
    EXPECT_TRUE(s);
    return s ? (*s)[0] : BrowserStatus{};
  };
  EXPECT_EQ(status().error, "");
  EXPECT_FALSE(status().installed);

  put(R"({"name":"org.other","type":"stdio","path":"/nowhere","allowed_origins":["chrome-extension://x/"]})");
  EXPECT_EQ(status().error, "the manifest names \"org.other\" instead of \"com.dovrik.native\"");
  EXPECT_EQ(status().host_path, "/nowhere");
  EXPECT_FALSE(status().host_exists);
  put(R"({"name":"com.dovrik.native","type":"exe","allowed_origins":["a"]})");
  EXPECT_EQ(status().error, "unsupported manifest type \"exe\"");
  put(R"({"name":"com.dovrik.native","type":"stdio","allowed_origins":[]})");
  EXPECT_EQ(status().error, "the manifest allows no extension");
  put("{nope");
  EXPECT_TRUE(status().error.starts_with("invalid manifest " + dir + "/com.dovrik.native.json: "))
      << status().error;
  std::string big = R"({"name":"com.dovrik.native","type":"stdio","allowed_origins":["x"],"pad":")";
  put(big + std::string(65536 - big.size() - 2, ' ') + "\"}");
  EXPECT_TRUE(status().installed) << status().error;
  put(big + std::string(65537 - big.size() - 2, ' ') + "\"}");
  EXPECT_EQ(status().error, "manifest " + dir + "/com.dovrik.native.json is too large");
}

TEST_F(InstallerTest, UninstallRemovesOnlyTheManifest) {
  ASSERT_TRUE(Install(Opts({"brave", "firefox"})));
  auto out = Uninstall(Opts({"brave", "vivaldi"}));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->error);
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_FALSE(fs::exists(out->results[0].manifest_path));
  EXPECT_TRUE(
      fs::is_directory(home_.Path() + "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"));
  EXPECT_TRUE(fs::exists(ManifestOf(".mozilla/native-messaging-hosts")));

  // A manifest that cannot be removed fails its browser and no other.
  const std::string ff_dir = home_.Path() + "/.mozilla/native-messaging-hosts";
  ::chmod(ff_dir.c_str(), 0500);
  auto failed = Uninstall(Opts({"firefox", "chrome"}));
  ::chmod(ff_dir.c_str(), 0700);
  ASSERT_TRUE(failed);
  if (::geteuid() != 0) {
    EXPECT_NE(failed->results[0].error, "");
    EXPECT_EQ(failed->results[1].error, "");
    EXPECT_TRUE(failed->error.Message().starts_with("firefox: remove "));
  }
}

TEST(ManifestText, EscapesLikeBrowsersExpect) {
  core::Json m = {{"path", "/a<b>&c\u2028\u2029"}};
  EXPECT_EQ(ManifestText(m), "{\n  \"path\": \"/a\\u003cb\\u003e\\u0026c\\u2028\\u2029\"\n}\n");
}

}  // namespace
}  // namespace dovrik::nativehost
