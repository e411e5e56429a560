/*
 * Pins down how word patterns are built and how a Matcher finds, reports and consumes their
 * matches. Alternation and Rx are tested first, because the Matcher tests build their patterns
 * with Rx. Those tests follow a sentence from its joined text and spans, through the details of a
 * Match, to the three ways of taking one: TakeIf, TakeLast and TakeAll. Taking a match changes the
 * Matcher, so within a test the later expectations depend on what the earlier calls consumed.
 */
#include "assistant/matcher.h"

#include <map>

#include <gtest/gtest.h>

namespace dovrik::assistant {
namespace {

TEST(Alternation, LongestFirstThenBytes) {
  std::map<std::string, int> table = {{"sep", 9}, {"sept", 9}, {"septembre", 9}, {"tar.gz", 0}};
  EXPECT_EQ(AlternationOf(table), "septembre|tar\\.gz|sept|sep");
  EXPECT_EQ(AlternationOf(std::map<std::string, int>{}), "");
  EXPECT_EQ(Alternation({"b", "a", "c+"}), "c\\+|a|b");
  std::string all = Alternation({"\\.+*?()|[]{}^$"});
  EXPECT_EQ(all, "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
  // Every escaped key matches itself literally, and only itself.
  auto re = Rx("(" + Alternation({"a.b", "(x)", "c|d", "1+"}) + ")");
  for (std::string_view key : {"a.b", "(x)", "c|d", "1+"}) {
    SCOPED_TRACE(key);
    Matcher m{std::vector<Tok>{{.orig = std::string(key), .fold = std::string(key)}}};
    EXPECT_TRUE(m.TakeIf(*re).has_value());
  }
  // These would match if a key lost its escaping: the dot would accept axb, the brackets would
  // become a group around x, the bar would offer c alone and the plus would repeat the 1.
  for (std::string_view other : {"axb", "x", "c", "11"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(Matcher(other).TakeIf(*re).has_value());
  }
}

TEST(Rx, BoundsTakeTheSpaces) {
  auto re = Rx("b");
  ASSERT_TRUE(re->ok());
  Matcher m("a b c");
  auto match = m.TakeIf(*re);
  ASSERT_TRUE(match.has_value());
  // Group 0 includes the bounding spaces, yet next is still c, the token after the trailing space.
  // Rx adds no capturing group of its own, so group 1 is past the end and reads as empty.
  EXPECT_EQ(match->Group(0), " b ");
  EXPECT_EQ(match->Group(1), "");
  EXPECT_EQ(match->next, "c");
  EXPECT_FALSE(Matcher("ab c").TakeIf(*re).has_value());
  // The walk relies on ^ never matching at a later start position: the space there is the bound.
  re2::StringPiece found;
  EXPECT_FALSE(RE2("^b").Match("a b", 2, 3, RE2::UNANCHORED, &found, 1));
  EXPECT_FALSE(Rx("(")->ok());
  EXPECT_FALSE(Matcher("(").TakeIf(*Rx("(")).has_value());
}

TEST(Matcher, JoinedTextAndSpans) {
  Matcher m("Télé \"Mes Vacances\" l'archive");
  // Offsets count bytes of the joined text, not of the sentence: the accents are folded away, so
  // tele is 4 bytes, the quoted phrase shrinks to one mark at 5, and the elided l' is a token of
  // its own at 7.
  EXPECT_EQ(m.joined(), "tele \x1e l' archive");
  ASSERT_EQ(m.spans().size(), 4u);
  EXPECT_EQ(m.spans()[0], (std::pair<int64_t, int64_t>{0, 4}));
  EXPECT_EQ(m.spans()[1], (std::pair<int64_t, int64_t>{5, 6}));
  EXPECT_EQ(m.spans()[2], (std::pair<int64_t, int64_t>{7, 9}));
  EXPECT_EQ(m.spans()[3], (std::pair<int64_t, int64_t>{10, 17}));

  Matcher abc("a b c");
  abc.Consume(2, 3);
  EXPECT_EQ(abc.joined(), "a \x1f c");
  EXPECT_EQ(abc.joined().size(), 5u);
  EXPECT_TRUE(abc.toks()[1].used);
  // The mark keeps a and c apart, so taking b does not make its neighbours adjacent.
  EXPECT_FALSE(abc.TakeIf(*Rx("a c")).has_value());
  EXPECT_FALSE(abc.TakeIf(*Rx("b")).has_value());
  EXPECT_TRUE(abc.TakeIf(*Rx("a \x1f c")).has_value());
  EXPECT_EQ(abc.joined(), "\x1f \x1f \x1f");
}

TEST(Matcher, MatchAtOrigsPhraseAndNext) {
  Matcher m("from SITE:Example.org \"Big File\" now");
  ASSERT_EQ(m.joined(), "from site:example.org \x1e now");
  auto re = Rx("from site:([a-z.]+) (\x1e)( x)?");
  auto match = m.TakeIf(*re);
  ASSERT_TRUE(match.has_value());
  ASSERT_EQ(match->groups.size(), 4u);
  EXPECT_EQ(match->Group(1), "example.org");
  EXPECT_EQ(match->origs[1], "SITE:Example.org");  // the whole token, as written
  EXPECT_FALSE(match->phrase[1]);
  EXPECT_EQ(match->Group(2), "\x1e");
  EXPECT_EQ(match->origs[2], "Big File");
  EXPECT_TRUE(match->phrase[2]);
  EXPECT_EQ(match->Group(3), "");
  EXPECT_EQ(match->origs[3], "");
  EXPECT_FALSE(match->phrase[3]);
  EXPECT_EQ(match->origs[0], "from SITE:Example.org Big File");
  EXPECT_EQ(match->next, "now");
  EXPECT_EQ(match->Group(9), "");
  // The match keeps the words; the matcher now shows marks.
  EXPECT_EQ(match->Group(0), "from site:example.org \x1e ");
  // Three tokens of different lengths are now one mark each, so the text is shorter and offsets
  // taken before the call no longer fit it.
  EXPECT_EQ(m.joined(), "\x1f \x1f \x1f now");

  Matcher used("a b c");
  used.Consume(2, 3);
  auto before = used.TakeIf(*Rx("a"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->next, "\x1f");
  auto last = used.TakeIf(*Rx("c"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->next, "");
}

TEST(Matcher, TakeIfRejectionMovesOnByOneWord) {
  Matcher m("1 2 3 4");
  auto pair = Rx("(\\d) (\\d)");
  std::vector<std::string> seen;
  auto match = m.TakeIf(*pair, [&](const Match& c) {
    seen.push_back(std::string(c.Group(1)) + std::string(c.Group(2)));
    return c.Group(1) == "2";
  });
  ASSERT_TRUE(match.has_value());
  // "2 3" overlaps the rejected "1 2".
  EXPECT_EQ(seen, (std::vector<std::string>{"12", "23"}));
  EXPECT_EQ(m.joined(), "1 \x1f \x1f 4");

  Matcher none("1 2 3");
  EXPECT_FALSE(none.TakeIf(*pair, [](const Match&) { return false; }).has_value());
  EXPECT_EQ(none.joined(), "1 2 3");
}

TEST(Matcher, TakeLastConsumesOnlyAfterTheWalk) {
  Matcher m("1 2 3 4");
  auto pair = Rx("(\\d) (\\d)");
  std::vector<std::string> seen;
  auto match = m.TakeLast(*pair, [&](const Match& c) {
    seen.push_back(std::string(c.Group(1)));
    return c.Group(1) != "3";
  });
  ASSERT_TRUE(match.has_value());
  // The walk saw every candidate on an unchanged text; the last accepted one is "2 3".
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(match->Group(1), "2");
  EXPECT_EQ(m.joined(), "1 \x1f \x1f 4");

  Matcher plain("a 1 b 2 c");
  auto digit = plain.TakeLast(*Rx("(\\d)"));
  ASSERT_TRUE(digit.has_value());
  EXPECT_EQ(digit->Group(1), "2");
  EXPECT_EQ(plain.joined(), "a 1 b \x1f c");
  EXPECT_FALSE(plain.TakeLast(*Rx("x")).has_value());
}

TEST(Matcher, TakeAll) {
  Matcher m("1 a 2 b 3");
  std::vector<std::string> digits;
  m.TakeAll(*Rx("(\\d)"), [&](const Match& c) { digits.emplace_back(c.Group(1)); });
  EXPECT_EQ(digits, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(m.joined(), "\x1f a \x1f b \x1f");

  // A pattern that matches and consumes nothing new ends after tokens + 1 rounds.
  Matcher stuck("x y z");
  int rounds = 0;
  // The body also matches a used mark, so after x is taken the next search finds the same place
  // again; only the round limit, 3 tokens + 1, ends the loop.
  stuck.TakeAll(*Rx("[^ ]*"), [&](const Match&) { ++rounds; });
  EXPECT_EQ(rounds, 4);

  Matcher empty("");
  // Without tokens the limit is still one round, and the empty body matches the empty text once.
  rounds = 0;
  empty.TakeAll(*Rx(""), [&](const Match&) { ++rounds; });
  EXPECT_EQ(rounds, 1);
}

}  // namespace
}  // namespace dovrik::assistant
