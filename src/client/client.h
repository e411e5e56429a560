// The client of the daemon's local API: the library through which the command line, the native
// messaging host and the desktop integration reach the daemon. One Client is made by New and shared
// by reference; every route method builds its request, sends it on the client's own pool of
// loopback connections and decodes the answer, failing with the shapes of client/errors.h:
// APIError for an answer outside 200 to 299, TransportError (ErrDaemonUnreachable) when the daemon
// did not answer, the context's own error when the caller gave up, core::ValidationError when the
// arguments were refused before anything was sent.
//
// The connections: dialled directly (never through a proxy) with a connect time-out of 5 s and TCP
// keep-alive, at most 8 idle ones kept for 30 s, HTTP/1.1, redirects never followed (a 3xx is an
// APIError with the code http_3xx). A call has no time-out of its own: its context bounds it.
// Answers are decoded as they arrive and capped at 64 MiB. Plain http only.
//
// Thread-safety: a Client is immutable after New and may be used by any number of threads at once;
// each call owns its request and its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"
#include "client/route_groups.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json_fwd.h"
#include "core/media_info.h"
#include "core/queues.h"
#include "core/requests.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/task.h"

namespace dovrik::client {

namespace internal {
class Caller;
}  // namespace internal

class Client;

// What the options of New set; the Client keeps them unchanged after New.
struct ClientOptions {
  std::string name;  // sent in X-Dovrik-Client; empty sends no header
};
// Changes the options of a new Client before New makes it; applied in order, after every default.
using Option = std::function<void(ClientOptions&)>;
// The name sent in X-Dovrik-Client ("cli", "native-host"); not validated. Empty sends no header.
Option WithClientName(std::string name);

// Query members by name, each with its values; encoded in ascending order of the names.
using Query = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kAPIPrefix = "/api/v1";
inline constexpr int64_t kMaxResponse = 67'108'864;  // 64 MiB of a decoded answer
inline constexpr int64_t kMaxImport = 16'777'216;    // 16 MiB of an import text or file
inline constexpr size_t kMaxIDLength = 256;

// An answer body read as it arrives. Close returns the connection to the pool when the answer was
// read to its end, else closes it; dropping the body closes it too. One thread at a time.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Up to buffer.size() bytes, 0 at the end. Errors: the connection failed or the answer ended
  // early (io "unexpected EOF"), or the context of the request ended (its error).
  virtual core::Result<size_t> Read(std::span<char> buffer) = 0;
  virtual void Close() = 0;
};

// What a generic call sends: nothing, a JSON text sent as written (refused unless valid), or a
// JSON value.
class RequestValue {
 public:
  RequestValue() = default;
  static RequestValue Raw(std::string text);
  static RequestValue Of(core::Json value);

  bool Empty() const { return form_ == Form::kNone; }
  // The text sent: nullopt for nothing, else the JSON text; a raw text that is not JSON is refused
  // (ValidationError on field "body": "invalid JSON").
  core::Result<std::optional<std::string>> Body() const;

 private:
  enum class Form { kNone, kRaw, kValue };
  Form form_ = Form::kNone;
  std::string raw_;
  std::shared_ptr<const core::Json> value_;
};

// An open event subscription. The reader thread fills Events() (64 events at most wait) until the
// daemon closes the stream, the connection fails, a message exceeds 8 MiB or the context given to
// Events ends; then the queue closes. Dropping the stream closes the connection and joins the
// reader thread. Events() may be received from by one thread at a time.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual core::Channel<core::Event>& Events() = 0;
};

// A client of the daemon at base. Never fails: a base that is not an http or https URL with a host
// and without user information, query or fragment is kept as an error, and every call then fails
// with "client: invalid base URL \"<base>\"" without sending anything. The token is trimmed; an
// empty one still sends "Authorization: Bearer".
std::shared_ptr<Client> New(std::string_view base, std::string_view token,
                            const std::vector<Option>& options = {});

// The base of New: scheme, "://", host and port, the path without trailing "/" and "/api/v1".
core::Result<std::string> NormalizeBase(std::string_view base);

