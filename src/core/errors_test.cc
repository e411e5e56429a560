/*
 * Pins what callers can rely on from the error types: the kind, text, retryability and JSON form
 * of a record, and how a record or sentinel is found again inside a chain of wrapped errors. The
 * tests build errors, add context with Wrap or Annotate, and look them up with Is, As or
 * AsTaskError. Some compare pointers, because a lookup has to hand back the shared record while
 * With has to hand out a new one.
 */
#include "core/errors.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/json.h"

namespace dovrik::core {
namespace {

TEST(TaskError, EveryKindTextAndRetryability) {
  const std::set<std::string_view> retryable = {
      "dns",     "proxy",     "timeout",      "torrent",      "network",
      "offline", "disk_full", "rate_limited", "server_error", "connection_refused"};
  const auto& names = EnumNames<ErrorKind>::kNames;
  ASSERT_EQ(names.size(), 32u);  // the empty kind and 31 kinds
  // names[i] must be the word of enum value i. A new kind changes the expected size above, and its
  // word belongs in the set if it is retryable by default. Index 0, the empty kind, is left out
  // here and has its retryability checked after the loop.
  for (size_t i = 1; i < names.size(); ++i) {
    SCOPED_TRACE(std::string(names[i]));
    auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(ParseEnum<ErrorKind>(names[i]), kind);
    EXPECT_EQ(DefaultRetryable(kind), retryable.contains(names[i]));
    EXPECT_EQ(NewError(kind, "op", "m")->retryable, retryable.contains(names[i]));
    // Without an op and a message the text is the kind's word alone, for example "dns".
    EXPECT_EQ(NewError(kind, "", "")->Message(), names[i]);
  }
  EXPECT_FALSE(DefaultRetryable("bogus"));
  EXPECT_FALSE(DefaultRetryable(ErrorKind::kNone));
}

TEST(DuplicateError, TheExistingIdTravelsThroughWrappingAndTheTextStaysAsShown) {
  Error dup(std::make_shared<DuplicateError>("t-1.2:3"));
  // Each wrapper puts its prefix in front, the outermost first, while the id is still read from
  // the DuplicateError underneath.
  Error wrapped = Wrap(Wrap(dup, "add"), "batch item 2");
  EXPECT_TRUE(Is(wrapped, ErrDuplicate));
  EXPECT_EQ(ExistingTaskID(wrapped), "t-1.2:3");
  EXPECT_EQ(wrapped.Message(), "batch item 2: add: duplicate: existingId=t-1.2:3");
  // A refusal that carries no id gives none, whatever its text says.
  EXPECT_EQ(ExistingTaskID(Annotate(ErrDuplicate, "existingId=abc")), "");
  EXPECT_EQ(ExistingTaskID(ErrNotFound), "");
}

TEST(TaskError, TextForms) {
  auto e = NewError(ErrorKind::kServerError, "probe", "503 Service Unavailable");
  // A code that is set goes in parentheses after the kind, hence "server_error (503): " before the
  // message. The op "probe" does not show up in the text.
  e->code = 503;
  EXPECT_EQ(e->Message(), "server_error (503): 503 Service Unavailable");
  // The message is appended even when it equals the kind's word.
  EXPECT_EQ(NewError(ErrorKind::kCanceled, "", "canceled")->Message(), "canceled: canceled");
  EXPECT_EQ(ErrorText(nullptr), "<nil>");
  EXPECT_EQ(NewError(ErrorKind::kIO, "", "")->Message(), "io");
}

TEST(TaskError, AsTaskErrorReturnsTheSameRecordThroughWrapping) {
  auto te = NewError(ErrorKind::kNotFound, "probe", "gone");
  Error chain = Wrap(Wrap(Error(te), "run"), "task abc");
  auto found = AsTaskError(chain);
  // Compares pointers: the lookup passes two wrappers and returns the very record, not an equal
  // copy.
  ASSERT_EQ(found, te);
  // te itself can still be changed, but both lookups give the record out as const, so code that
  // finds it in a chain cannot alter it for the others that hold it.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*found)>>);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*As<TaskError>(chain))>>);
  // An empty error gives null, unlike a plain error without a record, which is turned into an
  // internal one.
  EXPECT_EQ(AsTaskError(Error()), nullptr);
}

TEST(TaskError, WithChangesACopyAndLeavesTheSharedRecord) {
  auto te = NewError(ErrorKind::kNetwork, "read", "reset", Error::New("cause"));
  Error chain = Wrap(Error(te), "fetch");
  // The callback edits the copy alone: the new host appears in changed, message, op and cause are
  // carried over, and the record in the chain keeps its empty host.
  auto changed = As<TaskError>(chain)->With([](TaskError& e) { e.host = "example.com"; });
  EXPECT_EQ(changed->host, "example.com");
  EXPECT_EQ(changed->message, "reset");
  EXPECT_EQ(changed->op, "read");
  EXPECT_EQ(changed->err.Message(), "cause");
  EXPECT_EQ(As<TaskError>(chain)->host, "");
  EXPECT_NE(changed.get(), te.get());
}

TEST(TaskError, AsTaskErrorOfCancellationTimeoutAndOthers) {
  auto canceled = AsTaskError(Wrap(ErrCanceled, "fetch segment"));
  EXPECT_EQ(canceled->kind, ErrorKind::kCanceled);
  // The wrapper's "fetch segment" is dropped here, whereas the timeout below keeps "probe: " in
  // its message.
  EXPECT_EQ(canceled->message, "canceled");
  EXPECT_FALSE(canceled->retryable);

  auto timeout = AsTaskError(Wrap(ErrDeadlineExceeded, "probe"));
  EXPECT_EQ(timeout->kind, ErrorKind::kTimeout);
  EXPECT_EQ(timeout->message, "probe: context deadline exceeded");
  EXPECT_TRUE(timeout->retryable);

  Error plain = Error::New("boom");
  auto internal = AsTaskError(plain);
  EXPECT_EQ(internal->kind, ErrorKind::kInternal);
  EXPECT_EQ(internal->message, "boom");
  // The new record keeps the original error reachable, so a check for that error still succeeds
  // after the conversion.
  EXPECT_TRUE(Is(Error(internal), plain));
}

TEST(TaskError, HTTPStatusKindTable) {
  struct Row {
    int status;
    ErrorKind kind;
    bool retryable;
  } rows[] = {
      {401, ErrorKind::kAuthRequired, false},
      {407, ErrorKind::kAuthRequired, false},
      {403, ErrorKind::kForbidden, false},
      {404, ErrorKind::kNotFound, false},
      {410, ErrorKind::kNotFound, false},
      {408, ErrorKind::kTimeout, true},
      {416, ErrorKind::kRangeNotSatisfiable, false},
      {425, ErrorKind::kRateLimited, true},
      {429, ErrorKind::kRateLimited, true},
      {500, ErrorKind::kServerError, true},
      {501, ErrorKind::kServerError, true},
      {599, ErrorKind::kServerError, true},
      {418, ErrorKind::kHTTP, false},
      {302, ErrorKind::kHTTP, false},
  };
  // 425 shares its kind with 429, the 5xx range is sampled at both ends, and statuses without a
  // kind of their own, such as 418 and 302, become kHTTP, which is not retryable.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    auto got = HTTPStatusKind(row.status);
    EXPECT_EQ(got.kind, row.kind);
    EXPECT_EQ(got.retryable, row.retryable);
  }
}

TEST(TaskError, MediaErrorKindTable) {
  EXPECT_EQ(MediaErrorKind("login_required"), ErrorKind::kAuthRequired);
  EXPECT_EQ(MediaErrorKind("browser_cookies"), ErrorKind::kAuthRequired);
  EXPECT_EQ(MediaErrorKind("geo_restricted"), ErrorKind::kForbidden);
  EXPECT_EQ(MediaErrorKind("unavailable"), ErrorKind::kNotFound);
  EXPECT_EQ(MediaErrorKind("drm"), ErrorKind::kDRMProtected);
  EXPECT_EQ(MediaErrorKind("not_live"), ErrorKind::kUnsupported);
  EXPECT_EQ(MediaErrorKind("js_runtime_missing"), ErrorKind::kToolMissing);
  EXPECT_EQ(MediaErrorKind("rate_limited"), ErrorKind::kRateLimited);
  EXPECT_EQ(MediaErrorKind("network"), ErrorKind::kNetwork);
  // An unlisted word gives the empty kind, so a caller must be ready for kNone.
  EXPECT_EQ(MediaErrorKind("something_else"), ErrorKind::kNone);
}

TEST(TaskError, JsonFormLeavesOutEmptyMembersAndTheCause) {
  auto e = NewError(ErrorKind::kIO, "write", "disk", Error::New("secret cause"));
  e->at = Time(std::chrono::seconds(1'700'000'000));
  // The unset code, host and retry delay are missing, but retryable is written even when false.
  // The text "secret cause" must not appear, so an inner error's text does not reach readers of
  // the JSON.
  EXPECT_EQ(DumpJson(ToJson(*e)), R"({"kind":"io","message":"disk","op":"write","retryable":false,)"
                                  R"("at":"2023-11-14T22:13:20Z"})");
  e->code = 507;
  e->host = "h";
  e->retry_after_ms = 1500;
  auto back = FromJson<TaskError>(ToJson(*e));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The text combines kind, code and message, so this one comparison covers all three after the
  // round trip.
  EXPECT_EQ(back->Message(), e->Message());
  EXPECT_EQ(back->retry_after_ms, 1500);
  EXPECT_EQ(back->RetryAfter(), std::chrono::milliseconds(1500));
  EXPECT_EQ(back->host, "h");
}

TEST(ValidationError, TextAndSentinels) {
  Error e = InvalidError("body", "empty request body");
  EXPECT_EQ(e.Message(), "body: empty request body");
  EXPECT_EQ(InvalidError("x", "must be at most {}", 5).Message(), "x: must be at most 5");
  auto v = As<ValidationError>(Wrap(e, "decode"));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->field, "body");

  struct Row {
    const Error* err;
    std::string_view text;
  } rows[] = {
      {&ErrTaskNotFound, "task not found"},
      {&ErrQueueNotFound, "queue not found"},
      {&ErrGroupNotFound, "group not found"},
      {&ErrNotFound, "not found"},
      {&ErrInvalidState, "invalid state for this operation"},
      {&ErrDuplicate, "duplicate"},
      {&ErrConflict, "conflict"},
      {&ErrUnauthorized, "unauthorized"},
      {&ErrForbidden, "forbidden"},
      {&ErrFeatureNotAvailable, "feature not available"},
      {&ErrClosed, "engine closed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.err->Message(), row.text);
    // Annotate puts its text after the sentinel's and Wrap puts its own before, so ErrConflict
    // becomes "load: conflict: id1"; Is has to see through both.
    Error twice = Wrap(Annotate(*row.err, "id1"), "load");
    EXPECT_EQ(twice.Message(), fmt::format("load: {}: id1", row.text));
    EXPECT_TRUE(Is(twice, *row.err));
  }
  // The specific sentinel does not count as the general one: code that tests for ErrNotFound alone
  // does not catch ErrTaskNotFound.
  EXPECT_FALSE(Is(ErrTaskNotFound, ErrNotFound));
}

}  // namespace
}  // namespace dovrik::core
