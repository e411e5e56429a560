#include "plugin/internal/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/scoped_temp_dir.h"

namespace dovrik::plugin {
namespace {

std::vector<std::string> Passed(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (!e.starts_with("DOVRIK_PLUGIN_ID=") && !e.starts_with("DOVRIK_PLUGIN_DATA_DIR=") &&
        !e.starts_with("PYTHON")) {
      out.push_back(e);
    }
  }
  return out;
}

TEST(EnvPrefix, UpperCasesAndReplacesSeparators) {
  EXPECT_EQ(EnvPrefix("my-plugin.ext"), "DOVRIK_PLUGIN_MY_PLUGIN_EXT_");
  EXPECT_EQ(EnvPrefix("a1"), "DOVRIK_PLUGIN_A1_");
}

TEST(PluginEnv, PassesOnlyTheAllowListAndTheOwnPrefix) {
  std::vector<std::string> daemon = {"PATH=/usr/bin",
                                     "HOME=/home/u",
                                     "LANG=C.UTF-8",
                                     "SECRET=x",
                                     "Path=/wrong-case",
                                     "=C:=C:\\",
                                     "DOVRIK_PLUGIN_AB_=prefix-only",
                                     "DOVRIK_PLUGIN_AB_TOKEN=t1",
                                     "dovrik_plugin_ab_key=lower",
                                     "DOVRIK_PLUGIN_AB_CD_TOKEN=t2",
                                     "DOVRIK_PLUGIN_ABC_X=other",
                                     "PYTHONIOENCODING=latin-1",
                                     "DOVRIK_PLUGIN_AB_TOKEN=t3",
                                     "noequals"};
  struct Row {
    std::string name;
    std::string id;
    std::vector<std::string> scanned;
    std::vector<std::string> want;
  } rows[] = {
      {"own and longer foreign prefix",
       "ab",
       {"ab", "ab.cd", "abc"},
       {"DOVRIK_PLUGIN_AB_TOKEN=t3", "HOME=/home/u", "LANG=C.UTF-8", "PATH=/usr/bin",
        "dovrik_plugin_ab_key=lower"}},
      {"the longer plugin",
       "ab.cd",
       {"ab", "ab.cd"},
       {"DOVRIK_PLUGIN_AB_CD_TOKEN=t2", "HOME=/home/u", "LANG=C.UTF-8", "PATH=/usr/bin"}},
      {"no foreign plugin scanned",
       "ab",
       {"ab"},
       {"DOVRIK_PLUGIN_AB_CD_TOKEN=t2", "DOVRIK_PLUGIN_AB_TOKEN=t3", "HOME=/home/u", "LANG=C.UTF-8",
        "PATH=/usr/bin", "dovrik_plugin_ab_key=lower"}},
      {"collision blocks both",
       "ab.cd",
       {"ab.cd", "ab-cd"},
       {"HOME=/home/u", "LANG=C.UTF-8", "PATH=/usr/bin"}},
      {"collision other side",
       "ab-cd",
       {"ab.cd", "ab-cd"},
       {"HOME=/home/u", "LANG=C.UTF-8", "PATH=/usr/bin"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Passed(PluginEnv(row.id, "/data/" + row.id, daemon, row.scanned)), row.want);
  }
  std::vector<std::string> env = PluginEnv("ab", "/data/ab", daemon, {"ab"});
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  EXPECT_NE(std::find(env.begin(), env.end(), "PYTHONIOENCODING=utf-8"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DOVRIK_PLUGIN_ID=ab"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "DOVRIK_PLUGIN_DATA_DIR=/data/ab"), env.end());
  // LANG before PATH before PYTHONUNBUFFERED.
  auto at = [&](std::string_view prefix) {
    return std::find_if(env.begin(), env.end(), [&](auto& e) { return e.starts_with(prefix); });
  };
  EXPECT_LT(at("LANG="), at("PATH="));
  EXPECT_LT(at("PATH="), at("PYTHONUNBUFFERED="));
}

TEST(ResolveInterpreter, SearchesThePathInOrder) {
  platform::ScopedTempDir dir;
  auto exe = [&](const std::string& name) {
    std::string p = dir.Write("bin/" + name, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  };
  std::string path = dir / "bin";
  EXPECT_EQ(ResolveInterpreter("python3", path).error().Message(), "interpreter not found in PATH");
  std::string python = exe("python");
  auto got = ResolveInterpreter("python3", path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->program, python);
  std::string python3 = exe("python3");
  exe("py");  // another program on Linux: never picked
  got = ResolveInterpreter("python3", path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->program, python3);
  EXPECT_EQ(got->args, std::vector<std::string>{"-u"});
  std::string node = exe("node");
  got = ResolveInterpreter("node", path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->program, node);
  EXPECT_TRUE(got->args.empty());
  got = ResolveInterpreter("", path);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->program.empty());
  EXPECT_EQ(ResolveInterpreter("ruby", path).error().Message(), "unsupported interpreter");
}

}  // namespace
}  // namespace dovrik::plugin
