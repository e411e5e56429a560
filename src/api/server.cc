/*
 * Builds, runs and stops the HTTP server of the API. Build checks the options, wires the parts
 * together, then fills and seals the route list; Start binds the loopback listeners, whose handler
 * passes each request to the pipeline, and then applies the settings. Two contexts divide the
 * lifetime: stream_ctx_ ends the event streams before the graceful wait of a shutdown, base_ctx_
 * ends what is still running after it. mu_ covers the state, the listeners and the port, shut_mu_
 * the progress of the shutdown; where remote_mu_ and mu_ are both needed, remote_mu_ is taken
 * first.
 */
#include "api/server.h"

#include <sys/resource.h>

#include <array>

#include "api/authenticator.h"
#include "api/browser_host.h"
#include "api/credential_routes.h"
#include "api/events_routes.h"
#include "api/events_stream.h"
#include "api/internal/http_listener.h"
#include "api/internal/remote_listener.h"
#include "api/internal/sys_routes.h"
#include "api/pipeline.h"
#include "api/privacy_routes.h"
#include "api/settings_routes.h"
#include "api/static_handler.h"
#include "api/task_routes.h"
#include "apiutil/answer.h"
#include "core/health.h"
#include "core/json.h"
#include "core/errors.h"
#include "netx/factory.h"
#include "security/password.h"

