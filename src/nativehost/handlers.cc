// The message handlers: each decodes its payload, checks it, calls the daemon through the host's
// shared client and returns the answer.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/errors.h"
#include "client/ui_opener.h"
#include "config/instance.h"
#include "core/cookie_source.h"
#include "core/json.h"
#include "core/text.h"
#include "nativehost/capture.h"
#include "nativehost/client_errors.h"
#include "nativehost/internal/host_state.h"
#include "nativehost/payload.h"
#include "nativehost/wire_error.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::nativehost::internal {

namespace {

using core::Attr;
using Answer = core::Result<ReplyValue>;

constexpr size_t kMaxCandidates = 5;
constexpr size_t kMaxStreams = 12;
constexpr size_t kMaxToolNames = 8;
constexpr int64_t kStatusTasks = 20;
constexpr auto kOpenerTimeout = std::chrono::seconds(30);

core::Error BadRequestError(std::string message) {
  return NewHostError("bad_request", std::move(message));
}

Answer Json(core::Json value) { return ReplyValue{.json = std::move(value)}; }
Answer Empty() { return ReplyValue{}; }

// Fails unless the payload is absent or an object.
core::Result<void> NoMembers(std::string_view payload) {
  auto obj = PayloadObject(payload);
  if (!obj) return core::Fail(obj.error());
  return {};
}

struct HelloPayload {
  std::string extension_version;
  std::string browser;
  template <class V>
  void Fields(V& v) {
    v("extensionVersion", extension_version);
    v("browser", browser);
  }
};

struct URLPayload {
  std::string url;
  std::string cookies;
  std::string referer;
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("cookies", cookies);
    v("referer", referer);
  }
};

struct MediaInfoPayload {
  std::string url;
  std::string cookies;
  std::string referer;
  std::string cookies_policy;
  std::string user_agent;
  std::vector<std::string> candidates;
  std::vector<core::MediaStream> streams;
  std::optional<core::MediaHint> hint;
  template <class V>
  void Fields(V& v) {
    v("url", url);
    v("cookies", cookies);
    v("referer", referer);
    v("cookiesPolicy", cookies_policy);
    v("userAgent", user_agent);
    v("candidates", candidates);
    v("streams", streams);
    v("hint", hint);
  }
};

struct NamesPayload {
  std::vector<std::string> names;
  template <class V>
  void Fields(V& v) {
    v("names", names);
  }
};

struct ControlPayload {
  std::string action;
  std::string task_id;
  template <class V>
  void Fields(V& v) {
    v("action", action);
    v("taskId", task_id);
  }
};

struct ShowAppPayload {
  std::string view;
  std::string url;
  std::string task_id;
  template <class V>
  void Fields(V& v) {
    v("view", view);
    v("url", url);
    v("taskId", task_id);
  }
};

Answer Hello(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<HelloPayload>(payload);
  if (!p) return core::Fail(p.error());
  h.log().Info("hello from the extension",
               {Attr("extensionVersion", core::CutUtf8(p->extension_version, 32)),
                Attr("browser", core::CutUtf8(p->browser, 32))});
  core::Json result = {
      {"appVersion", h.opts().version}, {"apiVersion", 1}, {"daemonRunning", false}};
  std::optional<core::BrowserSettings> browser;
  auto done = h.WithRunningClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto health = c->Health(ctx);
    if (!health) return core::Fail(health.error());
    if (!health->version.empty()) result["appVersion"] = health->version;
    auto settings = c->Settings().GetSettings(ctx);
    if (!settings) return core::Fail(settings.error());
    browser = settings->browser;
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) {
    if (!core::Is(err, config::ErrDaemonNotRunning) && !IsDaemonUnreachable(err) &&
        !IsTokenInvalid(err)) {
      return core::Fail(err);
    }
    h.log().Info("daemon unavailable", {Attr("error", security::RedactString(err.Message()))});
  } else {
    result["daemonRunning"] = true;
    result["settings"] = core::ToJson(*browser);
  }
  result["features"] = core::Json::array({"media.ladder", "media.streams", "media.tools"});
  return Json(std::move(result));
}

