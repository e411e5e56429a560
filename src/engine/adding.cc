// Adding a task: preparation (validation, duplicates, preparers; no engine-wide lock, may be slow)
// and the commit under add_mu_ (a last duplicate check, the write, the live entry, task.added).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "config/manager.h"
#include "core/errors.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url_password.h"
#include "engine/engine.h"
#include "engine/internal/adding.h"
#include "engine/internal/scheduler.h"
#include "engine/run.h"
#include "engine/safe_call.h"
#include "engine/scope_exit.h"
#include "engine/url_passwords.h"
#include "engine/validate.h"
#include "engine/warnings.h"
#include "platform/fs.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "store/normalize.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr size_t kMaxDocument = 16 * 1024 * 1024;
constexpr size_t kQuotedKind = 32;

core::Error UnknownKindError(core::Kind kind) {
  return core::InvalidError("kind", "unknown kind {}",
                            core::Quote(Shorten(core::ToString(kind), kQuotedKind)));
}

void RemoveFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}

// Metadata keys only the engine writes.
bool EngineKey(std::string_view key) { return key.starts_with("engine."); }

}  // namespace

internal::Adding::Adding(Parts parts, Scheduler& scheduler)
    : table_(parts.table),
      writer_(parts.writer),
      bus_(parts.bus),
      logs_(parts.logs),
      hooks_(parts.hooks),
      queues_(parts.queues),
      store_(parts.store),
      cfg_(parts.cfg),
      clock_(parts.clock),
      log_(parts.log),
      credentials_(std::move(parts.credentials)),
      data_dir_(std::move(parts.data_dir)),
      stage_hook_(parts.stage_hook),
      check_open_(std::move(parts.check_open)),
      scheduler_(scheduler) {}

core::Result<core::Task> internal::Adding::AddTask(const core::Context& ctx,
                                                   const core::AddRequest& request) {
  if (auto r = check_open_(); !r) return core::Fail(r.error());
  auto prepared = PrepareAdd(
      ctx, [&](const std::string& url) { return FindURL(ctx, url); }, {}, request);
  if (!prepared) return core::Fail(prepared.error());
  std::vector<PendingAdd> adds;
  adds.push_back(std::move(*prepared));
  CommitAdds(ctx, adds);
  if (adds[0].err) return core::Fail(adds[0].err);
  return std::move(adds[0].ret);
}

std::set<core::TaskID> internal::Adding::FailedInMemory() const {
  std::set<core::TaskID> out;
  core::MutexLock lock(table_.mu());
  for (const auto& [id, entry] : table_.tasks()) {
    if (entry->t->status == core::Status::kFailed) out.insert(entry->id);
  }
  return out;
}

core::Result<core::TaskID> internal::Adding::FindURL(const core::Context& ctx,
                                                     const std::string& url) {
  auto failed = FailedInMemory();
  auto ids = store_.Tasks().FindByURL(ctx, url);
  if (!ids) return core::Fail(ids.error());
  for (const auto& id : *ids) {
    if (!failed.contains(id)) return id;
  }
  return core::TaskID();
}

core::Result<std::string> internal::Adding::WriteMetaFile(std::string_view folder,
                                                          std::string_view name,
                                                          const core::Bytes& bytes) {
  if (data_dir_.empty()) {
    return core::Fail(
        core::NewError(core::ErrorKind::kInternal, "write", "no data directory configured"));
  }
  std::string dir = data_dir_ + "/" + std::string(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
  if (ec) {
    return core::Fail(core::NewError(core::ErrorKind::kIO, "write",
                                     fmt::format("cannot create {} directory", folder),
                                     core::Error::New(ec.message())));
  }
  auto path = security::SafeJoin(dir, name);
  if (!path) return core::Fail(path.error());
  // Owner-only from the first byte: the document may name private trackers or passkeys.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  if (ok) {
    size_t off = 0;
    while (ok && off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) off += static_cast<size_t>(n);
    }
    ok = (::close(fd) == 0) && ok;
  }
  if (!ok) {
    int e = errno;
    std::filesystem::remove(*path, ec);
    return core::Fail(core::NewError(core::ErrorKind::kIO, "write",
                                     fmt::format("cannot store {} file", folder),
                                     core::Error::New(std::strerror(e))));
  }
  return *path;
}

