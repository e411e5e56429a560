// The API server: the daemon's only door for the command line, the native-messaging host, the web
// interface and the desktop application. It serves the REST API under /api/v1 and the web interface
// on loopback listeners (127.0.0.1, and [::1] at the same port where this machine has IPv6
// loopback; settings member api.port, a free port when that one is taken),
// with the routes of the core and of the feature modules, one handler chain per listener (security
// headers, Host and Origin checks, CORS, authentication, local-only and body-limit checks) and the
// local token, which it can rotate without a restart. The server is the wiring: the route owners,
// the pipeline and the token state are parts of their own, made here with what each calls.
//
// Thread-safety: every public operation may be called from any thread. Locks: mu_ guards the
// listener state; remote_mu_ (serialising remote-listener changes) is taken before mu_, and mu_
// before the event routes' own lock. No lock is held while a listener shuts down, but
// remote_mu_.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/auth_routes.h"
#include "api/error_answers.h"
#include "api/file_tree.h"
#include "api/local_token.h"
#include "api/remote_auth.h"
#include "api/remote_targets.h"
#include "api/route_list.h"
#include "apiutil/error_body.h"
#include "apiutil/http.h"
#include "config/manager.h"
#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/manager.h"
#include "core/services.h"

namespace dovrik::netx {
class Factory;
class Monitor;
}  // namespace dovrik::netx
namespace dovrik::store {
class Store;
}  // namespace dovrik::store

namespace dovrik::api {

class HTTPListener;
struct ListenerOptions;
struct RemoteListener;
class ServerRequest;
class ServerResponse;
class StaticHandler;
class Authenticator;
class AuthRoutes;
class BrowserHost;
class CredentialRoutes;
class EventRoutes;
class ExpandRoute;
class FSRoutes;
class Pipeline;
class PrivacyRoutes;
class QueueRoutes;
class SettingsRoutes;
class SysRoutes;
class TaskRoutes;
class TokenRoutes;
class WebSocketConn;
struct StreamSessionWatch;

inline constexpr int kDefaultPort = 9810;
inline constexpr size_t kMinTokenLength = 32;

struct Options {
  core::Manager* manager = nullptr;     // required; outlives the server
  // The engine's task contents, whose eraser of sealed secrets the privacy routes use; null: they
  // clear a task's secret headers and cookies with a task patch.
  core::TaskContents* secrets = nullptr;
  config::Manager* settings = nullptr;  // required; outlives the server
  config::Paths paths;                  // config: token rotation; data: certificates, privacy
  std::string token;                    // the local API token, at least 32 characters
  std::shared_ptr<core::CredentialStore> credentials;  // may be null
  store::Store* store = nullptr;                       // may be null
  std::shared_ptr<netx::Factory> net;                  // null: the server builds its own
  netx::Monitor* monitor = nullptr;                    // may be null
  std::vector<apiutil::Module*> modules;               // mounted in this order
  std::shared_ptr<const FileTree> ui;                  // null: the built-in page
  core::Logger logger;                                 // default: drops everything
  std::string version;
  std::function<void()> on_shutdown;
  std::function<core::Result<int64_t>(const core::Context&, core::Time)> purge_history;
  // The desktop's opener and file manager, called with a cleaned absolute path of an existing
  // item; null: the routes answer 501.
  std::function<core::Result<void>(const std::string&)> open_path;
  std::function<core::Result<void>(const std::string&)> reveal_path;
  const core::Clock* clock = nullptr;                                 // null: the system clock
  // Whether a browser-extension origin ("chrome-extension://<id>") belongs to an extension the
  // user registered with the native-messaging host; others are refused as cross-origin. Called on
  // request threads. Null: every well-formed extension origin.
  std::function<bool(std::string_view origin)> extension_allowed;
};

// The settings a remote listener runs with.
struct RemoteConfig {
  bool enabled = false;
  std::string bind;
  int64_t port = 0;
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

class Server {
 public:
  // Validates options ("api: Options.Manager is required", "api: Options.Settings is required",
  // "api: Options.Token must be at least 32 characters"), registers the core routes and then each
  // module's, and builds the handler chains. Opens no socket. A module route refused by the router,
  // or two conflicting patterns ("api: route \"GET /api/v1/x\": ..."), fail it.
  [[nodiscard]] static core::Result<std::unique_ptr<Server>> New(Options options);
  // Close with its bound, then waits for what that shutdown left running past it (a handler that
  // ignores its contexts), which still uses the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at api.port (a free port, with a warning, when that fails) and starts
  // serving. "api: server already started" when running; the closed sentinel (core::ErrClosed) after
  // a shutdown; "api: listen: ..." when no port can be had (the server stays new). When ctx can end,
  // its end closes the server.
  [[nodiscard]] core::Result<void> Start(const core::Context& ctx);

  // The local listener's port: 0 before Start, kept after a shutdown.
  int Port() const;
  // The remote listener's port; 0 while none runs.
  int RemotePort() const;
  // "http://127.0.0.1:<port>", "" while Port is 0.
  std::string URL() const;
  // The only origin the web interface is served from and whose pages may call the API:
  // "http://<random>.localhost:<port>", a name made anew for each server, so that nothing a
  // browser stored or registered for an earlier run applies; "" while Port is 0.
  std::string BrowserOrigin() const;

