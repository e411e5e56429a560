/*
 * Checks the cleaning rules row by row, then joining with an empty part on either side and the
 * absolute-path test.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace dovrik::platform {
namespace {

TEST(CleanPath, LexicalForms) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},  {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},     {"a/../..", ".."},    {"../../x", "../../x"},
      {"./a", "a"},        {"a/b/../../..", ".."}, {"/home/u/Downloads/", "/home/u/Downloads"},
  };
  for (const Row& row : rows) {
    // Names the input in a failure, as all rows share one check.
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.out);
  }
  // The separator dir ends with and the added one fold together.
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_TRUE(IsAbsPath("/x"));
  EXPECT_FALSE(IsAbsPath("x/y"));
  EXPECT_FALSE(IsAbsPath(""));
}

}  // namespace
}  // namespace dovrik::platform
