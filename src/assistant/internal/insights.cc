/*
 * Turns the task list, the network error records and the settings into the report that
 * BuildInsights assembles, by counting in ordered maps and keeping what passes a threshold. Errors
 * are grouped by the domain that Registrable derives; tasks by that domain, by extension, by
 * category or by hash. Folder paths go through CleanDir before they are compared, so plain string
 * equality decides whether two tasks share a folder. A proposed rule enters the report after
 * RuleCovers finds no existing match and ValidateRule accepts it. Duplicates must run before
 * Recommendations, which takes the number of its groups.
 */
#include "assistant/internal/insights.h"

#include <algorithm>
#include <set>
#include <utility>

#include <utf8proc.h>

#include "assistant/internal/lang.h"
#include "assistant/internal/query_words.h"
#include "assistant/rule.h"
#include "core/file_path.h"
#include "core/host.h"
#include "core/json.h"
#include "core/kind.h"
#include "core/meta_keys.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/public_suffix.h"
#include "security/safe_path.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::InsightsReport);

namespace dovrik::assistant {
namespace {

using core::ErrorKind;

// Used by FailureAdvice for a kind that has no entry in AdviceTable.
const Text kDefaultAdvice{
    "Repeated failures with this site: open one of the failed downloads and ask for a diagnosis.",
    "Échecs répétés avec ce site : ouvrez un des téléchargements échoués et demandez un "
    "diagnostic."};

const std::map<ErrorKind, Text>& AdviceTable() {
  // Built on first use and never deleted, so the strings that FailureAdvice returns by reference
  // stay valid until the process ends, even while other statics are being destroyed.
  static const auto* table = new std::map<ErrorKind, Text>{
      {ErrorKind::kNetwork,
       {"Unstable connections to this site: use fewer connections or retry later.",
        "Connexions instables vers ce site : utilisez moins de connexions ou réessayez plus "
        "tard."}},
      {ErrorKind::kTimeout,
       {"This site answers slowly: increase the timeouts in Settings › Network.",
        "Ce site répond lentement : augmentez les délais dans Paramètres › Réseau."}},
      {ErrorKind::kDNS,
       {"The name of this site often fails to resolve: check your DNS settings.",
        "Le nom de ce site est souvent introuvable : vérifiez vos réglages DNS."}},
      {ErrorKind::kTLS,
       {"Certificate problems with this site: check the clock of your computer and any HTTPS "
        "inspection; Dovrik never bypasses certificate checks.",
        "Problèmes de certificat avec ce site : vérifiez l'horloge de votre ordinateur et toute "
        "inspection HTTPS ; Dovrik ne contourne jamais la vérification des certificats."}},
      {ErrorKind::kConnectionRefused,
       {"This server often refuses connections: it may be down or limit the connections.",
        "Ce serveur refuse souvent les connexions : il est peut-être arrêté ou limite les "
        "connexions."}},
      {ErrorKind::kOffline,
       {"Downloads from this site often failed while offline: enable the automatic resume when "
        "the network comes back.",
        "Les téléchargements de ce site ont souvent échoué hors ligne : activez la reprise "
        "automatique au retour du réseau."}},
      {ErrorKind::kProxy,
       {"The proxy often fails for this site: check the proxy settings or add the site to the "
        "proxy bypass list.",
        "Le proxy échoue souvent pour ce site : vérifiez les réglages du proxy ou ajoutez le site "
        "à la liste des exceptions."}},
      {ErrorKind::kHTTP,
       {"Unexpected answers from this site: start the downloads from the browser so that Dovrik "
        "gets the right links.",
        "Réponses inattendues de ce site : lancez les téléchargements depuis le navigateur pour "
        "que Dovrik obtienne les bons liens."}},
      {ErrorKind::kNotFound,
       {"Links from this site often disappear: download them soon after getting them.",
        "Les liens de ce site disparaissent souvent : téléchargez-les peu après les avoir "
        "obtenus."}},
      {ErrorKind::kForbidden,
       {"Links from this site often expire or are refused: start the downloads from the browser "
        "and do not delay them.",
        "Les liens de ce site expirent souvent ou sont refusés : lancez les téléchargements "
        "depuis le navigateur et ne les retardez pas."}},
      {ErrorKind::kAuthRequired,
       {"This site requires an authentication: add a credential in Settings › Credentials.",
        "Ce site exige une authentification : ajoutez un identifiant dans Paramètres › "
        "Identifiants."}},
      {ErrorKind::kRateLimited,
       {"This site limits the requests: lower the connections per server.",
        "Ce site limite les requêtes : réduisez les connexions par serveur."}},
      {ErrorKind::kServerError,
       {"This server often fails: retry later or use a mirror.",
        "Ce serveur échoue souvent : réessayez plus tard ou utilisez un miroir."}},
      {ErrorKind::kRangeNotSatisfiable,
       {"This server handles partial downloads badly: use a single connection for it.",
        "Ce serveur gère mal les téléchargements partiels : utilisez une seule connexion pour "
        "lui."}},
      {ErrorKind::kFileChanged,
       {"Files of this site change often: restart those downloads rather than resuming them.",
        "Les fichiers de ce site changent souvent : redémarrez ces téléchargements plutôt que de "
        "les reprendre."}},
      {ErrorKind::kNotResumable,
       {"This site does not allow resuming: avoid interrupting its downloads.",
        "Ce site ne permet pas la reprise : évitez d'interrompre ses téléchargements."}},
  };
  return *table;
}

// One Inf call fills either language by position, so both texts must keep the same placeholders in
// the same order: here site, count, current value, proposed value.
const Text kLowerPerHost{
    "%s answered \"too many requests\" or \"unavailable\" %d times: lower the maximum connections "
    "per server from %d to %d.",
    "%s a répondu « trop de requêtes » ou « indisponible » %d fois : réduisez le nombre maximal "
    "de connexions par serveur de %d à %d."};
// The proposed value comes before the current one here, the reverse of kLowerPerHost; the call in
// Recommendations passes them in that order.
const Text kRaiseConnections{
    "%d recent downloads came from slow servers: use %d connections per download instead of %d.",
    "%d téléchargements récents venaient de serveurs lents : utilisez %d connexions par "
    "téléchargement au lieu de %d."};
const Text kAdaptive{
    "Let Dovrik adjust the number of connections of each download automatically (adaptive "
    "connections).",
    "Laissez Dovrik ajuster automatiquement le nombre de connexions de chaque téléchargement "
    "(connexions adaptatives)."};
// Count, proposed seconds, current seconds.
const Text kRaiseStall{
    "%d transfers stalled recently: wait %d seconds instead of %d before reconnecting.",
    "%d transferts se sont bloqués récemment : attendez %d secondes au lieu de %d avant de vous "
    "reconnecter."};
// Count, current seconds, proposed seconds: the opposite of kRaiseStall, so the two calls cannot
// be copied from one another.
const Text kRaiseRead{
    "%d downloads timed out recently: increase the read timeout from %d to %d seconds.",
    "%d téléchargements ont dépassé le délai récemment : augmentez le délai de lecture de %d à "
    "%d secondes."};
const Text kMetered{
    "You are on a metered connection: do not start new downloads while it lasts, and use at most "
    "%d connections.",
    "Vous êtes sur une connexion facturée à l'usage : ne démarrez pas de nouveaux "
    "téléchargements tant qu'elle dure, et utilisez au plus %d connexions."};
const Text kHashDedupe{
    "%d files were downloaded more than once: let Dovrik detect identical files.",
    "%d fichiers ont été téléchargés plusieurs fois : laissez Dovrik détecter les fichiers "
    "identiques."};
const Text kByCategory{
    "%d files sit directly in your download folder: sort them automatically into folders by "
    "type (Video, Music, Documents...).",
    "%d fichiers sont directement dans votre dossier de téléchargement : rangez-les "
    "automatiquement dans des dossiers par type (Vidéos, Musique, Documents…)."};
const Text kDNSErrors{
    "Name resolution failed %d times on %d sites: try another DNS server or DNS over HTTPS in "
    "Settings › Network.",
    "La résolution de noms a échoué %d fois sur %d sites : essayez un autre serveur DNS ou le "
    "DNS sur HTTPS dans Paramètres › Réseau."};
const Text kTLSErrors{
    "%d certificate errors recently: check the date and time of your computer and any HTTPS "
    "inspection software. Dovrik never disables certificate checks.",
    "%d erreurs de certificat récemment : vérifiez la date et l'heure de votre ordinateur et "
    "tout logiciel d'inspection HTTPS. Dovrik ne désactive jamais la vérification des "
    "certificats."};
const Text kProxyErrors{"The proxy failed %d times recently: check it in Settings › Network.",
                        "Le proxy a échoué %d fois récemment : vérifiez-le dans Paramètres › "
                        "Réseau."};

const Text kSiteRule{
    "You saved %d files from %s into %s: create a rule to do it automatically?",
    "Vous avez enregistré %d fichiers de %s dans %s : créer une règle pour le faire "
    "automatiquement ?"};
// The period before the extension belongs to the text; the key passed in has none.
const Text kExtRule{"You saved %d .%s files into %s: create a rule to do it automatically?",
                    "Vous avez enregistré %d fichiers .%s dans %s : créer une règle pour le faire "
                    "automatiquement ?"};
const Text kCategoryFolder{
    "%d files of type %s sit in your download folder: put the next ones into %s?",
    "%d fichiers de type %s sont dans votre dossier de téléchargement : ranger les prochains dans "
    "%s ?"};
const Text kSiteFolder{
    "%d files from %s sit in your download folder: put the next ones into a %s folder?",
    "%d fichiers de %s sont dans votre dossier de téléchargement : ranger les prochains dans un "
    "dossier %s ?"};

constexpr std::string_view kArrow = " → ";

// A patch of one member: {"section": {"member": value}}, or one level deeper with sub.
template <class T>
core::RawJson Patch(std::string_view section, std::string_view member, const T& value) {
  // Indexing a JSON object with a missing key creates the member, so the section need not exist
  // beforehand. The patch holds nothing but the changed member, which leaves the other settings
  // out of it.
  core::Json j = core::Json::object();
  j[std::string(section)][std::string(member)] = value;
  return core::RawJson{core::DumpJson(j)};
}

// Go's SplitHostPort: "[host]:port" or a text with exactly one colon.
std::optional<std::string> HostOfHostPort(std::string_view text) {
  // "[::1]:443" gives "::1". The brackets are dropped with the port, and the port itself is not
  // checked to be a number.
  if (text.starts_with('[')) {
    size_t end = text.find(']');
    // The length test must come before the read of text[end + 1]. "[::1]" without a port ends here
    // with no result, and Registrable strips its brackets afterwards.
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') {
      return std::nullopt;
    }
    if (text.substr(end + 2).find(':') != std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, end - 1));
  }
  // "example.com:8080" gives "example.com". Two or more colons mean a bare IPv6 address such as
  // "::1", whose last group must not be mistaken for a port.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text.substr(0, colon));
}

