// One scanned plugin folder: its manifest, its ring log and the lifecycle of its process. The
// process starts lazily on the first Ensure, with the "initialize" handshake; crashes are counted
// and backed off (1, 2, 4 s), the fourth within the crash window gives the plugin up until Reset;
// capabilities are kept within what the manifest requests. CallError and TaskErrorOf turn a failed
// plugin call into the task error the engine understands.
//
// Thread-safe. mu_ guards the lifecycle fields and is never held while starting, stopping or
// waiting for a plugin; it may be held while a process's own lock is taken, never the reverse.
// Only one start runs at a time: later callers wait for it, so concurrent callers share one
// process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/errors.h"
#include "plugin/internal/manifest.h"
#include "plugin/internal/ring_log.h"
#include "plugin/process.h"

namespace dovrik::plugin {

class Host;

// What a started plugin offers, kept within its manifest's requests.
struct Capabilities {
  std::vector<std::string> schemes;
  bool resolve = false;
  std::vector<std::string> resolve_hosts;
  bool postprocess = false;
  template <class V>
  void Fields(V& v) {
    v("schemes", schemes);
    v("resolve", resolve);
    v("resolveHosts", resolve_hosts);
    v("postprocess", postprocess);
  }
};

// The announced capabilities cut to the manifest: schemes with their protocol permission (trimmed,
// lower-cased, once each), resolve and postprocess only when requested, at most 256 valid resolve
// host patterns.
Capabilities SanitizeCaps(const Capabilities& announced, const Manifest& manifest);

// A failed call of operation op as a task error of kind plugin ("plugin <id>: ..."); a
// cancellation is kind canceled, "canceled".
core::Error CallError(std::string_view id, std::string_view op, const core::Error& failure,
                      core::Duration limit);
// A plugin's error answer as a task error: its sanitized, redacted message cut at 500 bytes, and
// the kind, retryability, retry delay and HTTP status its data gives.
core::Error RpcTaskError(std::string_view id, std::string_view op, const RpcError& rpc);

struct Running {
  std::shared_ptr<Process> process;
  Capabilities caps;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance(Host* host, std::string id, std::string dir);

  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }
  const std::optional<Manifest>& GetManifest() const { return manifest_; }
  const std::string& LoadError() const { return load_err_; }
  const std::shared_ptr<RingLog>& Logs() const { return logs_; }

  // Set once by the scan, before the instance is shared.
  void SetLoaded(std::optional<Manifest> manifest, std::string entry, std::string load_err);

  // A running, initialized process and its capabilities, starting one when needed; else a task
  // error (unusable, backing off, a start failure, ctx's end).
  [[nodiscard]] core::Result<Running> Ensure(const core::Context& ctx);
  // Forgets crashes, the restart delay and the failure.
  void Reset();
  // Detaches the current process and stops it with the shutdown grace.
  void StopProcess();
  // Final: cancels a start in progress, stops every live process and waits for them.
  void Retire();
  // Set before the instance is shared: its first start waits until old has retired, so a reload
  // never runs two processes of one plugin on its data folder.
  void Follow(const Instance& old) { after_ = old.retired_signal_.first; }

  struct View {
    bool running = false;
    std::optional<Capabilities> caps;
    std::string error;  // load error, else the failure, else the last crash
  };
  View Snapshot() const;

  // The host's reconciliation: given the current effective state, records it as seen and says
  // what to do. The detached process (if any) is the caller's to stop.
  struct Change {
    bool reset = false;
    std::shared_ptr<Process> stop;
    core::CancelFunc cancel_start;
  };
  Change Reconcile(bool enabled, const std::vector<std::string>& grants);
  void SetSeen(bool enabled, std::vector<std::string> grants);

 private:
  core::Result<void> Unusable(bool enabled) const;  // under mu_
  core::Result<Running> Start(const core::Context& ctx, const std::vector<std::string>& grants);
  core::Error PermanentError(std::string text, const core::Error& cause = {});
  void OnExit(Process& p);
  void RecordCrashLocked(const std::string& reason);
  void HandleNotification(std::string_view method, const RawJson& params);
  bool AllowNotify();
  core::Error StartError(std::string text, const core::Error& cause = {}) const;

  // Set at construction or by the scan.
  Host* host_;
  const std::string id_;
  const std::string dir_;
  std::optional<Manifest> manifest_;
  std::string entry_;
  std::string load_err_;
  std::shared_ptr<RingLog> logs_;
  std::optional<core::Context> after_;  // the predecessor's retired_signal_
  // Raised once Retire has stopped every process.
  std::pair<core::Context, core::CancelFunc> retired_signal_ =
      core::WithCancel(core::Context::Background());

  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<Process> proc_;
  std::set<std::shared_ptr<Process>> live_;
  std::shared_ptr<std::pair<core::Context, core::CancelFunc>>
      starting_;  // raised when a start ends
  core::CancelFunc start_cancel_;
  std::optional<Capabilities> caps_;
  std::vector<std::string> grants_;
  std::vector<core::Time> crashes_;
  core::Time next_start_{};
  std::string failed_;
  std::string last_err_;
  bool retired_ = false;
  std::vector<core::Time> notify_times_;
  bool seen_enabled_ = false;
  std::vector<std::string> seen_grants_;
};

}  // namespace dovrik::plugin
