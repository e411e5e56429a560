/*
 * Answers whether a key is recorded, revoked or different for a host, and edits or lists the file
 * that holds such records. Parse turns text into checked lines once, and Check then reads only
 * those lines, first for revocations and then for the host. The editing functions work on the raw
 * text instead, through DropHost, so that comments and lines they do not understand survive a
 * rewrite. Both sides compare hosts in the form NormalizeHost gives, so an address must pass
 * through it before Matches or Rewrite sees it.
 */
#include "protocol/sftpdl/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>

#include "core/errors.h"
#include "core/text.h"
#include "platform/fs.h"
#include "platform/sys_error.h"

namespace dovrik::sftpdl {

namespace {

// Runs of blanks count as one separator, because the remainder is trimmed after each field; no
// field is ever empty. The views point into line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::string_view rest = core::TrimSpace(line);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t");
    out.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = core::TrimSpace(rest.substr(end));
  }
  return out;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// DropHost relies on this to join the remaining patterns again unchanged.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Without a further comma the count is npos - start, which substr cuts to the end of the text.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The result is the raw 20-byte digest, not hex, ready to compare with the decoded hash of a
// hashed entry.
std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The line parsed, or the reason it cannot be.
core::Result<void> ParseLine(std::string_view raw, bool& revoked, bool& skip, std::string& hosts,
                             PublicKey& key) {
  auto fields = Fields(raw);
  revoked = false;
  skip = false;
  // Removing the marker shifts the rest, so hosts, type and key are fields 0, 1 and 2 on marked
  // and unmarked lines alike. Further fields are the comment and are ignored.
  if (!fields.empty() && fields[0].starts_with("@")) {
    if (fields[0] == "@revoked") {
      revoked = true;
    } else if (fields[0] == "@cert-authority") {
      skip = true;  // certificates are not accepted, so an authority never vouches for a host
    } else {
      return core::Fail(core::Errorf("unknown marker {}", core::Quote(fields[0])));
    }
    fields.erase(fields.begin());
  }
  if (fields.size() < 3) return core::Fail(core::Error::New("missing fields"));
  hosts = std::string(fields[0]);
  auto blob = core::Base64Decode(fields[2]);
  if (!blob) return core::Fail(core::Error::New("key is not base64"));
  auto parsed = KeyFromBlob(std::move(*blob));
  if (!parsed) return core::Fail(parsed.error());
  // The type is written twice, as text and inside the blob. The two must agree, so the text cannot
  // name another algorithm than the key has.
  if (parsed->type != fields[1]) {
    return core::Fail(core::Errorf("key type {} does not match the encoded key", fields[1]));
  }
  key = std::move(*parsed);
  return {};
}

}  // namespace

// With "*.example" and "a.b.example", the star first takes nothing, then "a"; the first dot
// matches but "e" fails on "b", so the star grows to "a.b" and the rest fits.
bool MatchPattern(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point: linear enough for host names.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Let the last star take one more character and retry what follows it. Earlier stars need no
      // retry, since the last one can absorb any extra text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing stars may be left over, as they match nothing; any other rest means the text was
  // too short.
  return p == pattern.size();
}

KnownHosts KnownHosts::Parse(std::string_view text,
                             const std::function<void(const std::string&)>& warn) {
  KnownHosts db;
  size_t number = 0;
  size_t start = 0;
  // The last line sets start to size + 1, which ends the loop. Text ending in a newline therefore
  // gives one more, empty line, which is skipped as blank.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    // Blank and comment lines count too, so the number in a warning is the line's place in the
    // file.
    ++number;
    std::string_view trimmed = core::TrimSpace(raw);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    bool revoked = false, skip = false;
    std::string hosts;
    PublicKey key;
    if (auto ok = ParseLine(trimmed, revoked, skip, hosts, key); !ok) {
      if (warn) warn(fmt::format("line {}: {}", number, ok.error().Message()));
      continue;
    }
    // Checked after ParseLine succeeded, so a malformed authority line is still reported.
    if (skip) continue;
    Line line;
    line.revoked = revoked;
    line.key = std::move(key);
    if (hosts.starts_with("|")) {
      // |1|base64(salt)|base64(HMAC-SHA1(salt, host))
      std::string_view h(hosts);
      bool ok = h.starts_with("|1|");
      // In "|1|c2FsdA==|..." the search starts behind the "|1|" and finds the bar at 11, so the
      // salt is the 8 characters from 3 and the hash is all that follows the bar.
      size_t bar = ok ? h.find('|', 3) : std::string_view::npos;
      std::optional<std::string> salt, hash;
      if (bar != std::string_view::npos) {
        if (auto s = core::Base64Decode(h.substr(3, bar - 3))) salt = std::move(*s);
        if (auto s = core::Base64Decode(h.substr(bar + 1))) hash = std::move(*s);
      }
      // An SHA-1 digest has 20 bytes. The check also keeps an empty hash out of lines_, where
      // Matches would take the entry for a plain one.
      if (!salt || !hash || hash->size() != 20) {
        if (warn) warn(fmt::format("line {}: invalid hashed host", number));
        continue;
      }
      line.salt = std::move(*salt);
      line.hash = std::move(*hash);
    } else {
      line.patterns = SplitCommas(hosts);
    }
    db.lines_.push_back(std::move(line));
  }
  return db;
}

