/*
 * Turns raw client values into the form the engine keeps, or refuses them with an error that names
 * the member. The list functions build on the single-value ones: CleanTags calls CleanName, which
 * calls CleanText, and CleanMirrors calls ValidateURLField. ValidateOptions runs several of them
 * over one options object and writes the results back into it. The small predicates and
 * NameFromURL return plain values and report no error.
 */
#include "engine/validate.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file_path.h"
#include "core/http.h"
#include "core/requests.h"
#include "core/text.h"
#include "core/url.h"
#include "integrity/algo.h"
#include "protocol/httpdl/names.h"
#include "security/redact.h"
#include "security/validate_url.h"

namespace dovrik::engine {
namespace {

constexpr size_t kQuoteShort = 32;  // kinds, algorithms, action types
constexpr size_t kQuoteLong = 64;   // header names, credential ids

}  // namespace

std::string Shorten(std::string_view text, size_t max) {
  return core::CutUtf8(text, max, core::kCutMark);
}

core::Result<std::string> CleanText(const std::string& field, std::string_view text, size_t max) {
  std::string_view t = core::TrimSpace(text);
  // The limit counts bytes after trimming: surrounding blanks are free, while 40 letters of two
  // bytes each are 80 bytes and fail a limit of 64.
  if (t.size() > max) return core::Fail(core::InvalidError(field, "longer than {} bytes", max));
  // Checked before the loop, so that decoding meets only well-formed sequences.
  if (!core::ValidUtf8(t)) return core::Fail(core::InvalidError(field, "invalid UTF-8"));
  for (size_t i = 0; i < t.size();) {
    char32_t r = 0;
    // Advances by the bytes the character took, so a two-byte letter moves i by 2.
    i += core::DecodeRune(t, i, r);
    if (core::IsControlRune(r))
      return core::Fail(core::InvalidError(field, "control characters are not allowed"));
  }
  return std::string(t);
}

core::Result<std::string> CleanName(const std::string& field, std::string_view text, size_t max) {
  // The byte limit applies before invisible characters are removed. A text made only of them
  // therefore succeeds with an empty name, and the caller decides what that means; CleanTags drops
  // it.
  auto cleaned = CleanText(field, text, max);
  if (!cleaned) return cleaned;
  std::string shown =
      core::KeepRunes(*cleaned, [](char32_t r) { return !core::IsInvisibleRune(r); });
  // The second trim is needed because removing a character can expose a blank: a direction mark, a
  // space and "x" become a space and "x" after the filter.
  return std::string(core::TrimUnicodeSpace(shown));
}

core::Result<std::string> ValidateURLField(const std::string& field, std::string_view raw,
                                           std::span<const std::string> schemes) {
  auto u = security::ValidateURL(raw, schemes);
  if (!u) {
    auto v = core::As<core::ValidationError>(u.error());
    // Only the checker's message is taken, under the caller's field, so the client sees
    // "mirrors[2]" and not the checker's own name for the value. It is passed as an argument to
    // "{}" so that braces inside it are not read as a format.
    return core::Fail(core::InvalidError(field, "{}", v ? v->message : u.error().Message()));
  }
  return u->String();
}

core::Result<std::vector<std::string>> CleanMirrors(const std::vector<std::string>& mirrors,
                                                    std::string_view primary,
                                                    std::span<const std::string> schemes) {
  // Counts the entries as given, before blanks and repeats are dropped, so 65 blank mirrors are
  // refused too. This bounds how many URLs are parsed.
  if (mirrors.size() > kMaxMirrors) {
    return core::Fail(core::InvalidError("mirrors", "at most {} mirrors", kMaxMirrors));
  }
  std::vector<std::string> out;
  // Starting with the primary makes a mirror equal to it count as a repeat. The match is on exact
  // text, so the primary has to be in canonical form already.
  std::set<std::string> seen = {std::string(primary)};
  for (size_t i = 0; i < mirrors.size(); ++i) {
    // Skipped entries still advance i, so errors carry the client's own index: in a list of one
    // blank and one bad URL, the bad one is "mirrors[1]".
    if (core::TrimSpace(mirrors[i]).empty()) continue;
    auto u = ValidateURLField(fmt::format("mirrors[{}]", i), mirrors[i], schemes);
    if (!u) return core::Fail(u.error());
    // Compared after validation, so two spellings with the same canonical text count as one
    // mirror.
    if (!seen.insert(*u).second) continue;
    out.push_back(std::move(*u));
  }
  return out;
}

core::Result<std::vector<std::string>> CleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto t = CleanName(fmt::format("tags[{}]", i), tags[i], kMaxTag);
    if (!t) return core::Fail(t.error());
    // The first spelling wins: "Linux" then "linux" keeps "Linux". Only ASCII letters are folded,
    // so tags that differ in the case of an accented letter both stay.
    if (t->empty() || !seen.insert(core::AsciiLower(*t)).second) continue;
    out.push_back(std::move(*t));
  }
  // Unlike mirrors, tags are counted after the drops: 40 given with 10 repeats leave 30 and pass.
  if (out.size() > kMaxTags)
    return core::Fail(core::InvalidError("tags", "at most {} tags", kMaxTags));
  return out;
}

