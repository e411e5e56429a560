// Health, statistics, network state and diagnosis, engine information, the shutdown request and
// the API description.
#include "api/internal/sys_routes.h"

#include <chrono>
#include <utility>

#include "api/decode.h"
#include "api/internal/exchange.h"
#include "api/remote_guard.h"
#include "apiutil/answer.h"
#include "core/errors.h"
#include "core/health.h"
#include "core/json.h"
#include "core/text.h"
#include "netx/diagnose.h"
#include "netx/interfaces.h"
#include "netx/monitor.h"

namespace dovrik::api {

namespace {

constexpr auto kDiagnoseBound = std::chrono::seconds(120);
constexpr int64_t kDefaultHistoryDays = 30;
constexpr int64_t kMaxHistoryDays = 3660;
constexpr int64_t kDefaultNetworkErrors = 100;
constexpr int64_t kMaxNetworkErrors = 5000;

struct DiagnoseBody {
  std::string url;
  template <class V>
  void Fields(V& v) {
    v("url", url);
  }
};

}  // namespace

SysRoutes::SysRoutes(Deps deps) : deps_(std::move(deps)) {}

SysRoutes::~SysRoutes() {
  // The stop handed over by the shutdown route may still be using the server. It may also end in
  // the server's very destructor, on its own thread, which cannot join itself; it is ending anyway.
  if (shutdown_thread_.joinable()) {
    if (shutdown_thread_.get_id() == std::this_thread::get_id()) {
      shutdown_thread_.detach();
    } else {
      shutdown_thread_.join();
    }
  }
}

void SysRoutes::Register(RouteList& routes) {
  routes.Handle("GET", "/health", Bind(this, &SysRoutes::Health), /*local=*/false,
                /*is_public=*/true);
  routes.Handle("GET", "/info", Bind(this, &SysRoutes::Info));
  routes.Handle("POST", "/shutdown", Bind(this, &SysRoutes::Shutdown), /*local=*/true);
  routes.Handle("GET", "/openapi.yaml", Bind(this, &SysRoutes::OpenAPI));
  routes.Handle("GET", "/stats", Bind(this, &SysRoutes::Stats));
  routes.Handle("GET", "/stats/history", Bind(this, &SysRoutes::StatsHistory));
  routes.Handle("GET", "/network/status", Bind(this, &SysRoutes::NetworkStatus));
  routes.Handle("GET", "/network/errors", Bind(this, &SysRoutes::NetworkErrors));
  routes.Handle("POST", "/network/diagnose", Bind(this, &SysRoutes::Diagnose));
}

void SysRoutes::Health(apiutil::ResponseWriter& w, apiutil::Request&) {
  apiutil::WriteJSON(w, 200, core::ToJson(core::Health{"ok", deps_.version, deps_.web_ui}));
}

void SysRoutes::Stats(apiutil::ResponseWriter& w, apiutil::Request&) {
  apiutil::WriteJSON(w, 200, deps_.manager.Status().Stats());
}

void SysRoutes::StatsHistory(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto days = QueryInt(r, "days", kDefaultHistoryDays, 1, kMaxHistoryDays, /*clamp=*/true);
  if (!days) return Fail(r, w, days.error());
  auto history = deps_.manager.Status().History(static_cast<int>(*days));
  if (!history) return Fail(r, w, history.error());
  apiutil::WriteJSON(w, 200, *history);
}

void SysRoutes::NetworkStatus(apiutil::ResponseWriter& w, apiutil::Request&) {
  core::NetworkStatus status;
  if (deps_.monitor != nullptr) {
    status = deps_.monitor->Status();
  } else {
    core::GlobalStats stats = deps_.manager.Status().Stats();
    status.online = stats.online;
    status.metered = stats.metered;
    // An unreadable interface list leaves the list empty: the flags above still tell the state.
    if (auto list = netx::OSInterfaces()) status.interfaces = std::move(*list);
  }
  // The vectors encode as [] when empty, never null.
  apiutil::WriteJSON(w, 200, status);
}

void SysRoutes::NetworkErrors(apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto limit = QueryInt(r, "limit", kDefaultNetworkErrors, 1, kMaxNetworkErrors, /*clamp=*/true);
  if (!limit) return Fail(r, w, limit.error());
  auto records = deps_.manager.Status().NetworkErrors(static_cast<int>(*limit));
  if (!records) return Fail(r, w, records.error());
  apiutil::WriteJSON(w, 200, *records);
}

void SysRoutes::Diagnose(apiutil::ResponseWriter& w, apiutil::Request& r) {
  DiagnoseBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/true); !res) {
    return Fail(r, w, res.error());
  }
  std::string url(core::TrimSpace(body.url));
  if (auto res = CheckURLSanity("url", url); !res) return Fail(r, w, res.error());
  if (IsRemote(r)) {
    if (auto res = CheckRemoteTarget(url, deps_.resolve_host); !res) return Fail(r, w, res.error());
  }
  // Without a link the settings' connectivity check is diagnosed: the local user's own choice.
  auto [base, end_base] = url.empty() ? core::WithLocalHop(r.Context())
                                      : core::WithCancel(r.Context());
  auto [ctx, cancel] = core::WithTimeout(base, kDiagnoseBound);
  netx::DiagnosticReport report = netx::Diagnose(ctx, deps_.net, url);
  apiutil::WriteJSON(w, 200, report);
  cancel();
  end_base();
}

void SysRoutes::Info(apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::EngineInfo info = deps_.manager.Status().Info();
  info.capabilities["remote"] = deps_.remote_port() > 0;
  if (info.version.empty()) info.version = deps_.version;
  if (info.config_dir.empty()) info.config_dir = deps_.paths.config;
  if (info.data_dir.empty()) info.data_dir = deps_.paths.data;
  info.remote = apiutil::AccessFrom(r).remote;
  if (info.remote) {
    // Where the daemon keeps its token, database and settings is no business of another device.
    info.data_dir.clear();
    info.config_dir.clear();
  }
  apiutil::WriteJSON(w, 200, info);
}

void SysRoutes::Shutdown(apiutil::ResponseWriter& w, apiutil::Request& r) {
  if (!deps_.on_shutdown) {
    return Fail(r, w, core::Annotate(core::ErrFeatureNotAvailable, "shutdown is not available"));
  }
  apiutil::NoContent(w);
  if (shutdown_asked_.exchange(true)) return;
  // The stop runs on a thread of its own, and only once the answer is on the wire: the stop closes
  // this server, which waits for this very connection.
  auto start = [this] { shutdown_thread_ = std::jthread([fn = deps_.on_shutdown] { fn(); }); };
  if (auto* served = dynamic_cast<ServerResponse*>(&w)) {
    served->AfterSent(start);
  } else {
    start();
  }
}

void SysRoutes::OpenAPI(apiutil::ResponseWriter& w, apiutil::Request&) {
  w.SetHeader("Content-Type", "application/yaml; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(OpenAPIDocument());
}

}  // namespace dovrik::api