// A non-empty hash marks a hashed entry, which names exactly one host and has no patterns.
bool KnownHosts::Matches(const Line& line, const std::string& host) const {
  if (!line.hash.empty()) return HmacSha1(line.salt, host) == line.hash;
  bool matched = false;
  for (const std::string& pattern : line.patterns) {
    if (pattern.starts_with("!")) {
      // A negated match decides at once, wherever it stands in the list; that is why a positive
      // match is only noted and the loop goes on.
      if (MatchPattern(std::string_view(pattern).substr(1), host)) return false;
    } else if (MatchPattern(pattern, host)) {
      matched = true;
    }
  }
  return matched;
}

KnownHosts::Answer KnownHosts::Check(std::string_view addr, const PublicKey& key) const {
  Answer answer;
  // Revocations get a pass of their own over all lines, so one at the end of the file beats an
  // accepting line before it. The host is not looked at here.
  for (const Line& line : lines_) {
    if (line.revoked && line.key == key) return {.verdict = Verdict::kRevoked, .known = {}};
  }
  const std::string host = NormalizeHost(addr);
  for (const Line& line : lines_) {
    // Other keys of the host are collected until the presented one turns up, which then wins over
    // them. Revoked lines are left out, so known never offers a revoked line's key as the recorded
    // one.
    if (line.revoked || !Matches(line, host)) continue;
    if (line.key == key) return {.verdict = Verdict::kAccepted, .known = {}};
    answer.known.push_back(line.key);
  }
  return answer;
}

std::pair<std::string, bool> DropHost(std::string_view line, std::string_view host) {
  std::string_view trimmed = core::TrimSpace(line);
  if (trimmed.empty()) return {"", false};
  if (trimmed.starts_with("#") || trimmed.starts_with("@")) return {std::string(line), true};
  auto fields = Fields(line);
  if (fields.size() < 2 || fields[0].starts_with("|")) return {std::string(line), true};
  auto patterns = SplitCommas(fields[0]);
  std::vector<std::string> kept;
  for (auto& p : patterns) {
    // Patterns are compared as exact text, not as wildcards: removing "a.example" leaves a
    // "*.example" line alone.
    if (p != host) kept.push_back(std::move(p));
  }
  // An untouched line goes back byte for byte, which is how Rewrite tells it from an edited one.
  if (kept.size() == patterns.size()) return {std::string(line), true};
  if (kept.empty()) return {"", false};
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i];
  // An edited line gets single spaces between its fields, whatever separated them before.
  for (size_t i = 1; i < fields.size(); ++i) out += " " + std::string(fields[i]);
  return {out, true};
}

