/*
 * Table tests for two request checks: which host strings count as this machine at a given port,
 * and which origins parse and belong to a browser extension. Each row runs under a trace of its
 * input, so a failure names the row.
 */
#include "api/request_checks.h"

#include <gtest/gtest.h>

namespace dovrik::api {
namespace {

// The port must match as text, so "09810" fails for 9810. A bare "localhost" passes for port 80
// and fails for 9810.
TEST(RequestChecks, LocalHost) {
  struct Row {
    const char* host;
    int port;
    bool ok;
  } rows[] = {
      {"localhost:9810", 9810, true}, {"LOCALHOST:9810", 9810, true}, {"[::1]:9810", 9810, true},
      {"127.0.0.1:9810", 9810, true}, {"localhost", 9810, false},     {"localhost", 80, true},
      {"127.0.0.1:09810", 9810, false}, {"example.test:9810", 9810, false}, {"[::1]", 80, false},
      {"::1:9810", 9810, false},      {"localhost:", 9810, false},    {"", 9810, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(ValidLocalHost(row.host, row.port), row.ok);
  }
}

// Parsing and being an extension origin are separate answers: an id of 129 letters or one with a
// percent escape still parses, but is no extension origin.
TEST(RequestChecks, Origins) {
  struct Row {
    std::string origin;
    bool parses;
    bool extension;
  } rows[] = {
      {"chrome-extension://" + std::string(32, 'a'), true, true},
      {"moz-extension://0a-b.c_d", true, true},
      {"extension://abc/", true, true},
      {"chrome-extension://ABC", true, false},  // parsed lower-cased, but sent in upper case
      {"chrome-extension://" + std::string(129, 'a'), true, false},
      {"chrome-extension://a%2e", true, false},
      {"HTTP://LocalHost:9810", true, false},
      {"null", false, false},
      {"http://localhost:9810/x", false, false},
      {"http://localhost:9810?q=1", false, false},
      {"http://localhost:9810#f", false, false},
      {"http://user@localhost:9810", false, false},
      {"localhost:9810", false, false},
      {"http://" + std::string(510, 'a'), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin);
    auto parsed = ParseOrigin(row.origin);
    EXPECT_EQ(parsed.has_value(), row.parses);
    EXPECT_EQ(IsExtensionOrigin(row.origin), row.extension);
  }
  // A lone trailing slash is accepted and dropped, and the port stays part of host.
  auto p = ParseOrigin("HTTP://LocalHost:9810/").value();
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.host, "localhost:9810");
}

}  // namespace
}  // namespace dovrik::api
