/*
 * Runs tables of hosts through the lookups, with SCOPED_TRACE naming the host of a failing row.
 */
#include "platform/public_suffix.h"

#include <gtest/gtest.h>

namespace dovrik::platform {
namespace {

// "co.uk" and "com" give nothing because no label stands before the suffix; the IP literals and
// the empty host are turned away before the list is asked.
TEST(PublicSuffix, RegistrableDomain) {
  struct Row {
    const char* host;
    const char* want;
  } rows[] = {
      {"www.example.co.uk", "example.co.uk"},
      {"example.com", "example.com"},
      {"a.b.c.example.com", "example.com"},
      {"co.uk", ""},
      {"com", ""},
      {"192.0.2.1", ""},
      {"::1", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(RegistrableDomain(row.host), row.want);
  }
}

TEST(PublicSuffix, SuffixAndICANNSection) {
  struct Row {
    const char* host;
    const char* suffix;
    bool icann;
  } rows[] = {
      {"www.example.co.uk", "co.uk", true},
      {"example.com", "com", true},
      {"user.github.io", "github.io", false},  // a private-section rule
      {"movie.mp4", "mp4", false},             // only the implicit rule places it
      {"setup.exe", "exe", false},
      {"archive.zip", "zip", true},  // both a top-level domain and a file ending
      {"", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(PublicSuffix(row.host), row.suffix);
    // Feeds one lookup into the other: "user.github.io" gives "github.io", which is listed, but
    // not in the ICANN section.
    EXPECT_EQ(IsICANNSuffix(PublicSuffix(row.host)), row.icann);
  }
}

}  // namespace
}  // namespace dovrik::platform
