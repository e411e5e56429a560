// Looking at a download without changing any task: verifying a completed task's files against what
// it recorded, and probing a link with the downloader that would handle it.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url_password.h"
#include "engine/engine.h"
#include "engine/internal/adding.h"
#include "engine/internal/state.h"
#include "engine/internal/task_contents_desk.h"
#include "engine/internal/task_entries.h"
#include "engine/safe_call.h"
#include "engine/validate.h"
#include "integrity/algo.h"
#include "integrity/file_digest.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr size_t kMaxProbeDocument = 16 * 1024 * 1024;
constexpr size_t kQuotedProbeKind = 32;
constexpr std::string_view kSHA256 = "sha256";

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// Passwords of every URL the downloader answered.
void RedactProbe(core::ProbeResult& r) {
  r.url = core::StripURLPassword(r.url);
  r.final_url = core::StripURLPassword(r.final_url);
  for (auto& m : r.mirrors) m = core::StripURLPassword(m);
  for (auto& [key, value] : r.meta) {
    if (value.find('@') == std::string::npos) continue;
    auto split = core::SplitURLPassword(value);
    if (split.found) value = split.url;
  }
}

}  // namespace

core::Result<core::VerifyResult> internal::TaskContentsDesk::VerifyTask(const core::Context& ctx,
                                                                        const core::TaskID& id) {
  auto task = entries_.GetTask(id);
  if (!task) return core::Fail(task.error());
  const core::Task& t = *task;
  if (t.status != core::Status::kCompleted) {
    return core::Fail(
        core::Annotate(core::ErrInvalidState, "only completed tasks can be verified"));
  }
  core::VerifyResult res;
  res.expected = t.options.checksum;
  std::vector<std::string> paths = t.files;
  if (paths.empty() && !t.path.empty()) paths.push_back(t.path);
  if (paths.empty()) {
    res.message = "no output file recorded";
    return res;
  }
  bool first_regular = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    if (::lstat(paths[i].c_str(), &st) != 0) {
      res.missing.push_back(paths[i]);
      continue;
    }
    // Links and special entries are not outputs whose bytes a size or digest can speak for.
    if (!S_ISREG(st.st_mode)) continue;
    res.size += static_cast<int64_t>(st.st_size);
    if (i == 0) first_regular = true;
  }
  res.size_ok = res.missing.empty() && (t.size < 0 || t.size == res.size);
  if (!res.missing.empty()) {
    res.message = fmt::format("{} file(s) missing", res.missing.size());
    return res;
  }

  std::vector<std::string> problems;
  if (!res.size_ok) {
    problems.push_back(fmt::format("size {} differs from the expected {}", res.size, t.size));
  }
  bool digest_ok = true;
  if (first_regular) {
    std::vector<std::string> algos{std::string(kSHA256)};
    if (res.expected && res.expected->algo != kSHA256) algos.push_back(res.expected->algo);
    auto digests = integrity::FileDigests(ctx, paths[0], algos);
    if (!digests) return core::Fail(digests.error());
    auto digest = [&](const std::string& algo) {
      auto it = digests->find(algo);
      return it != digests->end() ? it->second : std::string();
    };
    for (const auto& a : algos)
      res.checked.push_back(core::Checksum{.algo = a, .value = digest(a)});
    if (!t.sha256.empty() && !integrity::Equal(kSHA256, t.sha256, digest(std::string(kSHA256)))) {
      digest_ok = false;
      problems.push_back("SHA-256 differs from the one recorded at completion");
    }
    if (res.expected &&
        !integrity::Equal(res.expected->algo, res.expected->value, digest(res.expected->algo))) {
      digest_ok = false;
      problems.push_back(res.expected->algo + " differs from the expected checksum");
    }
  }
  res.ok = res.size_ok && digest_ok;
  res.message = problems.empty() ? "ok" : JoinProblems(problems);
  return res;
}

