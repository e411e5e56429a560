/*
 * Turns one task, its log and the settings into a Diagnosis. Diagnose first derives the numbers in
 * a Dctx, then TaskTopic picks a topic key, handing tasks with a relevant error to ErrorTopic, and
 * the knowledge base entry of that key supplies texts, causes and suggestions. Builder drops
 * duplicates while the task's warnings add their own, and context sentences are appended to the
 * explanation last. Messages, hosts and log lines pass through redaction before they reach the
 * output. No state is kept between calls.
 */
#include "assistant/internal/diagnose.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "assistant/internal/format.h"
#include "core/classify.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "security/redact.h"

namespace dovrik::core {

// Writes the ordered parameter list as a JSON object. This specialization has to stand above the
// codec instantiation below, because a Diagnosis reaches ActionParams through its suggestions'
// actions and C++ requires a specialization to be declared before its first use.
template <>
struct JsonTraits<assistant::ActionParams> {
  static Json Encode(const assistant::ActionParams& params) {
    Json out = Json::object();
    for (const auto& [name, value] : params) {
      // Assigning by name means that a repeated name would keep its last value.
      std::visit([&](const auto& v) { out[name] = v; }, value);
    }
    return out;
  }
  // Accepts an object whose values are integers or strings. Fractions, booleans, nulls and nested
  // values fail with the path of the offending member, and out then holds just the members read
  // before it.
  static Result<void> Decode(const Json& j, assistant::ActionParams& out, const std::string& path,
                             const DecodeOptions&) {
    if (!j.is_object()) return Fail(json_internal::TypeError(path, "object", j));
    out.clear();
    for (const auto& [name, value] : j.items()) {
      if (value.is_number_integer()) {
        out.emplace_back(name, value.get<int64_t>());
      } else if (value.is_string()) {
        out.emplace_back(name, value.get<std::string>());
      } else {
        return Fail(json_internal::TypeError(path + "." + name, "integer or string", value));
      }
    }
    return {};
  }
};

}  // namespace dovrik::core

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::Diagnosis);

