#include "cli/add_requests.h"

#include "cli/abs_dir.h"
#include "cli/text_forms.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/fs.h"
#include "urlpattern/pattern.h"

namespace dovrik::cli {
namespace {

constexpr int64_t kMaxMetaFileMiB = 16;

// Date, "T", time with an optional fraction, then "Z" or a numeric offset; the core reader also
// takes a lower-case "t" and "z", which the help does not promise.
bool LooksLikeRFC3339(std::string_view s) {
  if (s.size() < 20 || s[10] != 'T') return false;
  char last = s.back();
  if (last == 'Z') return true;
  if (s.size() < 25) return false;
  char sign = s[s.size() - 6];
  return (sign == '+' || sign == '-') && s[s.size() - 3] == ':';
}

core::Result<void> FillTemplate(const AddFlags& flags, core::AddRequest& req) {
  req.name = std::string(core::TrimSpace(flags.name));
  req.queue_id = std::string(core::TrimSpace(flags.queue));
  req.referer = std::string(core::TrimSpace(flags.referer));
  req.source = "cli";
  if (!flags.dir.empty()) {
    auto dir = AbsDir(flags.dir);
    if (!dir) return core::Fail(core::Wrap(dir.error(), "--dir"));
    req.dir = *dir;
  }
  if (!flags.priority.empty()) {
    auto priority = ParsePriority(flags.priority);
    if (!priority) return core::Fail(priority.error());
    req.priority = *priority;
  }
  if (flags.start) req.start = true;
  if (flags.paused) req.start = false;
  if (!flags.schedule.empty()) {
    std::string_view text = core::TrimSpace(flags.schedule);
    auto at = core::ParseRFC3339(text);
    if (at && !LooksLikeRFC3339(text)) at = core::Fail(core::Error::New("bad layout"));
    if (!at) {
      return core::Fail(
          core::Errorf("--schedule: expected an RFC 3339 time such as 2026-11-09T02:00:00Z: {}",
                       at.error().Message()));
    }
    req.scheduled_at = *at;
  }
  req.options.connections = flags.connections;
  req.options.credential_id = core::TrimSpace(flags.credential);
  if (!flags.speed_limit.empty()) {
    auto limit = ParseSize(flags.speed_limit);
    if (!limit) return core::Fail(core::Wrap(limit.error(), "--speed-limit"));
    req.options.speed_limit = *limit;
  }
  if (!flags.checksum.empty()) {
    auto sum = ParseChecksum(flags.checksum);
    if (!sum) return core::Fail(sum.error());
    req.options.checksum = *sum;
  }
  auto headers = ParseHeaders(flags.headers);
  if (!headers) return core::Fail(headers.error());
  if (*headers) req.headers = std::move(**headers);
  for (const auto& mirror : flags.mirrors) {
    std::string_view m = core::TrimSpace(mirror);
    if (!m.empty()) req.mirrors.emplace_back(m);
  }
  if (!flags.torrent_file.empty()) {
    auto bytes = ReadMetaFile(flags.torrent_file);
    if (!bytes) return core::Fail(core::Wrap(bytes.error(), "--torrent-file"));
    req.torrent_file = std::move(*bytes);
    req.kind = core::Kind::kTorrent;
  }
  if (!flags.metalink_file.empty()) {
    auto bytes = ReadMetaFile(flags.metalink_file);
    if (!bytes) return core::Fail(core::Wrap(bytes.error(), "--metalink-file"));
    req.metalink_file = std::move(*bytes);
    req.kind = core::Kind::kMetalink;
  }
  return {};
}

// The kind of file an argument names when it has no URL scheme and the extension of a .torrent or
// Metalink file (as `handle` takes them); kNone for anything else.
core::Kind FileArgumentKind(std::string_view arg) {
  size_t colon = arg.find(':');
  if (colon != std::string_view::npos && colon >= 2) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string_view scheme = arg.substr(0, colon);
    bool url = alpha(scheme.front());
    for (char c : scheme) {
      url = url && (alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
    }
    if (url) return core::Kind::kNone;
  }
  const std::string lower = core::AsciiLower(arg);
  if (lower.ends_with(".torrent")) return core::Kind::kTorrent;
  if (lower.ends_with(".metalink") || lower.ends_with(".meta4")) return core::Kind::kMetalink;
  return core::Kind::kNone;
}

}  // namespace

core::Result<std::vector<core::AddRequest>> BuildAddRequests(const std::vector<std::string>& urls,
                                                             const AddFlags& flags) {
  bool file_flag = !flags.torrent_file.empty() || !flags.metalink_file.empty();
  if (file_flag && !flags.patterns.empty()) {
    return core::Fail(
        core::Error::New("--pattern cannot be combined with --torrent-file or --metalink-file"));
  }
  // Arguments that name .torrent or Metalink files stand for --torrent-file / --metalink-file;
  // the others are URLs. Each file is a request of its own, in the order given.
  std::vector<std::string> list;
  size_t files = 0;
  for (const auto& url : urls) {
    if (FileArgumentKind(core::TrimSpace(url)) == core::Kind::kNone) {
      list.push_back(url);
    } else {
      ++files;
    }
  }
  if (files > 0 && file_flag) {
    return core::Fail(core::Error::New(
        "give a .torrent or Metalink file either as an argument or with --torrent-file / "
        "--metalink-file, not both"));
  }
  for (const auto& pattern : flags.patterns) {
    auto expanded = urlpattern::Expand(pattern);
    if (!expanded) return core::Fail(core::Errorf("--pattern: {}", expanded.error().Message()));
    list.insert(list.end(), expanded->begin(), expanded->end());
  }
  if (!flags.torrent_file.empty() && !flags.metalink_file.empty()) {
    return core::Fail(core::Error::New("--torrent-file and --metalink-file cannot be combined"));
  }
  if (file_flag && list.size() > 1) {
    return core::Fail(
        core::Error::New("--torrent-file and --metalink-file accept at most one URL"));
  }
  if (!file_flag && list.empty() && files == 0) {
    return core::Fail(
        core::Error::New("give at least one URL (or --pattern, --torrent-file / --metalink-file)"));
  }
  if (!flags.name.empty() && list.size() + files > 1) {
    return core::Fail(core::Error::New("--name needs a single URL"));
  }
  if (flags.start && flags.paused) {
    return core::Fail(core::Error::New("--start and --paused cannot be combined"));
  }
  if (flags.connections < 0) return core::Fail(core::Error::New("--connections must be positive"));

  core::AddRequest tmpl;
  if (auto filled = FillTemplate(flags, tmpl); !filled) return core::Fail(filled.error());
  if (file_flag && list.empty()) return std::vector<core::AddRequest>{std::move(tmpl)};
  std::vector<core::AddRequest> requests;
  requests.reserve(list.size() + files);
  auto add_url = [&](const std::string& url) -> core::Result<void> {
    std::string_view trimmed = core::TrimSpace(url);
    if (trimmed.empty()) return core::Fail(core::Error::New("empty URL"));
    requests.emplace_back(tmpl).url = std::string(trimmed);
    return {};
  };
  // The arguments in the order typed, then the URLs of the patterns.
  for (const auto& arg : urls) {
    const std::string path(core::TrimSpace(arg));
    const core::Kind kind = FileArgumentKind(path);
    if (kind == core::Kind::kNone) {
      if (auto added = add_url(arg); !added) return core::Fail(added.error());
      continue;
    }
    auto bytes = ReadMetaFile(path);
    if (!bytes) return core::Fail(core::Wrap(bytes.error(), path));
    core::AddRequest& req = requests.emplace_back(tmpl);
    req.kind = kind;
    (kind == core::Kind::kTorrent ? req.torrent_file : req.metalink_file) = std::move(*bytes);
  }
  for (size_t i = urls.size() - files; i < list.size(); ++i) {
    if (auto added = add_url(list[i]); !added) return core::Fail(added.error());
  }
  return requests;
}

core::Result<core::Bytes> ReadMetaFile(const std::string& path) {
  constexpr int64_t kMax = kMaxMetaFileMiB << 20;
  auto data = platform::ReadFileLimited(path, kMax);
  if (!data) {
    if (core::Is(data.error(), platform::ErrFileTooLarge)) {
      return core::Fail(core::Errorf("larger than {} MiB", kMaxMetaFileMiB));
    }
    return core::Fail(data.error());
  }
  if (data->empty()) return core::Fail(core::Error::New("empty file"));
  return core::Bytes(data->begin(), data->end());
}

}  // namespace dovrik::cli