core::Result<void> internal::Adding::RunPreparers(const core::Context& ctx, core::Task& task,
                                                  core::AddRequest& request) {
  // Archive passwords serve extraction only: preparers never see them.
  std::string hidden;
  bool hidden_in_request = false;
  if (!task.options.credential_id.empty() &&
      TransferCredentialID(ctx, task.options.credential_id).empty()) {
    hidden = task.options.credential_id;
    task.options.credential_id.clear();
    if (request.options.credential_id == hidden) {
      request.options.credential_id.clear();
      hidden_in_request = true;
    }
  }
  auto restore = [&] {
    if (hidden.empty()) return;
    if (task.options.credential_id.empty()) task.options.credential_id = hidden;
    if (hidden_in_request && request.options.credential_id.empty()) {
      request.options.credential_id = hidden;
    }
  };
  for (const auto& p : hooks_.Preparers()) {
    auto prepared = SafeCall([&] { return p->Prepare(ctx, task, &request); });
    if (!prepared) {
      const core::Error& err = prepared.error();
      if (core::Is(err, core::ErrForbidden)) {
        restore();
        return core::Fail(err);
      }
      if (core::Is(err, core::ErrFeatureNotAvailable)) {
        AddWarning(task, "hook_unavailable");
        log_.Info("preparer not available", {core::Attr("preparer", core::Value(p->Name())),
                                              core::Attr("error", core::Value(err.Message()))});
        continue;
      }
      restore();
      if (core::As<core::ValidationError>(err)) return core::Fail(err);
      return core::Fail(core::Wrapf(err, "preparer {}", p->Name()));
    }
  }
  restore();
  return {};
}

core::Result<void> internal::Adding::Revalidate(const core::Context& ctx, core::Task& task,
                                                const core::Settings& settings) {
  if (!task.url.empty()) {
    auto u = ValidateURLField("url", task.url, hooks_.SchemesFor(settings, {task.url}));
    if (!u) return core::Fail(u.error());
    task.url = *u;
  } else if (!task.meta.contains(core::meta::kTorrentFile) &&
             !task.meta.contains(core::meta::kMetalinkFile)) {
    return core::Fail(core::InvalidError("url", "a URL is required"));
  }
  auto mirrors = CleanMirrors(task.mirrors, task.url, hooks_.SchemesFor(settings, task.mirrors));
  if (!mirrors) return core::Fail(mirrors.error());
  task.mirrors = std::move(*mirrors);
  if (!KnownKind(task.kind)) return core::Fail(UnknownKindError(task.kind));
  if (auto checked = core::CheckPriority("priority", task.priority); !checked) {
    return core::Fail(checked.error());
  }
  int max_name = static_cast<int>(settings.security.max_filename_length);
  task.name = security::SanitizeFilename(task.name, max_name);
  if (task.name.empty()) task.name = "download";
  auto dir = ValidDir("dir", task.dir);
  if (!dir) return core::Fail(dir.error());
  task.dir = *dir;
  // A folder nothing can be written in fails the task at its start: refuse it now.
  if (auto usable = platform::CheckWritableFolder(task.dir); !usable) {
    return core::Fail(core::InvalidError("dir", "{}", usable.error().Message()));
  }
  if (auto joined = security::SafeJoin(task.dir, task.name); !joined) {
    return core::Fail(joined.error());
  }
  if (task.queue_id.empty()) task.queue_id = "main";
  {
    core::MutexLock lock(table_.mu());
    if (queues_.FindLocked(task.queue_id) == nullptr) {
      return core::Fail(core::Annotate(core::ErrQueueNotFound, task.queue_id));
    }
  }
  if (!task.group_id.empty()) {
    if (auto g = store_.Queues().GetGroup(ctx, task.group_id); !g) return core::Fail(g.error());
  }
  auto tags = CleanTags(task.tags);
  if (!tags) return core::Fail(tags.error());
  task.tags = std::move(*tags);
  auto deps = CleanDeps(task.depends_on, task.id);
  if (!deps) return core::Fail(deps.error());
  task.depends_on = std::move(*deps);
  return ValidateOptions(task.options);
}

