#include "protocol/xfer/opening.h"

#include <algorithm>

#include "core/errors.h"
#include "core/http_date.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "protocol/xfer/engine.h"
#include "security/safe_path.h"

namespace dovrik::xfer {

bool TakesTask(const core::Task& task, core::Kind kind,
               std::initializer_list<std::string_view> schemes) {
  if (task.kind != core::Kind::kNone && task.kind != kind) return false;
  auto u = core::ParseURL(core::TrimSpace(task.url));
  if (!u) return false;
  const std::string scheme = core::AsciiLower(u->scheme);
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

core::Result<void> BeginRun(const core::Job& job, std::string_view proto) {
  if (job.task.id.empty() || !job.env.http || !job.report) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "probe",
                                     std::string(proto) + ": incomplete job"));
  }
  job.report->Phase("connecting");
  return {};
}

core::Result<void> RetryFromSettings(const core::Context& ctx, const core::Env& env, int64_t cap,
                                     const std::function<core::Result<void>()>& op,
                                     const RetryNote& note) {
  return Retry(ctx, PolicyFromSettings(*SettingsOf(env), cap), op, note);
}

core::Result<core::JobResult> RunOpened(const core::Context& ctx, const core::Job& job,
                                        Opened opened) {
  const core::Task& task = job.task;
  const std::string& name = opened.name;
  if (!name.empty() && name != "/" && name != ".") job.report->Name(name);
  if (opened.remote.mod_time != core::Time{}) {
    const std::string modified = core::FormatHTTPDate(opened.remote.mod_time);
    opened.meta[core::meta::kLastModified] = modified;
    job.report->Meta(core::meta::kLastModified, modified);
  }
  auto settings = SettingsOf(job.env);
  const int max_name = static_cast<int>(settings->security.max_filename_length);

  Params params;
  params.job = job;
  params.proto = std::move(opened.proto);
  params.resource = std::move(opened.resource);
  params.host = std::move(opened.host);
  params.file_name = security::SanitizeFilename(task.name.empty() ? name : task.name, max_name);
  params.remote = opened.remote;
  params.first = std::move(opened.first);
  params.dial = std::move(opened.dial);
  params.connections = WantedConnections(&task, opened.default_connections, *settings);
  params.buffer_size = opened.buffer_size;
  params.meta = std::move(opened.meta);
  return Run(ctx, std::move(params));
}

}  // namespace dovrik::xfer