Answer GetConfig(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  if (auto r = NoMembers(payload); !r) return core::Fail(r.error());
  auto s = h.Settings(ctx);
  if (!s) return core::Fail(s.error());
  return Json(core::ToJson(s->browser));
}

Answer SetConfig(Host& h, const core::Context& ctx, std::string_view payload, uint64_t seq) {
  auto members = PayloadObject(payload);
  if (!members) return core::Fail(members.error());
  if (members->empty()) return GetConfig(h, ctx, payload, seq);
  const std::string patch = core::DumpJson(core::Json{{"browser", *members}});
  core::BrowserSettings browser;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto s = c->Settings().PatchSettings(ctx, patch);
    if (!s) return core::Fail(s.error());
    browser = s->browser;
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  return Json(core::ToJson(browser));
}

Answer Probe(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<URLPayload>(payload);
  if (!p) return core::Fail(p.error());
  auto url = CheckURL("url", p->url, true);
  if (!url) return core::Fail(url.error());
  auto referer = CheckURL("referer", p->referer, false);
  if (!referer) return core::Fail(referer.error());
  core::ProbeRequest req;
  req.url = url->url;
  req.cookies = core::TrimSpace(p->cookies);
  req.referer = referer->url;
  std::optional<core::ProbeResult> probe;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto r = c->Tasks().Probe(ctx, req);
    if (!r) return core::Fail(r.error());
    probe = std::move(*r);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  return ReplyValue{.fit = std::make_unique<ProbeResultFit>(std::move(probe))};
}

Answer MediaInfo(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<MediaInfoPayload>(payload);
  if (!p) return core::Fail(p.error());
  auto url = CheckURL("url", p->url, true);
  if (!url) return core::Fail(url.error());
  auto referer = CheckURL("referer", p->referer, false);
  if (!referer) return core::Fail(referer.error());
  if (p->candidates.size() > kMaxCandidates) {
    return core::Fail(
        BadRequestError(fmt::format("candidates: at most {} candidate URLs", kMaxCandidates)));
  }
  if (p->streams.size() > kMaxStreams) {
    return core::Fail(BadRequestError(fmt::format("streams: at most {} streams", kMaxStreams)));
  }
  client::MediaInfoRequest req{.url = url->url,
                               .cookies = std::string(core::TrimSpace(p->cookies)),
                               .referer = referer->url,
                               .playlist = true,
                               .candidates = p->candidates,
                               .cookies_policy = std::string(core::TrimSpace(p->cookies_policy)),
                               .user_agent = std::string(core::TrimSpace(p->user_agent)),
                               .streams = p->streams,
                               .hint = p->hint};
  std::optional<core::MediaInfo> media;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto r = c->Media().MediaInfo(ctx, req);
    if (!r) return core::Fail(r.error());
    media = std::move(*r);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  return ReplyValue{.fit = std::make_unique<MediaResult>(std::move(media))};
}

Answer MediaTools(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  if (auto res = NoMembers(payload); !res) return core::Fail(res.error());
  core::Json out;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto r = c->Media().MediaTools(ctx);
    if (!r) return core::Fail(r.error());
    out = core::ToJson(*r);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  return Json(std::move(out));
}

Answer MediaToolsInstall(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<NamesPayload>(payload);
  if (!p) return core::Fail(p.error());
  if (p->names.size() > kMaxToolNames) return core::Fail(BadRequestError("names: too many tools"));
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto r = c->Media().InstallMediaTools(ctx, p->names);
    if (!r) return core::Fail(r.error());
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  h.log().Info("media tools installation started",
               {Attr("names", fmt::format("{}", fmt::join(p->names, ",")))});
  return Json({{"started", true}});
}

