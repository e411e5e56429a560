// The handlers of the statistics, network, system, file-system, queue, group and pattern routes,
// with the checks they share. A group of static members per kind, each a friend of the API server,
// so that the server's header names only their registration. Every handler runs on the request's
// thread; none keeps state but the shutdown guard of the server.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "apiutil/http.h"
#include "core/error.h"
#include "core/json_fwd.h"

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

// What every group of these handlers shares: the handler type and the server's failure answer.
struct RouteHelpers {
  using H = void (*)(Server&, apiutil::ResponseWriter&, apiutil::Request&);

  static void Fail(Server& s, apiutil::Request& r, apiutil::ResponseWriter& w,
                   const core::Error& err) {
    s.Fail(r, w, err);
  }
};

// Statistics, network and system (sys_routes.cc), and the registration of every group below.
struct SysRoutes : RouteHelpers {
  static void Register(Server& s);

  static void Stats(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void StatsHistory(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void NetworkStatus(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void NetworkErrors(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void Diagnose(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void Info(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void Shutdown(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void OpenAPI(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);

  // The registered routes, in order (tests compare them with the API description).
  static const std::vector<Route>& RoutesOf(const Server& s) { return s.routes_; }
};

// File system (fs_routes.cc).
struct FSRoutes : RouteHelpers {
  static void FSDirs(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void FSOpen(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void FSReveal(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void FSAction(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r,
                       const std::function<core::Result<void>(const std::string&)>& action);
};

// Queues and groups (queue_routes.cc).
struct QueueRoutes : RouteHelpers {
  static void ListQueues(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void CreateQueue(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void PatchQueue(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void DeleteQueue(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void StartQueue(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void StopQueue(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void ListGroups(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void CreateGroup(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void PatchGroup(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void DeleteGroup(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void PauseGroup(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
  static void ResumeGroup(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
};

// Pattern expansion (expand_route.cc).
struct ExpandRoute : RouteHelpers {
  static void ExpandPattern(Server& s, apiutil::ResponseWriter& w, apiutil::Request& r);
};

}  // namespace dovrik::api
