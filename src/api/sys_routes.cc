// Statistics, network state and diagnosis, engine information, the shutdown request and the API
// description; and the registration of every route of sys_routes.h.
#include "api/internal/sys_routes.h"

#include <chrono>
#include <utility>

#include "api/decode.h"
#include "api/internal/exchange.h"
#include "api/remote_guard.h"
#include "apiutil/answer.h"
#include "core/errors.h"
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

void Server::RegisterSys() { SysRoutes::Register(*this); }

void SysRoutes::Register(Server& s) {
  auto h = [&s](H handler) {
    return [&s, handler](apiutil::ResponseWriter& w, apiutil::Request& r) { handler(s, w, r); };
  };
  constexpr bool kLocal = true;
  s.Handle("GET", "/info", h(&Info));
  s.Handle("POST", "/shutdown", h(&Shutdown), kLocal);
  s.Handle("GET", "/fs/dirs", h(&FSRoutes::FSDirs), kLocal);
  s.Handle("POST", "/fs/open", h(&FSRoutes::FSOpen), kLocal);
  s.Handle("POST", "/fs/reveal", h(&FSRoutes::FSReveal), kLocal);
  s.Handle("GET", "/openapi.yaml", h(&OpenAPI));
  s.Handle("POST", "/tasks/expand", h(&ExpandRoute::ExpandPattern));
  s.Handle("GET", "/queues", h(&QueueRoutes::ListQueues));
  s.HandleCheckingFolders("POST", "/queues", h(&QueueRoutes::CreateQueue));
  s.HandleCheckingFolders("PATCH", "/queues/{id}", h(&QueueRoutes::PatchQueue));
  s.Handle("DELETE", "/queues/{id}", h(&QueueRoutes::DeleteQueue));
  s.Handle("POST", "/queues/{id}/start", h(&QueueRoutes::StartQueue));
  s.Handle("POST", "/queues/{id}/stop", h(&QueueRoutes::StopQueue));
  s.Handle("GET", "/groups", h(&QueueRoutes::ListGroups));
  s.HandleCheckingFolders("POST", "/groups", h(&QueueRoutes::CreateGroup));
  s.HandleCheckingFolders("PATCH", "/groups/{id}", h(&QueueRoutes::PatchGroup));
  s.Handle("DELETE", "/groups/{id}", h(&QueueRoutes::DeleteGroup));
  s.Handle("POST", "/groups/{id}/pause", h(&QueueRoutes::PauseGroup));
  s.Handle("POST", "/groups/{id}/resume", h(&QueueRoutes::ResumeGroup));
  s.Handle("GET", "/stats", h(&Stats));
  s.Handle("GET", "/stats/history", h(&StatsHistory));
  s.Handle("GET", "/network/status", h(&NetworkStatus));
  s.Handle("GET", "/network/errors", h(&NetworkErrors));
  s.Handle("POST", "/network/diagnose", h(&Diagnose));
}

void SysRoutes::Stats(Server& s, apiutil::ResponseWriter& w, apiutil::Request&) {
  apiutil::WriteJSON(w, 200, s.opts_.manager->Status().Stats());
}

void SysRoutes::StatsHistory(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto days = QueryInt(r, "days", kDefaultHistoryDays, 1, kMaxHistoryDays, /*clamp=*/true);
  if (!days) return Fail(s, r, w, days.error());
  auto history = s.opts_.manager->Status().History(static_cast<int>(*days));
  if (!history) return Fail(s, r, w, history.error());
  apiutil::WriteJSON(w, 200, *history);
}

void SysRoutes::NetworkStatus(Server& s, apiutil::ResponseWriter& w, apiutil::Request&) {
  core::NetworkStatus status;
  if (s.opts_.monitor != nullptr) {
    status = s.opts_.monitor->Status();
  } else {
    core::GlobalStats stats = s.opts_.manager->Status().Stats();
    status.online = stats.online;
    status.metered = stats.metered;
    // An unreadable interface list leaves the list empty: the flags above still tell the state.
    if (auto list = netx::OSInterfaces()) status.interfaces = std::move(*list);
  }
  // The vectors encode as [] when empty, never null.
  apiutil::WriteJSON(w, 200, status);
}

void SysRoutes::NetworkErrors(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r) {
  auto limit = QueryInt(r, "limit", kDefaultNetworkErrors, 1, kMaxNetworkErrors, /*clamp=*/true);
  if (!limit) return Fail(s, r, w, limit.error());
  auto records = s.opts_.manager->Status().NetworkErrors(static_cast<int>(*limit));
  if (!records) return Fail(s, r, w, records.error());
  apiutil::WriteJSON(w, 200, *records);
}

void SysRoutes::Diagnose(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r) {
  DiagnoseBody body;
  if (auto res = Decode(r, body, /*strict=*/true, /*optional=*/true); !res) {
    return Fail(s, r, w, res.error());
  }
  std::string url(core::TrimSpace(body.url));
  if (auto res = CheckURLSanity("url", url); !res) return Fail(s, r, w, res.error());
  if (IsRemote(r)) {
    if (auto res = CheckRemoteTarget(url, s.resolve_host_); !res) return Fail(s, r, w, res.error());
  }
  // Without a link the settings' connectivity check is diagnosed: the local user's own choice.
  auto [base, end_base] = url.empty() ? core::WithLocalHop(r.Context())
                                      : core::WithCancel(r.Context());
  auto [ctx, cancel] = core::WithTimeout(base, kDiagnoseBound);
  netx::DiagnosticReport report = netx::Diagnose(ctx, s.net_, url);
  apiutil::WriteJSON(w, 200, report);
  cancel();
  end_base();
}

void SysRoutes::Info(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r) {
  core::EngineInfo info = s.opts_.manager->Status().Info();
  info.capabilities["remote"] = s.RemotePort() > 0;
  if (info.version.empty()) info.version = s.opts_.version;
  if (info.config_dir.empty()) info.config_dir = s.opts_.paths.config;
  if (info.data_dir.empty()) info.data_dir = s.opts_.paths.data;
  info.remote = apiutil::AccessFrom(r).remote;
  if (info.remote) {
    // Where the daemon keeps its token, database and settings is no business of another device.
    info.data_dir.clear();
    info.config_dir.clear();
  }
  apiutil::WriteJSON(w, 200, info);
}

void SysRoutes::Shutdown(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r) {
  if (!s.opts_.on_shutdown) {
    return Fail(s, r, w, core::Annotate(core::ErrFeatureNotAvailable, "shutdown is not available"));
  }
  apiutil::NoContent(w);
  if (s.shutdown_asked_.exchange(true)) return;
  // The stop runs on a thread of its own, and only once the answer is on the wire: the stop closes
  // this server, which waits for this very connection.
  auto start = [&s] { s.shutdown_thread_ = std::jthread([fn = s.opts_.on_shutdown] { fn(); }); };
  if (auto* served = dynamic_cast<ServerResponse*>(&w)) {
    served->AfterSent(start);
  } else {
    start();
  }
}

void SysRoutes::OpenAPI(Server&, apiutil::ResponseWriter& w, apiutil::Request&) {
  w.SetHeader("Content-Type", "application/yaml; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(OpenAPIDocument());
}

}  // namespace dovrik::api
