/*
 * Pins down the rules of error chains: how text is composed, how identity survives wrapping, and
 * how typed records are found. Each test builds a small chain and queries it through Is, As and
 * Message.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace dovrik::core {
namespace {

// A minimal record that overrides Cause, so the tests can reach an error through the record and
// not through a node's own causes.
struct Payload final : ErrorDetail {
  std::string text;
  Error cause;
  std::string Message() const override { return "payload " + text; }
  Error Cause() const override { return cause; }
};

TEST(Error, NoErrorIsFalseAndWrapsToNothing) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Wrap(none, "context"));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, WrapPutsContextFirstAndKeepsIdentityThroughLayers) {
  Error sentinel = Error::New("task not found");
  // Annotate appends its text and Wrap prepends, so the identifier stays last however many layers
  // follow.
  Error e = Wrap(Wrap(Annotate(sentinel, "abc"), "load"), "start the engine");
  EXPECT_EQ(e.Message(), "start the engine: load: task not found: abc");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, Error::New("task not found")));  // same text, other identity
  EXPECT_FALSE(Is(sentinel, e));
}

TEST(Error, JoinListsOnePerLineAndFindsEach) {
  Error a = Error::New("a"), b = Error::New("b");
  // The empty error in the middle must leave neither a blank line nor a cause.
  Error joined = Wrap(Join({a, Error(), b}), "close");
  EXPECT_EQ(joined.Message(), "close: a\nb");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
}

TEST(Error, AsFindsTheRecordItselfAndWalksItsCause) {
  Error inner = Error::New("disk on fire");
  auto payload = std::make_shared<Payload>();
  payload->text = "x";
  payload->cause = inner;
  Error e = Wrap(Error(payload), "write");
  EXPECT_EQ(e.Message(), "write: payload x");
  auto found = As<Payload>(e);
  ASSERT_EQ(found, payload);
  EXPECT_TRUE(Is(e, inner));           // through the record's cause
  EXPECT_TRUE(Is(e, Error(payload)));  // the record is the identity, whatever wraps it
  // A record of another type in the chain must not match.
  EXPECT_EQ(As<ValidationError>(e), nullptr);
}

}  // namespace
}  // namespace dovrik::core