core::Result<bool> internal::Adding::DepsCompleted(const core::Context& ctx,
                                                   const std::vector<core::TaskID>& deps,
                                                   const std::set<core::TaskID>& pending) {
  if (deps.empty()) return true;
  bool all = true;
  std::vector<core::TaskID> stored;
  {
    core::MutexLock lock(table_.mu());
    for (const auto& id : deps) {
      if (pending.contains(id)) {
        all = false;
      } else if (auto it = table_.tasks().find(id); it != table_.tasks().end()) {
        all = all && it->second->t->status == core::Status::kCompleted;
      } else {
        stored.push_back(id);
      }
    }
  }
  if (stored.empty()) return all;
  core::TaskFilter filter;
  filter.ids = stored;
  auto page = store_.Tasks().ListTasks(ctx, filter);
  if (!page) return core::Fail(page.error());
  std::map<core::TaskID, core::Status> found;
  for (const auto& t : page->tasks) found[t.id] = t.status;
  for (const auto& id : stored) {
    auto it = found.find(id);
    if (it == found.end())
      return core::Fail(core::InvalidError("dependsOn", "unknown task {}", id));
    all = all && it->second == core::Status::kCompleted;
  }
  return all;
}

namespace {

// internal::Adding::URLFinder, which is private.
using FindURLFn = std::function<core::Result<core::TaskID>(const std::string& url)>;

// The task as the request describes it, before any field is checked.
std::unique_ptr<core::Task> NewTask(const core::AddRequest& req, core::Time now) {
  auto t = std::make_unique<core::Task>();
  t->id = core::NewTaskID();
  t->created_at = now;
  t->updated_at = now;
  t->size = req.size > 0 ? req.size : -1;
  t->eta = -1;
  t->options = req.options.Clone();
  return t;
}

core::Result<void> CheckDocuments(const core::AddRequest& req) {
  if (!req.torrent_file.empty() && !req.metalink_file.empty()) {
    return core::Fail(
        core::InvalidError("torrentFile", "provide either a torrent file or a metalink file"));
  }
  if (req.torrent_file.size() > kMaxDocument) {
    return core::Fail(core::InvalidError("torrentFile", "larger than {} bytes", kMaxDocument));
  }
  if (req.metalink_file.size() > kMaxDocument) {
    return core::Fail(core::InvalidError("metalinkFile", "larger than {} bytes", kMaxDocument));
  }
  return {};
}

// The url (optional when a document comes along), the mirrors and the kind.
core::Result<void> SetAddress(const Registry& hooks, const core::Settings& s,
                              const core::AddRequest& req, core::Task& t) {
  bool has_document = !req.torrent_file.empty() || !req.metalink_file.empty();
  if (!(core::TrimSpace(req.url).empty() && has_document)) {
    auto u = ValidateURLField("url", req.url, hooks.SchemesFor(s, {req.url}));
    if (!u) return core::Fail(u.error());
    t.url = *u;
  }
  auto mirrors = CleanMirrors(req.mirrors, t.url, hooks.SchemesFor(s, req.mirrors));
  if (!mirrors) return core::Fail(mirrors.error());
  t.mirrors = std::move(*mirrors);

  if (req.kind != core::Kind::kNone) {
    if (!KnownKind(req.kind)) return core::Fail(UnknownKindError(req.kind));
    t.kind = req.kind;
  } else if (!req.torrent_file.empty()) {
    t.kind = core::Kind::kTorrent;
  } else if (!req.metalink_file.empty()) {
    t.kind = core::Kind::kMetalink;
  } else {
    t.kind = core::DetectKind(t.url);
  }
  return {};
}

// Priority, queue and group, name, folder, category, tags, dependencies and the start time.
core::Result<void> SetPlacement(const core::Settings& s, const core::AddRequest& req,
                                core::Task& t) {
  if (auto checked = core::CheckPriority("priority", req.priority); !checked) {
    return core::Fail(checked.error());
  }
  t.priority = req.PriorityOrDefault();
  t.queue_id = std::string(core::TrimSpace(req.queue_id));
  if (t.queue_id.empty()) t.queue_id = "main";
  t.group_id = std::string(core::TrimSpace(req.group_id));

  int max_name = static_cast<int>(s.security.max_filename_length);
  if (!core::TrimSpace(req.name).empty()) {
    t.name = security::SanitizeFilename(req.name, max_name);
    t.meta[core::meta::kNameLocked] = "1";
  } else {
    t.name = security::SanitizeFilename(NameFromURL(t.url), max_name);
  }
  auto dir = ValidDir("dir", core::TrimSpace(req.dir).empty() ? s.downloads.default_dir : req.dir);
  if (!dir) return core::Fail(dir.error());
  t.dir = *dir;

  auto category = CleanName("category", req.category, kMaxCategory);
  if (!category) return core::Fail(category.error());
  t.category = category->empty() ? core::CategoryFor(t.name, req.mime_type, s.organize.categories)
                                 : *category;
  auto tags = CleanTags(req.tags);
  if (!tags) return core::Fail(tags.error());
  t.tags = std::move(*tags);
  auto deps = CleanDeps(req.depends_on, t.id);
  if (!deps) return core::Fail(deps.error());
  t.depends_on = std::move(*deps);
  if (req.scheduled_at && req.scheduled_at->time_since_epoch().count() != 0) {
    t.scheduled_at = *req.scheduled_at;  // Time is UTC already
  }
  return {};
}

// Source, referer, page, content type and the options.
core::Result<void> SetOrigin(const core::AddRequest& req, core::Task& t) {
  auto source = CleanText("source", req.source, kMaxSource);
  if (!source) return core::Fail(source.error());
  t.source = source->empty() ? std::string(core::kDefaultSource) : *source;
  auto referer = CleanText("referer", req.referer, kMaxPageURL);
  if (!referer) return core::Fail(referer.error());
  t.referer = core::StripURLPassword(*referer);
  auto page = CleanText("pageUrl", req.page_url, kMaxPageURL);
  if (!page) return core::Fail(page.error());
  t.page_url = core::StripURLPassword(*page);
  auto mime = CleanText("mimeType", req.mime_type, kMaxMimeType);
  if (!mime) return core::Fail(mime.error());
  if (!mime->empty()) t.meta[core::meta::kContentType] = *mime;
  if (!req.cookies_policy.empty()) t.options.cookies_policy = req.cookies_policy;
  return ValidateOptions(t.options);
}

// Sensitive headers and cookies move to the secrets; so does the referer when it is not to be
// stored.
core::Result<void> SetSecrets(const core::Settings& s, const core::AddRequest& req,
                              core::Task& t) {
  auto headers = SplitHeaders("headers", {&t.options.headers.value(), &req.headers});
  if (!headers) return core::Fail(headers.error());
  t.options.headers = std::move(headers->ordinary);
  auto secrets = std::make_shared<core::TaskSecrets>();
  secrets->headers = std::move(headers->sensitive);
  auto cookies = CleanCookies(req.cookies);
  if (!cookies) return core::Fail(cookies.error());
  secrets->cookies = std::move(*cookies);
  if (!s.privacy.store_referer && !t.referer.empty()) {
    secrets->headers["Referer"] = t.referer;
    t.referer.clear();
    t.page_url.clear();
  }
  if (!core::IsEmpty(secrets.get())) {
    t.secrets = secrets;
    t.has_secrets = true;
  }
  return {};
}

core::Result<std::string> DedupePolicy(const core::Settings& s, const core::AddRequest& req) {
  std::string policy = !req.dedupe.empty() ? req.dedupe : s.downloads.duplicate_policy;
  if (!policy.empty() && policy != "skip" && policy != "ask" && policy != "allow") {
    return core::Fail(core::InvalidError("dedupe", "must be skip, ask or allow"));
  }
  return policy;
}

// The first duplicate check, on the url as given: skip refuses, the others warn.
core::Result<void> CheckGivenURL(const FindURLFn& find, const std::string& policy,
                                 core::Task& t) {
  if (t.url.empty()) return {};
  auto hit = find(t.url);
  if (!hit) return core::Fail(hit.error());
  if (!hit->empty()) {
    if (policy == "skip") return core::Fail(core::Error(std::make_shared<DuplicateError>(*hit)));
    AddWarning(t, "duplicate_url");
  }
  return {};
}

// The second check, for skip only, when the preparers changed what the url means.
core::Result<void> CheckPreparedURL(const FindURLFn& find, const std::string& policy,
                                    const std::string& first_norm, const core::Task& t) {
  if (policy != "skip" || t.url.empty()) return {};
  std::string norm = store::NormalizeURL(t.url);
  if (norm == first_norm) return {};
  auto hit = find(t.url);
  if (!hit) return core::Fail(hit.error());
  if (!hit->empty()) return core::Fail(core::Error(std::make_shared<DuplicateError>(*hit)));
  return {};
}

core::StringMap EngineKeys(const core::StringMap& meta) {
  core::StringMap reserved;
  for (const auto& [k, v] : meta) {
    if (EngineKey(k)) reserved[k] = v;
  }
  return reserved;
}

// Puts back what the engine wrote, dropping any engine key a preparer set.
void RestoreEngineKeys(core::StringMap& meta, const core::StringMap& reserved) {
  for (auto it = meta.begin(); it != meta.end();) {
    it = EngineKey(it->first) ? meta.erase(it) : std::next(it);
  }
  meta.insert(reserved.begin(), reserved.end());
}

// A name the document gave stays, as a name the user gave does.
void LockDocumentName(core::Task& t) {
  if (t.meta.contains(core::meta::kNameLocked) || core::TrimSpace(t.name).empty()) return;
  auto src = t.meta.find(core::meta::kNameSource);
  if (src != t.meta.end() && src->second == "document") t.meta[core::meta::kNameLocked] = "1";
}

void SetInitialStatus(core::Task& t, bool deps_done, bool start, core::Time now) {
  if (t.scheduled_at && *t.scheduled_at > now) {
    t.status = core::Status::kScheduled;
  } else if (deps_done) {
    t.status = start ? core::Status::kQueued : core::Status::kPaused;
  } else {
    t.status = core::Status::kWaiting;
    t.wait_reason = core::WaitReason::kDependencies;
  }
}

}  // namespace

