// The group expansion: the further files of a document become add requests that inherit the
// parent's settings and are added in slices, grouped, once the parent task exists.

#include <algorithm>
#include <chrono>
#include <map>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/httpdl/names.h"
#include "protocol/metalink/internal/fields.h"
#include "protocol/metalink/internal/preparer.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::metalink {

namespace {

constexpr size_t kMaxGroupName = 128;
// The wait for the parent doubles from the first value up to the second: 5, 10, 20 and so on to
// 320, then 500 ms.
constexpr auto kFirstPoll = std::chrono::milliseconds(5);
constexpr auto kMaxPoll = std::chrono::milliseconds(500);

// Ignores ASCII case. A text that is nothing but the suffix is left alone, so ".meta4" stays
// ".meta4" and a name is never emptied here.
bool RemoveSuffixFold(std::string& text, std::string_view suffix) {
  if (text.size() <= suffix.size()) return false;
  if (!core::EqualFoldAscii(std::string_view(text).substr(text.size() - suffix.size()), suffix)) {
    return false;
  }
  text.resize(text.size() - suffix.size());
  return true;
}

// The suffixes are tried once each in this order: "a.metalink.meta4" becomes "a", but
// "a.meta4.metalink" becomes "a.meta4".
std::string WithoutDocumentExtension(std::string_view name) {
  std::string out = internal::Trim(name);
  RemoveSuffixFold(out, ".meta4");
  RemoveSuffixFold(out, ".metalink");
  return out;
}

core::Attr Str(std::string key, std::string value) {
  return core::Attr(std::move(key), core::Value(std::move(value)));
}
core::Attr Num(std::string key, size_t value) {
  return core::Attr(std::move(key), core::Value(static_cast<int64_t>(value)));
}

}  // namespace

// Takes the first source that gives a name: the request, the document's URL, the top folder common
// to its files, then a fixed word. The length limit is applied last, whichever source was used.
std::string GroupName(const core::AddRequest& request, const Metalink& document,
                      std::string_view document_url) {
  std::string name = WithoutDocumentExtension(request.name);
  if (name.empty() && !document_url.empty()) {
    if (auto u = core::ParseURL(document_url)) {
      name = WithoutDocumentExtension(httpdl::FilenameFromURL(&*u));
    }
  }
  if (name.empty() && !document.files.empty()) {
    std::string first;
    bool shared = true;
    // "pkg/a.iso" and "pkg/sub/b.iso" give "pkg"; one file without a folder, or under another top
    // folder, rules this source out.
    for (const File& f : document.files) {
      size_t slash = f.name.find('/');
      if (slash == std::string::npos) {
        shared = false;
        break;
      }
      std::string_view top = std::string_view(f.name).substr(0, slash);
      if (first.empty()) first = top;
      if (top != first) {
        shared = false;
        break;
      }
    }
    if (shared) name = first;
  }
  if (name.empty()) name = "Metalink";
  return internal::Clip(name, kMaxGroupName);
}

// Builds the add request of one file. Its links, name, hash and size come from the plan, its
// queue, tags and schedule from the parent task, and its options, category and start choice from
// the original request.
core::AddRequest Item(const ItemContext& c, const FilePlan& plan, const core::Logger& log) {
  const core::Task& parent = *c.parent;
  const core::AddRequest& req = *c.request;
  core::AddRequest r;
  r.url = plan.primary;
  r.mirrors = plan.mirrors;
  r.kind = plan.kind;
  r.name = plan.base;
  r.priority = parent.priority;
  r.queue_id = parent.queue_id;
  r.tags = parent.tags;
  r.depends_on = parent.depends_on;
  r.scheduled_at = parent.scheduled_at;
  r.source = parent.source;
  r.referer = parent.referer;
  r.page_url = parent.page_url;
  r.category = req.category;
  r.dedupe = req.dedupe;
  r.start = req.start;
  r.options = req.options.Clone();
  // These parts of the cloned options are not inherited. A checksum left in place would be checked
  // against a different file, so only the file's own first hash is set.
  r.options.media.reset();
  r.options.torrent.reset();
  r.options.checksum.reset();
  if (!plan.file->hashes.empty()) r.options.checksum = plan.file->hashes.front();
  // A size that is not positive is passed on as 0.
  r.size = plan.file->size > 0 ? plan.file->size : 0;
  auto u = core::ParseURL(plan.primary);
  // Cookies and request headers go along only when the primary link is on the document's host, or
  // when no document host is known. For a document from example.org, a file on cdn.example.org
  // counts as outside: it gets neither, loses the credential id and keeps only what PlainHeaders
  // lets through.
  bool in_scope =
      c.document_host.empty() || (u && core::EqualFoldAscii(u->Hostname(), c.document_host));
  if (in_scope) {
    r.cookies = req.cookies;
    r.headers = req.headers;
  } else {
    r.options.credential_id.clear();
    r.options.headers = PlainHeaders(r.options.headers);
  }
  bool placed = false;
  if (!plan.dir.empty()) {
    // A refused sub-directory does not drop the file; it is logged and the choice of folder below
    // applies instead.
    auto joined = security::SafeJoin(c.dir, PlatformPath(plan.dir));
    if (joined) {
      r.dir = std::move(*joined);
      placed = true;
    } else {
      log.Warn("metalink sub-directory refused",
               {Str("dir", plan.dir), Str("error", joined.error().Message())});
    }
  }
  // When the folder was not named, r.dir is left unset instead of passing c.dir on as if it had
  // been chosen.
  if (!placed && c.dir_named) r.dir = c.dir;
  return r;
}

