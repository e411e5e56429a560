/*
 * Pins the texts and exit statuses of exit_error.cc, mostly with tables of an error and its
 * expected result. The errors are built with makers such as UsageError, MakeOpError and
 * client::MakeAPIError, so the rows cover how errors nest as well as how they are worded. The
 * daemon tables start from an HTTP answer or a system message and expect the sentence a user
 * reads.
 */
#include "cli/exit_error.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "config/instance.h"
#include "core/context.h"
#include "core/errors.h"

namespace dovrik::cli {
namespace {

// Several rows satisfy two rules at once and so fix their order: an ExitError{7} around
// ErrCanceled gives 7, not 130, and a Join that lists ErrDaemonNotRunning first still gives 130,
// because ExitCode asks for cancellation before it asks for the daemon. ErrDeadlineExceeded
// matches no rule and ends at 1, so a timeout is not reported as an interruption.
TEST(ExitCode, FirstMatchingRuleWins) {
  core::Error plain = core::Error::New("boom");
  struct Row {
    const char* name;
    core::Error err;
    int want;
  } rows[] = {
      {.name = "no error", .err = core::Error(), .want = 0},
      {.name = "plain failure", .err = plain, .want = 1},
      {.name = "usage error", .err = UsageError("bad"), .want = 2},
      {.name = "silent exit", .err = SilentExitError(10), .want = 10},
      {.name = "exit error inside a wrap",
       .err = core::Wrap(SilentExitError(4), "outer"),
       .want = 4},
      {.name = "the first exit error of the chain",
       .err = core::Error(std::make_shared<ExitError>(5, UsageError("inner"))),
       .want = 5},
      {.name = "exit error before cancellation",
       .err = core::Error(std::make_shared<ExitError>(7, core::ErrCanceled)),
       .want = 7},
      {.name = "cancelled context", .err = core::Wrap(core::ErrCanceled, "GET /x"), .want = 130},
      {.name = "cancellation inside a task error",
       .err = core::Error(
           core::NewError(core::ErrorKind::kCanceled, "get", "stopped", core::ErrCanceled)),
       .want = 130},
      {.name = "cancellation before daemon not running",
       .err = core::Join({config::ErrDaemonNotRunning, core::ErrCanceled}),
       .want = 130},
      {.name = "deadline is a plain failure", .err = core::ErrDeadlineExceeded, .want = 1},
      {.name = "daemon not running",
       .err = core::Wrap(config::ErrDaemonNotRunning, "connect"),
       .want = 3},
      {.name = "daemon not running inside an operation",
       .err = MakeOpError("queue main", config::ErrDaemonNotRunning),
       .want = 3},
      {.name = "framework usage text", .err = core::Error::New("unknown flag: --bogus"), .want = 2},
      {.name = "framework prefix only at the start",
       .err = core::Error::New("server said: unknown command"),
       .want = 1},
      {.name = "framework prefix is case-sensitive",
       .err = core::Error::New("Unknown command \"x\""),
       .want = 1},
  };
  for (const auto& row : rows) {
    // Names the row in a failure's output; EXPECT_EQ does not stop the loop, so one run reports
    // each row that fails.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ExitCode(row.err), row.want);
  }
}

// One sample for each entry of kPrefixes, so a prefix added there needs a sample here.
TEST(IsFrameworkUsageError, KnowsTheNinePrefixes) {
  for (const char* text :
       {"unknown command \"x\" for \"dovrik\"", "unknown flag: --x", "unknown shorthand flag: 'x'",
        "invalid argument \"x\" for \"--n\" flag", "accepts 1 arg(s)", "requires at least 1 arg",
        "requires at most 1 arg", "flag needs an argument: --home", "required flag(s) \"x\""}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsFrameworkUsageError(core::Error::New(text)));
  }
  EXPECT_FALSE(IsFrameworkUsageError(core::Error::New("accepts")));  // the space belongs to it
}

// In the nested row each OpError::Message calls ErrorText on its cause, which puts "import a.txt:
// " before "batch 1: " before the cause. The last row has a wrap outermost, which ErrorText does
// not open: it returns Message as it stands, with "ctx: " in front.
TEST(ErrorText, LooksThroughExitAndOperationErrors) {
  core::Error cause = core::Error::New("queue not found");
  struct Row {
    const char* name;
    core::Error err;
    std::string want;
  } rows[] = {
      {.name = "plain", .err = cause, .want = "queue not found"},
      {.name = "usage error shows its cause", .err = UsageError(cause), .want = "queue not found"},
      {.name = "silent exit", .err = SilentExitError(3), .want = "exit status 3"},
      {.name = "operation",
       .err = MakeOpError("queue main", cause),
       .want = "queue main: queue not found"},
      {.name = "operation inside a usage error",
       .err = UsageError(MakeOpError("queue main", cause)),
       .want = "queue main: queue not found"},
      {.name = "nested operations",
       .err = MakeOpError("import a.txt", MakeOpError("batch 1", cause)),
       .want = "import a.txt: batch 1: queue not found"},
      {.name = "wrapped message is kept whole",
       .err = core::Wrap(UsageError(cause), "ctx"),
       .want = "ctx: queue not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorText(row.err), row.want);
  }
}

// The fields of a client::APIError with defaults for the request, so a row spells out just what
// matters to it. Designated initializers must follow the order of declaration here.
struct Answer {
  int status = 0;
  std::string code;
  std::string message;
  std::string field;
  std::string existing_id;
  std::string method = "GET";
  std::string path = "/api/v1/tasks/x";
};

core::Error AnswerError(const Answer& a) {
  client::APIError r;
  r.status = a.status;
  r.code = a.code;
  r.message = a.message;
  r.field = a.field;
  r.existing_id = a.existing_id;
  r.method = a.method;
  r.path = a.path;
  return client::MakeAPIError(std::move(r));
}

// The two 404 rows show where the route hint begins: "Not Found" equals the status text and gets
// the method and path, "queue not found" differs from it and stays bare. In the duplicate row "t7"
// is absent from the message, so it is appended.
TEST(ErrorText, SaysWhatTheDaemonAnswered) {
  struct Row {
    const char* name;
    core::Error err;
    std::string want;
  } rows[] = {
      {.name = "message as sent",
       .err = AnswerError({.status = 409, .code = "invalid_state", .message = "task is completed"}),
       .want = "task is completed"},
      {.name = "reason phrase without a message",
       .err = AnswerError({.status = 503, .code = "internal"}),
       .want = "Service Unavailable"},
      {.name = "field put before the message",
       .err = AnswerError({.status = 400,
                           .code = "invalid_input",
                           .message = "must be between 1 and 20",
                           .field = "downloads.maxActive"}),
       .want = "downloads.maxActive: must be between 1 and 20"},
      {.name = "field already named",
       .err = AnswerError({.status = 400,
                           .code = "invalid_input",
                           .message = "downloads.maxActive: too big",
                           .field = "downloads.maxActive"}),
       .want = "downloads.maxActive: too big"},
      {.name = "duplicate names the existing task",
       .err = AnswerError(
           {.status = 409, .code = "duplicate", .message = "duplicate", .existing_id = "t7"}),
       .want = "duplicate (existing task t7)"},
      {.name = "a route nobody mounted",
       .err = AnswerError({.status = 404,
                           .code = "not_found",
                           .message = "Not Found",
                           .method = "POST",
                           .path = "/api/v1/updates/check"}),
       .want = "Not Found: POST /api/v1/updates/check (is the feature providing it enabled?)"},
      {.name = "inside an operation",
       .err = MakeOpError(
           "queue q",
           AnswerError({.status = 404, .code = "not_found", .message = "queue not found"})),
       .want = "queue q: queue not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorText(row.err), row.want);
  }
}

// The first two rows find an address after "dial tcp " and a cause in the table. "unexpected EOF"
// has a listed cause but no address, so the "at ..." part is left out; "read: Some new failure"
// has neither and keeps the words after its last ": ".
TEST(ErrorText, SaysWhereTheDaemonDoesNotAnswerAndWhy) {
  struct Row {
    const char* name;
    std::string cause;
    std::string want;
  } rows[] = {
      {.name = "refused",
       .cause = "dial tcp 127.0.0.1:28999: connect: Connection refused",
       .want = "the Dovrik daemon does not answer at 127.0.0.1:28999 (connection refused: is it "
               "running?)"},
      {.name = "timed out",
       .cause = "dial tcp [::1]:28999: connect: Connection timed out",
       .want = "the Dovrik daemon does not answer at [::1]:28999 (no answer in time)"},
      {.name = "cut after the dial",
       .cause = "unexpected EOF",
       .want = "the Dovrik daemon does not answer (the connection was cut)"},
      {.name = "another cause keeps its last words",
       .cause = "read: Some new failure",
       .want = "the Dovrik daemon does not answer (Some new failure)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The request line goes into the error as well, and the exact comparison below proves that it
    // stays out of the user's text.
    core::Error err = client::MakeTransportError("GET /api/v1/tasks", core::Error::New(row.cause));
    EXPECT_EQ(ErrorText(err), row.want);
    // An operation around the failure must keep the plain wording, which holds because
    // OpError::Message uses ErrorText and not the cause's own Message.
    EXPECT_EQ(ErrorText(MakeOpError("pause a1", err)), "pause a1: " + row.want);
    // The rewording touches the text alone; code that tests for the sentinel still finds it.
    EXPECT_TRUE(core::Is(err, client::ErrDaemonUnreachable));
  }
  // The sentinel sits between an annotation and a dial prefix. The expected text starts at the
  // sentinel's own words, so the prefix is gone while the annotation with the address and uid
  // remains.
  core::Error foreign = client::MakeTransportError(
      "GET /api/v1/tasks",
      core::Wrap(core::Annotate(client::ErrForeignListener, "127.0.0.1:9810 belongs to uid 65534"),
                 "dial tcp 127.0.0.1:9810"));
  EXPECT_EQ(ErrorText(foreign), "the Dovrik daemon's port is held by another user's program: "
                                "127.0.0.1:9810 belongs to uid 65534");
}

TEST(OpError, KeepsTheCauseRecognisable) {
  core::Error err = MakeOpError("task 1", core::Wrap(core::ErrTaskNotFound, "GET /tasks/1"));
  EXPECT_TRUE(core::Is(err, core::ErrTaskNotFound));
  // ExitCode has no rule for ErrTaskNotFound, so it falls through to the general failure.
  EXPECT_EQ(ExitCode(err), 1);
}

}  // namespace
}  // namespace dovrik::cli