// One path segment of an identifier: letters, digits and "-_.~$&+:=@" as they are, every other
// byte as %XX. Refusals (ValidationError on field): "required" (empty after trimming), "too long"
// (above 256 bytes), "invalid identifier" ("." or "..").
core::Result<std::string> EscapeID(std::string_view field, std::string_view id);

class Client {
 public:
  // Made by New, the only maker of a Caller.
  explicit Client(std::unique_ptr<internal::Caller> caller);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const;
  const std::string& Token() const;
  const std::string& Name() const;

  // Closes the idle pooled connections; the client stays usable.
  void CloseIdleConnections();
  // The same; never fails.
  core::Result<void> Close();

  // The URL of an API path ("/tasks") with its query, or the base error.
  core::Result<std::string> APIURL(std::string_view path, const Query& query = {}) const;
  // The event stream's URL: APIURL("/events") with "http" turned into "ws".
  core::Result<std::string> EventsURL() const;

  // One call of any route. method: GET, HEAD, POST, PUT, PATCH or DELETE; path: an absolute API
  // path with an optional query ("/tasks?status=active", "/api/v1/settings"). out, when not null,
  // receives the decoded answer. Refusals (ValidationError): field "method" "unsupported method
  // %q"; field "path" "must be an absolute API path", "must be an API path without scheme, host or
  // fragment", "must not contain dot segments", "invalid query string"; field "body" "invalid
  // JSON" for a raw text that is not JSON.
  core::Result<void> Do(const core::Context& ctx, std::string_view method, std::string_view path,
                        const RequestValue& in = {}, core::Json* out = nullptr);

  // The daemon's own routes; those of each resource are in its group (client/route_groups.h).
  // GET /health without Authorization; a status other than "ok" is
  // "dovrik api: GET /api/v1/health: unexpected status %q".
  core::Result<client::Health> Health(const core::Context& ctx);
  core::Result<core::EngineInfo> Info(const core::Context& ctx);
  core::Result<void> Shutdown(const core::Context& ctx);
  // The new token (64 hex digits, else "client: the daemon returned an invalid token"); this
  // client keeps its own.
  core::Result<std::string> RotateToken(const core::Context& ctx);
  struct Launch {
    std::string code;
    std::string origin;  // where the web interface of this daemon run answers
  };
  // A single-use code (32 to 128 lower-case hex digits, else "client: the daemon returned an
  // invalid launch code") that the web interface exchanges for a session, and the origin to open
  // it at: http://<label>.localhost:<this client's port> (label: 1 to 63 lower-case letters and
  // digits; another form is "client: the daemon returned an invalid web interface origin"), or
  // BaseURL from a daemon that names none.
  core::Result<Launch> LaunchCode(const core::Context& ctx);
  core::Result<void> OpenPath(const core::Context& ctx, std::string_view path);
  core::Result<void> RevealPath(const core::Context& ctx, std::string_view path);

  core::Result<core::GlobalStats> Stats(const core::Context& ctx);
  // days 0: the daemon's default.
  core::Result<std::vector<core::DayStats>> StatsHistory(const core::Context& ctx, int days);

  // The route groups, one per resource.
  TaskRoutes& Tasks() { return tasks_; }
  QueueRoutes& Queues() { return queues_; }
  GroupRoutes& Groups() { return groups_; }
  SettingsRoutes& Settings() { return settings_; }
  MediaRoutes& Media() { return media_; }
  ImportRoutes& Imports() { return imports_; }

  // Subscribes to the daemon's events (GET /api/v1/events upgraded to a WebSocket, subprotocols
  // "dovrik" and "bearer.<token>"). ctx governs the whole subscription: when it ends the stream
  // closes normally (1000) and the queue closes. Undecodable events and events without a type are
  // skipped.
  core::Result<std::unique_ptr<EventStream>> Events(const core::Context& ctx);

 private:
  // The sending of every route, this client's own and its groups'.
  std::unique_ptr<internal::Caller> caller_;
  TaskRoutes tasks_;
  QueueRoutes queues_;
  GroupRoutes groups_;
  SettingsRoutes settings_;
  MediaRoutes media_;
  ImportRoutes imports_;
};

}  // namespace dovrik::client
