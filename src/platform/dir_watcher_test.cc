/*
 * These tests drive a real inotify-backed DirWatcher against scratch folders. Sees drains Wait
 * until a wanted path turns up, so checks need not depend on how many events one change makes. A
 * single test walks one watcher through adding, reporting and removing a folder, and its steps
 * build on the files left by earlier ones.
 */
#include "platform/dir_watcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"

namespace dovrik::platform {
namespace {

// Collects notifications until want is among them or a generous bound passed.
bool Sees(DirWatcher& w, const std::string& want, std::vector<std::string>* seen = nullptr) {
  // Up to 200 waits of 100 ms each bound the search to roughly 20 seconds.
  for (int i = 0; i < 200; ++i) {
    auto got = w.Wait(std::chrono::milliseconds(100));
    if (!got) continue;
    for (const std::string& p : *got) {
      // Recorded before the comparison, so seen also holds the wanted path.
      if (seen) seen->push_back(p);
      if (p == want) return true;
    }
  }
  return false;
}

TEST(DirWatcher, ReportsFilesOfTheFolderOnly) {
  ScopedTempDir dir("dovrik-dirwatch");
  ScopedTempDir other("dovrik-dirwatch-src");
  auto w = DirWatcher::New();
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Add(dir.Path()));
  ASSERT_TRUE((*w)->Add(dir.Path())) << "twice is no error";

  std::filesystem::create_directory(dir.Path("sub"));
  dir.Write("sub/deep.txt", "x");  // a subfolder's file is never reported
  dir.Write("a.txt", "a");
  std::vector<std::string> seen;
  EXPECT_TRUE(Sees(**w, dir.Path("a.txt"), &seen));
  for (const std::string& p : seen) EXPECT_NE(p, dir.Path("sub/deep.txt"));

  // A file moved in, and an attribute change.
  other.Write("moved.txt", "m");
  std::filesystem::rename(other.Path("moved.txt"), dir.Path("moved.txt"));
  EXPECT_TRUE(Sees(**w, dir.Path("moved.txt")));
  ASSERT_EQ(::chmod(dir.Path("a.txt").c_str(), 0600), 0);
  EXPECT_TRUE(Sees(**w, dir.Path("a.txt")));

  (*w)->Remove(dir.Path());
  dir.Write("after.txt", "b");
  auto quiet = (*w)->Wait(std::chrono::milliseconds(200));
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  EXPECT_FALSE((*w)->Add(dir.Path("missing")));
}

}  // namespace
}  // namespace dovrik::platform
