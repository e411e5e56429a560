#include "nativehost/framing.h"

#include <gtest/gtest.h>

#include "nativehost/framing_testing.h"

namespace dovrik::nativehost {
namespace {

TEST(ReadMessage, ReadsFramesSplitAtEveryByteBoundary) {
  const std::string stream = Frame(R"({"id":"1","type":"ping"})") + Frame("") + Frame("[1,2]");
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    PieceReader in(stream, piece);
    EXPECT_EQ(ReadMessage(in, kMaxIncoming).value(), R"({"id":"1","type":"ping"})");
    EXPECT_EQ(ReadMessage(in, kMaxIncoming).value(), "");
    EXPECT_EQ(ReadMessage(in, 0).value(), "[1,2]");
    auto end = ReadMessage(in, kMaxIncoming);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), core::ErrEOF);
  }
}

TEST(ReadMessage, EndInsideAFrameIsUnexpected) {
  const std::string whole = Frame("{\"id\":\"x\"}");
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    PieceReader in(whole.substr(0, cut));
    auto r = ReadMessage(in, kMaxIncoming);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::ErrUnexpectedEOF);
  }
}

TEST(ReadMessage, LimitIsInclusiveAndOversizeFramesAreSkipped) {
  const std::string at_limit(kMaxIncoming, 'x');
  const std::string over = R"({"id":"big","payload":")" + std::string(kMaxIncoming, 'y') + "\"}";
  PieceReader in(Frame(at_limit) + Frame(over) + Frame("next"), 65536);
  EXPECT_EQ(ReadMessage(in, kMaxIncoming).value().size(), at_limit.size());
  auto r = ReadMessage(in, kMaxIncoming);
  ASSERT_FALSE(r);
  auto big = core::As<TooLargeError>(r.error());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->size, over.size());
  EXPECT_EQ(big->id, "big");
  EXPECT_TRUE(core::Is(r.error(), ErrMessageTooLarge));
  EXPECT_EQ(r.error().Message(),
            fmt::format("native message of {} bytes exceeds the 8388608 bytes limit", over.size()));
  EXPECT_EQ(ReadMessage(in, kMaxIncoming).value(), "next");
}

TEST(ReadMessage, OversizeFrameCutShortIsUnexpected) {
  PieceReader in(Prefix(kMaxIncoming + 1) + R"({"id":"a"})");
  auto r = ReadMessage(in, kMaxIncoming);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::ErrUnexpectedEOF);
}

TEST(ReadMessage, SmallerLimitStillReportsTheDefaultInItsText) {
  PieceReader in(Frame(R"({"id":"q"})"));
  auto r = ReadMessage(in, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "native message of 10 bytes exceeds the 8388608 bytes limit");
  EXPECT_EQ(core::As<TooLargeError>(r.error())->id, "q");
}

TEST(PeekID, FindsOnlyATopLevelShortStringID) {
  const std::string long_id(257, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"first member", R"({"id":"abc","type":"x"})", "abc"},
      {"after nested values", R"({"p":{"id":"inner"},"l":[{"id":1}],"id":"outer"})", "outer"},
      {"cut inside a later string", R"({"id":"early","payload":"unterminat)", "early"},
      {"number", R"({"id":7})", ""},
      {"empty string", R"({"id":""})", ""},
      {"256 bytes", "{\"id\":\"" + std::string(256, 'b') + "\"}", std::string(256, 'b')},
      {"257 bytes", "{\"id\":\"" + long_id + "\"}", ""},
      {"not an object", R"(["id","x"])", ""},
      {"first id decides", R"({"id":5,"id":"later"})", ""},
      {"bad json after id", R"({"id":"keep",,})", "keep"},
      {"bad json before id", R"({"x":,"id":"lost"})", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeekID(c.bytes), c.want);
  }
}

TEST(ReadMessage, IDBeyondThePeekWindowIsNotFound) {
  const std::string body = R"({"pad":")" + std::string(kPeekBytes, 'z') + R"(","id":"late"})";
  PieceReader in(Frame(body));
  auto r = ReadMessage(in, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(core::As<TooLargeError>(r.error())->id, "");
}

TEST(WriteMessage, LimitAndSingleWrite) {
  MemoryWriter out;
  ASSERT_TRUE(WriteMessage(out, std::string(kMaxOutgoing, 'a')));
  EXPECT_EQ(out.calls, 1);
  ASSERT_EQ(out.data.size(), 1048579u);
  EXPECT_EQ(out.data.substr(0, 4), std::string("\xff\xff\x0f\x00", 4));

  MemoryWriter refused;
  auto r = WriteMessage(refused, std::string(kMaxOutgoing + 1, 'a'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrMessageTooLarge));
  EXPECT_EQ(r.error().Message(), "native message too large: 1048576 bytes (limit 1048575)");
  EXPECT_EQ(refused.calls, 0);
}

TEST(FrameWriter, FailureIsFinalButSizeRefusalIsNot) {
  MemoryWriter out;
  FrameWriter w(out);
  EXPECT_FALSE(w.Write(std::string(kMaxOutgoing + 1, 'a')));
  ASSERT_TRUE(w.Write("{}"));
  EXPECT_EQ(out.data, Frame("{}"));

  out.fail_at = 2;
  auto first = w.Write("[]");
  ASSERT_FALSE(first);
  auto later = w.Write("[]");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), first.error());
  EXPECT_EQ(out.calls, 2);
}

}  // namespace
}  // namespace dovrik::nativehost
