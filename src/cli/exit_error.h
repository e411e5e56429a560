// How a command's failure becomes what the user sees and the exit status of the process.
//
// Commands return core::Result<void>; RunCLI prints a failure once, as "dovrik: <ErrorText>", and
// exits with ExitCode. ExitError carries a chosen status (2 for usage errors, or a silent status
// when the command printed its own report); OpError names the operation a failure belongs to. Both
// wrap their cause, so Is/As and ExitCode see through them. Pure values, safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"

namespace dovrik::cli {

// Exit statuses of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDaemonNotRunning = 3;
inline constexpr int kExitInterrupted = 130;

// An exit status with an optional cause. Without a cause it is a silent exit: RunCLI prints
// nothing.
struct ExitError final : core::ErrorDetail {
  ExitError(int exit_code, core::Error cause) : code(exit_code), err(std::move(cause)) {}
  int code;
  core::Error err;

  // The cause's message, or "exit status <code>" without one.
  std::string Message() const override;
  core::Error Cause() const override { return err; }
};

// A failure of a named operation ("queue main"): "<op>: <ErrorText(cause)>".
struct OpError final : core::ErrorDetail {
  OpError(std::string operation, core::Error cause)
      : op(std::move(operation)), err(std::move(cause)) {}
  std::string op;
  core::Error err;

  std::string Message() const override;
  core::Error Cause() const override { return err; }
};

// ExitError{2, err}: printed with the usage hint of the command.
core::Error UsageError(core::Error err);
// A usage error with a formatted message.
template <class... Args>
core::Error UsageError(fmt::format_string<Args...> format, Args&&... args) {
  return UsageError(core::Errorf(format, std::forward<Args>(args)...));
}
// ExitError{code} without a cause: the command has reported everything itself.
core::Error SilentExitError(int code);
core::Error MakeOpError(std::string op, core::Error cause);

// The exit status for err, first rule that matches: none 0; the first ExitError's code; a cancelled
// context 130; the daemon is not running 3; a usage message of the command-line framework 2;
// else 1.
int ExitCode(const core::Error& err);

// Whether err's message begins like one of the framework's usage messages ("unknown command",
// "unknown flag", "invalid argument", "accepts ", "requires at least", ...).
bool IsFrameworkUsageError(const core::Error& err);

// The text shown to people: the cause of an ExitError, "<op>: <text>" of an OpError, the message of
// anything else.
std::string ErrorText(const core::Error& err);

}  // namespace dovrik::cli