namespace dovrik::assistant {
namespace {

using core::ErrorKind;
using core::Kind;
using core::Status;

// How many of the newest log entries a diagnosis reads.
constexpr size_t kLogWindow = 50;
// Limits in bytes for the quoted log line and for the error message; CutUtf8 applies them after
// redaction.
constexpr size_t kLogLineMax = 200;
constexpr size_t kDetailsMax = 300;

// Each Text holds the English wording and then the French. The placeholders of both must agree in
// order and type, since Inf fills either one with the same arguments.
const Text kNoTaskTitle = {"Unknown download", "Téléchargement inconnu"};
const Text kNoTaskExplanation = {"There is no download to diagnose.",
                                 "Il n'y a aucun téléchargement à diagnostiquer."};
const Text kUnknownWarning = {"Warning: %s.", "Avertissement : %s."};
const Text kLastLogEntry = {"Last log entry: %s", "Dernière entrée du journal : %s"};
const Text kServer = {"Server: %s.", "Serveur : %s."};
const Text kHTTPStatus = {"HTTP status: %d %s.", "Statut HTTP : %d %s."};
const Text kOtherCode = {"Code: %d.", "Code : %d."};
const Text kAttempts = {"Dovrik tried %d times.", "Dovrik a essayé %d fois."};
const Text kRetryAfter = {"The server asked to wait %s before retrying.",
                          "Le serveur a demandé d'attendre %s avant de réessayer."};
const Text kAutoRetry = {"Dovrik will retry automatically.", "Dovrik réessaiera automatiquement."};
const Text kDetails = {"Technical details: %s", "Détails techniques : %s"};
const Text kChecksum = {"SHA-256: %s.", "SHA-256 : %s."};
const Text kPlanned = {"Planned for %s.", "Prévu pour le %s."};
const Text kSpeed = {"Current speed: %s.", "Vitesse actuelle : %s."};
const Text kSpeedLimit = {"This download is limited to %s.", "Ce téléchargement est limité à %s."};
const Text kPeers = {"Peers: %d, seeders: %d.", "Pairs : %d, sources complètes : %d."};
const Text kCausesHeading = {"Possible causes:", "Causes possibles :"};
const Text kSuggestionsHeading = {"What you can do:", "Ce que vous pouvez faire :"};

// Query parameter names that mark a link as signed or time-limited. They are compared whole with a
// lower-cased name, so entries must be lower case, and a short one such as "se" does not match
// "search".
constexpr std::array<std::string_view, 24> kSignedURLKeys = {"signature",
                                                             "sig",
                                                             "x-amz-signature",
                                                             "x-amz-credential",
                                                             "x-amz-expires",
                                                             "x-goog-signature",
                                                             "x-goog-expires",
                                                             "expires",
                                                             "expire",
                                                             "expiry",
                                                             "exp",
                                                             "token",
                                                             "hdnts",
                                                             "hdnea",
                                                             "__gda__",
                                                             "policy",
                                                             "key-pair-id",
                                                             "se",
                                                             "validto",
                                                             "authkey",
                                                             "auth_key",
                                                             "access_token",
                                                             "ttl",
                                                             "verify"};

// "cdn", two CDN operators, then suffixes of CDN, cloud storage and file-hosting services.
constexpr std::array<std::string_view, 21> kCDNHostParts = {
    "cdn",
    "akamai",
    "fastly",
    ".cloudfront.net",
    ".akamaized.net",
    ".akamaihd.net",
    ".edgesuite.net",
    ".edgekey.net",
    ".fastly.net",
    ".llnwd.net",
    ".azureedge.net",
    ".b-cdn.net",
    ".amazonaws.com",
    ".googleapis.com",
    ".googleusercontent.com",
    ".blob.core.windows.net",
    ".backblazeb2.com",
    ".r2.dev",
    ".dropboxusercontent.com",
    ".mediafire.com",
    ".sharepoint.com",
};
// These count only at the start of a host: "dl.example.org" matches, "my-dl.example.org" does not.
constexpr std::array<std::string_view, 3> kCDNHostPrefixes = {"dl.", "download.", "downloads."};

// The comparison is case-sensitive, so callers pass lower-cased text and lower-case words.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.contains(w); });
}

// Keeps the codes of these protocols away from the HTTP rules. An FTP reply 550, for example,
// would otherwise fall into 500 to 599 and be reported as a server error.
bool CodesAreNotHTTP(Kind kind) {
  return kind == Kind::kFTP || kind == Kind::kSFTP || kind == Kind::kTorrent;
}

// A task without torrent data gives false: unknown counts are not taken for zero peers.
bool NoPeers(const core::Task& task) {
  return task.torrent != nullptr && task.torrent->peers == 0 && task.torrent->seeds == 0;
}

bool HasWarning(const core::Task& task, std::string_view code) {
  return std::ranges::find(task.warnings, code) != task.warnings.end();
}

// The newest kLogWindow entries, newest first.
template <class Fn>
void ForNewest(std::span<const core::LogEntry> log, Fn&& fn) {
  // With 120 entries this visits indexes 119 down to 70. For an empty log n is 0, so the index
  // subtraction below never wraps around.
  const size_t n = std::min(log.size(), kLogWindow);
  for (size_t i = 0; i < n; ++i) {
    // The callback returns true to stop the walk.
    if (fn(log[log.size() - 1 - i])) return;
  }
}

std::string Decimal(int64_t n) { return std::to_string(n); }

// The search resumes behind the inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty, or the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Two suggestions with the same action and parameters are duplicates even when their wording
// differs; those without an action are compared by text. The "n" and "s" tags keep the number 5
// apart from the string "5". One connection gives "action:setConnections", then the lines
// "connections=n1" and "n=n1".
std::string DuplicateKey(const Suggestion& s) {
  if (!s.action) return "text:" + s.text;
  std::string key = "action:" + s.action->type;
  for (const auto& [name, value] : s.action->params) {
    key += "\n" + name + "=";
    key += std::holds_alternative<int64_t>(value) ? "n" + Decimal(std::get<int64_t>(value))
                                                  : "s" + std::get<std::string>(value);
  }
  return key;
}

// Collects suggestions and causes into out without duplicates. It holds references, so the Dctx
// and the Diagnosis must outlive it.
struct Builder {
  const Dctx& d;
  Diagnosis& out;
  std::vector<std::string> keys;

