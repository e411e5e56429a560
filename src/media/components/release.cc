/*
 * Finds, downloads and records tool releases over HTTP. Requests go through HttpGetFrom, which
 * takes a slot for the host, guards redirects and hands back a response that gives the slot up on
 * Close. FetchAsset builds on it: it creates a temporary file, lets FetchAssetPart append to that
 * file and to a running SHA-256, and resumes after retryable failures, so file position, hash and
 * offset must always describe the same bytes. The smaller helpers read release tags, checksum
 * lists and version numbers, and keep the record of an installed tool on disk.
 */
#include "media/components/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "core/chars.h"
#include "core/classify.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "integrity/hasher.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::media::components::Installed);

namespace dovrik::media::components {
namespace {

// ParseSums stops at the first line longer than this and keeps what it has read so far.
constexpr size_t kMaxSumsLine = 64 * 1024;
// Upper bound of one read in a download, and so of the step between two progress reports.
constexpr size_t kCopyPiece = 256 * 1024;

// A client without a clock uses the system's; one with a clock decides how the retry waits pass.
const core::Clock& ClockOf(const ReleaseClient& rc) {
  return rc.clock ? *rc.clock : core::SystemClock();
}

// 64 hexadecimal digits are the 32 bytes of a SHA-256, so digests of other lengths are refused.
bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Runs of white space count as one separator and make no empty fields, so a carriage return at the
// end of a line disappears too. The views point into line and live no longer than its text.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts a whole decimal number and nothing else: "12" gives 12, while "12b", an empty string and
// a number beyond 64 bits give no value. A leading plus is removed by hand because from_chars does
// not take one.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty string gives one empty part.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Wraps a redirect policy with two checks of its own, which run before inner or, without one, the
// default policy. It takes its arguments by value because the returned function outlives this
// call.
core::RedirectPolicy Guard(std::string release_host, core::RedirectPolicy inner) {
  return [release_host = std::move(release_host), inner = std::move(inner)](
             core::HTTPRequest& next,
             std::span<const core::HTTPRequest> via) -> core::Result<void> {
    // via holds the requests made so far, oldest first: the last one is where this redirect comes
    // from, the first is what the caller asked for.
    const core::HTTPRequest& prev = via.back();
    // The checksum and the build it vouches for are run afterwards: once a chain is on TLS it
    // must stay there.
    if (prev.url.scheme == "https" && next.url.scheme != "https") {
      return core::Fail(
          UpdateError(core::ErrorKind::kUnsupported,
                      fmt::format("the release redirects from {} to {}, which is not https: "
                                  "Dovrik does not take tools over an unencrypted connection",
                                  prev.url.Redacted(), next.url.Redacted())));
    }
    // Compares with the first request, so a chain of several hops cannot drift to another project.
    // Only addresses on the release host are compared; a redirect to a separate download host has
    // no project in its path and passes this check.
    const core::HTTPRequest& first = via.front();
    if (core::EqualFoldAscii(first.url.Hostname(), release_host) &&
        core::EqualFoldAscii(next.url.Hostname(), release_host) &&
        !core::EqualFoldAscii(ProjectOf(first.url.path), ProjectOf(next.url.path))) {
      auto moved = std::make_shared<ProjectMovedError>();
      moved->release_host = release_host;
      moved->from = first.url;
      moved->to = next.url;
      return core::Fail(moved);
    }
    return inner ? inner(next, via) : core::DefaultRedirectPolicy(next, via);
  };
}

// write may take fewer bytes than asked or be interrupted by a signal, so it repeats from where
// the last call stopped until nothing is left.
core::Result<void> WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(platform::Errno("write", ""));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// What one transfer attempt did, kept also when it failed.
struct PartOutcome {
  int64_t copied = 0;
  // Size of the whole asset, not of this part; -1 while unknown.
  int64_t total = -1;
  // Set when the server sent the file from its start although a later offset was asked for.
  // FetchAsset then counts copied from zero instead of adding it to the old offset.
  bool restarted = false;
  core::Error err;
};

// Makes one attempt from offset, appending to fd and sum. On entry both must hold exactly the
// first offset bytes. The outcome reports what was copied even on failure, so that the caller can
// resume.
PartOutcome FetchAssetPart(const core::Context& ctx, const ReleaseClient& rc,
                           std::string_view address, const std::string& host, int fd,
                           integrity::Hash& sum, int64_t offset, int64_t expected,
                           const ProgressFunc& progress) {
  PartOutcome out;
  auto r = HttpGetFrom(ctx, rc, address, false, offset);
  if (!r) {
    out.err = r.error();
    return out;
  }
  core::HTTPResponse& resp = r->resp;
  // The length of a partial answer covers only the rest: with 400 bytes held and 600 to come, the
  // total is 1000. A 206 that was not asked for (offset 0) falls through to the status error.
  if (resp.status == 206 && offset > 0) {
    out.total = resp.content_length >= 0 ? resp.content_length + offset : -1;
  } else if (resp.status != 200) {
    out.err = core::HTTPStatusError(resp.status, resp.header.Get("Retry-After"), host, "update",
                                    ClockOf(rc));
    return out;
  } else {
    out.total = resp.content_length;
    if (offset > 0) {
      // A 200 brings the whole file again. File and hash must both go back to empty, or the old
      // bytes would stand before the new ones in the file or in the digest.
      if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0) {
        out.err = UpdateError(core::ErrorKind::kIO, "cannot restart the download: " +
                                                        platform::Errno("truncate", "").Message());
        return out;
      }
      sum.Reset();
      offset = 0;
      out.restarted = true;
    }
  }
  // A total that differs from an earlier attempt means the asset was replaced meanwhile, and
  // joining the two parts would give a file that is neither. An unknown size (-1) on either side
  // skips the comparison.
  if (out.total > kMaxAssetBytes || (expected >= 0 && out.total >= 0 && expected != out.total)) {
    out.err = UpdateError(core::ErrorKind::kUnsupported,
                          "release asset too large or changed during the download");
    return out;
  }

