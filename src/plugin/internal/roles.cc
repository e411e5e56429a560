#include "plugin/internal/roles.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/kind.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "core/url_password.h"
#include "plugin/internal/host.h"
#include "plugin/internal/resolvers.h"
#include "plugin/state_saver.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::plugin {
namespace {

constexpr size_t kShownPathBytes = 200;
constexpr size_t kMessageBytes = 1000;

struct DownloadResult {
  std::vector<std::string> files;
  int64_t size = 0;
  template <class V>
  void Fields(V& v) {
    v("files", files);
    v("size", size);
  }
};

struct PostprocessResult {
  std::vector<std::string> files;
  std::string message;
  template <class V>
  void Fields(V& v) {
    v("files", files);
    v("message", message);
  }
};

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + QuoteJson(items[i]);
  return out + "]";
}

std::string CleanDir(const std::string& dir) {
  std::string out = std::filesystem::path(dir).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::string URLScheme(std::string_view url) {
  static const RE2 pattern("[a-z][a-z0-9+.-]{0,31}");
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme = core::AsciiLower(url.substr(0, colon));
  return RE2::FullMatch(scheme, pattern) ? scheme : std::string();
}

std::string NameFromURL(std::string_view url) {
  auto parsed = core::ParseURL(url);
  if (!parsed) return "download";
  std::string path = parsed->path;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  std::string name;
  if (!path.empty() && path != "." && path != "/") {
    name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  }
  if (name.empty()) name = parsed->Hostname();
  if (name.empty()) name = parsed->opaque;
  return security::SanitizeFilename(name);
}

core::Result<std::vector<std::string>> ValidateOutputs(const std::string& dir,
                                                       const std::vector<std::string>& paths) {
  if (dir.empty() || paths.size() > kMaxResultFiles) return core::Fail(core::Error::New("refused"));
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string rel = path;
    if (path.starts_with('/')) {
      if (!security::IsWithin(dir, path)) return core::Fail(core::Error::New("outside"));
      rel = std::filesystem::path(path).lexically_relative(dir).string();
    }
    auto joined = security::SafeJoin(dir, rel);
    if (!joined) return core::Fail(joined.error());
    struct stat st {};
    if (::lstat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return core::Fail(core::Error::New("not a regular file"));
    }
    out.push_back(std::move(*joined));
  }
  return out;
}

PluginDownloader::PluginDownloader(std::weak_ptr<Host> host, std::string id)
    : host_(std::move(host)), id_(std::move(id)) {}

core::Error PluginDownloader::FailureError(std::string text, bool retryable,
                                           core::Error cause) const {
  auto err = core::NewError(core::ErrorKind::kPlugin, "download",
                            fmt::format("plugin {}: {}", id_, text), std::move(cause));
  err->retryable = retryable;
  return core::Error(err);
}

bool PluginDownloader::Handles(const Host& host, std::string_view url,
                               std::string_view requested) const {
  if (!requested.empty() && requested != id_) return false;
  auto inst = host.Get(id_);
  if (!inst) return false;
  std::string scheme = URLScheme(url);
  return !scheme.empty() && host.Policy().Granted(*inst, "protocol:" + scheme);
}

bool PluginDownloader::CanHandle(const core::Task& task) const {
  auto host = host_.lock();
  return host && task.kind == core::Kind::kPlugin && Handles(*host, task.url, task.options.plugin);
}

core::Result<core::ProbeResult> PluginDownloader::Probe(const core::Context&, const core::Env& env,
                                                        const core::ProbeRequest& request) {
  auto host = host_.lock();
  if (!host || !Handles(*host, request.url, "")) {
    auto err = core::NewError(core::ErrorKind::kUnsupported, "probe",
                              fmt::format("plugin {} is not allowed to handle this URL", id_));
    err->retryable = false;
    return core::Fail(core::Error(err));
  }
  core::ProbeResult out;
  out.url = request.url;
  out.kind = core::Kind::kPlugin;
  out.name = NameFromURL(request.url);
  out.size = -1;
  if (env.settings) {
    if (auto settings = env.settings()) {
      out.category = core::CategoryFor(out.name, "", settings->organize.categories);
    }
  }
  return out;
}