  // The first suggestion with a given key wins, so the order of the calls decides which wording is
  // shown. A suggestion that cannot apply to the task is skipped.
  void Add(const SugDef& def) {
    auto s = d.Suggest(def);
    if (!s) return;
    std::string key = DuplicateKey(*s);
    if (std::ranges::find(keys, key) != keys.end()) return;
    keys.push_back(std::move(key));
    out.suggestions.push_back(std::move(*s));
  }
  // Compares against everything already in out.causes, including the entry's causes that Diagnose
  // pushes there directly.
  void AddCause(std::string cause) {
    if (std::ranges::find(out.causes, cause) == out.causes.end()) {
      out.causes.push_back(std::move(cause));
    }
  }
};

}  // namespace

// Scans once from left to right and never looks again at what it has inserted. With timeout 120,
// "wait {sec}s" becomes "wait 120s".
std::string Dctx::Repl(std::string_view text) const {
  struct Hole {
    std::string_view name;
    int64_t value;
  };
  const Hole holes[] = {
      {"{sec}", timeout}, {"{stall}", stall}, {"{minfree}", min_free}, {"{maxactive}", max_active}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& hole : holes) {
        if (text.substr(i).starts_with(hole.name)) {
          out += Decimal(hole.value);
          i += hole.name.size();
          replaced = true;
          break;
        }
      }
    }
    // An unknown brace is copied like any other character; this is how {n} survives until Suggest
    // knows the connection count.
    if (!replaced) out += text[i++];
  }
  return out;
}

// Fills in the text first, then attaches the action for def.act.
std::optional<Suggestion> Dctx::Suggest(const SugDef& def) const {
  Suggestion s{.text = Repl(def.text.In(lang)), .action = std::nullopt};
  // Shared by the three connection actions; a count of 0 means there is nothing to propose and
  // drops the whole suggestion. It moves s out, so it may run only once per call. The number is
  // sent under both names, "connections" and "n".
  auto connections = [&](int64_t n) -> std::optional<Suggestion> {
    if (n <= 0) return std::nullopt;
    s.text = ReplaceAll(std::move(s.text), "{n}", Decimal(n));
    s.action = Action{"setConnections", {{"connections", n}, {"n", n}}};
    return s;
  };
  switch (def.act) {
    case ActKind::kRetry:
      s.action = Action{"retry", {}};
      return s;
    case ActKind::kRefreshURL:
      s.action = Action{"refreshUrl", {}};
      return s;
    case ActKind::kFewerConnections:
      return connections(fewer);
    case ActKind::kMoreConnections:
      return connections(more);
    case ActKind::kSingleConnection:
      // A task that already uses one connection gets no such suggestion.
      return connections(single ? 1 : 0);
    case ActKind::kSetProxy:
      s.action = Action{"setProxy", {{"section", std::string("network")}}};
      return s;
    case ActKind::kOpenSettings:
      s.action = Action{"openSettings", {{"section", def.section}}};
      return s;
    case ActKind::kIncreaseTimeout:
      if (timeout == 0) return std::nullopt;
      s.action = Action{"increaseTimeout", {{"readTimeoutSec", timeout}}};
      return s;
    // Every other kind stays a text-only suggestion.
    default:
      return s;
  }
}