core::Result<std::vector<core::TaskID>> CleanDeps(const std::vector<core::TaskID>& deps,
                                                  std::string_view self) {
  std::vector<core::TaskID> out;
  std::set<std::string> seen;
  for (const auto& d : deps) {
    std::string id(core::TrimSpace(d));
    // Blanks go before the comparison with self, so an empty self cannot turn a blank entry into a
    // refusal.
    if (id.empty() || !seen.insert(id).second) continue;
    if (id == self)
      return core::Fail(core::InvalidError("dependsOn", "a task cannot depend on itself"));
    out.push_back(std::move(id));
  }
  if (out.size() > kMaxDeps) {
    return core::Fail(core::InvalidError("dependsOn", "at most {} dependencies", kMaxDeps));
  }
  return out;
}

bool SensitiveHeader(std::string_view name) {
  std::string lower = core::AsciiLower(name);
  return lower == "cookie" || lower == "authorization" || lower == "proxy-authorization" ||
         security::IsSensitiveKey(name);
}

core::Result<SplitHeaderMaps> SplitHeaders(const std::string& field,
                                           std::initializer_list<const core::StringMap*> maps) {
  SplitHeaderMaps out;
  size_t counted = 0;
  for (const core::StringMap* m : maps) {
    if (m == nullptr) continue;
    for (const auto& [raw_name, value] : *m) {
      std::string name(core::TrimSpace(raw_name));
      // Name and value are checked before refused headers are dropped, so a malformed entry is an
      // error even when its header would have been ignored.
      if (!core::ValidHeaderName(name)) {
        return core::Fail(core::InvalidError(field, "invalid header name {}",
                                             core::Quote(Shorten(name, kQuoteLong))));
      }
      // The length is that of the value as given, before trimming.
      if (value.size() > kMaxHeaderValue || !core::ValidHeaderValue(value)) {
        return core::Fail(core::InvalidError(field, "invalid value for header {}", name));
      }
      // Merging works on the canonical name, so "x-a" in one map and "X-A" in a later one are the
      // same header.
      std::string canonical = core::CanonicalHeaderKey(name);
      if (core::IsRefusedHeader(canonical)) continue;
      // Every accepted entry counts, including one that replaces an earlier value: a header
      // present in two maps uses two of the 64.
      if (++counted > kMaxHeaders) {
        return core::Fail(core::InvalidError(field, "at most {} headers", kMaxHeaders));
      }
      std::string v(core::TrimSpace(value));
      // Writing to one map erases the name from the other, so a header appears in at most one of
      // them.
      if (SensitiveHeader(canonical)) {
        out.ordinary.erase(canonical);
        out.sensitive[canonical] = std::move(v);
      } else {
        out.sensitive.erase(canonical);
        out.ordinary[canonical] = std::move(v);
      }
    }
  }
  return out;
}

