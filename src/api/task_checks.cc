#include "api/task_checks.h"

#include <fmt/format.h>

#include "api/decode.h"
#include "core/cookie_source.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace dovrik::api {

namespace {

std::string TaskField(std::string_view prefix, std::string_view member) {
  return fmt::format("{}{}", prefix, member);
}

// Empty, or one of the known kinds (the empty name of an unsettled kind is no kind).
bool KnownKindText(std::string_view kind) {
  return kind.empty() || core::ParseEnum<core::Kind>(kind).has_value();
}

// A link or a file, and the link's sanity: the first checks of an add and of a probe.
core::Error CheckSource(std::string_view prefix, std::string_view url, bool has_file) {
  if (url.empty() && !has_file) {
    return core::Invalid(TaskField(prefix, "url"), "required (or torrentFile / metalinkFile)");
  }
  return CheckURLSanity(TaskField(prefix, "url"), url);
}

core::Error CheckKindText(std::string_view prefix, std::string_view kind) {
  if (KnownKindText(kind)) return {};
  return core::Invalid(TaskField(prefix, "kind"), "unknown kind {}", core::Quote(kind));
}

}  // namespace

core::Error CheckAbsDir(std::string_view field, std::string_view dir) {
  if (dir.empty() || dir.starts_with('/')) return {};
  return core::Invalid(std::string(field), "must be an absolute path");
}

core::Error CheckDedupe(std::string_view field, std::string_view dedupe) {
  if (dedupe.empty() || dedupe == core::kDedupeSkip || dedupe == core::kDedupeAllow) return {};
  return core::Invalid(std::string(field), "must be skip or allow");
}

core::Error CheckAdd(std::string_view prefix, const core::AddRequest& request,
                     std::string_view kind) {
  bool has_file = !request.torrent_file.empty() || !request.metalink_file.empty();
  if (core::Error e = CheckSource(prefix, request.url, has_file)) return e;
  for (size_t i = 0; i < request.mirrors.size(); ++i) {
    if (core::Error e =
            CheckURLSanity(fmt::format("{}mirrors[{}]", prefix, i), request.mirrors[i])) {
      return e;
    }
  }
  if (core::Error e = CheckKindText(prefix, kind)) return e;
  if (core::Error e = core::CheckOrigin(TaskField(prefix, "origin"), request.origin)) return e;
  if (core::Error e = CheckAbsDir(TaskField(prefix, "dir"), request.dir)) return e;
  if (core::Error e = core::CheckPriority(TaskField(prefix, "priority"), request.priority)) {
    return e;
  }
  if (core::Error e = CheckDedupe(TaskField(prefix, "dedupe"), request.dedupe)) return e;
  if (request.size < 0) return core::Invalid(TaskField(prefix, "size"), "must not be negative");
  return {};
}

core::Error CheckProbe(const core::ProbeRequest& request, std::string_view kind) {
  bool has_file = !request.torrent_file.empty() || !request.metalink_file.empty();
  if (core::Error e = CheckSource("", request.url, has_file)) return e;
  return CheckKindText("", kind);
}

core::Error CheckPatch(const core::TaskPatch& patch) {
  if (patch.url) {
    if (patch.url->empty()) return core::Invalid("url", "must not be empty");
    if (core::Error e = CheckURLSanity("url", *patch.url)) return e;
  }
  if (patch.mirrors) {
    for (size_t i = 0; i < patch.mirrors->size(); ++i) {
      if (core::Error e = CheckURLSanity(fmt::format("mirrors[{}]", i), (*patch.mirrors)[i])) {
        return e;
      }
    }
  }
  if (patch.dir) {
    if (patch.dir->empty()) return core::Invalid("dir", "must not be empty");
    if (core::Error e = CheckAbsDir("dir", *patch.dir)) return e;
  }
  if (core::Error e = core::CheckPriority("priority", patch.priority)) return e;
  if (patch.speed_limit && *patch.speed_limit < 0) {
    return core::Invalid("speedLimit", "must not be negative");
  }
  struct Count {
    std::string_view field;
    const std::optional<int64_t>& value;
  };
  for (const Count& c :
       {Count{"connections", patch.connections}, Count{"maxConnections", patch.max_connections}}) {
    if (c.value && (*c.value < 0 || *c.value > kMaxPatchConnections)) {
      return core::Invalid(std::string(c.field), "must be between 0 and {}", kMaxPatchConnections);
    }
  }
  if (patch.scheduled_at && !patch.scheduled_at->empty() &&
      !core::ParseRFC3339(*patch.scheduled_at)) {
    return core::Invalid("scheduledAt", "must be an RFC 3339 time or empty");
  }
  if (patch.depends_on) {
    for (size_t i = 0; i < patch.depends_on->size(); ++i) {
      if (!ValidID((*patch.depends_on)[i])) {
        return core::Invalid(fmt::format("dependsOn[{}]", i), "invalid task id");
      }
    }
  }
  return {};
}

}  // namespace dovrik::api