  // Starts at offset, so progress goes on from the bytes already held after a resume.
  ProgressWriter pw{.received = offset, .total = out.total, .fn = progress};
  // Allows one byte more than the maximum. Reading that byte is how an asset of unknown size shows
  // itself as too large; stopping at the maximum would look like a normal end.
  const int64_t limit = kMaxAssetBytes + 1 - offset;
  std::vector<char> buf(kCopyPiece);
  while (out.copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - out.copied));
    auto n = resp.body->Read(std::span<char>(buf.data(), want));
    if (!n) {
      // The end of ctx comes first, since it may itself be what broke the read; a task error from
      // the body is passed on as it is, and other errors are classified as network errors.
      if (core::Error done = ctx.Err()) {
        out.err = done;
      } else if (core::As<core::TaskError>(n.error())) {
        out.err = n.error();
      } else {
        out.err = core::ClassifyNetError(n.error(), "update", host);
      }
      return out;
    }
    if (*n == 0) break;
    if (auto w = WriteAll(fd, buf.data(), *n); !w) {
      out.err = UpdateError(core::ErrorKind::kIO,
                            "cannot write the download: " + w.error().Message(), w.error());
      return out;
    }
    sum.Write(std::string_view(buf.data(), *n));
    out.copied += static_cast<int64_t>(*n);
    if (progress) pw.Write(*n);
  }
  r->Close();

  const int64_t held = offset + out.copied;
  if (held > kMaxAssetBytes) {
    out.err = UpdateError(core::ErrorKind::kUnsupported, "release asset too large");
  } else if (out.total >= 0 && held != out.total) {
    // A connection can end early without a read error, so the count decides. The bytes held are
    // still good, so the error is retryable and the next attempt goes on from them.
    auto te =
        UpdateError(core::ErrorKind::kNetwork,
                    fmt::format("the download stopped after {} of {} bytes", held, out.total));
    te->retryable = true;
    out.err = te;
  }
  return out;
}