core::Result<std::string> CleanCookies(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  // A line break in a header value could begin another header line, so the value is checked and
  // not just measured.
  if (t.size() > kMaxCookies || !core::ValidHeaderValue(t)) {
    return core::Fail(core::InvalidError("cookies", "invalid cookie header"));
  }
  return std::string(t);
}

core::Result<std::optional<core::Checksum>> CleanChecksum(const std::optional<core::Checksum>& c) {
  // Success has two forms, an empty optional for "no checksum" and a filled one; callers must test
  // both the result and the optional.
  if (!c) return std::optional<core::Checksum>();
  std::string_view algo = core::TrimSpace(c->algo);
  std::string_view value = core::TrimSpace(c->value);
  // Both must be blank. A value without an algorithm, or an algorithm without a value, goes on to
  // the checks below.
  if (algo.empty() && value.empty()) return std::optional<core::Checksum>();
  auto [canonical, ok] = integrity::NormalizeAlgo(c->algo);
  if (!ok) {
    return core::Fail(core::InvalidError("options.checksum.algo", "unsupported algorithm {}",
                                         core::Quote(Shorten(c->algo, kQuoteShort))));
  }
  // The digest is normalised for a particular algorithm, so the algorithm has to be settled first.
  auto digest = integrity::NormalizeDigestValue(canonical, value);
  if (!digest) {
    return core::Fail(core::InvalidError("options.checksum.value", "{}", digest.error().Message()));
  }
  return std::optional<core::Checksum>(core::Checksum{.algo = canonical, .value = *digest});
}

core::Result<void> ValidProxy(std::string_view proxy) {
  // The two keywords are matched exactly; "System" goes on to be parsed as a URL.
  if (proxy.empty() || proxy == "system" || proxy == "none") return {};
  auto u = core::ParseURL(proxy);
  if (!u || u->Hostname().empty())
    return core::Fail(core::InvalidError("options.proxy", "invalid proxy URL"));
  std::string scheme = core::AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    // The scheme as written: the parser keeps it lower-cased, the text has it as given.
    std::string written(proxy.substr(0, proxy.find(':')));
    return core::Fail(
        core::InvalidError("options.proxy", "unsupported proxy scheme {}", core::Quote(written)));
  }
  return {};
}

