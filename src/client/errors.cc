/*
 * Turns failed answers and failed connections into errors that callers can test against fixed
 * sentinels. DecodeAPIError fills a record from status and body, MakeAPIError wraps it, and its
 * Cause lists the sentinels that Matches accepts, so core::Is works on it as on a local error.
 * Transport failures take a parallel path through MakeTransportError and carry the unreachable
 * sentinel beside the underlying cause.
 */
#include "client/errors.h"

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "config/instance.h"
#include "core/classify.h"
#include "core/enum_names.h"
#include "core/json.h"
#include "core/text.h"

namespace dovrik::client {

// A reference and not a new error: sentinels match by identity, so errors made in config must
// compare equal to the name used here.
const core::Error& ErrDaemonNotRunning = config::ErrDaemonNotRunning;
const core::Error ErrDaemonUnreachable = core::Error::New("Dovrik daemon is not reachable");
const core::Error ErrTokenInvalid = core::Error::New("Dovrik API token is missing or invalid");
const core::Error ErrForeignListener =
    core::Error::New("the Dovrik daemon's port is held by another user's program");
const core::Error ErrDesktopNotRegistered =
    core::Error::New("Dovrik desktop app is not registered");

namespace {

// A larger body is not parsed at all; the error then comes from the status alone.
constexpr size_t kMaxErrorBody = 65'536;

}  // namespace

std::string APIError::Message() const {
  std::string text = fmt::format("dovrik api: {} {}: {} {}", method, path, status, code);
  if (!message.empty()) text += ": " + message;
  if (!field.empty()) text += fmt::format(" (field {})", field);
  return text;
}

// Returns the first path segment after the API prefix: "/tasks/42" gives "tasks". Without a
// further slash, find returns npos and substr keeps the whole rest.
std::string APIError::Resource() const {
  std::string_view rest = path;
  if (rest.starts_with(kAPIPrefix)) rest.remove_prefix(kAPIPrefix.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find('/')));
}

bool APIError::Matches(const core::Error& target) const {
  const std::string lower = core::AsciiLower(message);
  auto not_found_of = [&](std::string_view text, std::string_view resource) {
    // Either sign is enough on a 404: the message text in any letter case, or the route asked. A
    // 404 under "tasks" that says "queue not found" therefore matches both the task and the queue
    // sentinel.
    return status == 404 &&
           (lower.find(text) != std::string::npos || Resource() == resource);
  };
  if (target == core::ErrNotFound) return status == 404;
  if (target == core::ErrTaskNotFound) return not_found_of("task not found", "tasks");
  if (target == core::ErrQueueNotFound) return not_found_of("queue not found", "queues");
  if (target == core::ErrGroupNotFound) return not_found_of("group not found", "groups");
  // Several conditions share status 409, so the code has to tell duplicate, invalid state and
  // conflict apart.
  if (target == core::ErrDuplicate) return status == 409 && code == "duplicate";
  if (target == core::ErrInvalidState) return status == 409 && code == "invalid_state";
  if (target == core::ErrConflict) return status == 409 && code == "conflict";
  if (target == core::ErrUnauthorized) return status == 401;
  if (target == core::ErrForbidden) return status == 403;
  if (target == core::ErrFeatureNotAvailable) return status == 501 || code == "not_available";
  if (target == core::ErrClosed) return code == "closed";
  return false;
}

core::Error APIError::Cause() const {
  // Identity matching walks causes, so the sentinels this answer stands for become its causes.
  std::vector<core::Error> matched;
  // A sentinel handled in Matches must be listed here too, or matching through causes will not
  // find it.
  for (const core::Error* sentinel :
       {&core::ErrNotFound, &core::ErrTaskNotFound, &core::ErrQueueNotFound,
        &core::ErrGroupNotFound, &core::ErrDuplicate, &core::ErrInvalidState, &core::ErrConflict,
        &core::ErrUnauthorized, &core::ErrForbidden, &core::ErrFeatureNotAvailable,
        &core::ErrClosed}) {
    if (Matches(*sentinel)) matched.push_back(*sentinel);
  }
  // A 401 usually stands for one sentinel, which is returned as it is. A 404 under "tasks" stands
  // for at least two, ErrNotFound and ErrTaskNotFound, which are joined.
  if (matched.size() == 1) return matched.front();
  return core::Join(std::move(matched));
}

core::Error MakeAPIError(APIError record) {
  return core::Error(std::make_shared<APIError>(std::move(record)));
}

std::string CodeForStatus(int status) {
  switch (status) {
    case 400: return "invalid_input";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 409: return "conflict";
    case 501: return "not_available";
    default: break;
  }
  // 501 has its own case above and never gets here. 502 becomes "internal", while an unlisted 418
  // becomes "http_418".
  if (status >= 500) return "internal";
  return fmt::format("http_{}", status);
}

APIError DecodeAPIError(int status, std::string_view body, std::string method, std::string path) {
  APIError out;
  out.status = status;
  out.method = std::move(method);
  out.path = std::move(path);
  bool decoded = false;
  if (body.size() <= kMaxErrorBody) {
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // falls through to the status-based text.
    core::Json doc = core::Json::parse(body, nullptr, /*allow_exceptions=*/false);
    auto text = [&](const char* name) {
      auto it = doc.find(name);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The object test comes first, and a missing, empty or non-string "error" member makes the
    // whole body count as undecoded.
    if (doc.is_object() && !text("error").empty()) {
      decoded = true;
      out.code = text("error");
      out.message = text("message");
      out.field = text("field");
      out.kind = core::ParseEnum<core::ErrorKind>(text("kind")).value_or(core::ErrorKind::kNone);
      out.existing_id = text("existingId");
      out.reason = text("reason");
      if (auto skipped = doc.find("skipped"); skipped != doc.end()) {
        // A list of the wrong shape is left empty, and the code and message already read are kept.
        if (auto list = core::FromJson<std::vector<core::ListedFile>>(*skipped)) {
          out.skipped = std::move(*list);
        }
      }
      if (auto details = doc.find("details"); details != doc.end() && details->is_object()) {
        if (auto attempts = details->find("attempts"); attempts != details->end()) {
          if (auto list = core::FromJson<std::vector<core::MediaAttempt>>(*attempts)) {
            out.attempts = std::move(*list);
          }
        }
      }
    }
  }
  // Covers answers that do not follow the API's error format, such as an HTML page from a proxy: a
  // 502 gets code "internal" and the standard status text.
  if (!decoded) {
    out.code = CodeForStatus(status);
    out.message = std::string(core::StatusText(status));
  }
  return out;
}

std::string TransportError::Message() const {
  return fmt::format("dovrik api: {}: {}: {}", op, ErrDaemonUnreachable.Message(), err);
}

// Joining keeps the specific cause testable, for instance ErrForeignListener, next to the general
// ErrDaemonUnreachable.
core::Error TransportError::Cause() const { return core::Join({ErrDaemonUnreachable, err}); }

core::Error MakeTransportError(std::string op, core::Error cause) {
  auto record = std::make_shared<TransportError>();
  record->op = std::move(op);
  record->err = std::move(cause);
  return core::Error(std::move(record));
}

}  // namespace dovrik::client
