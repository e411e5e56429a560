#include "protocol/metalink/internal/preparer.h"

#include <algorithm>
#include <chrono>

#include "core/errors.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "security/redact.h"
#include "security/safe_path.h"
#include "security/validate_url.h"

namespace dovrik::metalink {

namespace {

constexpr auto kDefaultParentWait = std::chrono::seconds(120);
constexpr auto kDefaultFetchTimeout = std::chrono::seconds(60);
constexpr std::string_view kDuplicateWarning = "duplicate_url";

// The host of a URL text without port, lower case; "" when there is none.
std::string HostOf(std::string_view url) {
  if (core::TrimSpace(url).empty()) return "";
  auto u = core::ParseURL(core::TrimSpace(url));
  return u ? core::AsciiLower(u->Hostname()) : "";
}

// Only a Referer survives a move to another host; cookies, secret headers, URL passwords and the
// credential stay behind.
void DropSecrets(core::Task& task, const std::string& host, const core::Logger& log) {
  std::string referer;
  if (task.secrets) {
    for (const auto& [k, v] : task.secrets->headers) {
      if (core::EqualFoldAscii(core::TrimSpace(k), "referer") && !v.empty()) referer = v;
    }
  }
  if (referer.empty()) {
    task.secrets.reset();
  } else {
    auto kept = std::make_shared<core::TaskSecrets>();
    kept->headers["Referer"] = referer;
    task.secrets = std::move(kept);
  }
  task.has_secrets = !core::IsEmpty(task.secrets.get());
  task.options.headers = PlainHeaders(task.options.headers);
  if (!task.options.credential_id.empty()) {
    task.options.credential_id.clear();
    log.Info("task credential not applied to the metalink file host",
             {core::Attr("host", core::Value(host))});
  }
}

}  // namespace

Preparer::Preparer(PreparerOptions options)
    : opts_(std::move(options)),
      log_(opts_.logger.With({core::Attr("component", core::Value("metalink"))})) {
  if (opts_.parent_wait <= core::Duration::zero()) opts_.parent_wait = kDefaultParentWait;
  if (opts_.fetch_timeout <= core::Duration::zero()) opts_.fetch_timeout = kDefaultFetchTimeout;
  std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
}

Preparer::~Preparer() { (void)Close(); }

core::Result<void> Preparer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  return {};
}