core::Result<core::JobResult> PluginDownloader::Run(const core::Context& ctx,
                                                    const core::Job& job) {
  auto host = host_.lock();
  std::shared_ptr<Instance> inst = host ? host->Get(id_) : nullptr;
  if (!inst) return core::Fail(FailureError("plugin is not installed"));
  const core::Task& task = job.task;
  if (task.kind != core::Kind::kPlugin || !Handles(*host, task.url, task.options.plugin)) {
    return core::Fail(FailureError("the protocol permission for this URL is not granted"));
  }
  auto running = inst->Ensure(ctx);
  if (!running) return core::Fail(ctx.IsDone() ? ctx.Err() : running.error());
  std::string scheme = URLScheme(task.url);
  const auto& schemes = running->caps.schemes;
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    auto err =
        core::NewError(core::ErrorKind::kUnsupported, "download",
                       fmt::format("plugin {} does not announce the {} scheme", id_, scheme));
    err->retryable = false;
    return core::Fail(core::Error(err));
  }
  std::shared_ptr<Process> proc = running->process;
  auto saver = std::make_shared<StateSaver>(job.report);
  auto sink = DownloadSink(job.report, saver);
  if (!proc->RegisterTask(task.id, sink)) {
    return core::Fail(FailureError("a download of this task is already running", true));
  }
  std::string params = fmt::format(R"({{"taskId":{},"url":{},"destDir":{})", QuoteJson(task.id),
                                   QuoteJson(task.url), QuoteJson(job.temp_dir));
  std::string_view saved(reinterpret_cast<const char*>(job.state.data()), job.state.size());
  if (!saved.empty()) {
    if (auto state = ReadJson(saved)) params += ",\"resumeState\":" + DumpJson(*state);
  }
  params += "}";
  job.report->Phase("downloading");

  struct Outcome {
    core::Error err;
    DownloadResult result;
  };
  core::Channel<Outcome> slot(1);
  auto [call_ctx, end_call] = core::WithCancel(core::WithoutCancel(ctx));
  std::thread request([&, call_ctx = call_ctx] {
    Outcome out;
    auto called = proc->CallInto(call_ctx, "download", params, out.result);
    out.err = called ? core::Error() : called.error();
    slot.TrySend(std::move(out));
  });
  std::optional<Outcome> outcome = slot.Receive(ctx);
  core::Error canceled;
  if (!outcome) {
    canceled = ctx.Err();
    const core::Duration grace = host->Tunables().cancel_grace;
    auto [cancel_ctx, done] = core::WithTimeout(core::Context::Background(), grace);
    (void)proc->NotifyPlugin(cancel_ctx, "cancel", "{\"taskId\":" + QuoteJson(task.id) + "}");
    outcome = slot.ReceiveFor(core::Context::Background(), grace);
    if (!outcome) {
      proc->Fatal(fmt::format("did not stop download {} within {} of 'cancel'",
                              ClipText(task.id, 64), core::FormatDuration(grace)));
      proc->WaitDone(core::Context::Background());
      outcome = slot.Receive(core::Context::Background());
    }
    done();
  }
  end_call();
  request.join();
  proc->UnregisterTask(task.id, sink);
  saver->Finish();
  if (canceled) return core::Fail(canceled);
  if (outcome->err) return core::Fail(CallError(id_, "download", outcome->err, {}));
  return Check(job, outcome->result.files);
}

core::Result<core::JobResult> PluginDownloader::Check(const core::Job& job,
                                                      const std::vector<std::string>& files) {
  if (files.empty()) return core::Fail(FailureError("the download returned no file"));
  if (files.size() > kMaxResultFiles)
    return core::Fail(FailureError("the download returned too many files"));
  auto unsafe = [&](const std::string& path) {
    auto err = core::NewError(
        core::ErrorKind::kUnsafePath, "download",
        fmt::format("plugin {} returned a path that is not a regular file inside the task "
                    "directory: {}",
                    id_, ClipText(SanitizeText(path), kShownPathBytes)));
    err->retryable = false;
    return core::Fail(core::Error(err));
  };
  const std::string root = CleanDir(job.temp_dir);
  core::JobResult out;
  for (const std::string& path : files) {
    auto joined = security::SafeJoin(job.temp_dir, path);
    if (!joined || *joined == root) return unsafe(path);
    struct stat st {};
    if (::lstat(joined->c_str(), &st) != 0) {
      return core::Fail(FailureError(fmt::format("returned file {} does not exist",
                                                 ClipText(SanitizeText(path), kShownPathBytes)),
                                     false, core::Error::New(std::strerror(errno))));
    }
    if (!S_ISREG(st.st_mode)) return unsafe(path);
    if (std::find(out.files.begin(), out.files.end(), *joined) != out.files.end()) continue;
    out.files.push_back(*joined);
    out.size += st.st_size;
  }
  job.report->Progress(out.size, out.size);
  out.staged = true;
  if (out.files.size() == 1) out.name = std::filesystem::path(out.files[0]).filename().string();
  return out;
}