// Hands the expansion to a thread of its own, so the caller does not wait for the parent task or
// the adds. closed_ is checked under the same lock that guards the list of workers, so none is
// started once it is set.
void Preparer::Schedule(Expansion e) {
  std::lock_guard lock(mu_);
  if (closed_) {
    log_.Warn("closing: the other files of the metalink are not added",
              {Str("task", e.parent), Num("files", e.requests.size())});
    return;
  }
  // Finished expansions are joined here, so a long-lived daemon keeps no dead threads.
  std::erase_if(workers_, [](Worker& w) {
    // The flag is the last thing a worker sets, so joining it under the lock waits only for the
    // thread to return.
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  // Shared by the thread and its Worker entry, so the flag does not depend on where the entry lies
  // in the list.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{.thread = std::thread([this, e = std::move(e), done] {
                              AddLater(e);
                              done->store(true);
                            }),
                            .done = done});
}

// Polls until the task exists. False means either that the context ended or that parent_wait ran
// out; AddLater tells them apart through ctx_.Err().
bool Preparer::WaitParent(const core::TaskID& id) {
  using Clock = core::Context::Clock;
  const auto until = Clock::now() + opts_.parent_wait;
  core::Duration delay = kFirstPoll;
  while (!opts_.manager->GetTask(id)) {
    // Capped at the limit: with a wait of 12 ms the polls sleep until 5 ms and then until 12, not
    // 15.
    auto next = std::min(Clock::now() + delay, until);
    if (ctx_.WaitUntil(next)) return false;
    if (Clock::now() >= until) return false;
    delay = std::min<core::Duration>(delay * 2, kMaxPoll);
  }
  return true;
}

// True only when this call added the tag. A tag already present gives false, which keeps AddLater
// from removing a tag it did not set.
bool Preparer::MarkParent(const core::TaskID& id) {
  auto t = opts_.manager->GetTask(id);
  if (!t) return false;
  if (std::find(t->tags.begin(), t->tags.end(), kIncompleteTag) != t->tags.end()) return false;
  // The patch carries the whole list, so the existing tags must be copied into it.
  std::vector<std::string> tags = t->tags;
  tags.emplace_back(kIncompleteTag);
  core::TaskPatch patch;
  patch.tags = std::move(tags);
  if (auto r = opts_.manager->UpdateTask(ctx_, id, patch); !r) {
    if (!ctx_.Err()) {
      log_.Warn("tagging the metalink task failed",
                {Str("task", id), Str("error", r.error().Message())});
    }
    return false;
  }
  return true;
}

void Preparer::UnmarkParent(const core::TaskID& id) {
  // Read again instead of reusing the list from the tagging, so that tags changed while the slices
  // were added are kept.
  auto t = opts_.manager->GetTask(id);
  if (!t) return;
  std::vector<std::string> tags = t->tags;
  if (std::erase(tags, std::string(kIncompleteTag)) == 0) return;
  core::TaskPatch patch;
  patch.tags = std::move(tags);
  if (auto r = opts_.manager->UpdateTask(ctx_, id, patch); !r && !ctx_.Err()) {
    log_.Warn("untagging the metalink task failed",
              {Str("task", id), Str("error", r.error().Message())});
  }
}