// Ten random characters, each a byte modulo 36: byte 37 becomes "1". Names may still collide;
// CreateTemp and MakeTempDir handle that.
std::string RandomPart() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::array<unsigned char, 10> raw{};
  arc4random_buf(raw.data(), raw.size());
  std::string out;
  for (unsigned char c : raw) out += kChars[c % 36];
  return out;
}

// The pattern's prefix and suffix around its last "*" (the whole pattern is the prefix without
// one).
std::pair<std::string, std::string> SplitPattern(std::string_view pattern) {
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return {std::string(pattern), ""};
  return {std::string(pattern.substr(0, star)), std::string(pattern.substr(star + 1))};
}

}  // namespace

std::shared_ptr<core::TaskError> UpdateError(core::ErrorKind kind, std::string message,
                                             core::Error cause) {
  return core::NewError(kind, "update", std::move(message), std::move(cause));
}

std::string ProjectMovedError::Message() const {
  return "the release of " + release_host + "/" + ProjectOf(from.path) + " now redirects to " +
         release_host + "/" + ProjectOf(to.path) +
         ": Dovrik does not take tools from another project than the one it names (a newer "
         "Dovrik knows the new address)";
}

// The first two parts of a path, without outer slashes: "/a/b/releases/latest" gives "a/b". A path
// with fewer parts is returned whole.
std::string ProjectOf(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t first = path.find('/');
  if (first == std::string_view::npos) return std::string(path);
  size_t second = path.find('/', first + 1);
  return std::string(path.substr(0, second));
}

// Closes the body before giving up the host's slot, so the slot covers the whole transfer. The
// exchange empties release_, so a second call does not release twice.
void ReleaseResponse::Close() {
  if (resp.body) resp.body->Close();
  if (release_) std::exchange(release_, nullptr)();
}

core::Result<ReleaseResponse> HttpGetFrom(const core::Context& ctx, const ReleaseClient& rc,
                                          std::string_view address, bool no_redirect,
                                          int64_t offset) {
  auto u = core::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return core::Fail(UpdateError(core::ErrorKind::kInvalidInput, "invalid release URL",
                                  u ? core::Error() : u.error()));
  }
  if (!rc.http) {
    return core::Fail(UpdateError(core::ErrorKind::kInternal, "cannot build HTTP client"));
  }
  auto client =
      rc.http->Client(core::ClientOptions{.timeout = kReleaseTimeout, .no_redirect = no_redirect});
  if (!client) {
    return core::Fail(
        UpdateError(core::ErrorKind::kInternal, "cannot build HTTP client", client.error()));
  }
  core::HTTPClient c = **client;
  // The guard goes around the client's own policy, which still has its say afterwards. With
  // no_redirect there are no hops to guard, as the caller reads the redirect itself.
  if (!no_redirect) c = c.WithPolicy(Guard(rc.host, c.policy()));

  const std::string host = u->Hostname();
  // From here on the slot must be given back on every path: by hand when the request fails,
  // otherwise through the returned ReleaseResponse.
  auto release = rc.http->Acquire(ctx, host);
  if (!release) return core::Fail(release.error());

  core::HTTPRequest req;
  req.url = *u;
  // The release host is the program's own, whoever asked for the check. The hop ends with ctx,
  // after the body is read.
  req.ctx = core::WithLocalHop(ctx).first;
  req.header.Set("User-Agent", std::string(kUserAgent));
  // Offset 400 asks for "bytes=400-", everything from byte 400 on. At offset 0 no range is sent,
  // and a full answer is expected.
  if (offset > 0) req.header.Set("Range", fmt::format("bytes={}-", offset));
  auto resp = c.Do(std::move(req));
  if (!resp) {
    (*release)();
    // The order decides what the caller sees: a finished context first, then a moved project,
    // which would otherwise be classified as a network error.
    if (core::Error done = ctx.Err()) return core::Fail(done);
    if (auto moved = core::As<ProjectMovedError>(resp.error())) {
      return core::Fail(UpdateError(core::ErrorKind::kUnsupported, moved->Message(), resp.error()));
    }
    return core::Fail(core::ClassifyNetError(resp.error(), "update", host));
  }
  return ReleaseResponse(std::move(*resp), std::move(*release));
}

