// Sections general, downloads, bandwidth and network of the settings tree (core/settings.h).
// Defaults are the member initializers, except the lists that DefaultSettings fills; the JSON names
// and their order are the Fields lists. Checks live in config/validate.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json_fwd.h"
#include "core/list.h"

namespace dovrik::core {

struct NotificationSettings {
  bool on_complete = true;
  bool on_error = true;
  bool on_add = false;
  bool sound = false;

  friend bool operator==(const NotificationSettings&, const NotificationSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("onComplete", on_complete);
    v("onError", on_error);
    v("onAdd", on_add);
    v("sound", sound);
  }
};

struct GeneralSettings {
  std::string language = "auto";  // auto, fr, en
  std::string theme = "light";    // system, light, dark
  bool start_on_login = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  bool keep_engine_running = true;
  bool confirm_delete = true;
  bool show_add_dialog = true;
  NotificationSettings notifications;
  bool first_run_done = false;
  bool clipboard_monitor = false;

  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("language", language);
    v("theme", theme);
    v("startOnLogin", start_on_login);
    v("startMinimized", start_minimized);
    v("closeToTray", close_to_tray);
    v("keepEngineRunning", keep_engine_running);
    v("confirmDelete", confirm_delete);
    v("showAddDialog", show_add_dialog);
    v("notifications", notifications);
    v("firstRunDone", first_run_done);
    v("clipboardMonitor", clipboard_monitor);
  }
};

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

// One time slot of bandwidth.schedule with its own limits.
struct SpeedRule {
  std::string id;
  bool enabled = false;
  List<int64_t> days;  // 0 = Sunday .. 6 = Saturday
  std::string start;   // "HH:MM"
  std::string end;
  int64_t limit = 0;
  int64_t upload_limit = 0;

  friend bool operator==(const SpeedRule&, const SpeedRule&) = default;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("enabled", enabled);
    v("days", days);
    v("start", start);
    v("end", end);
    v("limit", limit);
    v("uploadLimit", upload_limit);
  }
};

// Speeds in bytes per second; 0 is no limit.
struct BandwidthSettings {
  int64_t global_limit = 0;
  int64_t global_upload_limit = 0;
  std::map<std::string, int64_t> per_host;    // keyed by host pattern
  std::map<std::string, int64_t> per_source;  // keyed by task source
  List<SpeedRule> schedule;

  friend bool operator==(const BandwidthSettings&, const BandwidthSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("globalLimit", global_limit);
    v("globalUploadLimit", global_upload_limit);
    v("perHost", per_host, kOmitEmpty);
    v("perSource", per_source, kOmitEmpty);
    v("schedule", schedule, kOmitEmpty);
  }
};

struct ProxySettings {
  std::string mode = "system";  // system, none, manual
  std::string url;
  std::string credential_id;
  List<std::string> bypass;  // host patterns reached directly

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("url", url);
    v("credentialId", credential_id, kOmitEmpty);
    v("bypass", bypass, kOmitEmpty);
  }
};

struct DNSSettings {
  std::string mode = "system";  // system, custom, doh
  List<std::string> servers;    // IP or IP and port
  std::string doh_url;

  friend bool operator==(const DNSSettings&, const DNSSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("servers", servers, kOmitEmpty);
    v("dohUrl", doh_url, kOmitEmpty);
  }
};

struct MeteredSettings {
  std::string mode = "auto";  // auto, on, off
  int64_t max_connections = 2;
  int64_t speed_limit = 0;
  bool pause_queues = false;

  friend bool operator==(const MeteredSettings&, const MeteredSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("mode", mode);
    v("maxConnections", max_connections);
    v("speedLimit", speed_limit);
    v("pauseQueues", pause_queues);
  }
};

struct NetworkSettings {
  ProxySettings proxy;
  int64_t connect_timeout_sec = 15;
  int64_t read_timeout_sec = 60;
  int64_t tls_handshake_timeout_sec = 15;
  std::string ip_mode = "auto";  // auto, ipv4, ipv6
  DNSSettings dns;
  double per_host_requests_per_sec = 0;
  MeteredSettings metered;
  std::string connectivity_check_url;  // empty: local checks only
  std::string custom_ca_file;
  int64_t slow_server_bps = 32768;
  bool enable_http2 = true;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
  template <class V>
  void Fields(V& v) {
    v("proxy", proxy);
    v("connectTimeoutSec", connect_timeout_sec);
    v("readTimeoutSec", read_timeout_sec);
    v("tlsHandshakeTimeoutSec", tls_handshake_timeout_sec);
    v("ipMode", ip_mode);
    v("dns", dns);
    v("perHostRequestsPerSec", per_host_requests_per_sec);
    v("metered", metered);
    v("connectivityCheckUrl", connectivity_check_url);
    v("customCaFile", custom_ca_file, kOmitEmpty);
    v("slowServerBps", slow_server_bps);
    v("enableHttp2", enable_http2);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::NotificationSettings);
DOVRIK_JSON_CODEC(dovrik::core::GeneralSettings);
DOVRIK_JSON_CODEC(dovrik::core::RetrySettings);
DOVRIK_JSON_CODEC(dovrik::core::DownloadSettings);
DOVRIK_JSON_CODEC(dovrik::core::SpeedRule);
DOVRIK_JSON_CODEC(dovrik::core::BandwidthSettings);
DOVRIK_JSON_CODEC(dovrik::core::ProxySettings);
DOVRIK_JSON_CODEC(dovrik::core::DNSSettings);
DOVRIK_JSON_CODEC(dovrik::core::MeteredSettings);
DOVRIK_JSON_CODEC(dovrik::core::NetworkSettings);