// Derives the proposals so that each one is a real change from the current value; 0 or false makes
// Suggest drop it.
Dctx NewDctx(const core::Task* task, const core::Settings& settings, std::string_view lang) {
  Dctx d;
  d.lang = std::string(lang);
  const auto& dl = settings.downloads;
  // The task's own connection count goes before the default of the settings; if neither is
  // positive, 8 is assumed.
  int64_t c = task != nullptr && task->options.connections > 0 ? task->options.connections
                                                               : dl.default_connections;
  if (c <= 0) c = 8;
  // 8 connections propose 2, 2 propose 1, and 1 proposes nothing.
  d.fewer = c > 2 ? 2 : (c == 2 ? 1 : 0);
  d.single = c > 1;
  const int64_t p = dl.max_connections_per_task > 0 ? dl.max_connections_per_task : 16;
  // Doubles the count, to at least 8 and at most the per-task maximum. With a maximum of 16, 4
  // gives 8 and 8 gives 16, while 16 stays at 16 and so proposes nothing.
  const int64_t m = std::min(std::max(2 * c, int64_t{8}), p);
  d.more = m > c ? m : 0;
  const int64_t rd = settings.network.read_timeout_sec > 0 ? settings.network.read_timeout_sec : 60;
  // Doubles the read timeout within 120 to 600 seconds: 30 gives 120 and 400 gives 600. A timeout
  // already at 600 or above yields 0, as a proposal must never shorten it.
  const int64_t t = std::min(std::max(2 * rd, int64_t{120}), int64_t{600});
  d.timeout = t > rd ? t : 0;
  d.stall = dl.stall_timeout_sec > 0 ? dl.stall_timeout_sec : 30;
  d.min_free = dl.min_free_disk_mb;
  d.max_active = dl.max_active > 0 ? dl.max_active : 4;
  return d;
}

// Parts may occur anywhere in the lower-cased host, prefixes only at its start. An empty host is
// no CDN host.
bool IsCDNHost(std::string_view host) {
  const std::string h = core::AsciiLower(host);
  if (h.empty()) return false;
  return std::ranges::any_of(kCDNHostParts, [&](std::string_view p) { return h.contains(p); }) ||
         std::ranges::any_of(kCDNHostPrefixes,
                             [&](std::string_view p) { return h.starts_with(p); });
}

bool LooksExpired(const core::Task& task) {
  const core::TaskError& e = *task.error;
  // Goes on only for 403, 410, or a forbidden error that carries no code. A 404 therefore never
  // counts as an expired link.
  if (!(e.code == 403 || e.code == 410 || (e.code == 0 && e.kind == ErrorKind::kForbidden))) {
    return false;
  }
  // These are views into the task's strings and are used only during this call.
  std::vector<std::string_view> links = {task.url};
  if (auto it = task.meta.find(core::meta::kFinalUrl);
      it != task.meta.end() && !it->second.empty()) {
    links.push_back(it->second);
  }
  bool cdn = IsCDNHost(e.host);
  for (std::string_view link : links) {
    auto url = core::ParseURL(link);
    if (!url) continue;
    const core::QueryValues query = url->Query();
    for (const auto& [name, value] : query.Pairs()) {
      // The parameter's name is enough; its value is not read. A signed link returns at once,
      // whether or not its host is a CDN.
      if (std::ranges::find(kSignedURLKeys, core::AsciiLower(name)) != kSignedURLKeys.end()) {
        return true;
      }
    }
    if (!cdn) cdn = IsCDNHost(url->Hostname());
  }
  if (!cdn) return false;
  // A CDN host alone proves little, so there must also be a sign that the link has aged: bytes
  // already received, more than one attempt, or an error at least 30 minutes after creation. Both
  // times must be set, since a difference from an unset time would mean nothing.
  return task.downloaded > 0 || task.attempts > 1 ||
         (e.at != core::Time{} && task.created_at != core::Time{} &&
          e.at - task.created_at >= std::chrono::minutes(30));
}

// words must be lower case, because only the message is lowered here.
bool LogsMention(std::span<const core::LogEntry> log, std::span<const std::string_view> words) {
  bool found = false;
  ForNewest(log, [&](const core::LogEntry& entry) {
    const std::string m = core::AsciiLower(entry.message);
    found = std::ranges::any_of(words, [&](std::string_view w) { return m.contains(w); });
    return found;
  });
  return found;
}

std::string LastLogLine(std::span<const core::LogEntry> log, std::string_view error_message) {
  const std::string_view e = core::TrimSpace(error_message);
  std::string out;
  ForNewest(log, [&](const core::LogEntry& entry) {
    const std::string level = core::AsciiLower(entry.level);
    if (level != "error" && level != "warn" && level != "warning") return false;
    const std::string_view m = core::TrimSpace(entry.message);
    // A line that the error message already contains is passed over and the search goes on to
    // older entries. With an empty error message, no line is passed over for this reason.
    if (m.empty() || e.contains(m)) return false;
    // Redaction comes before the cut so that it sees the whole line, not a truncated secret.
    out = core::CutUtf8(security::RedactString(m), kLogLineMax, core::kCutMark);
    return true;
  });
  return out;
}