// Reads the version from the redirect that the address answers with, without following it. A
// Location ending in "/a/b/releases/tag/v1.2" gives "v1.2".
core::Result<std::string> LatestTag(const core::Context& ctx, const ReleaseClient& rc,
                                    std::string_view address) {
  auto r = HttpGetFrom(ctx, rc, address, true, 0);
  if (!r) return core::Fail(r.error());
  const int status = r->resp.status;
  // These values are copied out because the response is closed before they are used.
  const std::string location = r->resp.header.Get("Location");
  const std::string retry_after = r->resp.header.Get("Retry-After");
  const core::URL base = r->resp.request.url;
  r->Close();
  if (status >= 300 && status <= 399) {
    auto ref = core::ParseURL(location);
    if (!location.empty() && ref) {
      // Location may be relative, so it is resolved against the request's address; only the path
      // matters, without any query.
      std::string keep = base.ResolveReference(*ref).path;
      while (!keep.empty() && keep.back() == '/') keep.pop_back();
      size_t slash = keep.rfind('/');
      std::string tag = slash == std::string::npos ? keep : keep.substr(slash + 1);
      // The "/tag/" check refuses redirects to other pages: "/a/b/releases" would otherwise give
      // the tag "releases". A path that ends in "/tag/" has lost its last slash by now and is
      // refused as well.
      if (!tag.empty() && tag != "." && tag != "/" && keep.find("/tag/") != std::string::npos) {
        return tag;
      }
    }
    return core::Fail(
        UpdateError(core::ErrorKind::kUnsupported, "unexpected redirect for the latest release"));
  }
  if (status == 200) {
    return core::Fail(
        UpdateError(core::ErrorKind::kUnsupported, "cannot determine the latest release version"));
  }
  return core::Fail(
      core::HTTPStatusError(status, retry_after, base.Hostname(), "update", ClockOf(rc)));
}

// Maps file names to lower-case digests. Lines that are not a SHA-256 and a name are skipped,
// including names with spaces, which make more than two fields. When a name appears twice, the
// later line wins.
std::map<std::string, std::string> ParseSums(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (line.size() > kMaxSumsLine) break;
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    auto fields = SplitFields(line);
    if (fields.size() != 2 || !IsHexDigest(fields[0])) continue;
    std::string_view name = fields[1];
    // Checksum tools put a star before the name to mark binary mode; it is not part of the name.
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    out[std::string(name)] = core::AsciiLower(fields[0]);
  }
  return out;
}