core::Result<internal::Adding::PendingAdd> internal::Adding::PrepareAdd(
    const core::Context& ctx, const URLFinder& find, const std::set<core::TaskID>& pending,
    const core::AddRequest& original) {
  if (auto r = queues_.EnsureLoaded(ctx); !r) return core::Fail(r.error());
  // The preparers receive and may change this copy.
  core::AddRequest req = original;
  auto settings = cfg_.Current();
  const core::Settings& s = *settings;
  core::Time now = clock_.Now();

  // 1. The request's fields, each checked in turn.
  auto t = NewTask(req, now);
  if (ctx.ForRemoteCaller()) t->meta[core::meta::kRemoteCaller] = "1";
  if (auto r = CheckDocuments(req); !r) return core::Fail(r.error());
  if (auto r = SetAddress(hooks_, s, req, *t); !r) return core::Fail(r.error());
  if (auto r = SetPlacement(s, req, *t); !r) return core::Fail(r.error());
  if (auto r = SetOrigin(req, *t); !r) return core::Fail(r.error());
  if (auto r = SetSecrets(s, req, *t); !r) return core::Fail(r.error());

  PendingAdd add;
  // From here on every failure removes the document copies.
  auto fail = [&](core::Error err) -> core::Result<PendingAdd> {
    RemoveFiles(add.written);
    return core::Fail(std::move(err));
  };
  // 2. The document copies.
  if (!req.torrent_file.empty()) {
    auto p = WriteMetaFile("torrents", t->id + ".torrent", req.torrent_file);
    if (!p) return fail(p.error());
    add.written.push_back(*p);
    t->meta[core::meta::kTorrentFile] = *p;
  } else if (!req.metalink_file.empty()) {
    auto p = WriteMetaFile("metalink", t->id + ".meta4", req.metalink_file);
    if (!p) return fail(p.error());
    add.written.push_back(*p);
    t->meta[core::meta::kMetalinkFile] = *p;
  }

  // 3. Duplicates of the url as given, and its credential.
  auto policy = DedupePolicy(s, req);
  if (!policy) return fail(policy.error());
  std::string first_norm = t->url.empty() ? "" : store::NormalizeURL(t->url);
  if (auto r = CheckGivenURL(find, *policy, *t); !r) return fail(r.error());
  if (auto r = CheckCredential(ctx, "options.credentialId", t->options.credential_id, t->url); !r) {
    return fail(r.error());
  }

  // 4. The preparers; what the engine wrote is kept apart so that they cannot forge or remove
  // reserved keys.
  core::StringMap reserved = EngineKeys(t->meta);
  if (auto r = RunPreparers(ctx, *t, req); !r) return fail(r.error());
  RestoreEngineKeys(t->meta.edit(), reserved);

  // 5. What the preparers changed, checked again.
  if (auto r = Revalidate(ctx, *t, s); !r) return fail(r.error());
  if (auto r = CheckCredential(ctx, "options.credentialId", t->options.credential_id, t->url); !r) {
    return fail(r.error());
  }
  SealURLPasswords(*t);
  if (auto r = CheckPreparedURL(find, *policy, first_norm, *t); !r) return fail(r.error());
  LockDocumentName(*t);
  if (!core::IsEmpty(t->secrets.get()) && !store_.HasCipher()) {
    AddWarning(*t, "secrets_not_stored");
  }

  // 6. The status it starts in.
  auto done = DepsCompleted(ctx, t->depends_on, pending);
  if (!done) return fail(done.error());
  bool start = req.start.value_or(s.downloads.auto_start);
  SetInitialStatus(*t, *done, start, now);
  add.t = std::move(t);
  add.policy = *policy;
  add.notify = s.general.notifications.on_add;
  add.start = start;
  add.norm = add.t->url.empty() ? "" : store::NormalizeURL(add.t->url);
  return add;
}