core::Result<void> PluginPreparer::Prepare(const core::Context& ctx, core::Task& task,
                                           const core::AddRequest* request) {
  auto host = host_.lock();
  if (!host) return {};
  if (task.kind == core::Kind::kNone) task.kind = core::DetectKind(task.url);
  if (task.kind != core::Kind::kPlugin) {
    if (auto r = ResolveTask(*host, ctx, task, request); !r) return core::Fail(r.error());
  }
  // A resolver may have moved the task to a plugin's scheme.
  if (task.kind != core::Kind::kPlugin) return {};
  std::string scheme = URLScheme(task.url);
  std::string id = host->Roles().ProtocolPlugin(scheme, task.options.plugin);
  if (id.empty()) {
    auto err = core::NewError(
        core::ErrorKind::kUnsupported, "prepare",
        fmt::format("no enabled plugin is allowed to handle {}:// URLs", ClipText(scheme, 32)));
    err->retryable = false;
    return core::Fail(core::Error(err));
  }
  task.options.plugin = id;
  return {};
}

core::Result<void> PluginFinalizer::Finalize(const core::Context& ctx, core::Task& task,
                                             core::FinalizeContext& fc) {
  auto host = host_.lock();
  if (!host) return {};
  auto warn = [&](const std::string& id, const std::string& text) {
    if (!fc.report) return;
    fc.report->Warn("plugin_failed");
    fc.report->Log(static_cast<int>(core::Level::kWarn), fmt::format("plugin {}: {}", id, text),
                   {});
  };
  for (const auto& inst : host->Sorted()) {
    if (!host->Policy().Granted(*inst, "postprocess")) continue;
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    auto running = inst->Ensure(ctx);
    if (!running) {
      warn(inst->ID(), "post-processing skipped: " + running.error().Message());
      continue;
    }
    if (!running->caps.postprocess) continue;
    bool can_read = host->Policy().Granted(*inst, "read:downloads");
    std::string params =
        fmt::format(R"({{"taskId":{},"files":{},"url":{},"name":{})", QuoteJson(task.id),
                    JsonList(can_read ? fc.files : std::vector<std::string>{}),
                    QuoteJson(core::StripURLPassword(task.url)), QuoteJson(task.name));
    if (can_read && !task.dir.empty()) params += ",\"dir\":" + QuoteJson(task.dir);
    params += "}";
    const core::Duration limit = host->Tunables().postprocess_timeout;
    auto [call_ctx, cancel] = core::WithTimeout(ctx, limit);
    PostprocessResult result;
    auto failure_result = running->process->CallInto(call_ctx, "postprocess", params, result);
    core::Error failure = failure_result ? core::Error() : failure_result.error();
    cancel();
    if (failure) {
      if (ctx.IsDone()) return core::Fail(ctx.Err());
      core::Error err = CallError(inst->ID(), "postprocess", failure, limit);
      auto te = core::As<core::TaskError>(err);
      warn(inst->ID(), "post-processing failed: " + (te ? te->message : err.Message()));
      continue;
    }
    if (!result.message.empty() && fc.report) {
      fc.report->Log(static_cast<int>(core::Level::kInfo),
                     fmt::format("plugin {}: {}", inst->ID(),
                                 ClipText(security::RedactString(SanitizeText(result.message)),
                                          kMessageBytes)),
                     {});
    }
    if (result.files.empty()) continue;
    if (!can_read) {
      warn(inst->ID(), "returned files were ignored: read:downloads is not granted");
      continue;
    }
    auto checked = ValidateOutputs(task.dir, result.files);
    if (!checked) {
      warn(inst->ID(), "returned files outside the task directory were ignored");
      continue;
    }
    fc.files = std::move(*checked);
    task.path = fc.files.front();
  }
  return {};
}

std::vector<std::shared_ptr<PluginDownloader>> EngineRoles::Downloaders() {
  std::vector<std::shared_ptr<PluginDownloader>> out;
  for (const auto& inst : host_.Sorted()) {
    const auto& m = inst->GetManifest();
    if (!m || std::none_of(m->permissions.begin(), m->permissions.end(),
                           [](const std::string& p) { return !ProtocolScheme(p).empty(); })) {
      continue;
    }
    std::lock_guard lock(mu_);
    auto& slot = dls_[inst->ID()];
    if (!slot) slot = std::make_shared<PluginDownloader>(host_.weak_from_this(), inst->ID());
    out.push_back(slot);
  }
  return out;
}

std::shared_ptr<core::Preparer> EngineRoles::Preparer() {
  return std::make_shared<PluginPreparer>(host_.weak_from_this());
}

std::shared_ptr<core::Finalizer> EngineRoles::Finalizer() {
  return std::make_shared<PluginFinalizer>(host_.weak_from_this());
}

std::string EngineRoles::ProtocolPlugin(std::string_view scheme, std::string_view preferred) const {
  if (scheme.empty()) return {};
  std::string permission = "protocol:" + std::string(scheme);
  if (!preferred.empty()) {
    auto inst = host_.Get(std::string(preferred));
    return inst && host_.Policy().Granted(*inst, permission) ? inst->ID() : std::string();
  }
  for (const auto& inst : host_.Sorted()) {
    if (host_.Policy().Granted(*inst, permission)) return inst->ID();
  }
  return {};
}

}  // namespace dovrik::plugin
