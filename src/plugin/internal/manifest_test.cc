#include "plugin/internal/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/scoped_temp_dir.h"

namespace dovrik::plugin {
namespace {

constexpr std::string_view kGood =
    R"({"id":"demo","name":"Demo","version":"1.0.0","entry":"main.py","interpreter":"python3"})";

std::string With(std::string_view member) {
  std::string m(kGood);
  m.pop_back();
  return m + "," + std::string(member) + "}";
}

struct FolderCase {
  std::string name;
  std::string manifest;  // plugin.json's content
  std::string want;      // the error text; empty: loads
  bool decoded = true;   // a manifest comes back with the error
  std::string folder = "demo";
};

TEST(LoadManifest, ReadsAndRefusesAsTheUserSeesIt) {
  std::string at_limit(kGood);
  at_limit.pop_back();
  at_limit += ",\"description\":\"\"}";
  at_limit.insert(at_limit.size() - 1, std::string(65536 - at_limit.size(), ' '));
  ASSERT_EQ(at_limit.size(), 65536u);
  FolderCase rows[] = {
      {"plain", std::string(kGood), ""},
      {"byte order mark", "\xEF\xBB\xBF" + std::string(kGood), ""},
      {"trailing line break", std::string(kGood) + "\r\n", ""},
      {"exactly 65536 bytes", at_limit, ""},
      {"one byte more", at_limit + " ", "plugin.json is too large", false},
      {"stray brace after", std::string(kGood) + "}", "invalid plugin.json: trailing data", false},
      {"stray bracket after", std::string(kGood) + " ]", "invalid plugin.json: trailing data",
       false},
      {"second value", std::string(kGood) + "{}", "invalid plugin.json: trailing data", false},
      {"unknown member", With(R"("main":"x.py")"), "invalid plugin.json: unknown member \"main\"",
       false},
      {"unknown entry member", With(R"("entry":{"macos":"x"})"),
       "invalid plugin.json: member \"entry\": entry must be a path or "
       "{\"windows\",\"linux\",\"darwin\"}: unknown member \"macos\"",
       false},
      {"entry a number", With(R"("entry":5)"),
       "invalid plugin.json: member \"entry\": entry must be a path or "
       "{\"windows\",\"linux\",\"darwin\"}: expected an object, got number",
       false},
      {"syntax", "{\"id\":", "", false},
      {"invalid UTF-8", "{\"id\":\"demo\",\"name\":\"\xff\"}", "", false},
      {"wrong type", With(R"("permissions":"notify")"),
       "invalid plugin.json: member \"permissions\": expected an array of strings, got string",
       false},
      {"case-insensitive name",
       R"({"ID":"demo","Name":"Demo","VERSION":"1.0.0","entry":"main.py"})", ""},
      {"later member wins", With(R"("name":"Second")"), ""},
      {"null permissions", With(R"("permissions":null)"), ""},
      {"only windows entry",
       R"({"id":"demo","name":"D","version":"1.0.0","entry":{"windows":"a.exe"}})",
       "no entry for linux"},
      {"linux entry", R"({"id":"demo","name":"D","version":"1.0.0","entry":{"linux":"main.py"}})",
       ""},
      {"id against folder", std::string(kGood),
       R"(id "demo" does not match the directory name "other")", true, "other"},
      {"validation", With(R"("version":"v1.0.0")"),
       R"(version "v1.0.0" is not a semantic version (x.y.z))"},
      {"entry missing", With(R"("entry":"gone.py")"), R"(entry "gone.py" not found)"},
      {"entry a folder", With(R"("entry":"sub")"), "entry is not a regular file"},
      {"entry is the folder", With(R"("entry":"sub/..")"), "entry must name a file"},
      {"entry dot dot", With(R"("entry":"../x.py")"),
       "entry must stay inside the plugin directory"},
      {"entry drive", With(R"("entry":"C:\\tools\\x.exe")"),
       "entry must stay inside the plugin directory"},
      {"entry absolute", With(R"("entry":"/x")"),
       "entry must be a path relative to the plugin directory"},
      {"entry backslash", With(R"("entry":"\\x")"),
       "entry must be a path relative to the plugin directory"},
      {"entry link outside", With(R"("entry":"out.py")"),
       "entry must stay inside the plugin directory"},
      {"entry link inside", With(R"("entry":"in.py")"), ""},
  };
  for (const FolderCase& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ScopedTempDir root;
    std::string dir = root / row.folder;
    root.Write(row.folder + "/main.py", "print()\n");
    root.Write("outside.py", "print()\n");
    std::filesystem::create_directories(dir + "/sub");
    std::filesystem::create_symlink(root / "outside.py", dir + "/out.py");
    std::filesystem::create_symlink("main.py", dir + "/in.py");
    root.Write(row.folder + "/plugin.json", row.manifest);
    LoadedManifest got = LoadManifest(dir);
    EXPECT_EQ(got.manifest.has_value(), row.decoded);
    if (row.want.empty() && row.decoded) {
      ASSERT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.entry_path, std::filesystem::canonical(dir + "/main.py").string());
      continue;
    }
    ASSERT_TRUE(got.err);
    if (!row.want.empty()) {
      EXPECT_EQ(got.err.Message(), row.want);
    } else {
      EXPECT_TRUE(got.err.Message().starts_with("invalid plugin.json: ")) << got.err.Message();
    }
    EXPECT_TRUE(got.entry_path.empty());
  }
}

TEST(LoadManifest, KeepsTheDecodedFieldsAndTheLastOfARepeatedMember) {
  platform::ScopedTempDir root;
  root.Write("demo/main.py", "");
  root.Write("demo/plugin.json",
             R"({"id":"demo","name":"A","NAME":"B","version":"2.0.0","entry":"main.py",)"
             R"("permissions":["notify","protocol:ipfs"],"$schema":"x","minAppVersion":"1.0.0"})");
  LoadedManifest got = LoadManifest(root / "demo");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.manifest->name, "B");
  EXPECT_TRUE(got.manifest->HasPermission("protocol:ipfs"));
  EXPECT_FALSE(got.manifest->HasPermission("protocol"));
  EXPECT_EQ(ManifestJson(*got.manifest),
            R"({"id":"demo","name":"B","version":"2.0.0","entry":"main.py",)"
            R"("permissions":["notify","protocol:ipfs"],"minAppVersion":"1.0.0","$schema":"x"})");
  Manifest per_os{.entry = {.linux_path = "l", .darwin = "d"}};
  EXPECT_EQ(EntryJson(per_os.entry), R"({"linux":"l","darwin":"d"})");
  EXPECT_EQ(per_os.entry.For("windows"), "");
  EXPECT_EQ(per_os.entry.For("plan9"), "");
}