namespace {

constexpr int64_t kMaxKnownHostsFile = int64_t{1} << 30;
constexpr size_t kMaxKnownHostsLine = 1 << 20;

core::Error KnownHostsIOError(std::string message, core::Error cause) {
  return core::Error(
      core::NewError(core::ErrorKind::kIO, "write", std::move(message), std::move(cause)));
}

// The file's text; empty when it does not exist.
core::Result<std::string> ReadKnownHosts(const std::string& path) {
  auto text = platform::ReadFileLimited(path, kMaxKnownHostsFile);
  if (text) return std::move(*text);
  // A missing file counts as an empty one, so the first key can be written and a listing is simply
  // empty.
  if (platform::IsNotExist(text.error())) return std::string();
  return core::Fail(KnownHostsIOError("cannot read known_hosts", text.error()));
}

// Calls each(line) for every line of text, "\r" endings removed; fails on a line above the limit.
core::Result<void> EachLine(std::string_view text,
                            const std::function<void(std::string_view)>& each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The length is taken before a "\r" is removed. Lines before the long one have already gone to
    // each, so callers must drop what they gathered when this fails.
    if (line.size() > kMaxKnownHostsLine) {
      return core::Fail(
          KnownHostsIOError("cannot read known_hosts", core::Error::New("line too long")));
    }
    if (line.ends_with("\r")) line.remove_suffix(1);
    each(line);
  }
  return {};
}

// Rewrites the file without the plain entries of host (normalised), adding `add` as a line when it
// is not empty; how many lines named host. Nothing is written when nothing would change.
core::Result<size_t> Rewrite(const std::string& path, const std::string& host,
                             const std::string& add) {
  static std::mutex write_mu;
  // Held from the read to the write, so that two rewrites in this process cannot both start from
  // the same old text and lose one change. The one mutex serves all paths.
  std::lock_guard lock(write_mu);
  if (auto ok = platform::MakeDirs(platform::ParentDir(path), 0700); !ok) {
    return core::Fail(KnownHostsIOError("cannot create the data directory", ok.error()));
  }
  auto old = ReadKnownHosts(path);
  if (!old) return core::Fail(old.error());
  std::string out;
  size_t named = 0;
  auto read = EachLine(*old, [&](std::string_view line) {
    auto [kept, stays] = DropHost(line, host);
    // Blank lines are dropped from the output but not counted; a line counts when it disappears or
    // its text changes.
    if (!core::TrimSpace(line).empty() && (!stays || kept != line)) ++named;
    // Each kept line gets its own "\n", so a last line without one cannot run into the entry added
    // below.
    if (stays) out += kept + "\n";
  });
  if (!read) return core::Fail(read.error());
  // Returning before the write keeps blank lines and "\r\n" endings in a file that has nothing to
  // remove.
  if (add.empty() && named == 0) return named;
  out += add;
  if (auto ok = platform::WriteFileAtomic(path, out, 0600); !ok) {
    return core::Fail(KnownHostsIOError("cannot write known_hosts", ok.error()));
  }
  return named;
}

}  // namespace

core::Result<void> WriteKnownHost(const std::string& path, std::string_view addr,
                                  const PublicKey& key) {
  const std::string host = NormalizeHost(addr);
  // The text to add is never empty here, so the file is rewritten even when the same key was
  // already recorded, and the entry moves to the end.
  auto written =
      Rewrite(path, host, host + " " + key.type + " " + core::Base64Encode(key.blob) + "\n");
  if (!written) return core::Fail(written.error());
  return {};
}

core::Result<size_t> RemoveKnownHost(const std::string& path, std::string_view addr) {
  return Rewrite(path, NormalizeHost(addr), "");
}

core::Result<std::vector<KnownHostEntry>> ListKnownHosts(const std::string& path) {
  auto text = ReadKnownHosts(path);
  if (!text) return core::Fail(text.error());
  std::vector<KnownHostEntry> out;
  auto read = EachLine(*text, [&](std::string_view line) {
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) return;
    bool revoked = false, skip = false;
    std::string hosts;
    PublicKey key;
    // Unlike Parse, a line that cannot be parsed is passed over without a report.
    if (!ParseLine(trimmed, revoked, skip, hosts, key) || revoked || skip ||
        hosts.starts_with("|")) {
      return;
    }
    const std::string fingerprint = Fingerprint(key);
    for (std::string& pattern : SplitCommas(hosts)) {
      // "a,!b,[h]:2222" gives two entries, for "a" and "[h]:2222", with the same key and
      // fingerprint.
      if (pattern.starts_with("!")) continue;
      out.push_back({.host = std::move(pattern), .key_type = key.type, .fingerprint = fingerprint});
    }
  });
  if (!read) return core::Fail(read.error());
  return out;
}

}  // namespace dovrik::sftpdl
