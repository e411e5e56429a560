#include "importer/session.h"

#include <unordered_map>
#include <unordered_set>

#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/json_string.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "importer/internal/export.h"
#include "importer/internal/formats.h"
#include "importer/internal/normalize.h"
#include "security/redact.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::importer::ImportResult);

namespace dovrik::importer {
namespace {

constexpr size_t kSessionBuffer = 65'536;
constexpr size_t kMaxImportErrors = 1000;

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Compact JSON with <, > and & escaped, as an encoder meant for HTML pages writes it.
std::string CompactEscaped(const core::Json& value) {
  return core::HTMLSafeJson(value.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

template <class Element>
core::Result<void> WriteJSONArray(BufferedWriter& out, std::string_view name, size_t count,
                                  const Element& element) {
  if (auto w = out.Write(fmt::format(",\n  \"{}\": [", name)); !w) return w;
  for (size_t i = 0; i < count; ++i) {
    auto encoded = MarshalIndent(element(i), "    ");
    if (!encoded) return core::Fail(encoded.error());
    if (auto w = out.Write(i == 0 ? "\n    " : ",\n    "); !w) return w;
    if (auto w = out.Write(*encoded); !w) return w;
  }
  if (count > 0) {
    if (auto w = out.Write("\n  "); !w) return w;
  }
  return out.Write("]");
}

core::Error InvalidSessionError(std::string_view message) {
  return core::InvalidError("session", "invalid session JSON: {}", message);
}

template <class T>
core::Result<T> member(const core::Json& value, std::string_view path) {
  auto decoded = core::FromJson<T>(value);
  if (!decoded) {
    return core::Fail(InvalidSessionError(fmt::format("{}: {}", path, decoded.error().Message())));
  }
  return decoded;
}

}  // namespace

std::optional<core::StringMap> SafeHeaders(const core::StringMap& headers) {
  core::StringMap out;
  for (const auto& [name, value] : headers) {
    if (!security::IsSensitiveKey(name)) out.emplace(name, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<core::StringMap> RedactedMeta(const core::StringMap& meta) {
  if (meta.empty()) return std::nullopt;
  core::StringMap out;
  for (const auto& [key, value] : meta) {
    if (security::IsSensitiveKey(key)) continue;
    out.emplace(key, security::RedactString(StripUserPassword(value)));
  }
  return out;
}

core::Task SanitizeTask(const core::Task& task) {
  core::Task t = task.Clone();
  t.secrets.reset();
  t.has_secrets = false;
  t.url = StripUserPassword(t.url);
  for (auto& mirror : t.mirrors) mirror = StripUserPassword(mirror);
  t.referer = StripUserPassword(t.referer);
  t.page_url = StripUserPassword(t.page_url);
  t.options.proxy = StripUserPassword(t.options.proxy);
  t.meta = RedactedMeta(t.meta).value_or(core::StringMap{});
  t.options.headers = SafeHeaders(t.options.headers).value_or(core::StringMap{});
  if (t.error) {
    t.error = t.error->With([](core::TaskError& e) {
      e.message = security::RedactString(e.message);
      e.err = core::Error();
    });
  }
  t.segments.clear();
  t.speed = 0;
  t.connections = 0;
  t.phase.clear();
  return t;
}

core::Settings SanitizeSettings(const core::Settings& settings) {
  core::Settings s = settings;  // a deep copy: the record holds only values
  s.api.remote.password_hash.clear();
  for (std::string* url :
       {&s.network.proxy.url, &s.network.dns.doh_url, &s.network.connectivity_check_url,
        &s.assistant.endpoint, &s.updates.feed_url}) {
    *url = StripUserPassword(*url);
  }
  return s;
}

void ResetGroupCounters(core::Group& group) {
  group.total = group.completed = group.active = group.failed = group.size = group.downloaded = 0;
}

void ResetStatus(core::Task& task) {
  if (task.status == core::Status::kSeeding) task.status = core::Status::kCompleted;
  if (task.status != core::Status::kCompleted) {
    task.status = core::Status::kPaused;
    task.error.reset();
  }
  task.wait_reason = core::WaitReason::kNone;
  task.phase.clear();
  task.speed = 0;
  task.avg_speed = 0;
  task.eta = -1;
  task.connections = 0;
  task.segments.clear();
  task.torrent.reset();
}

std::pair<std::vector<core::PostAction>, bool> SafePostActions(
    const std::vector<core::PostAction>& actions) {
  std::vector<core::PostAction> kept;
  bool removed = false;
  for (const auto& action : actions) {
    if (action.type == core::PostActionType::kCommand ||
        action.type == core::PostActionType::kOpen) {
      removed = true;
    } else {
      kept.push_back(action);
    }
  }
  return {std::move(kept), removed};
}

Session NewSession(std::vector<core::Task>&& tasks, const std::vector<core::Queue>& queues,
                   const std::vector<core::Group>& groups, const core::Settings* settings,
                   core::Time now) {
  Session s;
  s.exported_at = now;
  s.tasks = std::move(tasks);
  for (auto& task : s.tasks) task = SanitizeTask(task);
  for (auto queue : queues) {
    queue.counts.clear();
    s.queues.push_back(std::move(queue));
  }
  for (auto group : groups) {
    ResetGroupCounters(group);
    s.groups.push_back(std::move(group));
  }
  if (settings != nullptr) s.settings = SanitizeSettings(*settings);
  return s;
}

Session NewSession(const std::vector<core::Task>& tasks, const std::vector<core::Queue>& queues,
                   const std::vector<core::Group>& groups, const core::Settings* settings,
                   core::Time now) {
  return NewSession(std::vector<core::Task>(tasks), queues, groups, settings, now);
}

core::Result<void> WriteSession(Writer& sink, const Session& session) {
  BufferedWriter out(sink, kSessionBuffer);
  core::Json head = core::Json::object();
  head["version"] = session.version;
  head["exportedAt"] = core::FormatRFC3339(session.exported_at);
  head["app"] = session.app;
  std::string compact = CompactEscaped(head);
  if (auto w = out.Write("{\n  " + compact.substr(1, compact.size() - 2)); !w) return w;
  auto tasks = WriteJSONArray(out, "tasks", session.tasks.size(),
                              [&](size_t i) { return core::ToJson(session.tasks[i]); });
  if (!tasks) return tasks;
  if (!session.queues.empty()) {
    auto queues = WriteJSONArray(out, "queues", session.queues.size(),
                                 [&](size_t i) { return core::ToJson(session.queues[i]); });
    if (!queues) return queues;
  }
  if (!session.groups.empty()) {
    auto groups = WriteJSONArray(out, "groups", session.groups.size(),
                                 [&](size_t i) { return core::ToJson(session.groups[i]); });
    if (!groups) return groups;
  }
  if (session.settings) {
    auto encoded = MarshalIndent(core::ToJson(*session.settings), "  ");
    if (!encoded) return core::Fail(encoded.error());
    if (auto w = out.Write(",\n  \"settings\": " + *encoded); !w) return w;
  }
  if (auto w = out.Write("\n}\n"); !w) return w;
  return out.Flush();
}

core::Result<Session> ParseSession(Reader* input) {
  auto raw = ReadBounded(input, kMaxSessionBytes);
  if (!raw) return core::Fail(raw.error());
  auto text = DecodeText(*std::move(raw));
  if (!text) return core::Fail(text.error());
  if (core::TrimSpace(*text).empty())
    return core::Fail(core::InvalidError("session", "empty session file"));
  auto root = FirstJSONValue(*text);
  if (!root) return core::Fail(InvalidSessionError(root.error()));
  if (!root->is_object()) return core::Fail(InvalidSessionError("the document is not an object"));
  Session s;
  s.app.clear();
  int64_t version = 0;
  for (const auto& [key, value] : root->items()) {
    if (key == "version" && !value.is_null()) {
      if (!value.is_number_integer())
        return core::Fail(InvalidSessionError("version must be an integer"));
      version = value.get<int64_t>();
    } else if (key == "app" && !value.is_null()) {
      if (!value.is_string()) return core::Fail(InvalidSessionError("app must be a string"));
      s.app = value.get<std::string>();
    }
  }
  if (version < 1) {
    return core::Fail(core::InvalidError("version", "not a Dovrik session (missing version)"));
  }
  if (version > kSessionVersion) {
    return core::Fail(core::InvalidError("version",
                                         "session version {} is newer than supported version {}",
                                         version, kSessionVersion));
  }
  s.version = static_cast<int>(version);
  if (!s.app.empty() && !core::EqualFoldAscii(s.app, "Dovrik")) {
    return core::Fail(core::InvalidError("app", "session was not written by {}", "Dovrik"));
  }
  const core::Json* tasks = nullptr;
  for (const auto& [key, value] : root->items()) {
    if (key == "exportedAt" && value.is_string()) {
      if (auto t = core::ParseRFC3339(value.get<std::string>())) s.exported_at = *t;
    } else if (key == "tasks") {
      if (!value.is_array() && !value.is_null())
        return core::Fail(InvalidSessionError("tasks must be a list"));
      if (value.is_array()) tasks = &value;
    } else if (key == "queues" && !value.is_null()) {
      auto queues = member<std::vector<core::Queue>>(value, "queues");
      if (!queues) return core::Fail(queues.error());
      std::unordered_set<std::string> seen;
      for (auto& q : *queues) {
        if (!ValidID(q.id) || !seen.insert(q.id).second) continue;
        q.counts.clear();
        q.name = TruncateText(q.name, 200);
        s.queues.push_back(std::move(q));
      }
    } else if (key == "groups" && !value.is_null()) {
      auto groups = member<std::vector<core::Group>>(value, "groups");
      if (!groups) return core::Fail(groups.error());
      std::unordered_set<std::string> seen;
      for (auto& g : *groups) {
        if (!ValidID(g.id) || !seen.insert(g.id).second) continue;
        ResetGroupCounters(g);
        g.name = TruncateText(g.name, 200);
        s.groups.push_back(std::move(g));
      }
    } else if (key == "settings" && !value.is_null()) {
      auto settings = member<core::Settings>(value, "settings");
      if (!settings) return core::Fail(settings.error());
      s.settings = SanitizeSettings(*settings);
    }
  }
  size_t count = tasks ? tasks->size() : 0;
  if (count > kMaxSessionTasks) {
    return core::Fail(
        core::InvalidError("tasks", "too many tasks ({}, limit {})", count, kMaxSessionTasks));
  }
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < count; ++i) {
    auto k = static_cast<int64_t>(i + 1);
    const core::Json& entry = (*tasks)[i];
    if (entry.is_null()) {
      s.rejected.push_back({.line = k, .text = "", .error = "empty task"});
      continue;
    }
    auto decoded = member<core::Task>(entry, fmt::format("tasks[{}]", i));
    if (!decoded) return core::Fail(decoded.error());
    core::Task& task = *decoded;
    if (!task.id.empty() && (!ValidID(task.id) || taken.contains(task.id))) {
      s.rejected.push_back(
          {.line = k, .text = core::CutUtf8(task.id, 64), .error = "invalid or duplicate task id"});
      continue;
    }
    auto url = NormalizeURL(task.url, nullptr);
    if (!url) {
      s.rejected.push_back({.line = k,
                            .text = TruncateText(security::RedactURL(task.url), 200),
                            .error = "invalid URL: " + url.error().Message()});
      continue;
    }
    std::string dir;
    auto checked = CleanDir(task.dir);
    core::Error dir_error = checked ? core::Error() : checked.error();
    if (checked && !checked->empty() && !checked->starts_with('/')) {
      dir_error = core::Error::New("not an absolute path");
    }
    if (dir_error) {
      s.rejected.push_back(
          {.line = k,
           .text = TruncateText(task.dir, 200),
           .error = "directory ignored (the default download directory is used): " +
                    dir_error.Message()});
    } else {
      dir = *checked;
    }
    if (!task.id.empty()) taken.insert(task.id);
    core::Task kept = SanitizeTask(task);
    kept.name = CleanName(kept.name);
    kept.url = *url;
    kept.dir = dir;
    std::vector<std::string> mirrors;
    for (const auto& m : kept.mirrors) {
      auto normalized = NormalizeURL(m, nullptr);
      if (normalized && *normalized != kept.url) mirrors.push_back(*normalized);
    }
    kept.mirrors = std::move(mirrors);
    ResetStatus(kept);
    s.tasks.push_back(std::move(kept));
    s.positions.push_back(k);
  }
  return s;
}

core::Result<ImportResult> ImportSession(const core::Context& ctx, core::Manager* manager,
                                         const Session* session, bool include_completed,
                                         const FolderCheck& check) {
  if (session == nullptr) return core::Fail(core::InvalidError("session", "nil session"));
  ImportResult res;
  res.errors = session->rejected;
  auto record = [&](int64_t line, std::string_view text, const std::string& error) {
    if (res.errors.size() >= kMaxImportErrors) return;
    res.errors.push_back(
        {.line = line, .text = TruncateText(text, 200), .error = security::RedactString(error)});
  };
  auto existing_queues = manager->Queues().ListQueues();
  if (!existing_queues) return core::Fail(existing_queues.error());
  std::unordered_map<std::string, std::string> queue_map;
  for (const auto& q : *existing_queues) queue_map[q.id] = q.id;
  for (size_t i = 0; i < session->queues.size(); ++i) {
    if (auto err = ctx.Err()) return core::Fail(err);
    core::Queue q = session->queues[i];
    if (queue_map.contains(q.id)) continue;
    q.counts.clear();
    auto created = manager->Queues().CreateQueue(q);
    if (!created) {
      record(static_cast<int64_t>(i + 1), "queue " + q.name, created.error().Message());
      continue;
    }
    queue_map[q.id] = created->id;
    ++res.queues;
  }
  auto existing_groups = manager->Queues().ListGroups();
  if (!existing_groups) return core::Fail(existing_groups.error());
  std::unordered_map<std::string, std::string> group_map;
  for (const auto& g : *existing_groups) group_map[g.id] = g.id;
  auto mapped = [](const std::unordered_map<std::string, std::string>& map, const std::string& id) {
    auto it = map.find(id);
    return it == map.end() ? std::string() : it->second;
  };
  for (size_t i = 0; i < session->groups.size(); ++i) {
    if (auto err = ctx.Err()) return core::Fail(err);
    core::Group g = session->groups[i];
    if (group_map.contains(g.id)) continue;
    ResetGroupCounters(g);
    g.queue_id = mapped(queue_map, g.queue_id);
    auto created = manager->Queues().CreateGroup(g);
    if (!created) {
      record(static_cast<int64_t>(i + 1), "group " + g.name, created.error().Message());
      continue;
    }
    group_map[g.id] = created->id;
    ++res.groups;
  }
  struct Follow {
    core::TaskID new_id;
    std::vector<core::TaskID> depends_on;
    bool favorite = false;
    int64_t line = 0;
  };
  std::vector<Follow> follows;
  std::unordered_map<std::string, std::string> task_map;
  core::Time now = core::SystemClock().Now();
  for (size_t i = 0; i < session->tasks.size(); ++i) {
    if (auto err = ctx.Err()) return core::Fail(err);
    const core::Task& task = session->tasks[i];
    int64_t k = i < session->positions.size() ? session->positions[i] : static_cast<int64_t>(i + 1);
    if (task.status == core::Status::kCompleted && !include_completed) {
      ++res.skipped;
      continue;
    }
    core::AddRequest req;
    req.url = task.url;
    req.mirrors = task.mirrors;
    req.kind = task.kind;
    req.name = task.name;
    req.dir = task.dir;
    req.category = task.category;
    req.tags = task.tags;
    req.referer = task.referer;
    req.page_url = task.page_url;
    req.queue_id = mapped(queue_map, task.queue_id);
    req.group_id = mapped(group_map, task.group_id);
    req.priority = task.priority;
    req.start = false;
    if (task.scheduled_at && *task.scheduled_at > now) req.scheduled_at = task.scheduled_at;
    req.options = task.options.Clone();
    req.options.headers = SafeHeaders(req.options.headers).value_or(core::StringMap{});
    auto [actions, removed] = SafePostActions(req.options.post_actions);
    req.options.post_actions = std::move(actions);
    if (removed) {
      record(k, security::RedactURL(task.url),
             "post actions that run programs (command, open) were not imported");
    }
    // The page fills a media file name template in, so a document could name any folder through
    // it: media files of imported tasks take this machine's own template.
    if (req.options.media && !req.options.media->filename_template.empty()) {
      req.options.media->filename_template.clear();
      record(k, security::RedactURL(task.url), "the media file name template was not imported");
    }
    if (check.dir && !req.dir.empty()) {
      if (auto r = check.dir("dir", req.dir); !r) {
        record(
            k, req.dir,
            "directory ignored (the default download directory is used): " + r.error().Message());
        req.dir.clear();
      }
    }
    if (check.actions) {
      std::vector<core::PostAction> allowed;
      for (const auto& action : req.options.post_actions) {
        if (auto r = check.actions("options.postActions", {action}); !r) {
          record(k, security::RedactURL(task.url),
                 fmt::format("{} post action ignored: {}", core::ToString(action.type),
                             r.error().Message()));
          continue;
        }
        allowed.push_back(action);
      }
      req.options.post_actions = std::move(allowed);
    }
    auto added = manager->Tasks().AddTask(ctx, req);
    if (!added) {
      if (core::Is(added.error(), core::ErrDuplicate)) {
        ++res.skipped;
        continue;
      }
      if (auto err = ctx.Err()) return core::Fail(err);
      record(k, security::RedactURL(task.url), added.error().Message());
      continue;
    }
    ++res.tasks;
    if (!task.id.empty()) task_map[task.id] = added->id;
    if (!task.depends_on.empty() || task.favorite) {
      follows.push_back({added->id, task.depends_on, task.favorite, k});
    }
  }
  for (const auto& f : follows) {
    if (auto err = ctx.Err()) return core::Fail(err);
    core::TaskPatch patch;
    std::vector<core::TaskID> deps;
    for (const auto& id : f.depends_on) {
      if (auto it = task_map.find(id); it != task_map.end()) deps.push_back(it->second);
    }
    if (!deps.empty()) patch.depends_on = deps;
    if (f.favorite) patch.favorite = true;
    if (!patch.depends_on && !patch.favorite) continue;
    auto updated = manager->Tasks().UpdateTask(ctx, f.new_id, patch);
    if (!updated) {
      record(f.line, f.new_id,
             "cannot restore dependencies/favorite: " + updated.error().Message());
    }
  }
  return res;
}

}  // namespace dovrik::importer
