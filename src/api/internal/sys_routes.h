// The owners of the statistics, network, system, file-system, queue, group and pattern routes,
// with the checks they share. Each is handed what it calls when it is made and registers its own
// routes. Every handler runs on the request's thread; none keeps state but the shutdown guard of
// the system routes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/error_answers.h"
#include "api/remote_targets.h"
#include "api/route_list.h"
#include "config/manager.h"
#include "config/paths.h"
#include "core/manager.h"
#include "apiutil/http.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace dovrik::netx {
class Factory;
class Monitor;
}  // namespace dovrik::netx

namespace dovrik::api {

// Limits of the folder picker: a bounded amount of work on huge folders.
inline constexpr size_t kDirBatch = 512;
inline constexpr size_t kMaxDirsListed = 5000;
inline constexpr size_t kMaxDirEntriesExamined = 200000;
inline constexpr size_t kMaxFSPathBytes = 32768;

// Limits of queue and group names: characters for people, bytes for the engine's records.
inline constexpr size_t kMaxNameChars = 200;
inline constexpr size_t kMaxQueueNameBytes = 128;
inline constexpr size_t kMaxGroupNameBytes = 256;

struct DirEntry {
  std::string name;
  std::string path;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("path", path);
  }
};

struct DirListing {
  std::string path;
  std::string parent;  // empty for the root
  std::vector<DirEntry> dirs;
  std::vector<std::string> roots;
  bool truncated = false;
  template <class V>
  void Fields(V& v) {
    v("path", path);
    v("parent", parent, core::kOmitEmpty);
    v("dirs", dirs);
    v("roots", roots);
    v("truncated", truncated, core::kOmitEmpty);
  }
};

// The path check of the file-system routes, each refusal a validation error on field: "required",
// "invalid path" (over 32,768 bytes or holding a NUL), "must be an absolute path"; otherwise the
// lexically cleaned path.
[[nodiscard]] core::Result<std::string> CleanAbsPath(std::string_view field, std::string_view path);

struct DirLimits {
  size_t batch = kDirBatch;
  size_t max_listed = kMaxDirsListed;
  size_t max_examined = kMaxDirEntriesExamined;
};

// The sub-folders of dir (links to folders included), hidden ones only when show_hidden, sorted by
// lower-cased name and then by bytes; at most max_listed, and reading (batch entries at a time)
// stops once max_examined entries were read; truncated says that either limit cut the list. Errors
// are those of opening or reading dir.
[[nodiscard]] core::Result<DirListing> ListDirs(const std::string& dir, bool show_hidden,
                                                const DirLimits& limits = {});

// A file-system error about path as the API answers it: a missing path the not-found sentinel
// ("not found: <path> does not exist"), a refused access the forbidden one ("forbidden: permission
// denied: <path>"), anything else unchanged. The cause is read from the platform errno of err.
[[nodiscard]] core::Error FSError(const std::string& path, core::Error err);

// The name check of queues and groups on field: trimmed; "required" when empty and required; "must
// be at most 200 characters"; "must be at most <max_bytes> bytes" (the engine's record limit);
// "must not contain control characters" for a NUL, CR or LF.
[[nodiscard]] core::Result<void> CheckName(std::string_view field, std::string_view value,
                                           bool required, size_t max_bytes);

// The embedded OpenAPI 3.1 document (YAML).
std::string_view OpenAPIDocument();

// Health, statistics, network and system (sys_routes.cc).
class SysRoutes {
 public:
  struct Deps {
    core::Manager& manager;
    netx::Monitor* monitor = nullptr;  // may be null
    const config::Paths& paths;
    std::string version;
    bool web_ui = false;  // the health answer's webUI
    std::function<void()> on_shutdown;  // null: the shutdown route answers 501
    std::shared_ptr<netx::Factory> net;
    const HostResolver& resolve_host;
    std::function<int()> remote_port;
    const ErrorAnswers& errors;
  };
  explicit SysRoutes(Deps deps);
  // Waits for the stop that the shutdown route handed over, unless it is this very thread.
  ~SysRoutes();
  SysRoutes(const SysRoutes&) = delete;
  SysRoutes& operator=(const SysRoutes&) = delete;