namespace dovrik::api {

namespace {
// Bounds Close, and with it the first step of the destructor, which may then wait longer for the
// threads it joins.
constexpr auto kCloseBound = std::chrono::seconds(5);
}  // namespace

Server::Server(Options options)
    : opts_(std::move(options)),
      log_(opts_.logger),
      clock_(opts_.clock ? opts_.clock : &core::SystemClock()),
      errors_(log_),
      token_(opts_.token, *clock_),
      base_ctx_(core::Context::Background()),
      stream_ctx_(core::Context::Background()) {
  // Two separate stores of one type: auth_ tells the remote listener's event streams whether their
  // session is alive, while browser_ is revoked as a whole at shutdown.
  auth_ = std::make_unique<AuthState>(*clock_);
  browser_ = std::make_unique<AuthState>(*clock_);
  last_hash_ = opts_.settings != nullptr ? opts_.settings->Current()->api.remote.password_hash : "";
  lan_addrs_ = LanAddresses;
  host_name_ = MachineHostName;
}

core::Result<std::unique_ptr<Server>> Server::New(Options options) {
  return Build(std::move(options), {});
}

core::Result<std::unique_ptr<Server>> Server::Build(Options options, std::vector<Route> extra) {
  if (options.manager == nullptr) {
    return core::Fail(core::Error::New("api: Options.Manager is required"));
  }
  if (options.settings == nullptr) {
    return core::Fail(core::Error::New("api: Options.Settings is required"));
  }
  if (options.token.size() < kMinTokenLength) {
    return core::Fail(
        core::Errorf("api: Options.Token must be at least {} characters", kMinTokenLength));
  }
  std::unique_ptr<Server> s(new Server(std::move(options)));
  // Only the digest is kept.
  std::fill(s->opts_.token.begin(), s->opts_.token.end(), '\0');
  // Clearing alone would only reset the length and leave the characters in the buffer, so they are
  // overwritten first. token_ was built from the text in the constructor, which therefore has to
  // run before this.
  s->opts_.token.clear();
  s->static_ = std::make_unique<StaticHandler>(s->opts_.ui);
  auto label = security::RandomToken(8);
  if (!label) return core::Fail(core::Wrap(label.error(), "api: browser host name"));
  // The port is asked for through a callback because it is known only once a listener is bound.
  // The raw pointer stays valid when the unique_ptr is handed to the caller, since the server
  // itself does not move.
  s->browser_host_ = std::make_unique<BrowserHost>(*label + ".localhost",
                                                   [raw = s.get()] { return raw->Port(); });
  s->authenticator_ = std::make_unique<Authenticator>(
      Authenticator::Deps{.sessions = *s->auth_,
                          .browser = *s->browser_,
                          .token = s->token_,
                          .browser_host = *s->browser_host_,
                          .paths = s->opts_.paths,
                          .errors = s->errors_});
  // Comes after static_, browser_host_ and authenticator_, which are dereferenced here. A
  // RouteList cannot be copied, so the pipeline refers to the server's own list, which is still
  // empty now and is filled and sealed below.
  s->pipeline_ = std::make_unique<Pipeline>(
      Pipeline::Deps{.routes = s->routes_,
                     .statics = *s->static_,
                     .auth = *s->authenticator_,
                     .browser_host = *s->browser_host_,
                     .extension_allowed = s->opts_.extension_allowed,
                     .log = s->log_,
                     .errors = s->errors_});

  s->net_ = s->opts_.net;
  // Without a factory in the options the server makes its own, which asks for the current settings
  // through a callback instead of keeping one state of them. own_net_ records this, so that
  // Release invalidates only a factory made here.
  if (!s->net_) {
    config::Manager* settings = s->opts_.settings;
    s->net_ = netx::NewFactory(
        {.settings = [settings] { return settings->Current(); },
         .credentials = s->opts_.credentials,
         .logger = s->log_,
         .version = s->opts_.version});
    s->own_net_ = true;
  }
  // Replaces the plain background contexts of the constructor with ones that can be cancelled.
  // This must precede RegisterCore, which hands stream_ctx_ to the event routes.
  std::tie(s->base_ctx_, s->cancel_base_) = core::WithCancel(core::Context::Background());
  std::tie(s->stream_ctx_, s->stop_streams_) = core::WithCancel(core::Context::Background());

  s->RegisterCore();
  // Core routes come first, then the extra ones, then the modules'. When two patterns conflict,
  // the one added later is reported as the refused route.
  for (Route& route : extra) s->routes_.Add(std::move(route));
  auto registered = s->routes_.RegisterModules(s->opts_.modules);
  // Sealing waits until the modules have registered without a refusal; a route added afterwards
  // would not be served.
  if (registered) registered = s->routes_.Seal();
  if (!registered) {
    s->Release();
    return core::Fail(registered.error());
  }
  return s;
}

// The Register calls set the order of the core routes in the list. The groups are kept as members
// because the handlers call into them for as long as the server runs.
void Server::RegisterCore() {
  token_routes_ = std::make_unique<TokenRoutes>(token_, opts_.paths, log_, errors_);
  token_routes_->Register(routes_);
  tasks_ = std::make_unique<TaskRoutes>(TaskRoutes::Deps{.manager = *opts_.manager,
                                                         .settings = *opts_.settings,
                                                         .store = opts_.store,
                                                         .purge_history = opts_.purge_history,
                                                         .resolve_host = resolve_host_,
                                                         .clock = *clock_,
                                                         .log = log_,
                                                         .errors = errors_});
  tasks_->Register(routes_);
  settings_routes_ = std::make_unique<SettingsRoutes>(*opts_.settings, errors_);
  settings_routes_->Register(routes_);
  credential_routes_ = std::make_unique<CredentialRoutes>(opts_.credentials, *net_, errors_);
  credential_routes_->Register(routes_);
  // The remote port is passed as a callback, since no remote listener exists yet and its port can
  // change while the server runs. web_ui is read at once, so static_ must already be set.
  sys_ = std::make_unique<SysRoutes>(SysRoutes::Deps{.manager = *opts_.manager,
                                                     .monitor = opts_.monitor,
                                                     .paths = opts_.paths,
                                                     .version = opts_.version,
                                                     .web_ui = static_->HasInterface(),
                                                     .on_shutdown = opts_.on_shutdown,
                                                     .net = net_,
                                                     .resolve_host = resolve_host_,
                                                     .remote_port = [this] { return RemotePort(); },
                                                     .errors = errors_});
  fs_ = std::make_unique<FSRoutes>(opts_.open_path, opts_.reveal_path, errors_);
  expand_ = std::make_unique<ExpandRoute>(errors_);
  queues_ = std::make_unique<QueueRoutes>(*opts_.manager, *opts_.settings, errors_);
  sys_->Register(routes_);
  fs_->Register(routes_);
  expand_->Register(routes_);
  queues_->Register(routes_);
  // Event streams of the remote listener end with their session.
  auto sessions = std::make_shared<const StreamSessionWatch>(StreamSessionWatch{
      .revocations = [this] { return auth_->Revocations(); },
      .alive = [this](const std::string& session) { return auth_->Alive(session); },
  });
  // The streams get stream_ctx_ and not base_ctx_, so a shutdown can end them while ordinary
  // requests still finish.
  events_ = std::make_unique<EventRoutes>(
      EventRoutes::Deps{.manager = *opts_.manager,
                        .settings = *opts_.settings,
                        .version = opts_.version,
                        .streams = stream_ctx_,
                        .token_rotations = [this] { return token_.Rotations(); },
                        .sessions = std::move(sessions),
                        .clock = *clock_,
                        .log = log_,
                        .errors = errors_});
  events_->Register(routes_);
  auth_routes_ = std::make_unique<AuthRoutes>(AuthRoutes::Deps{
      .settings = *opts_.settings,
      .sessions = *auth_,
      .browser = *browser_,
      .token = token_,
      .apply_settings = [this] { ApplySettings(); },
      .remote_state = [this] { return CurrentRemote(); },
      .reachable_ips = [this](const std::string& bind) { return ReachableIPs(bind); },
      .store_password_hash = [this](const std::string& hash) { return StorePasswordHash(hash); },
      .browser_origin = [this] { return BrowserOrigin(); },
      .clock = *clock_,
      .log = log_,
      .errors = errors_});
  auth_routes_->Register(routes_);
  privacy_routes_ = std::make_unique<PrivacyRoutes>(PrivacyRoutes::Deps{
      .manager = *opts_.manager,
      .secrets = opts_.secrets,
      .store = opts_.store,
      .credentials = opts_.credentials,
      .paths = opts_.paths,
      .purge_history = opts_.purge_history,
      .net = *net_,
      .sessions = *auth_,
      .clock = *clock_,
      .log = log_,
      .errors = errors_});
  privacy_routes_->Register(routes_);
}

Server::~Server() {
  (void)Close();
  // The shutdown's waits may have been abandoned at its bound; what they wait for uses this server.
  shut_wait_ = {};
  // The wait thread above is joined first because it joins the two serving threads itself, and two
  // threads must not join the same one. Assigning an empty std::jthread requests a stop of the old
  // thread and joins it.
  serve_thread_ = {};
  serve6_thread_ = {};
  ctx_watch_ = {};
  // The stop handed over by the shutdown route may still be using the server.
  sys_.reset();
}

// Only the loopback listeners can fail the start; nothing is reported here about the two steps
// after them.
core::Result<void> Server::Start(const core::Context& ctx) {
  if (auto started = StartLocal(ctx); !started) return started;
  WatchSettings();
  ApplySettings();
  return {};
}

core::Result<void> Server::StartLocal(const core::Context& ctx) {
  // Held to the end, so a shutdown that begins meanwhile waits for mu_ and then finds both
  // listeners. If the shutdown was first, the state is already closed and the start is refused.
  std::lock_guard lock(mu_);
  if (state_ == State::kRunning) return core::Fail(core::Error::New("api: server already started"));
  if (state_ == State::kClosed) return core::Fail(core::ErrClosed);

  int port = static_cast<int>(opts_.settings->Current()->api.port);
  ListenerOptions listener{
      .handler = [this](ServerRequest& r, ServerResponse& w) { pipeline_->Serve(r, w, false); },
      .base = base_ctx_,
      .log = log_,
      .max_conns = std::min<size_t>(kLocalConnLimit, ConnectionBudget()),
  };
  auto listened = ListenLoopback(port, listener);
  // Port 0 already means any free port, so a second try is made only for a fixed one.
  if (!listened && port != 0) {
    log_.Warn("api: configured port unavailable, using a free port",
              {{"port", port}, {"error", listened.error()}});
    listened = ListenLoopback(0, listener);
  }
  if (!listened) return core::Fail(core::Wrap(listened.error(), "api: listen"));
  // Set only once a listener is bound, so a failed start can be tried again.
  state_ = State::kRunning;
  // The IPv6 entry is null where [::1] cannot be bound. The threads use raw pointers to listeners
  // the server owns, so they must be joined before those members are destroyed.
  for (auto [srv, thread] : {std::pair{local_srv_.get(), &serve_thread_},
                             std::pair{local6_srv_.get(), &serve6_thread_}}) {
    if (srv == nullptr) continue;
    *thread = std::jthread([this, srv] {
      auto served = srv->Serve();
      // ErrServerClosed is the normal end of Serve after a shutdown and is not logged.
      if (!served && !core::Is(served.error(), ErrServerClosed)) {
        log_.Error("api: local listener stopped", {{"error", served.error()}});
      }
    });
  }
  log_.Info("api: listening", {{"url", fmt::format("http://127.0.0.1:{}", local_port_)},
                               {"browser", fmt::format("http://{}:{}", browser_host_->host(),
                                                       local_port_)},
                               {"ipv6", local6_srv_ != nullptr}});

  // A shutdown ends stream_ctx_, which ends the watcher without a second shutdown.
  auto [either, end_either] = core::WithCancel(ctx);
  ctx_watch_registration_ = stream_ctx_.OnDone(end_either);
  ctx_watch_ = std::jthread([this, either = either] {
    either.Wait();
    if (!stream_ctx_.IsDone()) (void)Close();
  });
  return {};
}

core::Result<void> Server::ListenLoopback(int port, const ListenerOptions& options) {
  // Where [::1] can be bound at all, it is bound with 127.0.0.1 or the port is not taken: a port
  // whose [::1] another account holds would hand that account the browser's connections.
  bool six = HTTPListener::Listen("::1", 0, options).has_value();
  constexpr int kTries = 8;
  core::Error last;
  for (int i = 0; i < kTries; ++i) {
    auto v4 = HTTPListener::Listen("127.0.0.1", port, options);
    if (!v4) return core::Fail(v4.error());
    if (!six) {
      local_srv_ = std::move(*v4);
      local_port_ = local_srv_->Port();
      return {};
    }
    auto v6 = HTTPListener::Listen("::1", (*v4)->Port(), options);
    if (v6) {
      local_srv_ = std::move(*v4);
      local6_srv_ = std::move(*v6);
      local_port_ = local_srv_->Port();
      return {};
    }
    last = v6.error();
    (*v4)->Close();
    if (port != 0) break;  // the configured port: the caller moves to a free one
  }
  return core::Fail(last);
}

// Derives a connection limit from the soft limit on open files: a reserve is set aside and half of
// the rest is used. A limit of 1024 gives (1024 - 384) / 2 = 320; 448 or less gives the minimum of
// 32. If the limit is infinite or cannot be read, SIZE_MAX leaves the decision to kLocalConnLimit
// in StartLocal.
size_t Server::ConnectionBudget() {
  constexpr size_t kReserved = 384;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  return soft > kReserved + 64 ? (soft - kReserved) / 2 : 32;
}

// Takes mu_, so code that already holds it, such as StartLocal, reads local_port_ directly.
int Server::Port() const {
  std::lock_guard lock(mu_);
  return local_port_;
}

// Gives 0 while there is no remote listener, which includes the time after a shutdown has moved
// rem_ out.
int Server::RemotePort() const {
  std::lock_guard lock(mu_);
  return rem_ ? rem_->port : 0;
}

std::string Server::URL() const {
  int port = Port();
  return port == 0 ? std::string() : fmt::format("http://127.0.0.1:{}", port);
}

std::string Server::BrowserOrigin() const {
  int port = Port();
  return port == 0 ? std::string() : fmt::format("http://{}:{}", browser_host_->host(), port);
}

// Calling it again does not repeat the shutdown; the outcome of the first one is returned.
core::Result<void> Server::Close() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kCloseBound);
  auto result = Shutdown(ctx);
  cancel();
  return result;
}

