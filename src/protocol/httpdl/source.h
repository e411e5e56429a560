// A Source is one URL of a run (the task's URL, a mirror, or a source handed over by another
// downloader) with what the transfers learn about it: where data requests go, its validators,
// its speed, its authentication state and its last error.
//
// Thread-safety: a Source is shared by the workers of its run; its atomics are lock-free,
// Source::mu guards the members marked below and is held only briefly; resolve_mu is taken
// before mu, never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/url.h"
#include "protocol/httpdl/auth.h"
#include "protocol/httpdl/options.h"

namespace dovrik::httpdl {

// States of a source.
inline constexpr int32_t kStatePending = 0;   // a mirror not yet verified
inline constexpr int32_t kStateUsable = 1;    // may serve requests
inline constexpr int32_t kStateRejected = 2;  // refused by mirror verification
inline constexpr int32_t kStateFailed = 3;    // failed; not used again in this run

// One URL of a run. Made by Requester::NewSource, never shared between runs; held by shared_ptr
// because the workers of the run and the authentication stamps of its requests all refer to it.
struct Source {
  // Set at construction.
  int idx = 0;
  SourceSpec given;
  core::URL orig;            // the starting URL, without user information
  std::string label;         // host with the port when one is written: host-limit key, log host
  std::string acquire_host;  // host name without port: the host of this source's task errors

  std::atomic<int32_t> state{kStateUsable};
  std::atomic<int32_t> active{0};     // segmented connections working on this source
  std::atomic<int32_t> streaming{0};  // of those, the ones receiving body data
  std::atomic<bool> no_if_range{false};

  AuthState auth;  // guards itself

  // Serialises re-resolutions of an expired URL; taken before mu.
  std::mutex resolve_mu;

  mutable std::mutex mu;  // guards the members down to last_err
  std::string final_url;  // where data requests go
  std::string final_host;
  int gen = 0;  // raised when final_url is re-resolved
  bool rearmed = true;
  std::string etag;
  std::string last_mod;
  double speed = 0;  // bytes per second of one connection, moving average
  std::shared_ptr<const core::TaskError> last_err;

  // final_url and gen.
  std::pair<std::string, int> DataURL() const;
  std::string DataHost() const;
  // etag and last_mod.
  std::pair<std::string, std::string> Validators() const;
  std::shared_ptr<const core::TaskError> Err() const;
  double PerConnSpeed() const;
  // Takes what the probe learned: the final URL and the validators.
  void SetInfo(const std::string& final, const std::string& etag_value,
               const std::string& last_modified);
  // Caller holds mu. Sets final_url, and final_host when url parses with a host.
  void SetFinalLocked(const std::string& url);
  void RecordErr(std::shared_ptr<const core::TaskError> err);
  // speed becomes the sample when it is 0, else 0.7 speed + 0.3 sample.
  void ObserveSpeed(double sample);
};

}  // namespace dovrik::httpdl
