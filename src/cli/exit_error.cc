#include "cli/exit_error.h"

#include <array>
#include <string_view>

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
  if (!api.field.empty() && msg.find(api.field) == std::string::npos) {
    msg = api.field + ": " + msg;
  }
  if (api.code == "duplicate" && !api.existing_id.empty() &&
      msg.find(api.existing_id) == std::string::npos) {
    msg += " (existing task " + api.existing_id + ")";
  }
  if (api.status == 404 && api.code == "not_found" && msg == core::StatusText(404)) {
    return fmt::format("{}: {} {} (is the feature providing it enabled?)", msg, api.method,
                       api.path);
  }
  return msg;
}

}  // namespace

std::string ExitError::Message() const {
  return err ? err.Message() : fmt::format("exit status {}", code);
}

std::string OpError::Message() const { return fmt::format("{}: {}", op, ErrorText(err)); }

core::Error UsageError(core::Error err) {
  return core::Error(std::make_shared<ExitError>(kExitUsage, std::move(err)));
}

core::Error SilentExit(int code) {
  return core::Error(std::make_shared<ExitError>(code, core::Error()));
}

core::Error MakeOpError(std::string op, core::Error cause) {
  return core::Error(std::make_shared<OpError>(std::move(op), std::move(cause)));
}

int ExitCode(const core::Error& err) {
  if (!err) return kExitOK;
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
    if (auto* exit = dynamic_cast<const ExitError*>(detail.get()); exit && exit->err) {
      return ErrorText(exit->err);
    }
    if (auto* op = dynamic_cast<const OpError*>(detail.get())) return op->Message();
    if (auto* api = dynamic_cast<const client::APIError*>(detail.get())) return APIErrorText(*api);
  }
  return err.Message();
}

}  // namespace dovrik::cli
