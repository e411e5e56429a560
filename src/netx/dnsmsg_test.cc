/*
 * Checks the DNS message code from both ends: the exact bytes of a built query, then the parser
 * against responses made by BuildResponse. One valid message serves the success case, the
 * mismatched arguments and the truncation loop, and a second one is patched by hand into a pointer
 * loop.
 */
#include "netx/dnsmsg.h"

#include <gtest/gtest.h>

namespace dovrik::netx {
namespace {

TEST(DNSMessage, QueryWireForm) {
  auto q = BuildQuery(0, "a.example.", kTypeAAAA);
  ASSERT_TRUE(q);
  // 12 header bytes, 11 for the name (1+1, 1+7 and the closing zero) and 4 for type and class make
  // 27; the explicit length keeps the embedded zeros. The literal is split because \x01a and \x07e
  // would be read as longer hex escapes.
  EXPECT_EQ(*q, std::string("\0\0\x01\0\0\x01\0\0\0\0\0\0\x01"
                            "a\x07"
                            "example\0\0\x1c\0\x01",
                            27));
  EXPECT_FALSE(BuildQuery(0, "a..example.", kTypeA));
  EXPECT_FALSE(BuildQuery(0, std::string(64, 'x') + ".example.", kTypeA));
}

TEST(DNSMessage, AnswersAndTheirFaults) {
  std::string good = BuildResponse(0, "a.example.", kTypeA, 0,
                                   {{"a.example.", kTypeAAAA, kClassIN, 9, "2001:db8::1"},
                                    {"a.example.", kTypeA, 3, 9, "192.0.2.8"},
                                    {"a.example.", kTypeA, kClassIN, 30, "192.0.2.1"},
                                    {"a.example.", kTypeA, kClassIN, 20, "192.0.2.2"}});
  // The first two records are passed over, one for its type and one for its class, so their TTL of
  // 9 does not count and the smaller of 30 and 20 is left.
  auto ans = ParseDNSAnswer(good, kTypeA, "A.Example.");
  ASSERT_TRUE(ans) << ans.error().Message();
  ASSERT_EQ(ans->ips.size(), 2u);
  EXPECT_EQ(ans->ips[1].String(), "192.0.2.2");
  EXPECT_EQ(ans->ttl, 20u);

  EXPECT_EQ(ErrorText(ParseDNSAnswer(good, kTypeAAAA, "a.example.")), "DNS answer does not match the question");
  EXPECT_EQ(ErrorText(ParseDNSAnswer(good, kTypeA, "b.example.")), "DNS answer does not match the question");
  EXPECT_EQ(ErrorText(ParseDNSAnswer(good, kTypeA, "a.example.", 5)), "unexpected DNS message");
  std::string query = *BuildQuery(0, "a.example.", kTypeA);
  EXPECT_EQ(ErrorText(ParseDNSAnswer(query, kTypeA, "a.example.")), "unexpected DNS message");
  EXPECT_EQ(ErrorText(ParseDNSAnswer(BuildResponse(0, "a.example.", kTypeA, 5, {}), kTypeA, "a.example.")),
            "DNS server failure (RCodeRefused)");
  EXPECT_EQ(ErrorText(ParseDNSAnswer(BuildResponse(0, "a.example.", kTypeA, 9, {}), kTypeA, "a.example.")),
            "DNS server failure (9)");
  EXPECT_TRUE(ParseDNSAnswer(BuildResponse(0, "a.example.", kTypeA, 3, {}), kTypeA, "a.example.")->not_found);

  // Every cut of a good message fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    auto cut = ParseDNSAnswer(good.substr(0, n), kTypeA, "a.example.");
    EXPECT_FALSE(cut);
    EXPECT_TRUE(cut.error().Message().starts_with("malformed DNS ")) << cut.error().Message();
  }

  // A compression pointer to itself.
  std::string loop = BuildResponse(0, "a.example.", kTypeA, 0, {{"a.example.", kTypeA, kClassIN, 1, "192.0.2.1"}});
  // The answer's owner name starts at offset 27 (0x1b), so the bytes c0 1b written there point at
  // themselves.
  size_t answer = 12 + 11 + 4;
  loop[answer] = '\xc0';
  loop[answer + 1] = static_cast<char>(answer);
  auto bad = ParseDNSAnswer(loop, kTypeA, "a.example.");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("malformed DNS answer: ")) << bad.error().Message();
}

}  // namespace
}  // namespace dovrik::netx
