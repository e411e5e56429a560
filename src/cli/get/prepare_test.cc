/*
 * Tests PrepareGet and GetStateKey directly, with no server or engine. Error messages are compared
 * whole, so rewording one in the code means changing its row here. The folder tests work in
 * temporary folders, and one points HOME at such a folder for a few calls.
 */
#include "cli/get/prepare.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/scoped_temp_dir.h"

namespace dovrik::get {
namespace {

// Each row breaks a single rule, so the table does not depend on the order in which PrepareGet
// checks them.
TEST(PrepareGet, RefusalsCarryTheirMessages) {
  struct Row {
    std::string url;
    GetFlags flags;
    std::string message;
  } rows[] = {
      {"ftp://example.com/a.iso", {},
       "url: scheme \"ftp\" is not allowed (dovrik get downloads http and https URLs; use "
       "\"dovrik add\" for the other protocols)"},
      {"http://example.com/a", {.dir = "/tmp", .output = "/tmp/a"},
       "-o and --dir cannot be combined"},
      {"http://example.com/a", {.connections = 65}, "--connections must be between 1 and 64"},
      {"http://example.com/a", {.connections = -1}, "--connections must be between 1 and 64"},
      {"http://example.com/a", {.quiet = true, .verbose = true},
       "--quiet and --verbose cannot be combined"},
      {"http://example.com/a", {.output = "/tmp/a|b.txt"},
       "-o: \"a|b.txt\" is not a valid file name (try \"a_b.txt\")"},
      {"http://example.com/a", {.speed_limit = "fast"}, "--speed-limit: invalid size \"fast\" "
       "(use a number with an optional K, M, G or T suffix)"},
      {"http://example.com/a", {.headers = {"no colon"}},
       "invalid header \"no colon\" (expected 'Name: value')"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto job = PrepareGet(row.url, row.flags);
    // Stops here on a job that was accepted, since the next line reads its error.
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().Message(), row.message);
  }
}

TEST(PrepareGet, TargetsFromOutputDirAndCurrentFolder) {
  platform::ScopedTempDir tmp("get-prepare");
  const std::string root = tmp.Path();
  // Only this folder exists. The row ending in "new/" is taken as a folder for its slash alone.
  std::filesystem::create_directory(root + "/existing");
  // In the row with "/./sub/../" the folder "sub" is never created, so the path has to be tidied
  // as text, without looking it up on disk.
  struct Row {
    GetFlags flags;
    std::string dir;
    std::string name;
    bool explicit_name;
  } rows[] = {
      {{.output = root + "/existing"}, root + "/existing", "", false},
      {{.output = root + "/new/"}, root + "/new", "", false},
      {{.output = root + "/file.bin"}, root, "file.bin", true},
      {{.output = root + "/./sub/../file.bin"}, root, "file.bin", true},
      {{.dir = root + "//existing/"}, root + "/existing", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flags.output + row.flags.dir);
    auto job = PrepareGet("http://example.com/a", row.flags);
    ASSERT_TRUE(job) << job.error().Message();
    EXPECT_EQ(job->dir, row.dir);
    EXPECT_EQ(job->name, row.name);
    EXPECT_EQ(job->explicit_name, row.explicit_name);
  }

  auto here = PrepareGet("http://example.com/a", {});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->dir, std::filesystem::current_path().string());
}

TEST(PrepareGet, HomeFolderAndValuesOfTheFlags) {
  platform::ScopedTempDir home("get-home");
  const char* old = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.Path().c_str(), 1);
  auto job = PrepareGet("HTTP://Example.COM/a%20b.iso",
                        {.dir = " ~/Downloads ",
                         .checksum = "SHA-256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
                         .speed_limit = "2M",
                         .connections = 64,
                         .quiet = true,
                         .headers = {"x-token: a, b", "Accept: */*"}});
  auto tilde = PrepareGet("http://example.com/", {.dir = "~"});
  auto other_user = PrepareGet("http://example.com/", {.dir = "~root"});
  // Restored before the first ASSERT: a failed one returns at once and would leave the changed
  // HOME to later tests.
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");

  ASSERT_TRUE(job) << job.error().Message();
  // Scheme and host come back in lower case, while the path keeps its escape.
  EXPECT_EQ(job->url, "http://example.com/a%20b.iso");
  EXPECT_EQ(job->dir, home.Path() + "/Downloads");
  ASSERT_TRUE(job->checksum);
  EXPECT_EQ(job->checksum->algo, "sha256");
  EXPECT_EQ(job->checksum->value, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  // The suffix is binary: 2M is 2 * 1048576 = 2097152 bytes per second.
  EXPECT_EQ(job->speed_limit, 2 << 20);
  EXPECT_EQ(job->connections, 64);
  EXPECT_TRUE(job->quiet);
  ASSERT_TRUE(job->headers);
  // The flag said "x-token", so the stored name has been put in canonical case.
  EXPECT_EQ((*job->headers)["X-Token"], "a, b");  // a value is taken whole
  EXPECT_EQ((*job->headers)["Accept"], "*/*");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(tilde->dir, home.Path());
  ASSERT_TRUE(other_user);
  // Only the caller's own "~" is expanded. "~root" is an ordinary relative name under the current
  // folder.
  EXPECT_EQ(other_user->dir, std::filesystem::current_path().string() + "/~root");

  auto plain = PrepareGet("https://example.com/x", {});
  ASSERT_TRUE(plain);
  // Unset rather than an empty map: StartTask tells "no headers given" from the missing optional.
  EXPECT_FALSE(plain->headers);
  EXPECT_FALSE(plain->checksum);
  EXPECT_EQ(plain->connections, 0);
}

TEST(GetStateKey, TiesTheStateToTheURLAndTheFolder) {
  // A fixed value pins the hash, the order of its parts and the length. If any of them changed,
  // the state saved by an earlier run would no longer be found under its key.
  EXPECT_EQ(GetStateKey("http://example.com/a.iso", "/tmp/x"), "31083d179ebf200d");
  EXPECT_NE(GetStateKey("http://example.com/a.iso", "/tmp/y"),
            GetStateKey("http://example.com/a.iso", "/tmp/x"));
  // The separator keeps "a" + "bc" apart from "ab" + "c".
  EXPECT_NE(GetStateKey("a", "bc"), GetStateKey("ab", "c"));
}

}  // namespace
}  // namespace dovrik::get