Answer Status(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  if (auto r = NoMembers(payload); !r) return core::Fail(r.error());
  core::GlobalStats stats;
  core::TaskPage page;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto s = c->Stats(ctx);
    if (!s) return core::Fail(s.error());
    stats = std::move(*s);
    core::TaskFilter filter;
    filter.archived = false;
    filter.sort = "createdAt";
    filter.order = "desc";
    filter.limit = kStatusTasks;
    auto l = c->Tasks().ListTasks(ctx, filter);
    if (!l) return core::Fail(l.error());
    page = std::move(*l);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  stats.history.clear();
  core::Json tasks = core::Json::array();
  for (const core::Task& t : page.tasks) {
    if (static_cast<int64_t>(tasks.size()) >= kStatusTasks) break;
    if (t.id.empty()) continue;
    tasks.push_back({{"id", t.id},
                     {"name", t.name},
                     {"status", core::ToString(t.status)},
                     {"progress", t.Progress()},
                     {"speed", t.speed},
                     {"eta", t.eta},
                     {"size", t.size}});
  }
  return Json({{"stats", core::ToJson(stats)}, {"tasks", std::move(tasks)}});
}

core::Result<void> OpenTaskFile(Host& h, const core::Context& ctx, const std::string& id,
                                bool reveal) {
  return h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto task = c->Tasks().GetTask(ctx, id);
    if (!task) return core::Fail(task.error());
    std::string path = task->path;
    if (path.empty() && !task->dir.empty() && !task->name.empty()) {
      auto joined = security::SafeJoin(task->dir, task->name);
      if (!joined)
        return core::Fail(NewHostError("invalid_state", "the task has no usable file path"));
      path = *joined;
    }
    if (path.empty())
      return core::Fail(NewHostError("invalid_state", "the file is not available yet"));
    if (!reveal) {
      auto r = c->OpenPath(ctx, path);
      if (!r) return core::Fail(r.error());
      return {};
    }
    auto r = c->RevealPath(ctx, path);
    if (!r && core::Is(r.error(), core::ErrNotFound) && !task->dir.empty() && task->dir != path) {
      r = c->RevealPath(ctx, task->dir);
    }
    if (!r) return core::Fail(r.error());
    return {};
  });
}

Answer Control(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<ControlPayload>(payload);
  if (!p) return core::Fail(p.error());
  if (!ValidTaskID(p->task_id)) return core::Fail(BadRequestError("taskId: invalid task id"));
  const std::string& id = p->task_id;
  core::Result<void> done;
  if (p->action == "pause" || p->action == "resume" || p->action == "start" ||
      p->action == "remove") {
    done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
      core::Result<void> r;
      if (p->action == "pause") {
        r = c->Tasks().PauseTask(ctx, id);
      } else if (p->action == "resume") {
        r = c->Tasks().ResumeTask(ctx, id);
      } else if (p->action == "start") {
        r = c->Tasks().StartTask(ctx, id);
      } else {
        r = c->Tasks().RemoveTask(ctx, id, core::RemoveOptions{});
      }
      if (!r) return core::Fail(r.error());
      return {};
    });
  } else if (p->action == "open" || p->action == "reveal") {
    done = OpenTaskFile(h, ctx, id, p->action == "reveal");
  } else {
    return core::Fail(BadRequestError(fmt::format("action: unknown control action {}",
                                                  core::Quote(core::CutUtf8(p->action, 32)))));
  }
  if (!done) return core::Fail(done.error());
  return Empty();
}

Answer ShowApp(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<ShowAppPayload>(payload);
  if (!p) return core::Fail(p.error());
  std::string view(core::TrimSpace(p->view));
  std::string target;
  if (!core::TrimSpace(p->url).empty()) {
    auto url = CheckURL("url", p->url, false);
    if (!url) return core::Fail(url.error());
    if (view.empty()) view = "add";
    if (view != "add") return core::Fail(BadRequestError("url: only the add view takes a url"));
    target = url->url;
  }
  if (view == "task" || view == "confirm") {
    if (!ValidTaskID(p->task_id)) return core::Fail(BadRequestError("taskId: invalid task id"));
    target = p->task_id;
  } else if (!p->task_id.empty()) {
    return core::Fail(BadRequestError("taskId: only the task and confirm views take a task id"));
  }
  if (auto r = h.OpenUI(ctx, view, target); !r) return core::Fail(r.error());
  return Empty();
}

