#include "protocol/xfer/retry.h"

#include <algorithm>

#include "core/classify.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/sys_error.h"
#include "security/safe_path.h"

namespace dovrik::xfer {

const core::Error ErrConnLimit = core::Error::New("server connection limit reached");
const core::Error ErrPathEscapes = core::Error::New("path escapes the allowed directory");

core::BackoffPolicy RetryPolicy::Backoff() const {
  return {.base = base_delay,
          .max = max_delay,
          .spread = core::Spread::kShareOfDelay,
          .low = 0.75,
          .high = 1.25,
          .limit = kMaxWait,
          .retry_after_limit = kMaxWait};
}

core::Duration Delay(const RetryPolicy& policy, int64_t attempt, core::Duration retry_after) {
  return core::Backoff(policy.Backoff(), attempt, retry_after);
}

core::Result<void> Sleep(const core::Context& ctx, core::Duration d) {
  if (d <= core::Duration::zero()) {
    if (auto err = ctx.Err()) return core::Fail(err);
    return {};
  }
  if (ctx.WaitFor(d)) return core::Fail(ctx.Err());
  return {};
}

std::shared_ptr<const core::Settings> SettingsOf(const core::Env& env) {
  if (env.settings) {
    if (auto s = env.settings()) return s;
  }
  return std::make_shared<const core::Settings>(core::DefaultSettings(""));
}

core::Error DirectoryError(std::string_view host) {
  auto err = core::NewError(core::ErrorKind::kUnsupported, "probe", "directory: use ListDir");
  err->host = std::string(host);
  return core::Error(err);
}

core::Result<core::URL> ParseLink(std::string_view raw, std::string_view protocol) {
  auto parsed = core::ParseURL(core::TrimSpace(raw));
  if (parsed) return parsed;
  core::Error inner = parsed.error();
  if (auto ue = core::As<core::URLError>(inner); ue && ue->err) inner = ue->err;
  return core::Fail(
      core::Error(core::NewError(core::ErrorKind::kInvalidInput, "probe",
                                 "invalid " + std::string(protocol) + " URL", std::move(inner))));
}

RetryPolicy PolicyFromSettings(const core::Settings& settings, int64_t cap) {
  const auto& r = settings.downloads.retry;
  RetryPolicy p;
  p.max_retries = r.max_retries;
  if (cap >= 0 && cap < p.max_retries) p.max_retries = cap;
  p.base_delay = r.base_delay_ms > 0 ? core::Duration(std::chrono::milliseconds(r.base_delay_ms))
                                     : std::chrono::seconds(1);
  p.max_delay = r.max_delay_ms > 0 ? core::Duration(std::chrono::milliseconds(r.max_delay_ms))
                                   : std::chrono::seconds(120);
  p.max_delay = std::max(p.max_delay, p.base_delay);
  return p;
}

RetryNote NoteTo(std::shared_ptr<core::Reporter> report) {
  return [report = std::move(report)](const core::TaskError& err, core::Duration delay) {
    if (!report) return;
    report->Log(static_cast<int>(core::Level::kWarn), "attempt failed, retrying",
                {{"error", err.Message()}, {"delayMs", core::DelayMsText(delay)}});
    report->Retrying(err, delay);
  };
}

core::Result<void> Retry(const core::Context& ctx, const RetryPolicy& policy,
                         const std::function<core::Result<void>()>& op, const RetryNote& note) {
  core::RetryPlan plan{.backoff = policy.Backoff(), .max_retries = policy.max_retries};
  if (note) {
    plan.note = [&note](const core::TaskError& err, int64_t, core::Duration delay) {
      note(err, delay);
    };
  }
  return core::Retry<void>(ctx, plan, op);
}

int64_t WantedConnections(const core::Task* task, int64_t protocol_default,
                          const core::Settings& settings) {
  int64_t n = protocol_default > 0 ? protocol_default : 4;
  const auto& dl = settings.downloads;
  if (task && task->options.connections >= 1) {
    n = task->options.connections;
  } else if (dl.default_connections >= 1 && dl.default_connections <= n) {
    n = dl.default_connections;
  }
  if (task && task->options.max_connections >= 1 && task->options.max_connections < n) {
    n = task->options.max_connections;
  }
  if (dl.max_connections_per_task >= 1 && dl.max_connections_per_task < n) {
    n = dl.max_connections_per_task;
  }
  if (task && task->options.no_segmentation) n = 1;
  return std::max<int64_t>(n, 1);
}

bool LooksLikeConnLimit(std::string_view message) {
  static constexpr std::string_view kPhrases[] = {
      "too many",          "maximum number",      "max sessions",    "max session",
      "max connections",   "max clients",         "max users",       "session limit",
      "connection limit",  "connections limit",   "simultaneous",    "concurrent",
      "already connected", "max login",           "per ip",          "per-ip",
      "maximum sessions",  "maximum connections", "maximum clients", "maximum users",
      "no more than",      "limit reached",       "limit exceeded",
  };
  std::string lower = core::AsciiLower(message);
  for (auto phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<const core::TaskError> ClassifyLocal(const core::Error& err, std::string_view op) {
  if (!err) return nullptr;
  if (auto te = core::As<core::TaskError>(err)) return te;
  auto net = core::ClassifyNetError(err, op, "");
  using K = core::ErrorKind;
  if (net->kind == K::kCanceled || net->kind == K::kDiskFull || net->kind == K::kPermission) {
    return net;
  }
  int code = platform::ErrnoOf(err);
  if (auto sys = core::As<core::SysError>(err); sys && code == 0) code = sys->code;
  bool denied = core::IsPermission(code);
  return core::NewError(denied ? K::kPermission : K::kIO, std::string(op), err.Message(), err);
}

core::Result<std::string> SafeJoin(const std::string& folder, std::string_view name) {
  if (name.empty() || name == ".") return core::Fail(ErrPathEscapes);
  auto joined = security::SafeJoin(folder, name);
  if (!joined) {
    return core::Fail(core::WithMessage(core::Join({ErrPathEscapes, joined.error()}),
                                        ErrPathEscapes.Message() + ": " + joined.error().Message()));
  }
  return joined;
}

std::shared_ptr<core::TaskError> StallError(std::string_view host, core::Duration period) {
  auto te = core::NewError(core::ErrorKind::kTimeout, "read",
                           "transfer stalled: no data received for " + core::FormatDuration(period));
  te->host = std::string(host);
  return te;
}

core::Result<DialContextFunc> RawDialer(const core::Env& env, std::string_view task_proxy) {
  if (!env.http) {
    return core::Fail(core::NewError(core::ErrorKind::kInternal, "connect", "no network factory"));
  }
  std::shared_ptr<core::HTTPClientFactory> factory = env.http;
  std::string proxy(core::TrimSpace(task_proxy));
  if (proxy.empty()) {
    return DialContextFunc([factory](const core::Context& ctx, std::string_view network,
                                     std::string_view address) {
      return factory->DialContext(ctx, network, address);
    });
  }
  if (!dynamic_cast<core::ProxyDialer*>(factory.get())) {
    return core::Fail(core::NewError(
        core::ErrorKind::kUnsupported, "connect",
        "a per-task proxy is set but the network layer cannot apply it to raw connections: clear "
        "the task proxy or use the global proxy settings"));
  }
  return DialContextFunc([factory, proxy](const core::Context& ctx, std::string_view network,
                                          std::string_view address) {
    return dynamic_cast<core::ProxyDialer*>(factory.get())
        ->DialContextProxy(ctx, proxy, network, address);
  });
}

core::Result<FoundCredential> LookupCredential(const core::Context& ctx, const core::Env& env,
                                               std::string_view url, std::string_view credential_id,
                                               const std::vector<core::CredentialType>& types,
                                               std::string_view protocol) {
  auto fail = [](core::ErrorKind kind, std::string message, core::Error cause = core::Error()) {
    return core::Fail(core::Error(core::NewError(kind, "connect", std::move(message), std::move(cause))));
  };
  FoundCredential out;
  if (!env.credentials) return out;
  if (!credential_id.empty()) {
    auto got = env.credentials->Get(ctx, credential_id);
    if (!got) {
      if (auto err = ctx.Err()) return core::Fail(err);
      return fail(core::ErrorKind::kInvalidInput, "credential not found", got.error());
    }
    if (std::find(types.begin(), types.end(), got->type) == types.end()) {
      return fail(core::ErrorKind::kInvalidInput,
                  "credential type " + std::string(core::ToString(got->type)) +
                      " cannot be used for " + std::string(protocol));
    }
    out.cred = std::move(*got);
    return out;
  }
  auto found = env.credentials->FindForURL(ctx, url, types);
  if (!found) {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (!core::Is(found.error(), core::ErrNotFound)) {
      return fail(core::ErrorKind::kInternal, "credential lookup failed", found.error());
    }
  } else if (*found) {
    out.cred = std::move(**found);
    out.by_host = true;
  }
  return out;
}

}  // namespace dovrik::xfer
