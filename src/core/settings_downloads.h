// The downloads section of the settings tree (core/settings.h). Defaults are the member
// initializers, except the lists that DefaultSettings fills; the JSON names and their order are the
// Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct RetrySettings {
  int64_t max_retries = 8;
  int64_t task_retries = 3;
  int64_t base_delay_ms = 1000;
  int64_t max_delay_ms = 120000;
  List<int64_t> retry_on_http;  // default 408, 425, 429, 500, 502, 503, 504

  friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("maxRetries", max_retries);
    v("taskRetries", task_retries);
    v("baseDelayMs", base_delay_ms);
    v("maxDelayMs", max_delay_ms);
    v("retryOnHttp", retry_on_http);
  }
};

struct DownloadSettings {
  std::string default_dir;  // the folder given to DefaultSettings
  std::string temp_dir;     // empty: a hidden folder inside the destination
  int64_t max_active = 4;
  int64_t default_connections = 8;
  int64_t max_connections_per_task = 16;
  int64_t max_connections_per_host = 16;
  int64_t min_segment_size = 1048576;
  bool adaptive_connections = true;
  std::string preallocate = "sparse";  // none, sparse, full
  bool auto_start = true;
  RetrySettings retry;
  // Held as text so that a value outside rename, overwrite and skip reaches validation.
  std::string collision = "rename";
  std::string duplicate_policy = "ask";  // ask, skip, allow
  bool verify_checksums = true;
  bool compute_sha256 = true;
  std::string user_agent;
  int64_t state_save_interval_ms = 1000;
  int64_t write_buffer_kb = 256;
  int64_t min_free_disk_mb = 256;
  int64_t stall_timeout_sec = 30;

  friend bool operator==(const DownloadSettings&, const DownloadSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("defaultDir", default_dir);
    v("tempDir", temp_dir);
    v("maxActive", max_active);
    v("defaultConnections", default_connections);
    v("maxConnectionsPerTask", max_connections_per_task);
    v("maxConnectionsPerHost", max_connections_per_host);
    v("minSegmentSize", min_segment_size);
    v("adaptiveConnections", adaptive_connections);
    v("preallocate", preallocate);
    v("autoStart", auto_start);
    v("retry", retry);
    v("collision", collision);
    v("duplicatePolicy", duplicate_policy);
    v("verifyChecksums", verify_checksums);
    v("computeSha256", compute_sha256);
    v("userAgent", user_agent);
    v("stateSaveIntervalMs", state_save_interval_ms);
    v("writeBufferKb", write_buffer_kb);
    v("minFreeDiskMb", min_free_disk_mb);
    v("stallTimeoutSec", stall_timeout_sec);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::RetrySettings);
DOVRIK_JSON_CODEC(dovrik::core::DownloadSettings);