core::Result<core::ProbeResult> internal::EngineState::Probe(const core::Context& ctx,
                                              const core::ProbeRequest& request) {
  if (auto r = CheckOpen(); !r) return core::Fail(r.error());
  auto settings = CurrentSettings();
  const core::Settings& s = *settings;
  core::ProbeRequest req = request;
  if (req.torrent_file.size() > kMaxProbeDocument || req.metalink_file.size() > kMaxProbeDocument) {
    return core::Fail(core::InvalidError("torrentFile", "larger than {} bytes", kMaxProbeDocument));
  }
  bool has_document = !req.torrent_file.empty() || !req.metalink_file.empty();
  if (!core::TrimSpace(req.url).empty() || !has_document) {
    auto u = ValidateURLField("url", req.url, hooks_.SchemesFor(s, {req.url}));
    if (!u) return core::Fail(u.error());
    req.url = *u;
  } else {
    req.url.clear();
  }
  if (req.kind != core::Kind::kNone && !KnownKind(req.kind)) {
    return core::Fail(
        core::InvalidError("kind", "unknown kind {}",
                           core::Quote(Shorten(core::ToString(req.kind), kQuotedProbeKind))));
  }
  if (auto r = adding_->CheckCredential(ctx, "credentialId", req.credential_id, req.url); !r) {
    return core::Fail(r.error());
  }
  req.credential_id = adding_->TransferCredentialID(ctx, req.credential_id);
  auto headers = SplitHeaders("headers", {&req.headers});
  if (!headers) return core::Fail(headers.error());
  // The downloader sends every accepted header; it keeps the secret ones to the link's own host.
  req.headers = std::move(headers->ordinary);
  for (auto& [k, v] : headers->sensitive) req.headers[k] = std::move(v);

  if (req.kind == core::Kind::kNone) {
    if (!req.torrent_file.empty()) {
      req.kind = core::Kind::kTorrent;
    } else if (!req.metalink_file.empty()) {
      req.kind = core::Kind::kMetalink;
    } else if (req.media) {
      req.kind = core::Kind::kMedia;
    } else {
      req.kind = core::DetectKind(req.url);
    }
  }
  core::Task stub;
  stub.url = req.url;
  stub.kind = req.kind;
  // The torrent downloader knows a document by the copy an added task keeps; a probe has only
  // the bytes.
  if (!req.torrent_file.empty()) stub.meta[core::meta::kTorrentFile] = "probe";
  auto downloader = hooks_.DownloaderFor(stub);
  if (!downloader) {
    return core::Fail(core::NewError(
        core::ErrorKind::kUnsupported, "probe",
        fmt::format("no downloader handles this URL (kind {})", core::ToString(req.kind))));
  }

  auto [pctx, cancel] = core::WithTimeout(ctx, probe_timeout_);
  std::optional<core::ProbeResult> answer;
  auto probed = SafeCall([&]() -> core::Result<void> {
    auto r = downloader->Probe(pctx, env_, req);
    if (!r) return core::Fail(r.error());
    answer = std::move(*r);
    return {};
  });
  cancel();
  if (!probed) return core::Fail(probed.error());
  if (!answer) {
    return core::Fail(
        core::NewError(core::ErrorKind::kInternal, "probe", "the downloader returned no result"));
  }
  core::ProbeResult& out = *answer;
  if (out.url.empty()) out.url = req.url;
  RedactProbe(out);
  if (out.kind == core::Kind::kNone) out.kind = req.kind;
  int max_name = static_cast<int>(s.security.max_filename_length);
  out.name = security::SanitizeFilename(out.name, max_name);
  if (core::TrimSpace(out.name).empty() || out.name == "download") {
    std::string from_url = NameFromURL(req.url);
    if (!from_url.empty()) {
      std::string cleaned = security::SanitizeFilename(from_url, max_name);
      if (!cleaned.empty()) out.name = std::move(cleaned);
    }
  }
  if (out.category.empty()) {
    out.category = core::CategoryFor(out.name, out.content_type, s.organize.categories);
  }
  if (!req.url.empty()) {
    auto ids = store_->Tasks().FindByURL(ctx, req.url);
    if (ids && !ids->empty()) {
      out.duplicate_of = ids->front();
      if (std::find(out.warnings.begin(), out.warnings.end(), "duplicate_url") ==
          out.warnings.end()) {
        out.warnings.push_back("duplicate_url");
      }
    }
  }
  return out;
}

}  // namespace dovrik::engine
