// Probing a link with the downloader that would handle it, without adding a task.
#include <fmt/format.h>

#include "core/errors.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url_password.h"
#include "engine/internal/adding.h"
#include "engine/internal/state.h"
#include "engine/safe_call.h"
#include "engine/validate.h"
#include "security/safe_path.h"
#include "store/store.h"

namespace dovrik::engine {
namespace {

constexpr size_t kMaxProbeDocument = 16 * 1024 * 1024;
constexpr size_t kQuotedProbeKind = 32;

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