// Goes from the most specific rule to the most general: media topics, message wording per error
// kind, the HTTP code, the kind's own name, and finally "internal". A break in the switch leads on
// to the code and name rules.
std::string ErrorTopic(const core::Task& task, std::span<const core::LogEntry> log) {
  if (std::string media = MediaTopic(task); !media.empty()) return media;
  const core::TaskError& e = *task.error;
  const std::string m = core::AsciiLower(e.message);
  switch (e.kind) {
    case ErrorKind::kTLS:
      // The words are tried in this order, so a message that mentions both expiry and a host name
      // is reported as expired. "certificate is valid for a.example, not b.example" has no expiry
      // or authority words and ends as tls_hostname.
      if (ContainsAny(m, {"expired", "not valid after", "not yet valid"})) return "tls_expired";
      if (ContainsAny(m, {"unknown authority", "self-signed", "self signed", "not trusted"})) {
        return "tls_unknown_authority";
      }
      if (ContainsAny(m, {"valid for", "hostname", "doesn't match", "does not match"})) {
        return "tls_hostname";
      }
      break;
    case ErrorKind::kHTTP:
    case ErrorKind::kForbidden:
    case ErrorKind::kNotFound:
      if (LooksExpired(task)) return "expired_link";
      break;
    case ErrorKind::kTimeout: {
      static constexpr std::array<std::string_view, 1> kStalled = {"stalled"};
      // "transfer stalled for 30s" matches by itself. A plain "read timed out" counts as a stall
      // only if a recent log entry says "stalled".
      if (m.contains("stall") || LogsMention(log, kStalled)) return "stall";
      if (task.kind == Kind::kTorrent && ContainsAny(m, {"peer", "metadata"})) {
        return "torrent_no_peers";
      }
      break;
    }
    case ErrorKind::kTorrent:
      if (ContainsAny(m, {"no peer", "metadata"}) || NoPeers(task)) return "torrent_no_peers";
      break;
    case ErrorKind::kToolMissing:
      // The ffmpeg names are tried first, so they win when a message names both tools. A media
      // task whose message names neither falls to yt-dlp.
      if (ContainsAny(m, {"ffmpeg", "ffprobe"})) return "tool_ffmpeg";
      if (ContainsAny(m, {"yt-dlp", "ytdlp", "youtube-dl"}) || task.kind == Kind::kMedia) {
        return "tool_ytdlp";
      }
      break;
    case ErrorKind::kDRMProtected:
      return "drm_protected";
    default:
      break;
  }
  // A code with its own topic takes that one; other codes from 500 to 599 share "server_error",
  // and the rest fall through to the kind's name.
  if (e.code > 0 && !CodesAreNotHTTP(task.kind)) {
    if (std::string http = HttpTopic(e.code); !http.empty()) return http;
    if (e.code >= 500 && e.code <= 599) return "server_error";
  }
  const std::string_view kind = core::ToString(e.kind);
  // The kind's name is used only when the knowledge base has an entry for it.
  if (!kind.empty() && FindEntry(kind) != nullptr) return std::string(kind);
  return "internal";
}