core::Result<void> ValidateOptions(core::TaskOptions& o) {
  if (o.connections < 0 || o.connections > kMaxConnections) {
    return core::Fail(
        core::InvalidError("options.connections", "must be between 0 and {}", kMaxConnections));
  }
  if (o.max_connections < 0 || o.max_connections > kMaxConnections) {
    return core::Fail(
        core::InvalidError("options.maxConnections", "must be between 0 and {}", kMaxConnections));
  }
  if (o.speed_limit < 0)
    return core::Fail(core::InvalidError("options.speedLimit", "must not be negative"));
  // The table holds pointers into the options, so the loop writes each cleaned text straight back.
  // Its order decides which of several bad texts is reported.
  struct TextField {
    core::SparseText* value;
    const char* field;
    size_t max;
  } texts[] = {{&o.user_agent, "options.userAgent", kMaxUserAgent},
               {&o.credential_id, "options.credentialId", kMaxSource},
               {&o.rename_template, "options.renameTemplate", kMaxUserAgent},
               {&o.plugin, "options.plugin", kMaxSource}};
  for (auto& f : texts) {
    auto t = CleanText(f.field, *f.value, f.max);
    if (!t) return core::Fail(t.error());
    *f.value = std::move(*t);
  }
  // Trimmed before the check because ValidProxy compares its keywords exactly; this is what lets "
  // none " pass.
  o.proxy = std::string(core::TrimSpace(o.proxy));
  if (auto r = ValidProxy(o.proxy); !r) return r;
  auto sum = CleanChecksum(o.checksum);
  if (!sum) return core::Fail(sum.error());
  o.checksum = *sum;
  // An enum can hold a number that has no name. As an unsigned value a negative one becomes very
  // large, so this one comparison covers both ends.
  if (static_cast<size_t>(o.collision) >= core::EnumNames<core::CollisionPolicy>::kNames.size()) {
    return core::Fail(core::InvalidError("options.collision", "must be rename, overwrite or skip"));
  }
  if (o.post_actions.size() > kMaxPostActions) {
    return core::Fail(
        core::InvalidError("options.postActions", "at most {} post actions", kMaxPostActions));
  }
  for (size_t i = 0; i < o.post_actions.size(); ++i) {
    auto type = o.post_actions[i].type;
    // The "none" value has to be refused by itself: an action in the list must have a type.
    if (type == core::PostActionType::kNone ||
        static_cast<size_t>(type) >= core::EnumNames<core::PostActionType>::kNames.size()) {
      return core::Fail(
          core::InvalidError(fmt::format("options.postActions[{}].type", i), "unknown action {}",
                             core::Quote(Shorten(core::ToString(type), kQuoteShort))));
    }
  }
  const std::string& policy = o.cookies_policy;
  if (!policy.empty() && policy != "fallback" && policy != "always" && policy != "never") {
    return core::Fail(core::InvalidError("cookiesPolicy", "must be fallback, always or never"));
  }
  // A blank audio URL counts as absent and is left as it is.
  if (o.media && !core::TrimSpace(o.media->audio_url).empty()) {
    static const std::vector<std::string> kWeb = {"http", "https"};
    auto u = ValidateURLField("options.media.audioUrl", o.media->audio_url, kWeb);
    if (!u) return core::Fail(u.error());
    o.media->audio_url = *u;
  }
  if (o.torrent) {
    if (o.torrent->upload_limit < 0) {
      return core::Fail(core::InvalidError("options.torrent.uploadLimit", "must not be negative"));
    }
    for (size_t i = 0; i < o.torrent->selected_files.size(); ++i) {
      if (o.torrent->selected_files[i] < 0) {
        return core::Fail(core::InvalidError(fmt::format("options.torrent.selectedFiles[{}]", i),
                                             "must not be negative"));
      }
    }
    // Priorities run from 0 to 3, so file 0 with priority 4 is refused. The indexes are not
    // compared with the torrent's number of files.
    for (const auto& [index, prio] : o.torrent->file_priorities) {
      if (index < 0 || prio < 0 || prio > 3) {
        return core::Fail(
            core::InvalidError("options.torrent.filePriorities", "invalid file index or priority"));
      }
    }
  }
  return {};
}

core::Result<std::string> ValidDir(const std::string& field, std::string_view dir) {
  std::string_view d = core::TrimSpace(dir);
  if (d.empty())
    return core::Fail(core::InvalidError(field, "a destination directory is required"));
  // A zero byte would end the path early in system calls that take C strings, so the folder used
  // would differ from the one checked.
  if (d.find('\0') != std::string_view::npos || !core::IsAbsFilePath(d)) {
    return core::Fail(core::InvalidError(field, "must be an absolute path"));
  }
  return core::CleanFilePath(d);
}

std::string NameFromURL(std::string_view url) {
  if (url.empty()) return "";
  auto u = core::ParseURL(url);
  if (!u) return "";
  // Magnet links carry their display name in the query, so they are handled before the path is
  // looked at.
  if (core::EqualFoldAscii(u->scheme, "magnet")) {
    auto q = u->Query();
    auto dn = q.Get("dn");
    return std::string(dn);
  }
  std::string name = httpdl::FilenameFromURL(&*u);
  // A URL with no usable last segment, such as one ending at the host, falls back to the host
  // name.
  return name.empty() ? u->Hostname() : name;
}

bool KnownKind(core::Kind kind) {
  // The range test catches numbers cast to Kind that have no entry in the name table.
  return kind != core::Kind::kNone &&
         static_cast<size_t>(kind) < core::EnumNames<core::Kind>::kNames.size();
}

}  // namespace dovrik::engine