// Returns -1, 0 or 1, comparing part by part and ignoring a leading "v". Numbers compare by value,
// so "v1.10" is above "1.9" and "1.08" equals "1.8". If either part is not a number, both compare
// as text.
int CompareVersions(std::string_view a, std::string_view b) {
  if (!a.empty() && a.front() == 'v') a.remove_prefix(1);
  if (!b.empty() && b.front() == 'v') b.remove_prefix(1);
  auto pa = SplitDots(a);
  auto pb = SplitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = i < pa.size() ? pa[i] : std::string_view();
    std::string_view y = i < pb.size() ? pb[i] : std::string_view();
    auto nx = ParseInt64(x);
    auto ny = ParseInt64(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    // A missing part sorts below one that is present, so "7.0" is below "7.0.3" and also below
    // "7.0.0".
    if (x.empty() != y.empty()) return x.empty() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// On success the caller owns the file at the returned path, written out and closed, with the
// digest of its contents. Comparing that digest with a published one is left to the caller.
core::Result<FetchedAsset> FetchAsset(const core::Context& ctx, const ReleaseClient& rc,
                                      std::string_view address, const std::string& dir,
                                      const ProgressFunc& progress, std::string_view pattern) {
  auto tmp = CreateTemp(dir, pattern);
  if (!tmp) {
    return core::Fail(UpdateError(core::ErrorKind::kIO,
                                  "cannot create a temporary file: " + tmp.error().Message(),
                                  tmp.error()));
  }
  // Ends a failed download while the descriptor is still open: closes it and removes the file, so
  // no partial download stays behind.
  auto give_up = [&](core::Error err) -> core::Result<FetchedAsset> {
    bool closed = ::close(tmp->fd) == 0;
    ::unlink(tmp->path.c_str());
    if (!err && !closed) {
      auto cause = platform::Errno("close", tmp->path);
      err =
          UpdateError(core::ErrorKind::kIO, "cannot write the download: " + cause.Message(), cause);
    }
    return core::Fail(std::move(err));
  };

  std::string host;
  if (auto u = core::ParseURL(address)) host = u->Hostname();
  auto hasher = integrity::NewHasher("sha256");
  if (!hasher) return give_up(UpdateError(core::ErrorKind::kInternal, hasher.error().Message()));
  integrity::Hash& sum = **hasher;
  int64_t offset = 0;
  int64_t expected = -1;
  core::Duration wait = std::chrono::seconds(1);
  for (int attempt = 1;; ++attempt) {
    PartOutcome part =
        FetchAssetPart(ctx, rc, address, host, tmp->fd, sum, offset, expected, progress);
    if (!part.err) break;
    if (core::Error done = ctx.Err()) return give_up(done);
    auto te = core::As<core::TaskError>(part.err);
    // Errors that are not task errors are tried again; task errors only when marked retryable. The
    // last allowed attempt returns its error without another wait.
    if ((te && !te->retryable) || attempt == kMaxAssetAttempts) return give_up(part.err);
    // Remembers the first known size, so that the next attempt can notice a changed asset.
    if (part.total >= 0) expected = part.total;
    // With 400 bytes held and 100 more copied, the next offset is 500. If the server had started
    // over, those 100 bytes are all the file holds, and the offset is 100.
    offset = part.restarted ? part.copied : offset + part.copied;
    if (!ClockOf(rc).Sleep(ctx, wait)) return give_up(ctx.Err());
    // The waits are 1, 2, 4 seconds and so on.
    wait *= 2;
  }
  // Flushes the data to disk before the path is handed out; write errors that were delayed until
  // now still fail the download.
  if (::fsync(tmp->fd) != 0) {
    auto cause = platform::Errno("fsync", tmp->path);
    return give_up(
        UpdateError(core::ErrorKind::kIO, "cannot write the download: " + cause.Message(), cause));
  }
  // The descriptor counts as used up even when close fails, so the error path below removes the
  // file itself instead of going through give_up, which would close it again.
  int fd = std::exchange(tmp->fd, -1);
  if (::close(fd) != 0) {
    auto cause = platform::Errno("close", tmp->path);
    ::unlink(tmp->path.c_str());
    return core::Fail(
        UpdateError(core::ErrorKind::kIO, "cannot write the download: " + cause.Message(), cause));
  }
  return FetchedAsset{.path = tmp->path, .sha256 = core::HexLower(sum.Sum())};
}

// Returns the body in memory, at most limit bytes: reading ends there just as it does at the end
// of the body.
core::Result<std::string> FetchSmall(const core::Context& ctx, const ReleaseClient& rc,
                                     std::string_view address, int64_t limit) {
  auto r = HttpGetFrom(ctx, rc, address, false, 0);
  if (!r) return core::Fail(r.error());
  const std::string host = r->resp.request.url.Hostname();
  if (r->resp.status != 200) {
    return core::Fail(core::HTTPStatusError(r->resp.status, r->resp.header.Get("Retry-After"), host,
                                            "update", ClockOf(rc)));
  }
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(buf.size(), limit - static_cast<int64_t>(out.size())));
    auto n = r->resp.body->Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (core::Error done = ctx.Err()) return core::Fail(done);
      return core::Fail(core::ClassifyNetError(n.error(), "update", host));
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Replaces the record in one step: the text goes to a temporary file, which is then renamed over
// path, so a reader finds the old record or the whole new one. dir must be on the same file system
// as path, since rename does not cross file systems.
core::Result<void> WriteMetaFile(const std::string& dir, const std::string& path,
                                 const Installed& rec) {
  auto tmp = CreateTemp(dir, ".tool-json-*");
  if (!tmp) return core::Fail(tmp.error());
  const std::string text = core::DumpJson(core::ToJson(rec), 2);
  auto fail = [&](core::Error err) -> core::Result<void> {
    // The descriptor is -1 once the close below has been tried, and is then not closed a second
    // time.
    if (tmp->fd >= 0) ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return core::Fail(std::move(err));
  };
  if (auto w = WriteAll(tmp->fd, text.data(), text.size()); !w) return fail(w.error());
  if (::fsync(tmp->fd) != 0) return fail(platform::Errno("fsync", tmp->path));
  if (::close(std::exchange(tmp->fd, -1)) != 0) return fail(platform::Errno("close", tmp->path));
  // CreateTemp makes files that only their owner can read; the record is opened to other readers
  // before it takes its final name.
  if (::chmod(tmp->path.c_str(), 0644) != 0) return fail(platform::Errno("chmod", tmp->path));
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) return fail(platform::Errno("rename", path));
  return {};
}

core::Result<std::optional<Installed>> ReadMeta(const std::string& path) {
  auto text = platform::ReadFileLimited(path, kMaxSumsBytes);
  if (!text) {
    // A missing file is not an error: it means that no record exists, and gives an empty optional.
    if (platform::IsNotExist(text.error())) return std::optional<Installed>();
    return core::Fail(text.error());
  }
  auto j = core::ParseJson(*text);
  if (!j) return core::Fail(core::Wrap(j.error(), path));
  auto rec = core::FromJson<Installed>(*j);
  if (!rec) return core::Fail(core::Wrap(rec.error(), path));
  return std::optional<Installed>(std::move(*rec));
}

// Puts ".previous" before the extension: "bin/tool.exe" becomes "bin/tool.previous.exe". A dot in
// a folder name does not count, so "v1.2/tool" becomes "v1.2/tool.previous".
std::string PreviousName(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < base) return path + ".previous";
  return path.substr(0, dot) + ".previous" + path.substr(dot);
}