std::string TaskTopic(const core::Task& task, std::span<const core::LogEntry> log,
                      const core::Settings& settings) {
  // These states come before the error check, so an error kept from an earlier attempt does not
  // make a finished download look broken. The infection warning outranks all other warnings.
  switch (task.status) {
    case Status::kSeeding:
      return "status_seeding";
    case Status::kCompleted:
      if (HasWarning(task, "av_infected")) return "status_threat";
      return task.warnings.empty() ? "status_completed" : "status_completed_warnings";
    default:
      break;
  }
  // The error decides only where it explains the state. A task that waits for disk, quota or
  // network keeps its waiting topic even if it has an error, and an active one is judged by its
  // progress.
  if (task.error != nullptr &&
      (task.status == Status::kFailed || task.status == Status::kPaused ||
       task.status == Status::kQueued ||
       (task.status == Status::kWaiting && (task.wait_reason == core::WaitReason::kRetry ||
                                            task.wait_reason == core::WaitReason::kNone)))) {
    return ErrorTopic(task, log);
  }
  switch (task.status) {
    case Status::kPaused:
      return "status_paused";
    case Status::kQueued:
      return "status_queued";
    case Status::kActive:
      // Gives a torrent 120 active seconds to find peers first. A size of 0 or less counts as
      // unfinished, as the total is not known.
      if (task.kind == Kind::kTorrent && NoPeers(task) && task.active_seconds >= 120 &&
          (task.size <= 0 || task.downloaded < task.size)) {
        return "torrent_no_peers";
      }
      if (HasWarning(task, "slow_server")) return "status_slow";
      // A speed of 0 is not called slow, a threshold of 0 or less turns the rule off, and the
      // first 30 active seconds are ignored.
      if (task.speed > 0 && settings.network.slow_server_bps > 0 &&
          task.speed < settings.network.slow_server_bps && task.active_seconds >= 30) {
        return "status_slow";
      }
      return "status_active";
    // Reached only by a failed task without an error, as one with an error has returned above.
    case Status::kFailed:
      return "internal";
    case Status::kWaiting:
      switch (task.wait_reason) {
        case core::WaitReason::kDisk:
          return "waiting_disk";
        case core::WaitReason::kQuota:
          return "waiting_quota";
        case core::WaitReason::kMetered:
          return "waiting_metered";
        case core::WaitReason::kNetwork:
          return "waiting_network";
        case core::WaitReason::kSchedule:
          return "waiting_schedule";
        case core::WaitReason::kDependencies:
          return "waiting_dependencies";
        default:
          return "waiting_retry";
      }
    case Status::kScheduled:
      return "status_scheduled";
    case Status::kProcessing:
      return "status_processing";
    default:
      return "status_active";
  }
}

std::vector<std::string> ErrorContext(const core::Task& task, std::string_view lang) {
  const core::TaskError& e = *task.error;
  std::vector<std::string> out;
  if (std::string h = security::RedactString(e.host); !h.empty()) {
    out.push_back(kServer.Inf(lang, h));
  }
  if (e.code > 0) {
    if (CodesAreNotHTTP(task.kind)) {
      out.push_back(kOtherCode.Inf(lang, e.code));
    } else {
      // Codes above 999 get no phrase, which also keeps the narrowing to int within range.
      const std::string_view phrase =
          e.code <= 999 ? core::StatusText(static_cast<int>(e.code)) : std::string_view();
      out.push_back(kHTTPStatus.Inf(lang, e.code, std::string(phrase)));
    }
  }
  if (task.attempts > 1) out.push_back(kAttempts.Inf(lang, task.attempts));
  if (e.retry_after_ms > 0) {
    out.push_back(
        kRetryAfter.Inf(lang, FormatDuration(lang, std::chrono::milliseconds(e.retry_after_ms))));
  }
  if (task.status == Status::kWaiting && task.wait_reason == core::WaitReason::kRetry) {
    out.push_back(kAutoRetry.In(lang));
  }
  // The redacted text needs a name of its own because m is a view into it.
  const std::string redacted = security::RedactString(e.message);
  if (std::string_view m = core::TrimSpace(redacted); !m.empty()) {
    out.push_back(kDetails.Inf(lang, core::CutUtf8(m, kDetailsMax, core::kCutMark)));
  }
  return out;
}

// Sentences for topics that describe a state, chosen by topic and not by status. A topic not
// listed here gets none.
std::vector<std::string> StateContext(const core::Task& task, std::string_view topic,
                                      std::string_view lang) {
  std::vector<std::string> out;
  if (topic == "status_active" || topic == "status_slow") {
    if (task.speed > 0) out.push_back(kSpeed.Inf(lang, FormatBytes(lang, task.speed) + "/s"));
    if (task.options.speed_limit >= 1) {
      out.push_back(kSpeedLimit.Inf(lang, FormatBytes(lang, task.options.speed_limit) + "/s"));
    }
  } else if (topic == "status_completed" || topic == "status_completed_warnings" ||
             topic == "status_threat") {
    if (!task.sha256.empty()) out.push_back(kChecksum.Inf(lang, task.sha256));
  } else if (topic == "status_scheduled") {
    if (task.scheduled_at) {
      // A stored time carries no zone: it is shown in the service's local zone.
      const core::CivilTime c = LocalTime(*task.scheduled_at).Civil();
      out.push_back(kPlanned.Inf(lang, fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month,
                                                   c.day, c.hour, c.minute)));
    }
  } else if (topic == "status_seeding" || topic == "torrent_no_peers") {
    if (task.torrent != nullptr) {
      out.push_back(kPeers.Inf(lang, task.torrent->peers, task.torrent->seeds));
    }
  }
  return out;
}