TEST(LoadManifest, RefusesAFifoAtOnceAndAMissingFileAsTheSystemSays) {
  platform::ScopedTempDir root;
  std::filesystem::create_directories(root / "demo");
  ASSERT_EQ(::mkfifo((root / "demo/plugin.json").c_str(), 0600), 0);
  // A blocking open would wait here for a writer that never comes.
  LoadedManifest fifo = LoadManifest(root / "demo");
  EXPECT_EQ(fifo.err.Message(), "plugin.json is not a regular file");
  EXPECT_FALSE(fifo.manifest);
  LoadedManifest missing = LoadManifest(root / "none");
  EXPECT_NE(missing.err.Message().find("no such file or directory"), std::string::npos)
      << missing.err.Message();
}

TEST(Validate, FollowsTheFieldOrderAndTexts) {
  auto base = [] {
    return Manifest{.id = "demo",
                    .name = "Demo",
                    .version = "1.2.3-beta.1+build.5",
                    .entry = {.all = "main.py"}};
  };
  struct Row {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string want;
  } rows[] = {
      {"valid", [](Manifest&) {}, ""},
      {"bad id", [](Manifest& m) { m.id = "Demo"; },
       R"(invalid id "Demo" (expected [a-z0-9][a-z0-9.-]{1,63}, no trailing dot, no "..", no Windows device name))"},
      {"long id clipped", [](Manifest& m) { m.id = std::string(100, 'a'); },
       "invalid id \"" + std::string(80, 'a') +
           "\u2026\" (expected [a-z0-9][a-z0-9.-]{1,63}, no trailing dot, no \"..\", no Windows "
           "device name)"},
      {"name required", [](Manifest& m) { m.name = "  "; }, "name is required"},
      {"name of 100 bytes", [](Manifest& m) { m.name = std::string(100, 'n'); }, ""},
      {"name of 101 bytes", [](Manifest& m) { m.name = std::string(101, 'n'); },
       "name is longer than 100 bytes"},
      {"name with RLO", [](Manifest& m) { m.name = "a\u202Eb"; },
       "name contains control characters"},
      {"name with CR", [](Manifest& m) { m.name = "a\rb"; }, "name contains control characters"},
      {"name with C1", [](Manifest& m) { m.name = "a\u0085b"; },
       "name contains control characters"},
      {"description with breaks", [](Manifest& m) { m.description = "a\n\tb"; }, ""},
      {"blank author", [](Manifest& m) { m.author = "   "; }, ""},
      {"two-part version", [](Manifest& m) { m.version = "1.2"; },
       R"(version "1.2" is not a semantic version (x.y.z))"},
      {"v version", [](Manifest& m) { m.version = "v1.2.3"; },
       R"(version "v1.2.3" is not a semantic version (x.y.z))"},
      {"license too long", [](Manifest& m) { m.license = std::string(101, 'l'); },
       "license is longer than 100 bytes"},
      {"interpreter", [](Manifest& m) { m.interpreter = "ruby"; },
       R"(unsupported interpreter "ruby" (expected python3 or node))"},
      {"33 permissions", [](Manifest& m) { m.permissions.assign(33, "notify"); },
       "too many permissions"},
      {"duplicate",
       [](Manifest& m) {
         m.permissions = {"notify", "resolve", "notify"};
       },
       R"(duplicate permission "notify")"},
      {"permission first",
       [](Manifest& m) {
         m.permissions = {"notify", "Notify"};
       },
       R"(unknown permission "Notify")"},
      {"min version", [](Manifest& m) { m.min_app_version = "soon"; },
       R"(minAppVersion "soon" is not a semantic version)"},
      {"NUL in entry", [](Manifest& m) { m.entry.windows = std::string("a\0b", 3); },
       "invalid entry path"},
      {"long entry", [](Manifest& m) { m.entry.all = std::string(1025, 'e'); },
       "invalid entry path"},
      {"windows only", [](Manifest& m) { m.entry = {.windows = "a.exe"}; }, "no entry for linux"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Manifest m = base();
    row.change(m);
    auto done = Validate(m);
    core::Error err = done ? core::Error() : done.error();
    EXPECT_EQ(err ? err.Message() : "", row.want);
  }
}

TEST(ValidID, AcceptsAndRefusesTheEdgeIds) {
  for (std::string_view id : {"a1", "my-plugin", "com10", "a.b-c", "console", "nul-x"}) {
    EXPECT_TRUE(ValidID(id)) << id;
  }
  EXPECT_TRUE(ValidID(std::string(64, 'a')));
  for (std::string_view id :
       {"a", "-x", "a..b", "abc.", "lpt1.x", "con", "con.tools", "com0", "A1"}) {
    EXPECT_FALSE(ValidID(id)) << id;
  }
  EXPECT_FALSE(ValidID(std::string(65, 'a')));
}

TEST(ValidatePermission, NamesTheSchemeOrThePermission) {
  struct Row {
    std::string permission;
    std::string want;
  } rows[] = {
      {"protocol:ipfs", ""},
      {"read:downloads", ""},
      {"protocol:HTTPS", R"(invalid scheme in permission "protocol:HTTPS")"},
      {"protocol:", R"(invalid scheme in permission "protocol:")"},
      {"protocol:https", R"(scheme "https" is handled by Dovrik and cannot be claimed)"},
      {"protocol:dovrik", R"(scheme "dovrik" is handled by Dovrik and cannot be claimed)"},
      {"Notify", R"(unknown permission "Notify")"},
      {std::string(70, 'p'), "unknown permission \"" + std::string(64, 'p') + "\u2026\""},
  };
  for (const Row& row : rows) {
    auto done = ValidatePermission(row.permission);
    core::Error err = done ? core::Error() : done.error();
    EXPECT_EQ(err ? err.Message() : "", row.want) << row.permission;
  }
}

TEST(Semver, ParsesComparesAndChecksTheRunningVersion) {
  EXPECT_TRUE(ParseSemver("v1.2.3"));
  EXPECT_TRUE(ParseSemver(" 1.2.3-rc.1+b "));
  EXPECT_FALSE(ParseSemver("1.2"));
  EXPECT_FALSE(ParseSemver("99999999999999999999.0.0"));
  auto cmp = [](std::string_view a, std::string_view b) {
    return CompareSemver(*ParseSemver(a), *ParseSemver(b));
  };
  EXPECT_EQ(cmp("1.0.0", "1.0.0-rc.1"), 1);
  EXPECT_EQ(cmp("1.0.0-alpha", "1.0.0-alpha.1"), -1);
  EXPECT_EQ(cmp("1.0.0-alpha.1", "1.0.0-alpha.beta"), -1);
  EXPECT_EQ(cmp("1.0.0-beta.11", "1.0.0-beta.2"), 1);
  EXPECT_EQ(cmp("1.0.0+a", "1.0.0+b"), 0);
  EXPECT_EQ(cmp("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(core::ErrorText(CheckAppVersion("1.4.0", "1.3.0")),
            "requires Dovrik 1.4.0 or later (running 1.3.0)");
  EXPECT_TRUE(CheckAppVersion("1.4.0", "dev"));
  EXPECT_TRUE(CheckAppVersion("2.0.0", "2.0.0-rc.1"));
  EXPECT_TRUE(CheckAppVersion("", "0.0.1"));
}

}  // namespace
}  // namespace dovrik::plugin
