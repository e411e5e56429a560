/*
 * Checks the allowed origins before and after native-messaging manifests are installed below a
 * temporary home.
 */
#include "daemon/extension_origins.h"

#include <gtest/gtest.h>

#include "platform/scoped_temp_dir.h"

namespace dovrik::daemon {
namespace {

TEST(ExtensionOrigins, OnlyTheExtensionsTheManifestsNamePass) {
  platform::ScopedTempDir home("dovrik-extension-origins");
  // Chromium extension ids are 32 letters from a to p, so this one has a valid form.
  const std::string registered(32, 'c');
  ExtensionOrigins none(home.Path());
  EXPECT_TRUE(none.Allowed(std::string("chrome-extension://") + nativehost::kBuiltinExtensionID))
      << "the program's own extension";
  EXPECT_FALSE(none.Allowed("chrome-extension://" + registered));
  EXPECT_FALSE(none.Allowed("moz-extension://0f3c1a5e-aaaa-bbbb-cccc-123456789abc"));

  auto installed = nativehost::Install({.browsers = {"chrome", "firefox"},
                                        .host_path = "/usr/bin/true",
                                        .extension_ids = {registered},
                                        .home = home.Path()});
  ASSERT_TRUE(installed) << installed.error().Message();
  // Install can fail as a whole or report an error inside its result, so both are checked.
  ASSERT_FALSE(installed->error) << installed->error.Message();
  // A new object is needed: the first has just read the manifests and would go on refusing these
  // origins for up to 30 seconds.
  ExtensionOrigins some(home.Path());
  struct Row {
    std::string origin;
    bool allowed;
  } rows[] = {
      {"chrome-extension://" + registered, true},
      {"chrome-extension://" + registered + "/", true},
      {"chrome-extension://" + std::string(32, 'd'), false},
      {"moz-extension://0f3c1a5e-aaaa-bbbb-cccc-123456789abc", true},
      {"extension://" + registered, false},
      {"https://" + registered, false},
  };
  // The last two rows carry the registered id under other schemes, so the id alone must not be
  // enough.
  for (const Row& row : rows) EXPECT_EQ(some.Allowed(row.origin), row.allowed) << row.origin;
}

}  // namespace
}  // namespace dovrik::daemon