Diagnosis Diagnose(const core::Task* task, std::span<const core::LogEntry> log,
                   std::string_view lang, const core::Settings& settings) {
  Diagnosis out;
  if (task == nullptr) {
    out.title = kNoTaskTitle.In(lang);
    out.explanation = kNoTaskExplanation.In(lang);
    out.severity = "info";
    out.topic = "unknown";
    return out;
  }
  const Dctx d = NewDctx(task, settings, lang);
  out.topic = TaskTopic(*task, log, settings);
  const Entry* entry = FindEntry(out.topic);
  // A topic without an entry is reported as "internal", so that topic and texts agree.
  if (entry == nullptr) {
    out.topic = "internal";
    entry = FindEntry(out.topic);
  }
  // Static because entry may point to it until the end of the function. It leaves the texts empty
  // but still sets a severity.
  static const Entry kNoEntry{.severity = "error"};
  if (entry == nullptr) entry = &kNoEntry;
  out.title = entry->title.In(lang);
  out.explanation = d.Repl(entry->explanation.In(lang));
  out.severity = entry->severity;
  for (const auto& cause : entry->causes) out.causes.push_back(d.Repl(cause.In(lang)));
  Builder b{d, out, {}};
  for (const auto& sug : entry->suggestions) b.Add(sug);

  // Depends on the topic as well as the error: a completed task with an old error has a "status_"
  // topic and so shows no error kind, code or details.
  const bool error_path = task->error != nullptr && !out.topic.starts_with("status_") &&
                          !out.topic.starts_with("waiting_");
  std::vector<std::string> context;
  if (error_path) {
    out.kind = std::string(core::ToString(task->error->kind));
    out.code = task->error->code;
    context = ErrorContext(*task, lang);
  } else {
    context = StateContext(*task, out.topic, lang);
  }
  // Warnings come after the entry's own causes and suggestions, so on a duplicate the entry's
  // version stays.
  for (const auto& code : task->warnings) {
    if (const Text* text = WarningText(code)) {
      b.AddCause(text->In(lang));
    } else if (!code.empty()) {
      b.AddCause(kUnknownWarning.Inf(lang, code));
    }
    if (const SugDef* sug = WarningSuggestion(code)) b.Add(*sug);
  }
  if (error_path) {
    // Added after the error's sentences, so the log line closes the explanation.
    if (std::string line = LastLogLine(log, task->error->message); !line.empty()) {
      context.push_back(kLastLogEntry.Inf(lang, line));
    }
  }
  for (const auto& sentence : context) {
    // No leading space when the entry had no explanation.
    if (!out.explanation.empty()) out.explanation += ' ';
    out.explanation += sentence;
  }
  // A retryable error on a task that has not failed, such as one waiting for its next attempt, is
  // lowered to a warning. Other severities stay as the entry set them.
  if (error_path && task->status != Status::kFailed && out.severity == "error" &&
      task->error->retryable) {
    out.severity = "warning";
  }
  return out;
}

// A heading appears only when its list has items. Suggestions show their text alone; their actions
// are left out.
std::string RenderDiagnosis(std::string_view lang, const Diagnosis& diagnosis) {
  std::string out = diagnosis.title + "\n" + diagnosis.explanation;
  if (!diagnosis.causes.empty()) {
    out += "\n\n" + kCausesHeading.In(lang);
    for (const auto& cause : diagnosis.causes) out += "\n- " + cause;
  }
  if (!diagnosis.suggestions.empty()) {
    out += "\n\n" + kSuggestionsHeading.In(lang);
    for (const auto& s : diagnosis.suggestions) out += "\n- " + s.text;
  }
  return out;
}

}  // namespace dovrik::assistant