void LogCookiesLeftOut(Host& h, const std::string& url, const std::string& origin) {
  h.log().Info("cookies left out: media.cookiesPolicy is never",
               {Attr("url", security::RedactString(url)), Attr("origin", origin)});
}

core::AddRequest ConfirmationHold(core::AddRequest req) {
  req.start = false;
  std::vector<std::string> tags = req.tags;
  tags.emplace_back(kConfirmTag);
  req.tags = std::move(tags);
  return req;
}

void OpenAddDialogInBackground(Host& h, core::AddRequest req) {
  h.Go([&h, req = std::move(req)] {
    auto [ctx, cancel] = core::WithTimeout(h.run_ctx(), kOpenerTimeout);
    auto done = h.OpenUI(ctx, "add", req.url);
    core::Error err = done ? core::Error() : done.error();
    cancel();
    if (!err || h.run_ctx().IsDone()) return;
    h.log().Warn(
        "cannot open the add dialog: the download is added paused, waiting for its confirmation",
        {Attr("url", security::RedactString(req.url)),
         Attr("error", security::RedactString(err.Message()))});
    const core::AddRequest held = ConfirmationHold(req);
    auto [add_ctx, add_cancel] = core::WithTimeout(h.run_ctx(), kOpenerTimeout);
    core::Task task;
    auto added_result = h.WithClient(add_ctx, [&](const ClientPtr& c) -> core::Result<void> {
      auto t = c->Tasks().AddTask(add_ctx, held);
      if (!t) return core::Fail(t.error());
      task = std::move(*t);
      return {};
    });
    core::Error added = added_result ? core::Error() : added_result.error();
    add_cancel();
    if (added) {
      h.log().Warn("the captured download could not be added either",
                   {Attr("url", security::RedactString(req.url)),
                    Attr("error", security::RedactString(added.Message()))});
      return;
    }
    h.log().Info("download added",
                 {Attr("task", task.id), Attr("url", security::RedactString(req.url)),
                  Attr("source", held.source), Attr("confirm", true)});
  });
}

void OpenUIInBackground(Host& h, std::string view, std::string target) {
  h.Go([&h, view = std::move(view), target = std::move(target)] {
    auto [ctx, cancel] = core::WithTimeout(h.run_ctx(), kOpenerTimeout);
    auto done = h.OpenUI(ctx, view, target);
    core::Error err = done ? core::Error() : done.error();
    cancel();
    if (err) {
      h.log().Warn("cannot open the confirmation dialog: the download waits paused in the list",
                   {Attr("task", target), Attr("error", security::RedactString(err.Message()))});
    }
  });
}

Answer Add(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<AddPayload>(payload);
  if (!p) return core::Fail(p.error());
  auto captured = ToAddRequest(*p);
  if (!captured) return core::Fail(captured.error());
  core::AddRequest& req = captured->request;
  auto settings = h.Settings(ctx);
  if (!settings) return core::Fail(settings.error());
  const Exclusion ex = Excluded(captured->url_host, captured->page_host, settings->browser);
  if (ex.excluded) {
    h.log().Info("download excluded",
                 {Attr("url", security::RedactString(req.url)), Attr("reason", ex.reason)});
    return core::Fail(NewHostError("excluded", ex.reason));
  }
  if (core::WithoutCookiesForOrigin(req, captured->origin, settings->media.cookies_policy)) {
    LogCookiesLeftOut(h, req.url, captured->origin);
  }
  const std::string& policy = settings->downloads.duplicate_policy;
  req.dedupe = policy.empty() || policy == "ask" ? "skip" : policy;
  if (p->show_dialog) {
    OpenAddDialogInBackground(h, req);
    return Json({{"taskId", ""}, {"name", req.name}, {"status", ""}, {"dialog", true}});
  }
  const bool hold = settings->general.show_add_dialog && !p->confirmed;
  if (hold) req = ConfirmationHold(std::move(req));
  core::Task task;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto t = c->Tasks().AddTask(ctx, req);
    if (!t) return core::Fail(t.error());
    task = std::move(*t);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  h.log().Info("download added",
               {Attr("task", task.id), Attr("url", security::RedactString(req.url)),
                Attr("source", req.source), Attr("confirm", hold)});
  if (hold) OpenUIInBackground(h, "confirm", task.id);
  core::Json result = {
      {"taskId", task.id}, {"name", task.name}, {"status", core::ToString(task.status)}};
  if (hold) result["confirm"] = true;
  return Json(std::move(result));
}

