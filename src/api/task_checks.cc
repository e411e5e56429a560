/*
 * Judges decoded add, probe and change requests member by member and stops at the first fault, so
 * the order of the statements decides which message a caller sees. Add and probe share the helpers
 * for the source and the kind; add and change share the folder, URL and priority checks. Field
 * names are made by joining the caller's prefix to the member's name, which lets one function
 * serve a lone request and a nested one. No state is kept between calls.
 */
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

// The prefix brings its own separator: "p." and "url" give "p.url", and an empty prefix gives
// "url".
std::string TaskField(std::string_view prefix, std::string_view member) {
  return fmt::format("{}{}", prefix, member);
}

// Empty, or one of the known kinds (the empty name of an unsettled kind is no kind).
bool KnownKindText(std::string_view kind) {
  // Empty has to be let through first, as it stands for a request that names no kind.
  return kind.empty() || core::ParseEnum<core::Kind>(kind).has_value();
}

// A link or a file, and the link's sanity: the first checks of an add and of a probe.
core::Result<void> CheckSource(std::string_view prefix, std::string_view url, bool has_file) {
  if (url.empty() && !has_file) {
    return core::Fail(
        core::InvalidError(TaskField(prefix, "url"), "required (or torrentFile / metalinkFile)"));
  }
  // With a file and no link the URL is empty here, and the sanity check lets that pass.
  return CheckURLSanity(TaskField(prefix, "url"), url);
}

core::Result<void> CheckKindText(std::string_view prefix, std::string_view kind) {
  if (KnownKindText(kind)) return {};
  return core::Fail(
      core::InvalidError(TaskField(prefix, "kind"), "unknown kind {}", core::Quote(kind)));
}

}  // namespace

core::Result<void> CheckAbsDir(std::string_view field, std::string_view dir) {
  // Absolute means a leading slash on every platform, so "C:\x" is refused. Empty passes; a caller
  // that needs a folder must test for that itself, as CheckPatch does.
  if (dir.empty() || dir.starts_with('/')) return {};
  return core::Fail(core::InvalidError(std::string(field), "must be an absolute path"));
}

core::Result<void> CheckDedupe(std::string_view field, std::string_view dedupe) {
  if (dedupe.empty() || dedupe == core::kDedupeSkip || dedupe == core::kDedupeAllow) return {};
  return core::Fail(core::InvalidError(std::string(field), "must be skip or allow"));
}

core::Result<void> CheckAdd(std::string_view prefix, const core::AddRequest& request,
                            std::string_view kind) {
  // One file of either sort is enough to stand in for the link, and its content is not looked at
  // here.
  bool has_file = !request.torrent_file.empty() || !request.metalink_file.empty();
  if (auto r = CheckSource(prefix, request.url, has_file); !r) return core::Fail(r.error());
  // The index is part of the field: with prefix "p." a fault in the second mirror is reported on
  // "p.mirrors[1]".
  for (size_t i = 0; i < request.mirrors.size(); ++i) {
    if (auto r = CheckURLSanity(fmt::format("{}mirrors[{}]", prefix, i), request.mirrors[i]); !r) {
      return r;
    }
  }
  // Uses the separate text, since an unknown kind has been taken out of the request by the time it
  // gets here.
  if (auto r = CheckKindText(prefix, kind); !r) return core::Fail(r.error());
  if (auto checked = core::CheckOrigin(TaskField(prefix, "origin"), request.origin); !checked) {
    return core::Fail(checked.error());
  }
  if (auto r = CheckAbsDir(TaskField(prefix, "dir"), request.dir); !r) return core::Fail(r.error());
  if (auto checked = core::CheckPriority(TaskField(prefix, "priority"), request.priority);
      !checked) {
    return core::Fail(checked.error());
  }
  if (auto r = CheckDedupe(TaskField(prefix, "dedupe"), request.dedupe); !r)
    return core::Fail(r.error());
  // Zero passes; a negative size is the sole one refused.
  if (request.size < 0)
    return core::Fail(core::InvalidError(TaskField(prefix, "size"), "must not be negative"));
  return {};
}

core::Result<void> CheckProbe(const core::ProbeRequest& request, std::string_view kind) {
  // Same rule as in CheckAdd, but without a prefix, as a probe is never nested in another request.
  bool has_file = !request.torrent_file.empty() || !request.metalink_file.empty();
  if (auto r = CheckSource("", request.url, has_file); !r) return core::Fail(r.error());
  return CheckKindText("", kind);
}

// An absent member means no change and is skipped. A present but empty one is judged by its own
// rule: refused for url and dir, accepted for scheduledAt.
core::Result<void> CheckPatch(const core::TaskPatch& patch) {
  if (patch.url) {
    if (patch.url->empty()) return core::Fail(core::InvalidError("url", "must not be empty"));
    if (auto r = CheckURLSanity("url", *patch.url); !r) return core::Fail(r.error());
  }
  if (patch.mirrors) {
    for (size_t i = 0; i < patch.mirrors->size(); ++i) {
      if (auto r = CheckURLSanity(fmt::format("mirrors[{}]", i), (*patch.mirrors)[i]); !r) {
        return core::Fail(r.error());
      }
    }
  }
  if (patch.dir) {
    // Needed before CheckAbsDir, which takes an empty folder as fine.
    if (patch.dir->empty()) return core::Fail(core::InvalidError("dir", "must not be empty"));
    if (auto r = CheckAbsDir("dir", *patch.dir); !r) return core::Fail(r.error());
  }
  if (auto checked = core::CheckPriority("priority", patch.priority); !checked) {
    return core::Fail(checked.error());
  }
  if (patch.speed_limit && *patch.speed_limit < 0) {
    return core::Fail(core::InvalidError("speedLimit", "must not be negative"));
  }
  struct Count {
    std::string_view field;
    const std::optional<int64_t>& value;
  };
  // Both ends are allowed, so 0 and 64 pass while -1 and 65 do not. If both members are out of
  // range, connections is the one reported.
  for (const Count& c :
       {Count{"connections", patch.connections}, Count{"maxConnections", patch.max_connections}}) {
    if (c.value && (*c.value < 0 || *c.value > kMaxPatchConnections)) {
      return core::Fail(core::InvalidError(std::string(c.field), "must be between 0 and {}",
                                           kMaxPatchConnections));
    }
  }
  // An empty text clears the schedule, so it must not reach the parser, which would refuse it. A
  // time without an offset, such as 2027-01-02T03:04:05, does not parse and is refused.
  if (patch.scheduled_at && !patch.scheduled_at->empty() &&
      !core::ParseRFC3339(*patch.scheduled_at)) {
    return core::Fail(core::InvalidError("scheduledAt", "must be an RFC 3339 time or empty"));
  }
  if (patch.depends_on) {
    // Checks the form of the identifiers, not whether such tasks exist. The first bad one is
    // named: {"a","b/c"} fails on dependsOn[1].
    for (size_t i = 0; i < patch.depends_on->size(); ++i) {
      if (!ValidID((*patch.depends_on)[i])) {
        return core::Fail(core::InvalidError(fmt::format("dependsOn[{}]", i), "invalid task id"));
      }
    }
  }
  return {};
}

}  // namespace dovrik::api
