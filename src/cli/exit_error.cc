/*
 * Turns a command's error into a text for people and an exit status. ErrorText judges the
 * outermost detail of the error and unwraps step by step: ExitError by recursion, OpError through
 * its Message, which calls ErrorText on the cause again. ExitCode looks through the chain with
 * core::As and core::Is, so a wrapped ExitError or sentinel still decides the status.
 */
#include "cli/exit_error.h"

#include <array>
#include <string_view>
#include <utility>

#include "client/errors.h"
#include "config/instance.h"
#include "core/classify.h"
#include "core/context.h"

namespace dovrik::cli {
namespace {

// The daemon's own words, with the field at fault and the existing task of a duplicate; a bare 404
// names the route, which a feature the daemon did not mount leaves unanswered.
std::string APIErrorText(const client::APIError& api) {
  std::string msg = api.message.empty() ? std::string(core::StatusText(api.status)) : api.message;
  // A message that already names the field is left as it is, so "downloads.maxActive: too big"
  // does not get the name twice.
  if (!api.field.empty() && msg.find(api.field) == std::string::npos) {
    msg = api.field + ": " + msg;
  }
  if (api.code == "duplicate" && !api.existing_id.empty() &&
      msg.find(api.existing_id) == std::string::npos) {
    msg += " (existing task " + api.existing_id + ")";
  }
  // Equality, not a search: "queue not found" also comes with 404 and not_found but is a full
  // answer, and must not get the hint about a disabled feature.
  if (api.status == 404 && api.code == "not_found" && msg == core::StatusText(404)) {
    return fmt::format("{}: {} {} (is the feature providing it enabled?)", msg, api.method,
                       api.path);
  }
  return msg;
}

// "the Dovrik daemon does not answer at 127.0.0.1:28999 (connection refused)": the address it was
// dialled at and the cause in plain words, without the request and the system's call names.
std::string TransportErrorText(const client::TransportError& t) {
  std::string cause = t.err.Message();
  // Not a daemon that does not answer: another user's program where it should listen.
  if (core::Is(t.err, client::ErrForeignListener)) {
    // Drops what stands before the sentinel's text, such as a "dial tcp <address>: " put there by
    // a wrap, and keeps the details after it.
    size_t at = cause.find(client::ErrForeignListener.Message());
    return at == std::string::npos ? cause : cause.substr(at);
  }
  std::string address;
  if (size_t at = cause.find("dial tcp "); at != std::string::npos) {
    std::string rest = cause.substr(at + 9);
    // The cut is at a colon followed by a space, so the colons inside "[::1]:28999: connect: ..."
    // survive and the address comes out as "[::1]:28999".
    address = rest.substr(0, rest.find(": "));
    // A piece with a space in it is other text and not an address; the sentence is then built
    // without one.
    if (address.find(' ') != std::string::npos) address.clear();
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCauses = {{
      {"Connection refused", "connection refused: is it running?"},
      {"timed out", "no answer in time"},
      {"timeout", "no answer in time"},
      {"Connection reset", "the connection was cut"},
      {"unexpected EOF", "the connection was cut"},
      {"end of stream", "the connection was cut"},
      {"Broken pipe", "the connection was cut"},
  }};
  std::string words;
  for (const auto& [system, plain] : kCauses) {
    if (cause.find(system) != std::string::npos) {
      words = plain;
      break;
    }
  }
  // An unlisted cause is cut to what follows its last ": ", so "read: Some new failure" becomes
  // "Some new failure".
  if (words.empty()) {
    size_t colon = cause.rfind(": ");
    words = colon == std::string::npos ? cause : cause.substr(colon + 2);
  }
  if (address.empty()) return fmt::format("the Dovrik daemon does not answer ({})", words);
  return fmt::format("the Dovrik daemon does not answer at {} ({})", address, words);
}

}  // namespace

std::string ExitError::Message() const {
  return err ? err.Message() : fmt::format("exit status {}", code);
}

std::string OpError::Message() const { return fmt::format("{}: {}", op, ErrorText(err)); }

core::Error UsageError(core::Error err) {
  return core::Error(std::make_shared<ExitError>(kExitUsage, std::move(err)));
}

core::Error SilentExitError(int code) {
  return core::Error(std::make_shared<ExitError>(code, core::Error()));
}

core::Error MakeOpError(std::string op, core::Error cause) {
  return core::Error(std::make_shared<OpError>(std::move(op), std::move(cause)));
}

int ExitCode(const core::Error& err) {
  if (!err) return kExitOK;
  // Tested before the sentinels, so an ExitError{7, ErrCanceled} exits with 7 and not 130.
  if (auto exit = core::As<ExitError>(err)) return exit->code;
  if (core::Is(err, core::ErrCanceled)) return kExitInterrupted;
  if (core::Is(err, config::ErrDaemonNotRunning)) return kExitDaemonNotRunning;
  if (IsFrameworkUsageError(err)) return kExitUsage;
  return kExitFailure;
}

bool IsFrameworkUsageError(const core::Error& err) {
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "unknown command", "unknown flag",      "unknown shorthand flag", "invalid argument",
      "accepts ",        "requires at least", "requires at most",       "flag needs an argument",
      "required flag",
  };
  std::string message = err.Message();
  for (std::string_view prefix : kPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

std::string ErrorText(const core::Error& err) {
  if (const auto& detail = err.Detail()) {
    // Without a cause there is nothing to descend to: the casts below do not match either, and
    // Message gives "exit status 3" for code 3.
    if (auto* exit = dynamic_cast<const ExitError*>(detail.get()); exit && exit->err) {
      return ErrorText(exit->err);
    }
    if (auto* op = dynamic_cast<const OpError*>(detail.get())) return op->Message();
    if (auto* api = dynamic_cast<const client::APIError*>(detail.get())) return APIErrorText(*api);
    if (auto* t = dynamic_cast<const client::TransportError*>(detail.get())) {
      return TransportErrorText(*t);
    }
  }
  return err.Message();
}

}  // namespace dovrik::cli
