// The network monitor: decides whether the computer is online and whether the connection counts
// as metered, from the interfaces (listed every Interval), an optional connectivity probe of
// network.connectivityCheckUrl, and the transfers' own failure and success reports. The daemon
// makes one, calls Start with its run context and Close at shutdown; the engine reports to it and
// follows its statuses through Subscribe.
//
// Thread-safety: every method may be called from any thread. ReportSuccess costs one atomic read
// while nothing is degraded. Subscriber queues are written without blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "netx/factory.h"

namespace dovrik::netx {

using SettingsFunc = std::function<std::shared_ptr<const core::Settings>()>;
using InterfacesFunc = std::function<core::Result<std::vector<core::NetInterface>>()>;
// One connectivity check of url under ctx (bounded by the probe time-out); success means online.
using ProbeFunc =
    std::function<core::Result<void>(const core::Context& ctx, const std::string& url)>;
// The automatic metered detector.
using MeteredFunc = std::function<core::Result<bool>(const core::Context& ctx)>;

// A zero or empty member takes the default named beside it.
struct MonitorOptions {
  SettingsFunc settings;  // default: the built-in defaults, captured at construction
  // Makes the probe's clients and drops its cached connections after a network change. Default:
  // a factory of the monitor's own over settings, invalidated on Close.
  std::shared_ptr<Factory> factory;
  ProbeFunc probe;      // default: ProbeConnectivity through factory
  core::Logger logger;  // default: drops everything
  const core::Clock* clock = nullptr;  // default: SystemClock()
  core::Duration interval{};           // 2 s: the loop's period and the first passive back-off
  InterfacesFunc interfaces;           // default: OSInterfaces
  core::Duration probe_interval{};     // 30 s between probes while the last one succeeded
  core::Duration probe_timeout{};      // 5 s per probe
  int failure_threshold = 0;           // 5 counted transfer failures ...
  int min_failure_hosts = 0;           // ... from 2 distinct hosts (at most failure_threshold)
  core::Duration max_recheck{};        // 120 s: ceiling of the passive back-off
  MeteredFunc metered;                 // default: DetectMetered
  core::Duration metered_interval{};   // 30 s for which an automatic answer is reused
};

// One connectivity check: a GET of url through a client of factory (its proxy, DNS and TLS
// settings, its redirect policy, timeout for the whole request) carrying the factory's user agent
// and "Cache-Control: no-cache". Only a final status from 200 to 299 succeeds; at most 64 KiB of
// the body is read. A failure is logged at debug level with the URL redacted, except when ctx
// was cancelled.
[[nodiscard]] core::Result<void> ProbeConnectivity(const core::Context& ctx, Factory& factory,
                                                   const core::Logger& log, core::Duration timeout,
                                                   const std::string& url);
// The default metered detector: never metered; the context's error once it has ended.
[[nodiscard]] core::Result<bool> DetectMetered(const core::Context& ctx);

class Monitor {
 public:
  using Queue = core::Channel<core::NetworkStatus>;

  // Applies the defaults; the initial status is online, not metered, no interfaces, changed now.
  explicit Monitor(MonitorOptions opts);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Runs one evaluation on this thread, then the background loop, until ctx ends or Close. Does
  // nothing when already started or closed.
  void Start(const core::Context& ctx);
  // Stops the loop and any probe, closes every subscriber queue. Safe before Start and repeated.
  void Close();

  // A deep copy of the current status.
  core::NetworkStatus Status() const;
  // A queue (capacity 8) of every status published from now on, and a function that unsubscribes
  // (idempotent). A closed monitor gives a closed queue.
  std::pair<std::shared_ptr<Queue>, std::function<void()>> Subscribe();

  // A transfer to host made progress or completed.
  void ReportSuccess(std::string_view host);
  // A transfer to host failed with kind; only dns, offline and connection_refused count.
  void ReportHostFailure(std::string_view host, core::ErrorKind kind);
  void ReportFailure(core::ErrorKind kind) { ReportHostFailure("", kind); }

  // One evaluation of interfaces, settings and timers, as the loop makes on each tick.
  void EvaluateForTest() { Evaluate(ctx_); }

 private:
  struct ProbeResult {
    std::string url;
    bool ok = false;
  };

  void Run(core::Context ctx, std::chrono::steady_clock::time_point next);
  void Evaluate(const core::Context& ctx);
  std::string ValidProbeURL(std::string_view raw);
  bool MeteredNow(const core::Context& ctx, const core::Settings& settings);
  void StartProbeLocked(const core::Context& ctx, const std::string& url);
  void ApplyProbe(const ProbeResult& result);
  void PublishLocked(const std::string& reason, bool forced);
  bool OnlineLocked() const;
  void ResetFailuresLocked();
  void UpdateDegradedLocked();
  void CloseSubsLocked();
  void Wake();

  MonitorOptions opts_;
  const core::Clock* clock_;
  core::Logger log_;
  std::shared_ptr<Factory> factory_;
  bool own_factory_ = false;

  std::atomic<int32_t> failures_{0};
  std::atomic<bool> dirty_{false};

  mutable std::mutex mu_;  // guards everything below
  core::NetworkStatus status_;
  std::map<uint64_t, std::shared_ptr<Queue>> subs_;
  uint64_t next_sub_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  core::Context ctx_ = core::Context::Background();
  core::CancelFunc cancel_;
  bool evaluated_ = false;
  bool link_ = false;
  std::string sig_;
  std::vector<core::NetInterface> usable_;
  std::string probe_url_;
  int probe_state_ = 0;  // 0 not probed since the URL or network changed, 1 ok, 2 failed
  bool probing_ = false;
  std::chrono::steady_clock::time_point last_probe_{};
  bool passive_offline_ = false;
  core::Duration backoff_{};
  std::chrono::steady_clock::time_point next_recheck_{};
  bool auto_metered_ = false;
  bool metered_asked_ = false;
  std::chrono::steady_clock::time_point last_metered_{};
  bool metered_err_logged_ = false;
  std::string invalid_url_logged_;
  std::set<std::string> fail_hosts_;
  int fail_anon_ = 0;
  std::jthread probe_thread_;

  core::Channel<ProbeResult> probe_ch_{1};
  std::mutex wake_mu_;  // guards wake_; never held with mu_
  core::CancelFunc wake_;
  std::jthread loop_;
};

// Lower case, surrounding white space, a port, brackets and one trailing dot removed.
std::string NormalizeFailureHost(std::string_view host);

}  // namespace dovrik::netx
