#include "client/daemon_start.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"

namespace dovrik::client {
namespace {

TEST(ReadToken, SixtyFourHexDigitsOnly) {
  platform::ScopedTempDir dir("client-token");
  config::Paths paths{.config = dir.Path(), .data = dir.Path()};
  const std::string good = std::string(32, 'a') + std::string(32, 'F');
  struct Row {
    const char* name;
    std::string content;
    bool ok;
  } rows[] = {
      {"with a newline", good + "\n", true},
      {"surrounded by spaces", "  " + good + " \r\n", true},
      {"63 digits", good.substr(1), false},
      {"65 digits", good + "a", false},
      {"not hexadecimal", good.substr(1) + "g", false},
      {"beyond the first 4 KiB", std::string(4096, ' ') + good, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::WriteFileAtomic(paths.TokenFile(), row.content, 0600));
    auto token = ReadToken(paths);
    if (row.ok) {
      ASSERT_TRUE(token) << token.error().Message();
      EXPECT_EQ(*token, good);
    } else {
      ASSERT_FALSE(token);
      EXPECT_TRUE(core::Is(token.error(), ErrTokenInvalid));
      EXPECT_EQ(token.error().Message(),
                "Dovrik API token is missing or invalid: unexpected content in " + paths.TokenFile());
    }
  }
  auto missing = ReadToken({.config = dir.Path() + "/nothing"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrTokenInvalid));
  auto unknown = ReadToken({});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "Dovrik API token is missing or invalid: no configuration directory");
}

TEST(Discover, NoDaemonInformationIsNoDaemon) {
  platform::ScopedTempDir dir("client-discover");
  auto none = Discover({.config = dir.Path(), .data = dir.Path()});
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrDaemonNotRunning));
  auto unknown = Discover({});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "Dovrik daemon is not running: the Dovrik directories are unknown");
  auto ensure = EnsureDaemon(core::Context::Background(), "", {}, {}, {.config = dir.Path()});
  ASSERT_FALSE(ensure);
  EXPECT_TRUE(core::Is(ensure.error(), ErrDaemonNotRunning));
}

TEST(DaemonExecutable, OverridesAndThePathSearch) {
  platform::ScopedTempDir dir("client-exe");
  const std::string bin = dir.Path() + "/bin";
  ASSERT_TRUE(platform::MakeDirs(bin));
  ASSERT_TRUE(platform::WriteFileAtomic(bin + "/dovrik", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::WriteFileAtomic(dir.Path() + "/dovrik", "#!/bin/sh\n", 0755));

  auto directory = DaemonExecutable(bin);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(core::Is(directory.error(), ErrDaemonNotRunning));
  EXPECT_EQ(directory.error().Message(),
            "Dovrik daemon is not running: " + bin + " is not a regular file");

  auto cleaned = DaemonExecutable(bin + "/../bin//dovrik");
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  EXPECT_EQ(*cleaned, bin + "/dovrik");

  // Relative and empty PATH entries are never searched: the working folder holds a dovrik too.
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  const auto saved_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  ::setenv("PATH", (std::string(".::bin:") + bin).c_str(), 1);
  auto relative = DaemonExecutable("dovrik");
  auto searched = DaemonExecutable("");
  ::setenv("PATH", ".::bin", 1);
  auto nowhere = DaemonExecutable("dovrik");
  ::setenv("PATH", saved_path.c_str(), 1);
  std::filesystem::current_path(saved_dir);

  ASSERT_TRUE(relative) << relative.error().Message();
  EXPECT_EQ(*relative, bin + "/dovrik");
  // This test program has no dovrik beside it, so the search serves.
  ASSERT_TRUE(searched) << searched.error().Message();
  EXPECT_EQ(*searched, bin + "/dovrik");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(core::Is(nowhere.error(), ErrDaemonNotRunning));
  EXPECT_TRUE(nowhere.error().Message().starts_with("Dovrik daemon is not running: dovrik not found: "))
      << nowhere.error().Message();
}

}  // namespace
}  // namespace dovrik::client