// The first caller does the work, bounded by its own ctx. The outcome is kept in shut_err_, so
// later callers get the same result.
core::Result<void> Server::Shutdown(const core::Context& ctx) {
  std::call_once(shut_once_, [&] {
    auto done = RunShutdown(ctx);
    std::lock_guard lock(shut_mu_);
    if (!done) shut_err_ = std::move(done.error());
    shut_done_ = true;
    shut_cv_.notify_all();
  });
  // Registered before shut_mu_ is taken: an ended ctx runs the callback at once, on this thread.
  auto wake = ctx.OnDone([this] {
    std::lock_guard l(shut_mu_);
    shut_cv_.notify_all();
  });
  std::unique_lock lock(shut_mu_);
  shut_cv_.wait(lock, [&] { return shut_done_ || ctx.IsDone(); });
  // The finished shutdown is looked at before ctx, so its outcome is returned even if ctx has
  // ended by then.
  if (!shut_done_) return core::Fail(ctx.Err());
  if (shut_err_) return core::Fail(shut_err_);
  return {};
}

// Takes the server down in a fixed order: settings watcher, event streams, loopback listeners,
// remote listeners, then the contexts of the remaining requests and the threads. Errors are
// collected, so a step that fails does not keep the later ones from running.
core::Result<void> Server::RunShutdown(const core::Context& ctx) {
  std::vector<core::Error> kept;
  std::array<HTTPListener*, 2> srvs{};
  core::CancelFunc unwatch;
  {
    std::lock_guard lock(mu_);
    // Set before anything is stopped, so that a StartLocal that gets mu_ after this is refused.
    state_ = State::kClosed;
    if (events_) events_->Close();
    srvs = {local_srv_.get(), local6_srv_.get()};
    unwatch = settings_sub_.cancel;
    if (retry_remote_) retry_remote_();
  }
  // The watcher goes first, so that no settings change starts a listener whose streams would be
  // left out of the end below.
  if (unwatch) unwatch();
  // Event streams end before the graceful wait, which they would otherwise hold up.
  stop_streams_();
  // mu_ is free again during this wait, because handlers that are still finishing may take it,
  // through Port for example.
  for (HTTPListener* srv : srvs) {
    if (srv == nullptr) continue;
    if (auto done = srv->Shutdown(ctx); !done) {
      // One bound cuts both listeners short: it is said once.
      if (kept.empty()) kept.push_back(done.error());
      srv->Close();
    }
  }
  std::vector<std::unique_ptr<RemoteListener>> remotes;
  {
    // The remote listeners are moved out under both locks but stopped with only remote_mu_ held,
    // so RemotePort can still answer, with 0, in the meantime.
    std::lock_guard remote_lock(remote_mu_);
    {
      std::lock_guard lock(mu_);
      for (auto* l : {&rem_, &dead_}) {
        if (*l) remotes.push_back(std::move(*l));
      }
    }
    for (auto& l : remotes) StopRemote(ctx, *l);
  }
  browser_->RevokeAll();
  // Requests have had their graceful wait by now; handlers still running see their context end
  // here.
  cancel_base_();
  // What is left to wait for may not end at all (a handler that ignores its contexts): the waits
  // run on a thread of their own, abandoned at ctx's end and joined only by the destructor. A
  // remote listener is gone once its connections' threads are, which its destruction waits for.
  shut_wait_ = std::jthread([this, remotes = std::move(remotes)]() mutable {
    for (std::jthread* serving : {&serve_thread_, &serve6_thread_}) {
      if (serving->joinable()) serving->join();
    }
    if (settings_watch_.joinable()) settings_watch_.join();
    remotes.clear();
    if (events_) events_->WaitIdle();
    std::lock_guard lock(shut_mu_);
    // Set under shut_mu_, so the waiter below cannot test the flag and then miss the notification.
    waits_done_ = true;
    shut_cv_.notify_all();
  });
  bool waited = false;
  {
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(shut_mu_);
      shut_cv_.notify_all();
    });
    // Declared after wake and so released before wake is destroyed, whose callback locks the same
    // mutex.
    std::unique_lock lock(shut_mu_);
    shut_cv_.wait(lock, [&] { return waits_done_ || ctx.IsDone(); });
    waited = waits_done_;
  }
  // The bound has passed: the error is recorded and the loopback listeners are closed outright.
  // The wait thread goes on by itself until the destructor joins it.
  if (!waited) {
    kept.push_back(core::Wrap(ctx.Err(), "api: shutdown"));
    for (HTTPListener* srv : srvs) {
      if (srv != nullptr) srv->Close();
    }
  }
  Release();
  if (kept.empty()) return {};
  return core::Fail(core::Join(std::move(kept)));
}

// Serves a failed Build, where it is the first to end the contexts, and RunShutdown, which has
// ended them already, so both cancel functions must bear a second call. A factory from the options
// belongs to the caller and is left alone.
void Server::Release() {
  stop_streams_();
  cancel_base_();
  if (own_net_ && net_) net_->Invalidate();
}

}  // namespace dovrik::api
