/*
 * Ranks the URLs of a Metalink file entry and turns the outcome into a task description. Plan
 * drops URLs with an unusable scheme or refused by the caller's rule, sorts the rest once, then
 * reads primary, mirrors and kind off the sorted list. ToAddRequests runs Plan over each file of a
 * document and lays the result over its own copy of the template, after stripping what must not
 * travel to the mirrors' hosts.
 */
#include "protocol/metalink/plan.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/kind.h"
#include "core/text.h"
#include "core/url.h"
#include "security/redact.h"
#include "security/safe_path.h"

namespace dovrik::metalink {

namespace {

struct Cand {
  // The text returned by the acceptance rule, which may differ from the document's text.
  std::string url;
  std::string scheme;
  int cls = 0;
  int prio = 0;
  size_t order = 0;
};

// The scheme's class: 0 http(s), 1 ftp(s), 2 the other transfer schemes, -1 not usable.
int SchemeClass(std::string_view scheme) {
  if (scheme == "http" || scheme == "https") return 0;
  if (scheme == "ftp" || scheme == "ftps") return 1;
  static constexpr std::string_view kOthers[] = {"s3", "dav", "davs", "webdav", "webdavs", "sftp"};
  for (auto s : kOthers) {
    if (scheme == s) return 2;
  }
  return -1;
}

// Every scheme outside the http and ftp pairs is its own family, so dav never mirrors davs. For
// those the result is a view of the argument, whose text must outlive it.
std::string_view Family(std::string_view scheme) {
  if (scheme == "http" || scheme == "https") return "http";
  if (scheme == "ftp" || scheme == "ftps") return "ftp";
  return scheme;
}

bool Secure(std::string_view scheme) { return scheme == "https" || scheme == "ftps"; }

}  // namespace

bool Plan(const File& file, const AcceptFunc& accept, FilePlan& plan) {
  plan = FilePlan{};
  std::vector<Cand> cands;
  std::set<std::string> taken;
  for (size_t i = 0; i < file.urls.size(); ++i) {
    auto parsed = core::ParseURL(file.urls[i].url);
    if (!parsed) continue;
    std::string scheme = core::AsciiLower(parsed->scheme);
    int cls = SchemeClass(scheme);
    if (cls < 0) continue;
    auto accepted = accept(file.urls[i].url);
    // Duplicates are judged on the accepted text, and the first occurrence wins even if a later
    // one has a better priority.
    if (!accepted || !taken.insert(*accepted).second) continue;
    // The set took its own copy above, so moving the text out here is harmless.
    cands.push_back(Cand{.url = std::move(*accepted),
                         .scheme = std::move(scheme),
                         .cls = cls,
                         .prio = file.urls[i].priority,
                         .order = i});
  }
  if (cands.empty()) return false;
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.prio != b.prio) return a.prio < b.prio;
    // Reached only at equal class and priority. Secure is false for davs and webdavs, so class 2
    // falls through to document order.
    if (a.scheme != b.scheme && Secure(a.scheme) != Secure(b.scheme)) return Secure(a.scheme);
    return a.order < b.order;
  });
  plan.file = &file;
  plan.primary = cands[0].url;
  std::string_view family = Family(cands[0].scheme);
  for (size_t i = 1; i < cands.size() && plan.mirrors.size() < kMaxMirrors; ++i) {
    if (Family(cands[i].scheme) == family) plan.mirrors.push_back(cands[i].url);
  }
  if (family == "http") {
    plan.kind = core::Kind::kHTTP;
  } else if (family == "ftp") {
    plan.kind = core::Kind::kFTP;
  } else {
    plan.kind = core::DetectKind(plan.primary);
  }
  // For example, iso/x86/disk.iso splits into iso/x86 and disk.iso.
  size_t slash = file.name.rfind('/');
  if (slash == std::string::npos) {
    plan.base = file.name;
  } else {
    plan.dir = file.name.substr(0, slash);
    plan.base = file.name.substr(slash + 1);
  }
  return true;
}

std::optional<std::string> AnyURL(std::string_view url) { return std::string(url); }

core::AddRequest CloneRequest(const core::AddRequest& request) {
  core::AddRequest out = request;
  out.options = request.options.Clone();
  return out;
}

bool IsSecretHeader(std::string_view name) {
  // The secret-header table is part of the sensitive names.
  return security::IsSensitiveKey(core::TrimSpace(name));
}

core::StringMap PlainHeaders(const core::StringMap& headers) {
  core::StringMap out;
  for (const auto& [k, v] : headers) {
    if (!IsSecretHeader(k)) out.emplace(k, v);
  }
  return out;
}

std::string PlatformPath(std::string_view relative) {
  std::string out(relative);
  constexpr char kSep = std::filesystem::path::preferred_separator;
  if constexpr (kSep != '/') std::replace(out.begin(), out.end(), '/', kSep);
  return out;
}

std::vector<core::AddRequest> ToAddRequests(const Metalink* document,
                                            const core::AddRequest& request_template) {
  std::vector<core::AddRequest> out;
  if (document == nullptr) return out;
  for (const File& f : document->files) {
    FilePlan plan;
    // A skipped file leaves no gap, so a request's index can differ from its file's index.
    if (!Plan(f, AnyURL, plan)) continue;
    core::AddRequest r = CloneRequest(request_template);
    r.cookies.clear();
    r.headers.clear();
    r.torrent_file.clear();
    r.metalink_file.clear();
    r.options.headers = PlainHeaders(r.options.headers);
    r.url = plan.primary;
    r.mirrors = plan.mirrors;
    r.kind = plan.kind;
    r.name = plan.base;
    r.size = f.size > 0 ? f.size : 0;
    // The template's checksum belongs to no file here and must go even when the file has no hash.
    r.options.checksum.reset();
    if (!f.hashes.empty()) r.options.checksum = f.hashes.front();
    // Otherwise, and when SafeJoin refuses the path, the request keeps the directory copied from
    // the template.
    if (!plan.dir.empty() && std::filesystem::path(request_template.dir).is_absolute()) {
      if (auto joined = security::SafeJoin(request_template.dir, PlatformPath(plan.dir))) {
        r.dir = *joined;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace dovrik::metalink