  // Shutdown within 5 seconds.
  core::Result<void> Close();
  // Stops everything once: the settings watcher, the event streams, the local listener (gracefully
  // within ctx, else at once), the remote one, the request contexts, then waits within ctx for the
  // serve loops, the watcher and the streams. When ctx ends first the connections are closed, the
  // waits are left to run out and "api: shutdown: ..." follows the graceful shutdown's error; the
  // server is closed either way. Every caller gets the result of that one run, or its own ctx's
  // error when ctx ends first.
  core::Result<void> Shutdown(const core::Context& ctx);

 private:
  friend struct ServerTesting;

  enum class State { kNew, kRunning, kClosed };

  explicit Server(Options options);
  core::Result<void> StartLocal(const core::Context& ctx);
  // New, with extra routes registered after the core ones as core routes (tests).
  static core::Result<std::unique_ptr<Server>> Build(Options options, std::vector<Route> extra);

  // The core routes, in their fixed order (server.cc).
  void RegisterCore();
  // The remote listener (remote_listener.cc): its sessions, its start and stop as the settings
  // change, and what the remote-access routes ask of it.
  friend struct RemoteTesting;
  void ApplySettings();
  RemoteState CurrentRemote() const;
  // Stores hash as the remote password, serialised with the listener's changes.
  core::Result<void> StorePasswordHash(const std::string& hash);
  core::Result<std::unique_ptr<RemoteListener>> StartRemote(const RemoteConfig& cfg);
  void StopRemote(const core::Context& ctx, RemoteListener& listener);
  std::vector<std::string> CertHosts(const std::string& ip) const;
  std::vector<std::string> ReachableIPs(const std::string& ip) const;
  std::unique_ptr<AuthState> auth_;  // built by the constructor
  // The sessions the launch route gives browsers on the local listener: in memory only, so that
  // they end with this run, and accepted only at the browser's host.
  std::unique_ptr<AuthState> browser_;
  std::unique_ptr<BrowserHost> browser_host_;  // set by Build
  std::string last_hash_;  // the password hash last acted upon; under remote_mu_
  std::function<std::vector<std::string>()> lan_addrs_;
  std::function<std::optional<std::string>()> host_name_;
  size_t remote_conn_limit_ = 256;
  // Connections the local listener serves at once, at most.
  static constexpr size_t kLocalConnLimit = 512;
  // Connections each listener may hold open under the process's descriptor limit, leaving room
  // for the database, logs, downloads and event streams.
  static size_t ConnectionBudget();
  std::unique_ptr<RemoteListener> rem_;   // under mu_
  std::unique_ptr<RemoteListener> dead_;  // one whose serving failed, to be stopped; under mu_
  std::string remote_err_;                // under mu_
  core::CancelFunc retry_remote_;         // wakes the settings watcher; under mu_
  std::function<void()> watch_applied_;   // tests: after each change the watcher applied; under mu_
  config::Subscription settings_sub_;
  std::jthread settings_watch_;
  void WatchSettings();

  void Release();
  // The steps of the one shutdown; the errors it kept, joined.
  core::Result<void> RunShutdown(const core::Context& ctx);

  // Host names of the links a remote caller has probed (tests replace it).
  HostResolver resolve_host_ = ResolveHost;

  // Set at construction.
  Options opts_;
  core::Logger log_;
  const core::Clock* clock_;
  std::shared_ptr<netx::Factory> net_;
  bool own_net_ = false;
  ErrorAnswers errors_;
  LocalToken token_;
  RouteList routes_;
  std::unique_ptr<Authenticator> authenticator_;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<TokenRoutes> token_routes_;
  // The route owners, each registering its own routes; they outlive the route list's use.
  std::unique_ptr<TaskRoutes> tasks_;
  std::unique_ptr<SysRoutes> sys_;
  std::unique_ptr<FSRoutes> fs_;
  std::unique_ptr<QueueRoutes> queues_;
  std::unique_ptr<ExpandRoute> expand_;
  std::unique_ptr<SettingsRoutes> settings_routes_;
  std::unique_ptr<CredentialRoutes> credential_routes_;
  std::unique_ptr<PrivacyRoutes> privacy_routes_;
  std::unique_ptr<EventRoutes> events_;
  std::unique_ptr<AuthRoutes> auth_routes_;
  std::unique_ptr<StaticHandler> static_;
  core::Context base_ctx_;
  core::CancelFunc cancel_base_;
  core::Context stream_ctx_;
  core::CancelFunc stop_streams_;

  std::mutex remote_mu_;  // serialises remote-listener changes; before mu_
  mutable std::mutex mu_;  // guards the members below
  State state_ = State::kNew;
  std::unique_ptr<HTTPListener> local_srv_;
  std::unique_ptr<HTTPListener> local6_srv_;  // [::1] at local_port_; null without IPv6 loopback
  int local_port_ = 0;
  // Binds 127.0.0.1 and, where this machine has IPv6 loopback, [::1] at one port: a browser may
  // take either address for a loopback name, and another account must stand at neither.
  core::Result<void> ListenLoopback(int port, const ListenerOptions& options);

  std::jthread serve_thread_;
  std::jthread serve6_thread_;
  std::jthread ctx_watch_;
  core::Context::Registration ctx_watch_registration_;

  std::once_flag shut_once_;
  std::mutex shut_mu_;  // guards shut_done_, shut_err_ and waits_done_
  std::condition_variable shut_cv_;
  bool shut_done_ = false;
  core::Error shut_err_;
  // The shutdown's last waits (serve loops, settings watcher, event streams) are over.
  bool waits_done_ = false;
  std::jthread shut_wait_;  // runs those waits; joined by ~Server
};

}  // namespace dovrik::api
