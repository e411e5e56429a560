#include "platform/public_suffix.h"

#include <gtest/gtest.h>

namespace dovrik::platform {
namespace {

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

}  // namespace
}  // namespace dovrik::platform