void internal::Adding::RelinkSequential(const core::Context& ctx, PendingAdd& add,
                                        const core::TaskID& pred,
                                        const std::set<core::TaskID>& pending) {
  core::Task& t = *add.t;
  auto& deps = t.depends_on;
  auto old = std::find(deps.begin(), deps.end(), add.seq_prev);
  if (pred.empty() || std::find(deps.begin(), deps.end(), pred) != deps.end()) {
    if (old != deps.end()) deps.erase(old);
  } else if (old != deps.end()) {
    *old = pred;
  }
  add.seq_prev = pred;
  if (t.status != core::Status::kWaiting || t.wait_reason != core::WaitReason::kDependencies) {
    return;
  }
  auto done = DepsCompleted(ctx, deps, pending);
  if (!done || !*done) return;
  t.wait_reason = core::WaitReason::kNone;
  t.status = add.start ? core::Status::kQueued : core::Status::kPaused;
}

void internal::Adding::CommitAdds(const core::Context& ctx, std::vector<PendingAdd>& adds) {
  if (adds.empty()) return;
  // Once written, a new task can be found in the store before it is live. A change made then
  // would load a second entry of it from the store, which the publish below replaces: the
  // change would be lost. Every new id is held until its entry is live, as changes take it.
  std::vector<KeyedMutex::Unlock> held;
  held.reserve(adds.size());
  for (const auto& a : adds) held.push_back(table_.id_locks().Lock(a.t->id));
  ScopeExit release([&] {
    for (auto& unlock : held) unlock();
  });
  core::MutexLock add_lock(add_mu_);
  auto fail_all = [&](const core::Error& err) {
    for (auto& a : adds) {
      if (!a.err && !a.entry) a.err = err;
    }
  };
  auto cleanup = [&] {
    for (auto& a : adds) {
      if (a.err) RemoveFiles(a.written);
    }
  };
  if (auto open = check_open_(); !open) {
    fail_all(open.error());
    cleanup();
    return;
  }

  std::vector<std::string> skip_urls;
  for (const auto& a : adds) {
    if (a.policy == "skip" && !a.t->url.empty()) skip_urls.push_back(a.t->url);
  }
  std::map<std::string, core::TaskID> stored;
  if (!skip_urls.empty()) {
    auto failed = FailedInMemory();
    auto found = store_.Tasks().FindByURLs(ctx, skip_urls);
    if (!found) {
      fail_all(found.error());
      cleanup();
      return;
    }
    stored = std::move(*found);
    for (auto it = stored.begin(); it != stored.end();) {
      if (!failed.contains(it->second)) {
        ++it;
        continue;
      }
      auto again = FindURL(ctx, it->first);
      if (!again) {
        fail_all(again.error());
        cleanup();
        return;
      }
      if (again->empty()) {
        it = stored.erase(it);
      } else {
        it->second = *again;
        ++it;
      }
    }
  }

  std::map<std::string, core::TaskID> taken;
  std::vector<PersistItem> items;
  std::vector<PendingAdd*> kept;
  std::map<core::TaskID, core::TaskID> dropped;  // a dropped add's id to its own predecessor
  std::set<core::TaskID> pending;
  for (auto& a : adds) {
    // A chain goes on past a link dropped here, from what that link itself waited for.
    if (auto d = dropped.find(a.seq_prev); !a.seq_prev.empty() && d != dropped.end()) {
      RelinkSequential(ctx, a, d->second, pending);
    }
    if (a.policy == "skip" && !a.norm.empty()) {
      auto it = stored.find(a.norm);
      auto mine = taken.find(a.norm);
      if (it != stored.end() || mine != taken.end()) {
        a.err = core::Error(
            std::make_shared<DuplicateError>(it != stored.end() ? it->second : mine->second));
        dropped[a.t->id] = a.seq_prev;
        continue;
      }
    }
    if (!a.norm.empty()) taken.emplace(a.norm, a.t->id);
    pending.insert(a.t->id);
    items.push_back(PersistItem{.entry = nullptr, .t = a.t->Clone(), .ver = 1});
    a.entry = std::make_shared<Entry>(std::move(a.t));
    kept.push_back(&a);
  }
  if (kept.empty()) {
    cleanup();
    return;
  }
  if (auto r = writer_.Write(ctx, std::move(items)); !r) {
    for (auto* a : kept) {
      a->err = r.error();
      a->entry.reset();
    }
    cleanup();
    return;
  }

  if (stage_hook_) stage_hook_(kStageAddStored);
  std::vector<core::Task> published;
  {
    core::MutexLock lock(table_.mu());
    for (auto* a : kept) {
      table_.MakeLiveLocked(a->entry);
      a->ret = Public(*a->entry->t, false);
      published.push_back(a->ret);
      // Published before mu_ is released: once the entry is live the scheduler may start it, and
      // a client must see the task added before any progress of it.
      core::Event ev;
      ev.type = core::kEventTaskAdded;
      ev.task_id = a->ret.id;
      ev.task = a->ret;
      bus_.Publish(std::move(ev));
    }
    // The scheduler's dependency cache is stale once new tasks are live.
    scheduler_.DepsChangedLocked();
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    const core::Task& t = published[i];
    if (kept[i]->notify) Notify(core::kLevelInfo, "Download added", t.name, t.id, "");
    logs_.Add(t.id, "info", "task added",
              {{"url", security::RedactURL(t.url)},
               {"status", std::string(core::ToString(t.status))},
               {"source", t.source}});
  }
  cleanup();
  scheduler_.Kick();
}

void internal::Adding::Notify(std::string_view level, std::string_view title, std::string_view body,
                              const core::TaskID& task_id, std::string_view action) {
  bus_.Publish(NotificationEvent(level, title, body, task_id, action));
}

}  // namespace dovrik::engine
