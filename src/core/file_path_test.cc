/*
 * Checks the lexical path functions against fixed expectations, with no file system involved. A
 * table drives CleanFilePath, single calls cover joining and the absolute test, and the second
 * test covers both the results and the refusals of RelFilePath.
 */
#include "core/file_path.h"

#include <gtest/gtest.h>

namespace dovrik::core {
namespace {

TEST(FilePath, CleansLexically) {
  // For "x/../../y/z/..", the first ".." cancels x, the second has nothing left to cancel and
  // stays, and the last cancels z, which leaves "../y".
  const std::pair<const char*, const char*> rows[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../../b", "/b"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"/..", "/"},
      {"./", "."},
      {"../../x", "../../x"},
      {"/home/u/Downloads/", "/home/u/Downloads"},
      {"//a//..//b", "/b"},
      {"a/..", "."},
      {"..", ".."},
      {"x/../../y/z/..", "../y"},
      {"../a/../../b/c/..", "../../b"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a/./b/..", "/a"},
  };
  for (auto [in, want] : rows) EXPECT_EQ(CleanFilePath(in), want) << in;
  EXPECT_EQ(JoinFilePath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(JoinFilePath("/a", ""), "/a");
  EXPECT_EQ(JoinFilePath("", "b"), "b");
  EXPECT_TRUE(IsAbsFilePath("/x"));
  EXPECT_FALSE(IsAbsFilePath("x/y"));
  EXPECT_FALSE(IsAbsFilePath(""));
}

TEST(FilePath, RelativePaths) {
  EXPECT_EQ(RelFilePath("/a/b", "/a/b/c/d").value(), "c/d");
  EXPECT_EQ(RelFilePath("/a/b", "/a/x").value(), "../x");
  EXPECT_EQ(RelFilePath("/a/b/", "/a/b").value(), ".");
  EXPECT_EQ(RelFilePath("a", "a/b").value(), "b");
  // Mixing an absolute and a relative path gives no result.
  EXPECT_FALSE(RelFilePath("/a", "b"));
  EXPECT_FALSE(RelFilePath("../a", "b"));
}

}  // namespace
}  // namespace dovrik::core