  void Register(RouteList& routes);

 private:
  void Health(apiutil::ResponseWriter& w, apiutil::Request& r);
  void Stats(apiutil::ResponseWriter& w, apiutil::Request& r);
  void StatsHistory(apiutil::ResponseWriter& w, apiutil::Request& r);
  void NetworkStatus(apiutil::ResponseWriter& w, apiutil::Request& r);
  void NetworkErrors(apiutil::ResponseWriter& w, apiutil::Request& r);
  void Diagnose(apiutil::ResponseWriter& w, apiutil::Request& r);
  void Info(apiutil::ResponseWriter& w, apiutil::Request& r);
  void Shutdown(apiutil::ResponseWriter& w, apiutil::Request& r);
  void OpenAPI(apiutil::ResponseWriter& w, apiutil::Request& r);
  void Fail(apiutil::Request& r, apiutil::ResponseWriter& w, const core::Error& err) {
    deps_.errors.Fail(r, w, err);
  }

  Deps deps_;
  std::atomic<bool> shutdown_asked_{false};  // the shutdown route hands the stop over once
  std::jthread shutdown_thread_;             // runs on_shutdown
};

// File system (fs_routes.cc).
class FSRoutes {
 public:
  using Action = std::function<core::Result<void>(const std::string&)>;
  // Null actions: the open and reveal routes answer 501.
  FSRoutes(Action open_path, Action reveal_path, const ErrorAnswers& errors)
      : open_path_(std::move(open_path)), reveal_path_(std::move(reveal_path)), errors_(errors) {}

  void Register(RouteList& routes);

 private:
  void FSDirs(apiutil::ResponseWriter& w, apiutil::Request& r);
  void FSOpen(apiutil::ResponseWriter& w, apiutil::Request& r);
  void FSReveal(apiutil::ResponseWriter& w, apiutil::Request& r);
  void FSAction(apiutil::ResponseWriter& w, apiutil::Request& r, const Action& action);
  void Fail(apiutil::Request& r, apiutil::ResponseWriter& w, const core::Error& err) {
    errors_.Fail(r, w, err);
  }

  const Action open_path_;
  const Action reveal_path_;
  const ErrorAnswers& errors_;
};

// Queues and groups (queue_routes.cc).
class QueueRoutes {
 public:
  QueueRoutes(core::Manager& manager, config::Manager& settings, const ErrorAnswers& errors)
      : manager_(manager), settings_(settings), errors_(errors) {}

  void Register(RouteList& routes);

 private:
  void ListQueues(apiutil::ResponseWriter& w, apiutil::Request& r);
  void CreateQueue(apiutil::ResponseWriter& w, apiutil::Request& r);
  void PatchQueue(apiutil::ResponseWriter& w, apiutil::Request& r);
  void DeleteQueue(apiutil::ResponseWriter& w, apiutil::Request& r);
  void StartQueue(apiutil::ResponseWriter& w, apiutil::Request& r);
  void StopQueue(apiutil::ResponseWriter& w, apiutil::Request& r);
  void ListGroups(apiutil::ResponseWriter& w, apiutil::Request& r);
  void CreateGroup(apiutil::ResponseWriter& w, apiutil::Request& r);
  void PatchGroup(apiutil::ResponseWriter& w, apiutil::Request& r);
  void DeleteGroup(apiutil::ResponseWriter& w, apiutil::Request& r);
  void PauseGroup(apiutil::ResponseWriter& w, apiutil::Request& r);
  void ResumeGroup(apiutil::ResponseWriter& w, apiutil::Request& r);
  void Fail(apiutil::Request& r, apiutil::ResponseWriter& w, const core::Error& err) {
    errors_.Fail(r, w, err);
  }

  core::Manager& manager_;
  config::Manager& settings_;
  const ErrorAnswers& errors_;
};

// Pattern expansion (expand_route.cc).
class ExpandRoute {
 public:
  explicit ExpandRoute(const ErrorAnswers& errors) : errors_(errors) {}

  void Register(RouteList& routes);

 private:
  void ExpandPattern(apiutil::ResponseWriter& w, apiutil::Request& r);

  const ErrorAnswers& errors_;
};

}  // namespace dovrik::api