// Runs on the worker's thread: waits for the parent, tags it, adds the requests slice by slice,
// publishes the outcome and takes the tag off if nothing failed. When the context ends midway it
// returns without publishing, and a tag it has set stays on the parent.
void Preparer::AddLater(const Expansion& e) {
  if (!WaitParent(e.parent)) {
    if (ctx_.Err()) return;
    log_.Warn("the metalink task was not added: its other files are dropped",
              {Str("task", e.parent), Num("files", e.requests.size())});
    return;
  }
  core::MetalinkFiles outcome{.group_id = e.group_id, .skipped = e.listed};
  // The batch names its items by redacted link only; the file names come back through them.
  std::multimap<std::string, std::string> names;
  // Different files can share one redacted link, hence a multimap with an entry for each request.
  for (size_t i = 0; i < e.requests.size(); ++i) {
    names.emplace(security::RedactURL(e.requests[i].url), e.names[i]);
  }
  auto name_of = [&](const std::string& url) {
    auto it = names.find(url);
    if (it == names.end()) return std::string();
    // Each lookup uses up its entry, so two items with the same redacted link do not both get the
    // first name. An unknown link gives an empty name.
    std::string name = std::move(it->second);
    names.erase(it);
    return name;
  };
  // Tagged before the first slice: requests of slices not yet added when the expansion is
  // stopped are lost, and the tag is what tells the user so. It comes off once all went in.
  bool tagged = !e.requests.empty() && MarkParent(e.parent);
  if (ctx_.Err()) return;
  std::string& group_id = outcome.group_id;
  size_t failed = 0;
  std::string first_error;
  // The last slice may be shorter: if kSliceSize were 100, 250 requests would go in as 100, 100
  // and 50.
  for (size_t at = 0; at < e.requests.size(); at += kSliceSize) {
    size_t end = std::min(e.requests.size(), at + kSliceSize);
    core::BatchAddRequest batch;
    batch.items.assign(e.requests.begin() + static_cast<std::ptrdiff_t>(at),
                       e.requests.begin() + static_cast<std::ptrdiff_t>(end));
    batch.group_id = group_id;
    // The name is sent only until a slice returns a group id; later slices join by that id, so the
    // files do not end up in several groups.
    if (group_id.empty()) batch.group_name = e.group_name;
    batch.dedupe = e.dedupe;
    batch.start = e.start;
    core::Result<core::BatchAddResult> r = core::Fail(core::Error());
    if (e.remote_caller) {
      auto [remote, cancel] = core::WithRemoteCaller(ctx_);
      r = opts_.manager->AddTasks(remote, batch);
      cancel();
    } else {
      r = opts_.manager->AddTasks(ctx_, batch);
    }
    if (!r) {
      // A stop is not a failure of the files, so it is neither counted nor reported.
      if (ctx_.Err()) return;
      // A refused call fails its whole slice, and each of its requests is listed by name; the loop
      // still goes on with the next slice.
      failed += end - at;
      if (first_error.empty()) first_error = r.error().Message();
      for (size_t i = at; i < end; ++i) {
        outcome.errors.push_back(
            core::FileError{.name = e.names[i],
                            .url = security::RedactURL(e.requests[i].url),
                            .error = security::RedactString(r.error().Message())});
      }
      continue;
    }
    failed += r->errors.size();
    if (first_error.empty() && !r->errors.empty()) first_error = r->errors.front().error;
    // Runs for the first slice that yields an id. If the parent cannot join, that is only logged
    // and the files stay in the group.
    if (group_id.empty() && !r->group_id.empty()) {
      group_id = r->group_id;
      core::TaskPatch patch;
      patch.group_id = group_id;
      if (auto u = opts_.manager->UpdateTask(ctx_, e.parent, patch); !u && !ctx_.Err()) {
        log_.Warn(
            "the metalink task could not join its group",
            {Str("task", e.parent), Str("group", group_id), Str("error", u.error().Message())});
      }
    }
    log_.Info("metalink files added", {Str("task", e.parent), Num("added", r->tasks.size()),
                                       Num("skipped", r->skipped.size()),
                                       Num("failed", r->errors.size()), Str("group", group_id)});
    for (auto& t : r->tasks) {
      // The name is not needed here, but its entry must be used up, or a skipped or failed item
      // with the same link could receive it.
      name_of(security::RedactURL(t.url));
      outcome.tasks.push_back(std::move(t));
    }
    for (const auto& k : r->skipped) {
      // A duplicate is reported as skipped with the id of the existing task; an item skipped for
      // another reason is reported as an error.
      if (k.reason == "duplicate") {
        outcome.skipped.push_back(
            core::ListedFile{.name = name_of(k.url), .url = k.url, .existing_id = k.existing_id});
      } else {
        outcome.errors.push_back(
            core::FileError{.name = name_of(k.url), .url = k.url, .error = k.reason});
      }
    }
    for (const auto& x : r->errors) {
      outcome.errors.push_back(core::FileError{
          .name = name_of(x.url), .url = x.url, .error = security::RedactString(x.error)});
    }
  }
  if (ctx_.Err()) return;
  Tell(e.parent, std::move(outcome));
  if (failed > 0) {
    log_.Warn("some files of the metalink could not be added",
              {Str("task", e.parent), Num("failed", failed),
               Str("error", security::RedactString(first_error))});
    // Covers a first attempt at tagging that did not succeed; if the tag is already there,
    // MarkParent changes nothing.
    if (!tagged) MarkParent(e.parent);
    return;
  }
  if (tagged) UnmarkParent(e.parent);
}

// Publishes the outcome as JSON under the parent's id; without an event sink it does nothing.
void Preparer::Tell(const core::TaskID& parent, core::MetalinkFiles outcome) {
  if (opts_.events == nullptr) return;
  core::Event ev;
  ev.type = core::kEventMetalinkFiles;
  ev.task_id = parent;
  ev.data = std::make_shared<const core::Json>(core::ToJson(outcome));
  opts_.events->Publish(std::move(ev));
}

}  // namespace dovrik::metalink
