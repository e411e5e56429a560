// Records of what the system keeps and reports about itself: per-day statistics and recorded
// network failures (kept by the store), task and engine log lines, the network state, what the
// running daemon is, the answer of a verification, and the state of the operating-system
// integration. Plain values; copy freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json_fwd.h"
#include "core/task.h"

namespace dovrik::core {

// Totals of one local calendar day.
struct DayStats {
  std::string date;  // YYYY-MM-DD, local
  int64_t downloaded = 0;
  int64_t uploaded = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  std::map<std::string, int64_t> by_category;  // bytes per category identifier
  std::map<std::string, int64_t> by_domain;    // bytes per domain
  template <class V>
  void Fields(V& v) {
    v("date", date);
    v("downloaded", downloaded);
    v("uploaded", uploaded);
    v("completed", completed);
    v("failed", failed);
    v("byCategory", by_category, kOmitEmpty);
    v("byDomain", by_domain, kOmitEmpty);
  }
};

// One line of a task log or of the engine log.
struct LogEntry {
  Time time{};
  std::string level;  // debug, info, warn or error
  std::string message;
  TaskID task_id;  // empty for the engine log
  StringMap attrs;
  template <class V>
  void Fields(V& v) {
    v("time", time);
    v("level", level);
    v("message", message);
    v("taskId", task_id, kOmitEmpty);
    v("attrs", attrs, kOmitEmpty);
  }
};

// One recorded network failure.
struct NetworkErrorRecord {
  int64_t id = 0;  // given by the store
  Time time{};
  TaskID task_id;
  std::string host;
  ErrorKind kind = ErrorKind::kNone;
  int64_t code = 0;
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("time", time);
    v("taskId", task_id, kOmitEmpty);
    v("host", host);
    v("kind", kind);
    v("code", code, kOmitEmpty);
    v("message", message);
  }
};

struct NetInterface {
  std::string name;
  bool up = false;
  std::vector<std::string> addrs;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("up", up);
    v("addrs", addrs);
  }
};

// What the network monitor reports.
struct NetworkStatus {
  bool online = false;
  bool metered = false;
  std::vector<NetInterface> interfaces;
  Time changed_at{};
  std::string reason;  // why the state is what it is
  template <class V>
  void Fields(V& v) {
    v("online", online);
    v("metered", metered);
    v("interfaces", interfaces);
    v("changedAt", changed_at);
    v("reason", reason, kOmitEmpty);
  }
};

// What the running daemon is.
struct EngineInfo {
  std::string version;
  std::string commit;
  std::string os;
  std::string arch;
  Time started_at{};
  std::string data_dir;
  std::string config_dir;
  std::string default_dir;
  // Which features work: http, ftp, sftp, webdav, s3, torrent, media, ytdlp, ffmpeg, hls, dash,
  // plugins, keyring, remote.
  std::map<std::string, bool> capabilities;
  StringMap tools;      // external tools found, by tool name
  bool remote = false;  // the caller came through the remote listener
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("commit", commit, kOmitEmpty);
    v("os", os);
    v("arch", arch);
    v("startedAt", started_at);
    v("dataDir", data_dir);
    v("configDir", config_dir);
    v("defaultDir", default_dir);
    v("capabilities", capabilities);
    v("tools", tools, kOmitEmpty);
    v("remote", remote);
  }
};

// The answer of a task verification.
struct VerifyResult {
  bool ok = false;
  std::vector<Checksum> checked;  // digests computed
  std::optional<Checksum> expected;
  int64_t size = 0;
  bool size_ok = false;
  std::vector<std::string> missing;  // result files that are missing
  std::string message;               // what is wrong
  template <class V>
  void Fields(V& v) {
    v("ok", ok);
    v("checked", checked);
    v("expected", expected, kOmitEmpty);
    v("size", size);
    v("sizeOk", size_ok);
    v("missing", missing, kOmitEmpty);
    v("message", message, kOmitEmpty);
  }
};

struct ProtocolAssociations {
  bool magnet = false;  // the program handles magnet links
  bool dovrik = false;  // the program handles its own dovrik links
  template <class V>
  void Fields(V& v) {
    v("magnet", magnet);
    v("dovrik", dovrik);
  }
};

struct FileTypeAssociations {
  bool torrent = false;
  bool metalink = false;
  template <class V>
  void Fields(V& v) {
    v("torrent", torrent);
    v("metalink", metalink);
  }
};

// The state of the operating-system integration.
struct IntegrationState {
  bool autostart = false;
  ProtocolAssociations protocols;
  FileTypeAssociations file_types;
  bool context_menu = false;
  std::map<std::string, bool> browsers;     // native-messaging registration per browser
  std::vector<std::string> managed_by_app;  // association keys marked as the application's
  // Association keys (protocols.magnet, fileTypes.torrent, ...) whose user choice in the system
  // points to another program.
  std::vector<std::string> overridden;
  template <class V>
  void Fields(V& v) {
    v("autostart", autostart);
    v("protocols", protocols);
    v("fileTypes", file_types);
    v("contextMenu", context_menu);
    v("browsers", browsers);
    v("managedByApp", managed_by_app, kOmitEmpty);
    v("overridden", overridden, kOmitEmpty);
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC(dovrik::core::DayStats);
DOVRIK_JSON_CODEC(dovrik::core::LogEntry);
DOVRIK_JSON_CODEC(dovrik::core::NetworkErrorRecord);
DOVRIK_JSON_CODEC(dovrik::core::NetInterface);
DOVRIK_JSON_CODEC(dovrik::core::NetworkStatus);
DOVRIK_JSON_CODEC(dovrik::core::EngineInfo);
DOVRIK_JSON_CODEC(dovrik::core::VerifyResult);
DOVRIK_JSON_CODEC(dovrik::core::ProtocolAssociations);
DOVRIK_JSON_CODEC(dovrik::core::FileTypeAssociations);
DOVRIK_JSON_CODEC(dovrik::core::IntegrationState);