// Brings the spellings of a processor name together, such as "x86_64" to "amd64" and "armv7l" to
// "arm". Names it does not know come back unchanged.
std::string ArchOfMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.starts_with("armv") || machine == "arm") return "arm";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "386";
  }
  return std::string(machine);
}

std::string HostOS() { return "linux"; }

// Empty when the system gives no answer.
std::string HostArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return ArchOfMachine(u.machine);
}

// Creates a new file that only the owner can access and returns it open; the caller closes and
// removes it. The random part replaces the last star of the pattern or, without one, goes at the
// end.
core::Result<TempFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  auto [prefix, suffix] = SplitPattern(pattern);
  for (int i = 0; i < 100; ++i) {
    std::string path = dir + "/" + prefix + RandomPart() + suffix;
    // O_EXCL makes open fail when the name is taken, so an existing file or link is never reused.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{.fd = fd, .path = std::move(path)};
    // Only a taken name is worth another try; a missing folder or a full disk would fail again.
    if (errno != EEXIST) return core::Fail(platform::Errno("open", path));
  }
  return core::Fail(platform::Errno("open", dir + "/" + prefix + "*" + suffix, EEXIST));
}

core::Result<std::string> MakeTempDir(const std::string& dir, std::string_view pattern) {
  auto [prefix, suffix] = SplitPattern(pattern);
  for (int i = 0; i < 100; ++i) {
    std::string path = dir + "/" + prefix + RandomPart() + suffix;
    // mkdir fails on an existing name, which gives the same guarantee of a fresh entry as in
    // CreateTemp.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return core::Fail(platform::Errno("mkdir", path));
  }
  return core::Fail(platform::Errno("mkdir", dir + "/" + prefix + "*" + suffix, EEXIST));
}

}  // namespace dovrik::media::components