core::Result<void> Preparer::Prepare(const core::Context& ctx, core::Task& task,
                                     const core::AddRequest* request) {
  if (task.kind != core::Kind::kMetalink) return {};
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(core::Wrap(core::ErrClosed, "metalink"));
  }
  if (!opts_.env || !opts_.env->settings) {
    return core::Fail(core::WithMessage(core::ErrFeatureNotAvailable,
                                        "metalink: feature not available: no environment"));
  }
  static const core::AddRequest kNoRequest;
  const core::AddRequest& req = request != nullptr ? *request : kNoRequest;
  auto settings = opts_.env->settings();
  if (!settings) {
    return core::Fail(core::WithMessage(core::ErrFeatureNotAvailable,
                                        "metalink: feature not available: no environment"));
  }
  const core::Settings& s = *settings;

  auto stored = task.meta.find(core::meta::kMetalinkFile);
  const std::string field =
      stored != task.meta.end() && !stored->second.empty() ? "metalinkFile" : "url";
  auto loaded = Load(ctx, task, s);
  if (!loaded) return core::Fail(loaded.error());
  auto doc = Parse(loaded->bytes);
  if (!doc) return core::Fail(core::InvalidError(field, "{}", doc.error().Message()));

  auto accept = [&](std::string_view url) -> std::optional<std::string> {
    auto u = security::ValidateURL(url, s.security.allowed_schemes);
    if (!u) return std::nullopt;
    return u->String();
  };
  std::vector<FilePlan> plans;
  for (const File& f : doc->files) {
    FilePlan plan;
    if (Plan(f, accept, plan)) {
      plans.push_back(std::move(plan));
    } else {
      log_.Warn("metalink file without a usable URL ignored",
                {core::Attr("file", core::Value(f.name))});
    }
  }
  if (plans.empty()) {
    return core::Fail(
        core::InvalidError(field, "the metalink document has no file with a usable URL"));
  }
  for (const auto& w : doc->warnings) {
    log_.Info("metalink document", {core::Attr("warning", core::Value(w))});
  }
  const size_t usable = plans.size();
  // Files already in the list are left out when duplicates are skipped, and named in the outcome:
  // adding a document again brings only what is missing, and says what it left. A copy that the
  // policy lets in carries the warning a link given as it is would.
  std::vector<core::ListedFile> listed;
  const std::string& policy = !req.dedupe.empty() ? req.dedupe : s.downloads.duplicate_policy;
  std::vector<core::TaskID> holders;
  if (opts_.find_urls) {
    std::vector<std::string> links;
    links.reserve(plans.size());
    for (const auto& plan : plans) links.push_back(plan.primary);
    if (auto found = opts_.find_urls(ctx, links); found && found->size() == plans.size()) {
      holders = std::move(*found);
    }
  }
  if (policy == "skip" && !holders.empty()) {
    std::vector<FilePlan> kept;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (holders[i].empty()) {
        kept.push_back(std::move(plans[i]));
        continue;
      }
      listed.push_back(core::ListedFile{.name = plans[i].file->name,
                                        .url = security::RedactURL(plans[i].primary),
                                        .existing_id = holders[i]});
    }
    if (kept.empty()) {
      std::string first = listed.front().existing_id;
      return core::Fail(
          core::Error(std::make_shared<core::DuplicateError>(std::move(first), std::move(listed))));
    }
    plans = std::move(kept);
  } else if (!holders.empty() && !holders.front().empty() &&
             std::find(task.warnings.begin(), task.warnings.end(), kDuplicateWarning) ==
                 task.warnings.end()) {
    task.warnings.emplace_back(kDuplicateWarning);
  }

  const std::string document_host = HostOf(task.url);
  ItemContext items{.parent = &task,
                    .request = &req,
                    .document_host = document_host,
                    .dir = task.dir,
                    .dir_named = !core::TrimSpace(req.dir).empty()};
  std::string group_name = GroupName(req, *doc, loaded->url);

  Rewrite(task, req, plans.front(), usable == 1, document_host, loaded->url, s);

  if (usable > 1) {
    if (opts_.manager == nullptr) {
      log_.Warn("no task manager: only the first file of the metalink is downloaded",
                {core::Attr("files", core::Value(static_cast<int64_t>(usable)))});
      return {};
    }
    Expansion e{.parent = task.id,
                .group_id = task.group_id,
                .group_name = std::move(group_name),
                .dedupe = req.dedupe,
                .start = req.start,
                .remote_caller = ctx.ForRemoteCaller(),
                .listed = std::move(listed)};
    e.requests.reserve(plans.size() - 1);
    for (size_t i = 1; i < plans.size(); ++i) {
      e.requests.push_back(Item(items, plans[i], log_));
      e.names.push_back(plans[i].file->name);
    }
    if (opts_.events != nullptr) task.meta[core::meta::kMetalinkFiles] = std::to_string(usable);
    Schedule(std::move(e));
  }
  return {};
}

void Preparer::Rewrite(core::Task& task, const core::AddRequest& request, const FilePlan& plan,
                       bool single, const std::string& document_host,
                       const std::string& document_url, const core::Settings& s) const {
  const File& file = *plan.file;
  task.url = plan.primary;
  task.mirrors = plan.mirrors;
  task.kind = plan.kind;
  auto source = task.meta.find(core::meta::kNameSource);
  bool user_named = !core::TrimSpace(request.name).empty() ||
                    (source != task.meta.end() && source->second == "user");
  if (!single || !user_named) {
    task.name =
        security::SanitizeFilename(plan.base, static_cast<int>(s.security.max_filename_length));
    task.meta[core::meta::kNameSource] = "document";
  }
  if (!plan.dir.empty()) {
    auto joined = security::SafeJoin(task.dir, PlatformPath(plan.dir));
    if (!joined) {
      log_.Warn("metalink sub-directory refused",
                {core::Attr("dir", core::Value(plan.dir)),
                 core::Attr("error", core::Value(joined.error().Message()))});
    } else {
      task.dir = std::move(*joined);
      auto ds = task.meta.find(core::meta::kDirSource);
      if (ds == task.meta.end() || ds->second.empty())
        task.meta[core::meta::kDirSource] = "metalink";
    }
  }
  if (file.size > 0) task.size = file.size;
  if (!request.options.checksum) {
    task.options.checksum.reset();
    if (!file.hashes.empty()) task.options.checksum = file.hashes.front();
  }
  if (core::TrimSpace(request.category).empty()) {
    task.category = core::CategoryFor(task.name, "", s.organize.categories);
  }
  task.meta["metalink"] = "1";
  if (!document_url.empty()) task.meta["metalinkUrl"] = security::RedactURL(document_url);
  for (const auto& m : file.meta_urls) {
    if (m.media_type == "torrent") {
      task.meta["metalinkTorrent"] = security::RedactURL(m.url);
      break;
    }
  }
  std::string new_host = HostOf(task.url);
  if (!document_host.empty() && document_host != new_host) DropSecrets(task, new_host, log_);
}

}  // namespace dovrik::metalink
