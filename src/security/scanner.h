// The antivirus scanner: Dovrik has no virus engine of its own, so Scanner finds an antivirus
// command-line program on the machine (ClamAV's clamdscan when its daemon answers, else clamscan)
// or runs the program the settings name, one file at a time, and reads the verdict from the exit
// code and the output. Programs run from an argument list, never through a shell, in a process
// group of their own that is killed as a whole when a scan runs too long.
//
// Built by the daemon host from the security.avScan settings for file organization and automation,
// which share it between their threads. The engine search is cached for five minutes and runs once
// at a time (callers that arrive meanwhile wait for it); scans run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json_fwd.h"
#include "core/log.h"
#include "core/services.h"
#include "core/settings_security.h"

namespace dovrik::security {

// The answer of one scan: clean, infected, or an error; never two of these.
struct ScanResult {
  std::string engine;  // "clamdscan", "clamscan", "custom"; empty when no engine ran
  bool clean = false;
  bool infected = false;
  std::string signature;    // the threat's name, when the output names it
  std::string error;        // why there is no verdict
  int64_t duration_ns = 0;  // time the scan took

  template <class V>
  void Fields(V& v) {
    v("engine", engine);
    v("clean", clean);
    v("infected", infected);
    v("signature", signature, core::kOmitEmpty);
    v("error", error, core::kOmitEmpty);
    v("durationNs", duration_ns, core::kOmitEmpty);
  }
};

class Scanner {
 public:
  // What options change; the defaults are the real ones, the rest exist for tests.
  struct Config {
    std::shared_ptr<core::ToolLocator> tools;
    core::Duration timeout = std::chrono::minutes(10);      // limit of one scan
    core::Duration ping_timeout = std::chrono::seconds(5);  // limit of the clamd ping
    core::Duration ttl = std::chrono::minutes(5);           // how long a detection stays valid
    const core::Clock* clock = &core::SystemClock();
    std::function<std::string(const char*)> getenv;  // null: the process environment (PATH)
    core::Logger logger;                             // receives the warnings; default: drops them
  };
  using Option = std::function<void(Config&)>;

  // Copies settings; options are applied in order.
  explicit Scanner(core::AVSettings settings, const std::vector<Option>& options = {});
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Whether a file with these inspection warnings is to be scanned: never in mode "off"; always
  // unless scanExecutablesOnly; otherwise only with the warning "executable".
  bool ShouldScan(const std::vector<std::string>& warnings) const;

  // The engine found (possibly cached), or none.
  std::optional<std::string> Detect();

  // Scans one file and logs a threat ("antivirus: threat found") or a failure ("antivirus: scan
  // failed"). Every problem is reported in the result's error: "antivirus scanning is disabled",
  // "invalid path", "cannot access file: <cause>", "no antivirus engine available", "scan timed out
  // after <limit>", "scan canceled", "cannot run <program>: <cause>", "scanner exited with code
  // <n>" (with ": " and the first output line, redacted, when there is one).
  ScanResult Scan(const core::Context& ctx, const std::string& path);

 private:
  struct Detection {
    std::string engine;
    std::string path;
  };

  std::optional<Detection> DetectCached(const core::Context& ctx);
  std::optional<Detection> DetectUncached(const core::Context& ctx);
  std::optional<std::string> Find(const std::string& name);
  bool ClamdAnswers(const core::Context& ctx, const std::string& path);
  ScanResult ScanFile(const core::Context& ctx, const std::string& path);
  ScanResult Run(const core::Context& ctx, const Detection& detection, const std::string& path);
  void Invalidate();

  // Set at construction.
  const core::AVSettings settings_;
  Config config_;

  std::mutex mu_;  // guards detected_, detected_at_; held through a detection
  std::optional<Detection> detected_;
  std::optional<std::chrono::steady_clock::time_point> detected_at_;  // none: nothing cached
};

// A scanner for settings (see Scanner's constructor).
std::unique_ptr<Scanner> NewScanner(core::AVSettings settings,
                                    const std::vector<Scanner::Option>& options = {});

// Sets the tool locator asked for the ClamAV programs before the PATH is searched.
Scanner::Option WithToolLocator(std::shared_ptr<core::ToolLocator> locator);
// Sets the logger that receives the warnings.
Scanner::Option WithLogger(core::Logger logger);

// Builds a scanner for the antivirus settings it is given.
using ScannerFactory = std::function<std::shared_ptr<Scanner>(const core::AVSettings& settings)>;

// The factory of the features that scan (automation, file organization): scanners that log to
// logger and ask tools (when given) for the ClamAV programs first.
ScannerFactory NewScannerFactory(std::shared_ptr<core::ToolLocator> tools, core::Logger logger);

}  // namespace dovrik::security

DOVRIK_JSON_CODEC(dovrik::security::ScanResult);