Answer AddBatch(Host& h, const core::Context& ctx, std::string_view payload, uint64_t) {
  auto p = DecodePayload<AddBatchPayload>(payload);
  if (!p) return core::Fail(p.error());
  if (p->items.empty()) return core::Fail(BadRequestError("items: at least one item is required"));
  if (p->items.size() > core::kMaxBatchItems) {
    return core::Fail(
        BadRequestError(fmt::format("items: at most {} items per batch", core::kMaxBatchItems)));
  }
  auto page = CheckURL("pageUrl", p->page_url, false);
  if (!page) return core::Fail(page.error());
  core::BatchAddRequest batch;
  batch.group_id = core::TrimSpace(p->group_id);
  if (batch.group_id.empty()) batch.group_name = core::TrimSpace(p->group_name);
  std::vector<std::string> origins;
  bool any_origin = false;
  for (size_t i = 0; i < p->items.size(); ++i) {
    auto item = ToAddRequest(p->items[i]);
    if (!item) {
      return core::Fail(BadRequestError(
          fmt::format("items[{}]: {}", i, ToWire(item.error(), "addBatch").message)));
    }
    if (item->request.page_url.empty()) item->request.page_url = page->url;
    if (item->request.referer.empty()) item->request.referer = page->url;
    any_origin = any_origin || !item->origin.empty();
    origins.push_back(item->origin);
    batch.items.push_back(std::move(item->request));
  }
  if (any_origin) {
    auto settings = h.Settings(ctx);
    if (!settings) return core::Fail(settings.error());
    for (size_t i = 0; i < batch.items.size(); ++i) {
      if (core::WithoutCookiesForOrigin(batch.items[i], origins[i],
                                        settings->media.cookies_policy)) {
        LogCookiesLeftOut(h, batch.items[i].url, origins[i]);
      }
    }
  }
  core::BatchAddResult added;
  auto done = h.WithClient(ctx, [&](const ClientPtr& c) -> core::Result<void> {
    auto r = c->Tasks().AddTasks(ctx, batch);
    if (!r) return core::Fail(r.error());
    added = std::move(*r);
    return {};
  });
  core::Error err = done ? core::Error() : done.error();
  if (err) return core::Fail(err);
  const auto n_added = static_cast<int64_t>(added.tasks.size());
  const auto n_skipped = static_cast<int64_t>(added.skipped.size());
  const auto n_errors = static_cast<int64_t>(added.errors.size());
  h.log().Info("batch added",
               {Attr("added", n_added), Attr("skipped", n_skipped), Attr("errors", n_errors)});
  core::Json result = {{"added", n_added}, {"skipped", n_skipped}, {"errors", n_errors}};
  if (!added.group_id.empty()) result["groupId"] = added.group_id;
  return Json(std::move(result));
}

Answer Subscribe(Host& h, const core::Context& ctx, std::string_view payload, uint64_t seq) {
  return h.Subscribe(ctx, payload, seq);
}

}  // namespace

const std::map<std::string, HandlerFunc, std::less<>>& Handlers() {
  static const auto* table = new std::map<std::string, HandlerFunc, std::less<>>{
      {"hello", Hello},
      {"getConfig", GetConfig},
      {"setConfig", SetConfig},
      {"add", Add},
      {"addBatch", AddBatch},
      {"probe", Probe},
      {"mediaInfo", MediaInfo},
      {"mediaTools", MediaTools},
      {"mediaToolsInstall", MediaToolsInstall},
      {"status", Status},
      {"control", Control},
      {"showApp", ShowApp},
      {"subscribe", Subscribe},
  };
  return *table;
}

}  // namespace dovrik::nativehost::internal