// Lower-cases by code point rather than by byte, so the result may differ in length from the
// input.
std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t r = 0;
    size_t n = core::DecodeRune(text, i, r);
    // Nothing could be decoded at this position: the byte is copied as it is and skipped, without
    // which the loop would never advance.
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    core::AppendRune(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += n;
  }
  return out;
}

// The common start of the suggested rules: enabled, with the other fields at their defaults. The
// caller fills in id, name, one match list and the folder.
core::Rule RuleTemplate() {
  core::Rule rule;
  rule.enabled = true;
  return rule;
}

bool Blank(std::string_view text) { return core::TrimSpace(text).empty(); }

// A missing key and an empty value look the same to the caller.
std::string MetaValue(const core::Task& task, const std::string& key) {
  auto it = task.meta.find(key);
  return it == task.meta.end() ? std::string() : it->second;
}

// The folder that holds most tasks of one key, a site or an extension. total counts the tasks of
// that key in all folders, the default one included, so count / total is the share of that folder.
struct FolderCount {
  std::string key;
  std::string dir;
  int64_t count = 0;
  int64_t total = 0;
};

using PairCounts = std::map<std::string, std::map<std::string, int64_t>>;

// The keys whose best folder holds at least 3 of their tasks and 0.6 of them, most first.
std::vector<FolderCount> FolderCandidates(const std::map<std::string, int64_t>& totals,
                                          const PairCounts& pairs) {
  std::vector<FolderCount> out;
  for (const auto& [key, dirs] : pairs) {
    FolderCount best{.key = key};
    // Finds the fullest folder of this key. The strict comparison is what keeps the first of two
    // equal folders.
    for (const auto& [dir, n] : dirs) {  // byte order: a tie keeps the first
      if (n > best.count) {
        best.dir = dir;
        best.count = n;
      }
    }
    auto total = totals.find(key);
    best.total = total == totals.end() ? 0 : total->second;
    // Both conditions must hold. With 5 tasks, 3 in one folder are enough (0.6 * 5 = 3); with 6
    // tasks the bar is 3.6, so 3 fail and 4 pass. The minimum of 3 stops one or two tasks from
    // passing with a share of 100%.
    if (best.count >= 3 &&
        static_cast<double>(best.count) >= 0.6 * static_cast<double>(best.total)) {
      out.push_back(std::move(best));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FolderCount& a, const FolderCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  return out;
}

// Counts of a key, most first, then by key; the rest dropped.
std::vector<std::pair<std::string, int64_t>> RankedCounts(const std::map<std::string, int64_t>& m,
                                                          int64_t at_least) {
  // The map yields its keys in order and the sort below is stable, so equal counts stay sorted by
  // key. An unstable sort would need the key in its comparison.
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [key, n] : m) {
    if (n >= at_least) out.emplace_back(key, n);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace

// The reference points into a table that lives as long as the process, so callers may hold it;
// RecurringFailures copies it into its result.
const std::string& FailureAdvice(ErrorKind kind, std::string_view lang) {
  const auto& table = AdviceTable();
  auto it = table.find(kind);
  return it == table.end() ? kDefaultAdvice.In(lang) : it->second.In(lang);
}

std::string Registrable(std::string_view host) {
  // The cleaning runs from the outside in: white space, final dot, port, then brackets. The IP
  // test below needs the bare address.
  std::string h = core::AsciiLower(core::TrimSpace(host));
  if (h.ends_with('.')) h.pop_back();
  if (auto split = HostOfHostPort(h)) h = std::move(*split);
  while (h.starts_with('[')) h.erase(0, 1);
  while (h.ends_with(']')) h.pop_back();
  // An IP address or a name of one label, such as "localhost", has no registrable part and stands
  // for itself. An empty host stays empty, which callers take as "no site".
  if (h.empty() || core::IsIPLiteral(h) || h.find('.') == std::string::npos) return h;
  std::string domain = platform::RegistrableDomain(h);
  return domain.empty() ? h : domain;
}

// RuleSuggestions and OrganizationProposals both leave a task with an empty domain out of their
// site counts.
std::string TaskDomain(const core::Task& task) {
  auto url = core::ParseURL(task.url);
  if (!url) return {};
  return Registrable(url->Hostname());
}

std::vector<DuplicateGroup> Duplicates(std::span<const core::Task> tasks) {
  std::vector<DuplicateGroup> groups;
  // Maps a hash to a position in groups, not to a pointer, because groups may reallocate as it
  // grows.
  std::map<std::string, size_t, std::less<>> index;
  for (const core::Task& t : tasks) {
    std::string hash = core::AsciiLower(core::TrimSpace(t.sha256));
    // Without this test, tasks that have no hash would all fall into one false group.
    if (hash.empty()) continue;
    // groups.size() is the position the new group will take, so the push_back must follow directly
    // when the hash was added.
    auto [it, added] = index.emplace(hash, groups.size());
    if (added) groups.push_back({.sha256 = hash, .size = t.size});
    // Taken after the push_back, which could have moved the elements. The reference is good for
    // this iteration alone.
    DuplicateGroup& g = groups[it->second];
    g.tasks.push_back(t.id);
    // Empty paths are dropped while ids and names are not, so paths[i] need not belong to
    // tasks[i].
    if (!t.path.empty()) g.paths.push_back(t.path);
    g.names.push_back(t.name);
    // The size comes from the first task that knows it; a zero or negative size counts as unknown.
    if (g.size <= 0) g.size = t.size;
  }
  // This shifts the positions stored in index, which must not be used from here on. It also
  // guarantees at least two tasks in each group that remains.
  std::erase_if(groups, [](const DuplicateGroup& g) { return g.tasks.size() < 2; });
  // The bytes taken by the extra copies: three tasks of 100 bytes waste 200, since one copy is
  // needed.
  auto wasted = [](const DuplicateGroup& g) {
    return g.size * static_cast<int64_t>(g.tasks.size() - 1);
  };
  // The hashes differ from group to group, so the order is total and an unstable sort still gives
  // the same result each time.
  std::sort(groups.begin(), groups.end(), [&](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (wasted(a) != wasted(b)) return wasted(a) > wasted(b);
    return a.sha256 < b.sha256;
  });
  // Cut after sorting, so that the groups wasting the least are the ones dropped.
  if (groups.size() > kMaxDuplicateGroups) groups.resize(kMaxDuplicateGroups);
  return groups;
}

std::vector<RecurringFailure> RecurringFailures(std::span<const core::NetworkErrorRecord> errors,
                                                std::string_view lang) {
  // The key holds a view of the kind's name, not a copy, so the text returned by ToString must
  // outlive this map.
  std::map<std::pair<std::string, std::string_view>, RecurringFailure> groups;
  for (const core::NetworkErrorRecord& r : errors) {
    std::string domain = Registrable(r.host);
    // Records without a host cannot be tied to a site, and a cancelled transfer is not a failure
    // of the site.
    if (domain.empty() || r.kind == ErrorKind::kNone || r.kind == ErrorKind::kCanceled) continue;
    auto [it, added] = groups.try_emplace({domain, core::ToString(r.kind)});
    RecurringFailure& g = it->second;
    // These fields are the same for the whole group, so they are set once, with its first record.
    if (added) {
      g.domain = domain;
      g.kind = r.kind;
      g.advice = FailureAdvice(r.kind, lang);
      g.last_seen = r.time;
    }
    ++g.count;
    // The records are not assumed to be in order of time, so the latest one is searched for.
    if (r.time > g.last_seen) g.last_seen = r.time;
  }
  std::vector<RecurringFailure> out;
  for (auto& [key, g] : groups) {  // domain, then kind's name: the tie-breaks of the order
    // Fewer than 3 failures of one kind are not a pattern. Two timeouts and two DNS errors of one
    // site make two groups of 2, and neither is reported.
    if (g.count >= 3) out.push_back(std::move(g));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const RecurringFailure& a, const RecurringFailure& b) { return a.count > b.count; });
  if (out.size() > kMaxRecurringFailures) out.resize(kMaxRecurringFailures);
  return out;
}

std::vector<Recommendation> Recommendations(const core::Settings& settings,
                                            std::span<const core::Task> tasks,
                                            std::span<const core::NetworkErrorRecord> errors,
                                            size_t duplicate_groups, const core::GlobalStats& stats,
                                            std::string_view lang) {
  // Counts the evidence first, then tests each piece of advice against the settings, so that
  // advice already followed is not given again. The result keeps the order of the tests below; it
  // is not ranked.
  std::map<std::string, int64_t> throttled;
  int64_t stalled = 0, timed_out = 0, dns = 0, tls = 0, proxy = 0;
  std::set<std::string> dns_sites;
  for (const core::NetworkErrorRecord& r : errors) {
    // Each record feeds one counter at most, so the order of the branches matters. The status code
    // is tested first: a 503 counts as throttling whatever its kind.
    if (r.kind == ErrorKind::kRateLimited || r.code == 429 || r.code == 503) {
      ++throttled[Registrable(r.host)];
    } else if (r.kind == ErrorKind::kTimeout &&
               core::AsciiLower(r.message).find("stall") != std::string::npos) {
      ++stalled;
    } else if (r.kind == ErrorKind::kTimeout) {
      ++timed_out;
    } else if (r.kind == ErrorKind::kDNS) {
      ++dns;
      dns_sites.insert(Registrable(r.host));
    } else if (r.kind == ErrorKind::kTLS) {
      ++tls;
    } else if (r.kind == ErrorKind::kProxy) {
      ++proxy;
    }
  }
  int64_t slow = 0;
  for (const core::Task& t : tasks) {
    // Adds 1 at most for a task, even if the warning appears twice.
    slow += std::find(t.warnings.begin(), t.warnings.end(), "slow_server") != t.warnings.end();
  }
  std::string site;
  int64_t site_count = 0;
  for (const auto& [domain, n] : throttled) {  // byte order: a tie keeps the first
    // Errors without a usable host are collected under "", which cannot be named in the advice.
    if (!domain.empty() && n > site_count) {
      site = domain;
      site_count = n;
    }
  }

  const core::DownloadSettings& dl = settings.downloads;
  const core::NetworkSettings& net = settings.network;
  std::vector<Recommendation> out;
  // A patch of nullopt marks advice that the user has to carry out by hand.
  auto add = [&](std::string id, std::string text, std::optional<core::RawJson> patch) {
    out.push_back(
        {.id = std::move(id), .text = std::move(text), .settings_patch = std::move(patch)});
  };
  // The limit is halved but never proposed above 4: 5 gives 2, 6 gives 3 and 16 gives 4. As the
  // current value is above 4, the target is always lower than it and at least 2.
  if (site_count >= 5 && dl.max_connections_per_host > 4) {
    int64_t target = std::min<int64_t>(dl.max_connections_per_host / 2, 4);
    add("lower-connections-per-host",
        kLowerPerHost.Inf(lang, site, site_count, dl.max_connections_per_host, target),
        Patch("downloads", "maxConnectionsPerHost", target));
  }
  if (slow >= 3) {
    // Keeps the proposal within the limit per download. A limit of 0 is taken as 16 and capped to
    // 8; a limit of 6 gives 6. Nothing is proposed when the default already reaches the target.
    int64_t target = dl.max_connections_per_task <= 0 ? 16 : dl.max_connections_per_task;
    target = std::min<int64_t>(target, 8);
    if (dl.default_connections < target) {
      add("raise-connections", kRaiseConnections.Inf(lang, slow, target, dl.default_connections),
          Patch("downloads", "defaultConnections", target));
    }
    // Independent of the test above: the same slow downloads may yield both pieces of advice.
    if (!dl.adaptive_connections) {
      add("adaptive-connections", kAdaptive.In(lang),
          Patch("downloads", "adaptiveConnections", true));
    }
  }
  if (stalled >= 5 && dl.stall_timeout_sec < 120) {
    // An unset timeout is taken as 30 seconds, and the new one is double the current but at least
    // 60: 0 gives 60, 20 gives 60, 50 gives 100. From 120 on the advice stops, so accepting it
    // again and again cannot raise the value without end.
    int64_t current = dl.stall_timeout_sec <= 0 ? 30 : dl.stall_timeout_sec;
    int64_t next = std::max<int64_t>(2 * current, 60);
    add("raise-stall-timeout", kRaiseStall.Inf(lang, stalled, next, current),
        Patch("downloads", "stallTimeoutSec", next));
  }
  if (timed_out >= 5 && net.read_timeout_sec < 300) {
    // Same scheme with other numbers: unset is taken as 60, the floor is 120 and the advice stops
    // from 300 on. 45 gives 120 and 100 gives 200.
    int64_t current = net.read_timeout_sec <= 0 ? 60 : net.read_timeout_sec;
    int64_t next = std::max<int64_t>(2 * current, 120);
    add("raise-read-timeout", kRaiseRead.Inf(lang, timed_out, current, next),
        Patch("network", "readTimeoutSec", next));
  }
  const core::MeteredSettings& metered = net.metered;
  // Stays silent when the settings are already as strict as the advice: queues paused and a limit
  // of 1 or 2.
  if (stats.metered && metered.mode != "off" &&
      !(metered.pause_queues && (metered.max_connections == 1 || metered.max_connections == 2))) {
    // A limit of 1 is kept, so that the patch never loosens what the user chose; anything else, 0
    // included, becomes 2.
    int64_t n = metered.max_connections == 1 ? 1 : 2;
    // Patch sets one member directly under a section. Two members one level deeper are needed
    // here, and both go into one patch so that they are applied together.
    core::Json patch = core::Json::object();
    patch["network"]["metered"]["pauseQueues"] = true;
    patch["network"]["metered"]["maxConnections"] = n;
    add("metered-connection", kMetered.Inf(lang, n), core::RawJson{core::DumpJson(patch)});
  }
  // The number counts groups, not copies: a file downloaded four times counts once.
  if (duplicate_groups >= 3 && !settings.organize.hash_dedupe) {
    add("hash-dedupe", kHashDedupe.Inf(lang, static_cast<int64_t>(duplicate_groups)),
        Patch("organize", "hashDedupe", true));
  }
  if (!settings.organize.by_category) {
    DefaultDirCount in_default = DefaultDirFiles(settings, tasks);
    // With a single known type, sorting would just move the pile into another folder. files also
    // counts general and unknown files, so it can exceed the sum of by_category.
    if (in_default.files >= 10 && in_default.by_category.size() >= 2) {
      add("organize-by-category", kByCategory.Inf(lang, in_default.files),
          Patch("organize", "byCategory", true));
    }
  }
  if (dns >= 5) {
    // Counts failures and distinct sites, so the user can tell one broken name from a resolver
    // that fails everywhere.
    add("dns-errors", kDNSErrors.Inf(lang, dns, static_cast<int64_t>(dns_sites.size())),
        std::nullopt);
  }
  if (tls >= 3) add("tls-errors", kTLSErrors.Inf(lang, tls), std::nullopt);
  // With the mode "none" no proxy is in use, so old proxy errors call for no advice.
  if (proxy >= 3 && net.proxy.mode != "none") {
    add("proxy-errors", kProxyErrors.Inf(lang, proxy), std::nullopt);
  }
  return out;
}

DefaultDirCount DefaultDirFiles(const core::Settings& settings, std::span<const core::Task> tasks) {
  DefaultDirCount out;
  const std::string base = CleanDir(settings.downloads.default_dir);
  // Needed before the loop: a task with a blank folder also cleans to "" and would match an empty
  // base.
  if (base.empty()) return out;
  for (const core::Task& t : tasks) {
    // Exact equality, so files in a subfolder of the default folder do not count; they are already
    // sorted.
    if (CleanDir(t.dir) != base) continue;
    ++out.files;
    std::string category = t.category;
    // The category stored with the task wins. Otherwise it is worked out from the name and the
    // content type with the current categories, and the task is left unchanged.
    if (category.empty()) {
      category = core::CategoryFor(t.name, MetaValue(t, core::meta::kContentType),
                                   settings.organize.categories.vec());
    }
    if (!category.empty() && category != "general") ++out.by_category[category];
  }
  return out;
}

// The blank test comes first, so callers can take an empty result as "no folder set".
std::string CleanDir(std::string_view dir) {
  if (Blank(dir)) return {};
  return core::CleanFilePath(dir);
}

// For texts and rule names alone; the folder stored in a rule comes from RuleDirFor. If no
// relative path can be formed, the full path is shown.
std::string DisplayDir(std::string_view dir, std::string_view home) {
  if (home.empty() || !security::IsWithin(home, dir)) return std::string(dir);
  auto rel = core::RelFilePath(home, dir);
  if (!rel) return std::string(dir);
  if (*rel == ".") return "~";
  return "~/" + *rel;
}

// With base "/dl", "/dl/music" gives "music" and "/srv/music" stays as it is. The base itself also
// stays absolute, rather than becoming ".".
std::string RuleDirFor(std::string_view dir, std::string_view base) {
  if (!base.empty() && security::IsWithin(base, dir)) {
    auto rel = core::RelFilePath(base, dir);
    if (rel && *rel != ".") return *rel;
  }
  return std::string(dir);
}

std::string Slug(std::string_view text) {
  std::string out;
  // Works on bytes, so a letter outside ASCII counts as a separator: "Été 2024" gives "t-2024".
  // The leading bytes add nothing because out is still empty, and later runs add one dash.
  for (char c : LowerUnicode(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (out.ends_with('-')) out.pop_back();
  if (out.size() > 80) out.resize(80);
  // Keeps the ids built from a slug from ending in a bare prefix when the text has no ASCII letter
  // or digit.
  return out.empty() ? "x" : out;
}

// One matching criterion is enough, whatever else the rule requires: a rule for a domain and an
// extension covers the whole domain here. This errs towards fewer suggestions.
bool RuleCovers(std::span<const core::Rule> rules, std::string_view domain, std::string_view ext,
                std::string_view category) {
  for (const core::Rule& rule : rules) {
    // A disabled rule does not hold back a suggestion.
    if (!rule.enabled) continue;
    if (!domain.empty()) {
      for (const std::string& pattern : rule.match.domains) {
        if (core::MatchHost(pattern, domain)) return true;
      }
    }
    if (!ext.empty()) {
      for (std::string_view e : rule.match.extensions) {
        // Rules may spell an extension with or without its period. The view is shortened, not the
        // stored text.
        if (e.starts_with('.')) e.remove_prefix(1);
        if (core::EqualFoldAscii(e, ext)) return true;
      }
    }
    if (!category.empty()) {
      for (const std::string& c : rule.match.categories) {
        if (core::EqualFoldAscii(c, category)) return true;
      }
    }
  }
  return false;
}

std::vector<RuleSuggestion> RuleSuggestions(const core::Settings& settings,
                                            std::span<const core::Task> tasks,
                                            std::string_view home, std::string_view lang) {
  const std::string base = CleanDir(settings.downloads.default_dir);
  std::map<std::string, int64_t> site_totals, ext_totals;
  PairCounts site_dirs, ext_dirs;
  for (const core::Task& t : tasks) {
    // Keeps the tasks whose folder counts as the user's own choice. Counting those placed by a
    // rule or by another source would propose to repeat what is already automatic.
    std::string source = MetaValue(t, core::meta::kDirSource);
    if (!MetaValue(t, core::meta::kAutomationRules).empty() ||
        !(source.empty() || source == "user") || Blank(t.dir)) {
      continue;
    }
    std::string dir = CleanDir(t.dir);
    std::string site = TaskDomain(t);
    std::string ext = core::Ext(t.name);
    // Totals are counted before the default folder is left out, so files left there weigh against
    // a suggestion. With 3 files of a site in "/a" and 3 in the default folder, the share is 3 of
    // 6, below 0.6, and nothing is proposed.
    if (!site.empty()) ++site_totals[site];
    if (!ext.empty()) ++ext_totals[ext];
    if (dir == base) continue;
    if (!site.empty()) ++site_dirs[site][dir];
    if (!ext.empty()) ++ext_dirs[ext][dir];
  }

  const auto& rules = settings.organize.rules.vec();
  std::vector<RuleSuggestion> out;
  // Folders already proposed for a site. The extension pass skips them, as both rules would most
  // likely describe the same files.
  std::set<std::string> used_dirs;
  for (const FolderCount& c : FolderCandidates(site_totals, site_dirs)) {
    // The cap is shared by both passes and sites go first: five site suggestions leave no room for
    // extensions. Rejected candidates do not use up a place.
    if (out.size() >= kMaxRuleSuggestions) break;
    if (RuleCovers(rules, c.key, "", "")) continue;
    std::string shown = DisplayDir(c.dir, home);
    core::Rule rule = RuleTemplate();
    // The id depends on the key alone, so the same suggestion has the same id in every report. The
    // prefix keeps a site and an extension with the same slug apart.
    rule.id = "assistant-site-" + Slug(c.key);
    rule.name = c.key + std::string(kArrow) + shown;
    rule.match.domains = std::vector<std::string>{c.key};
    rule.actions.dir = RuleDirFor(c.dir, base);
    // Must come after all the fields are filled in. A rule that fails is dropped silently, and its
    // folder remains open to the extension pass.
    if (!ValidateRule(settings, lang, rule)) continue;
    used_dirs.insert(c.dir);
    out.push_back({.text = kSiteRule.Inf(lang, c.count, c.key, shown), .rule = std::move(rule)});
  }
  for (const FolderCount& c : FolderCandidates(ext_totals, ext_dirs)) {
    if (out.size() >= kMaxRuleSuggestions) break;
    // An extension containing a period, a path separator or a space is not offered as a rule.
    if (used_dirs.contains(c.dir) || RuleCovers(rules, "", c.key, "") ||
        c.key.find_first_of("./\\ ") != std::string::npos) {
      continue;
    }
    std::string shown = DisplayDir(c.dir, home);
    core::Rule rule = RuleTemplate();
    rule.id = "assistant-ext-" + Slug(c.key);
    rule.name = "." + c.key + std::string(kArrow) + shown;
    rule.match.extensions = std::vector<std::string>{c.key};
    rule.actions.dir = RuleDirFor(c.dir, base);
    if (!ValidateRule(settings, lang, rule)) continue;
    out.push_back({.text = kExtRule.Inf(lang, c.count, c.key, shown), .rule = std::move(rule)});
  }
  return out;
}

std::vector<RuleSuggestion> OrganizationProposals(const core::Settings& settings,
                                                  std::span<const core::Task> tasks,
                                                  std::string_view lang) {
  std::vector<RuleSuggestion> out;
  const std::string base = CleanDir(settings.downloads.default_dir);
  if (base.empty()) return out;
  const DefaultDirCount in_default = DefaultDirFiles(settings, tasks);
  const auto& rules = settings.organize.rules.vec();
  const auto& categories = settings.organize.categories.vec();

  // With sorting by category already on, these rules would do the same work twice, so only the
  // site half below can add proposals.
  if (!settings.organize.by_category) {
    for (const auto& [id, n] : RankedCounts(in_default.by_category, 5)) {
      if (out.size() >= kMaxRuleSuggestions) break;
      if (RuleCovers(rules, "", "", id)) continue;
      std::string dir;
      for (const core::Category& c : categories) {
        if (c.id == id) dir = c.dir;  // the last one wins
      }
      // Also covers a category that is no longer in the settings, for which dir was never set.
      if (Blank(dir)) continue;
      std::string label = CategoryLabel(id, categories, lang);
      core::Rule rule = RuleTemplate();
      rule.id = "assistant-type-" + Slug(id);
      rule.name = label + std::string(kArrow) + dir;
      rule.match.categories = std::vector<std::string>{id};
      // The folder is taken as written in the category, while RuleSuggestions derives its folder
      // from where the files were saved.
      rule.actions.dir = dir;
      if (!ValidateRule(settings, lang, rule)) continue;
      out.push_back({.text = kCategoryFolder.Inf(lang, n, label, dir), .rule = std::move(rule)});
    }
  }

  if (!settings.organize.by_domain && in_default.files > 0) {
    std::map<std::string, int64_t> per_site;
    for (const core::Task& t : tasks) {
      // The same test as in DefaultDirFiles, so that the counts per site and in_default.files
      // cover the same tasks and can be compared as a share.
      if (CleanDir(t.dir) != base) continue;
      std::string site = TaskDomain(t);
      if (!site.empty()) ++per_site[site];
    }
    for (const auto& [site, n] : RankedCounts(per_site, 10)) {
      if (out.size() >= kMaxRuleSuggestions) break;
      // A site needs 10 files and 30% of the folder. Among 20 files the minimum of 10 decides;
      // among 40 the share does, as 0.3 * 40 = 12.
      if (static_cast<double>(n) < 0.3 * static_cast<double>(in_default.files)) continue;
      if (RuleCovers(rules, site, "", "")) continue;
      // A site can be an IP address, whose colons may not suit a folder name. The rule still
      // matches on the unchanged site.
      std::string folder = security::SanitizeFilename(site);
      core::Rule rule = RuleTemplate();
      rule.id = "assistant-site-folder-" + Slug(site);
      rule.name = site + std::string(kArrow) + folder;
      rule.match.domains = std::vector<std::string>{site};
      rule.actions.dir = folder;
      if (!ValidateRule(settings, lang, rule)) continue;
      out.push_back({.text = kSiteFolder.Inf(lang, n, site, folder), .rule = std::move(rule)});
    }
  }
  return out;
}

InsightsReport BuildInsights(const core::Settings& settings, std::span<const core::Task> tasks,
                             std::span<const core::NetworkErrorRecord> errors,
                             const core::GlobalStats& stats, std::string_view home,
                             std::string_view lang) {
  InsightsReport report;
  report.duplicates = Duplicates(tasks);
  report.recurring_failures = RecurringFailures(errors, lang);
  // Duplicates has already cut its list, so the number passed here, and shown in the advice, is at
  // most kMaxDuplicateGroups.
  report.recommendations =
      Recommendations(settings, tasks, errors, report.duplicates.size(), stats, lang);
  report.rule_suggestions = RuleSuggestions(settings, tasks, home, lang);
  report.organization = OrganizationProposals(settings, tasks, lang);
  return report;
}

}  // namespace dovrik::assistant
