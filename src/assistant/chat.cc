// The chat: the local assistant's intent router, answering from the engine's live state and the
// settings, and the language model with the local answer as its fallback.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "assistant/fold.h"
#include "assistant/internal/diagnose.h"
#include "assistant/internal/format.h"
#include "assistant/internal/knowledge.h"
#include "assistant/internal/lang.h"
#include "assistant/internal/prompt.h"
#include "assistant/internal/query_words.h"
#include "assistant/internal/topics.h"
#include "assistant/query.h"
#include "assistant/service.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "security/redact.h"

DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::ChatRequest);
DOVRIK_JSON_CODEC_INSTANTIATE(dovrik::assistant::ChatResponse);

namespace dovrik::assistant {
namespace {

using Words = std::span<const std::string_view>;

// The word tables are compared with the folded question, so entries must be written without
// capitals or accents: "sûr" is matched by "sur". French and English share each table, so
// "bonjour" is recognised when the answer is in English.
constexpr std::string_view kRuleWords[] = {"regle", "regles", "rule", "rules"};
// One of these verbs alone does not make a rule: without a rule word the sentence also needs one
// of the prepositions below.
constexpr std::string_view kPlaceVerbs[] = {
    "mets",    "mettre",  "met",      "range",         "ranger",      "place",
    "placer",  "deplace", "deplacer", "enregistre",    "enregistrer", "envoie",
    "envoyer", "classe",  "classer",  "put",           "move",        "save",
    "store",   "send",    "sort",     "ne telecharge", "exclude",     "never download"};
constexpr std::string_view kPlacePrepositions[] = {"dans", "vers", "sous", "into",
                                                   "in",   "to",   "under"};
// Looked up before the failure words, so "show failed downloads" lists matching tasks instead of
// giving the summary of failures.
constexpr std::string_view kSearchWords[] = {"trouve",         "trouver",
                                             "cherche",        "chercher",
                                             "recherche",      "rechercher",
                                             "montre",         "montrer",
                                             "montre-moi",     "affiche",
                                             "afficher",       "liste",
                                             "lister",         "find",
                                             "search",         "show",
                                             "list",           "where is",
                                             "where are",      "ou est",
                                             "ou sont",        "quels telechargements",
                                             "which downloads"};
// Consulted only after a search word has matched, to tell a how-to question from a search.
constexpr std::string_view kExplainWords[] = {"comment",    "how",       "how to",  "explain",
                                              "explique",   "expliquer", "what is", "what's",
                                              "c'est quoi", "qu'est-ce"};
// The bare words "speed" and "vitesse" are absent. "comment limiter la vitesse" therefore passes
// the slowness step and reaches the bandwidth topic.
constexpr std::string_view kSpeedWords[] = {
    "lent",       "lente",          "lents",  "lentes",  "lenteur",        "ralenti",
    "ralentit",   "slow",           "slowly", "slower",  "rapide",         "rapides",
    "rapidement", "plus vite",      "faster", "fast",    "accelerer",      "accelere",
    "accelerate", "speed up",       "boost",  "quicker", "vitesse faible", "low speed",
    "go faster",  "aller plus vite"};
constexpr std::string_view kSafetyWords[] = {"securise",  "safe",       "safety",    "virus",
                                             "dangereux", "dangereuse", "dangerous", "malware",
                                             "fiable",    "trust",      "confiance", "risque",
                                             "risky",     "menace",     "threat",    "sans danger"};
// These count towards a safety question only together with a word of kSure.
constexpr std::string_view kFileWords[] = {"ce fichier", "this file", "est-il", "is it", "is this"};
// The same words lead to three answers: the diagnosis of the given task, the list of recent
// failures when there is no task, or the help text when there is no engine either.
constexpr std::string_view kFailureWords[] = {
    "echoue",     "echouent",       "echoues",      "echouees",      "echec",       "echecs",
    "erreur",     "erreurs",        "error",        "errors",        "fail",        "failed",
    "fails",      "failure",        "failures",     "failing",       "plante",      "plantage",
    "marche pas", "fonctionne pas", "doesn't work", "does not work", "not working", "broken",
    "probleme",   "problemes",      "problem",      "problems",      "issue",       "bug",
    "pas abouti"};
constexpr std::string_view kThanksWords[] = {"merci", "thanks", "thank you", "thx"};
constexpr std::string_view kGreetingWords[] = {
    "bonjour", "salut", "hello", "hi", "hey", "coucou", "bonsoir", "good morning", "good evening"};
// Wider than kWhy, which decides whether a question about a task asks for its diagnosis.
constexpr std::string_view kWhyWords[] = {"pourquoi", "why", "comment", "how", "quoi", "what"};
// Once folded, "sûr" is spelled like the French preposition "sur", so it is not a safety word by
// itself.
constexpr std::string_view kSure[] = {"sur", "sure"};
constexpr std::string_view kWhy[] = {"pourquoi", "why"};
// The order here is the order in the answer, whatever the order in the task's own list: an
// infection comes first, and a double extension comes before a plain executable.
constexpr std::string_view kSafetyWarningCodes[] = {"av_infected", "double_extension",
                                                    "rtl_override", "executable", "type_mismatch"};

// Each text holds English first, then French. Callers pass the same arguments for both, so the
// placeholders of a pair must agree in number, type and order.
const Text kEmptyQuestion{"type a question", "tapez une question"};
const Text kTooLong{"the message is too long (at most %d characters)",
                    "le message est trop long (%d caractères au maximum)"};
const Text kProviderFellBack{
    "%s could not answer (%s); here is the answer of the local assistant.",
    "%s n'a pas pu répondre (%s) ; voici la réponse de l'assistant local."};
const Text kProviderFailedOff{"%s could not answer (%s), and the local assistant is turned off.",
                              "%s n'a pas pu répondre (%s), et l'assistant local est désactivé."};
const Text kRuleHint{
    "Add it from Automation › Rules (\"Create from a sentence\"), where you can adjust it before "
    "saving.",
    "Ajoutez-la depuis Automatisation › Règles (« Créer à partir d'une phrase »), où vous pouvez "
    "l'ajuster avant de l'enregistrer."};
const Text kHello{"Hello! I am the Dovrik assistant; I work offline.",
                  "Bonjour ! Je suis l'assistant de Dovrik ; je fonctionne hors ligne."};
const Text kThanks{"You're welcome!", "Avec plaisir !"};
const Text kUnrecognised{"I did not understand the question.", "Je n'ai pas compris la question."};
const Text kSearchCount{"%d downloads match.", "%d téléchargements correspondent."};
const Text kSearchNone{"No download matches.", "Aucun téléchargement ne correspond."};
const Text kSearchMore{"…and %d more.", "…et %d autres."};
const Text kNoFailure{"No download has failed recently.",
                      "Aucun téléchargement n'a échoué récemment."};
const Text kFailuresHeading{"Recent failed downloads:", "Téléchargements échoués récents :"};
const Text kFailuresHint{"Open one of them to see its diagnosis and fix it in one click.",
                         "Ouvrez-en un pour voir son diagnostic et le corriger en un clic."};
const Text kRecurringHeading{"Recurring problems:", "Problèmes récurrents :"};
// Filled with the domain, the count, the title of the problem and the advice, as in "example.com:
// 4 × ...".
const Text kRecurringItem{"%s: %d × %s. %s", "%s : %d × %s. %s"};
const Text kSpeedHeading{"Why downloads can be slow, with your settings:",
                         "Pourquoi les téléchargements peuvent être lents, avec vos réglages :"};
const Text kTaskNotRunning{"This download is not running.",
                           "Ce téléchargement n'est pas en cours."};
const Text kTaskSpeed{"Current speed: %s (average %s).", "Vitesse actuelle : %s (moyenne %s)."};
const Text kTaskLimit{"This download is limited to %s.", "Ce téléchargement est limité à %s."};
const Text kTorrentPeers{
    "The torrent has %d peers and %d seeders: more peers means more speed.",
    "Le torrent a %d pairs et %d sources complètes : plus de pairs signifie plus de vitesse."};
const Text kSingleConnection{
    "The server does not allow parallel connections for this file, so only one connection is "
    "used.",
    "Le serveur n'accepte pas de connexions parallèles pour ce fichier : une seule connexion est "
    "utilisée."};
const Text kMoreConnections{
    "It uses %d connections; %d would help with a slow server (Diagnose › Set connections).",
    "Il utilise %d connexions ; %d aideraient avec un serveur lent (Diagnostic › Régler les "
    "connexions)."};
const Text kGlobalLimit{
    "A global speed limit of %s is set (Settings › Bandwidth).",
    "Une limite de vitesse globale de %s est définie (Paramètres › Bande passante)."};
const Text kLimitInForce{
    "A limit of %s currently applies (speed schedule, quota or metered connection).",
    "Une limite de %s s'applique en ce moment (planification de vitesse, quota ou connexion "
    "facturée)."};
const Text kMeteredFact{
    "The connection is metered: Dovrik uses at most %d connections per download.",
    "La connexion est facturée à l'usage : Dovrik utilise au plus %d connexions par "
    "téléchargement."};
const Text kParallel{
    "%d downloads run at once and share the bandwidth (at most %d, Settings › Downloads).",
    "%d téléchargements tournent en même temps et se partagent la bande passante (au plus %d, "
    "Paramètres › Téléchargements)."};
const Text kSlowServers{"%d recent downloads came from slow servers.",
                        "%d téléchargements récents venaient de serveurs lents."};
const Text kFewConnections{
    "Only %d connections are used per download: more connections speed up slow servers.",
    "Seulement %d connexions sont utilisées par téléchargement : plus de connexions accélèrent "
    "les serveurs lents."};
const Text kAdaptiveOff{
    "Adaptive connections are off: Dovrik cannot add connections when a server is slow.",
    "Les connexions adaptatives sont désactivées : Dovrik ne peut pas ajouter de connexions "
    "quand un serveur est lent."};
const Text kNothingSlows{"Nothing in your settings slows the downloads down.",
                         "Rien dans vos réglages ne ralentit les téléchargements."};
const Text kOtherCauses{
    "Other common causes: a slow or busy server (try a mirror), Wi-Fi far from the router, a "
    "VPN, or other programs using the connection.",
    "Autres causes fréquentes : un serveur lent ou chargé (essayez un miroir), un Wi-Fi loin de "
    "la box, un VPN, ou d'autres programmes qui utilisent la connexion."};
const Text kSafetyHeading{"Safety of \"%s\":", "Sécurité de « %s » :"};
const Text kNotFinished{
    "The download is not finished: Dovrik checks the file once it is complete.",
    "Le téléchargement n'est pas terminé : Dovrik vérifie le fichier une fois qu'il est complet."};
const Text kNoWarningSign{
    "Dovrik found no warning sign (name, type and content checked). This does not guarantee that "
    "the file is safe: open it only if you trust its source, and scan it with your antivirus "
    "when in doubt.",
    "Dovrik n'a trouvé aucun signe d'alerte (nom, type et contenu vérifiés). Cela ne garantit "
    "pas que le fichier est sûr : ne l'ouvrez que si vous faites confiance à sa source, et "
    "analysez-le avec votre antivirus en cas de doute."};
const Text kChecksumMatched{"Its checksum matched the expected value.",
                            "Sa somme de contrôle correspond à la valeur attendue."};
const Text kFingerprint{"SHA-256: %s (compare it with the one published by the site).",
                        "SHA-256 : %s (comparez-le à celui publié par le site)."};

// The example sentence comes from a shared constant, so the help shows the same sentence that the
// rule parser is tested with. These strings are fmt formats: a literal brace added to them would
// have to be doubled.
std::string HelpText(std::string_view lang) {
  if (IsFrench(lang)) {
    return fmt::format(
        "Je peux :\n"
        "- expliquer pourquoi un téléchargement a échoué et comment le corriger (ouvrez-le et "
        "demandez « pourquoi a-t-il échoué ? ») ;\n"
        "- retrouver des téléchargements (« vidéos de youtube de la semaine dernière > 100 Mo "
        "») ;\n"
        "- créer une règle à partir d'une phrase (« {} ») ;\n"
        "- expliquer un réglage ou une fonction (connexions, proxy, téléchargement de nuit, "
        "torrents, quotas…) ;\n"
        "- proposer des améliorations (Assistant › Analyse).",
        kRuleExampleFR);
  }
  return fmt::format(
      "I can:\n"
      "- explain why a download failed and how to fix it (open it and ask \"why did it fail?\");\n"
      "- find downloads (\"videos from youtube last week larger than 100 MB\");\n"
      "- create a rule from a sentence (\"{}\");\n"
      "- explain a setting or a feature (connections, proxy, night downloads, torrents, "
      "quotas...);\n"
      "- suggest improvements (Assistant › Insights).",
      kRuleExampleEN);
}

// True as soon as one entry occurs in q, which must already be folded. Entries may be phrases such
// as "speed up".
bool Any(std::string_view q, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return ContainsWord(q, w); });
}

bool CarriesWarning(const core::Task& t, std::string_view code) {
  return std::find(t.warnings.begin(), t.warnings.end(), code) != t.warnings.end();
}

// Post-processing and seeding count as running too, so such a task gets its current speed rather
// than the "not running" sentence.
bool Running(core::Status s) {
  return s == core::Status::kActive || s == core::Status::kProcessing ||
         s == core::Status::kSeeding;
}

std::string PerSecond(std::string_view lang, int64_t bytes) {
  return FormatBytes(lang, bytes) + "/s";
}

// An identifier without a display name is shown as it stands.
std::string ProviderLabel(std::string_view provider) {
  if (provider == kOllama) return "Ollama";
  if (provider == kOpenAI) return "OpenAI";
  if (provider == kAnthropic) return "Anthropic";
  return std::string(provider);
}

// The heading is taken by value and extended in place. With no items it comes back unchanged,
// without a trailing newline.
std::string Bullets(std::string heading, const std::vector<std::string>& items) {
  for (const std::string& item : items) heading += "\n- " + item;
  return heading;
}

// Whether the filter narrows the task list by more than free text.
bool HasFilter(const core::TaskFilter& f) {
  // A sort order counts as a filter here, and so does the archived or favorite flag. The limit is
  // not looked at.
  return !f.statuses.empty() || !f.kinds.empty() || !f.category.empty() || f.favorite ||
         f.archived || !f.domain.empty() || !f.exts.empty() || f.min_size > 0 || f.max_size > 0 ||
         f.since || f.until || f.has_error || !f.sort.empty();
}

// Callers must pass a real task, since its address goes straight to Diagnose. The log may be
// empty.
std::string TaskDiagnosis(const core::Task& task, std::span<const core::LogEntry> log,
                          std::string_view lang, const core::Settings& settings) {
  return RenderDiagnosis(lang, assistant::Diagnose(&task, log, lang, settings));
}

}  // namespace

// Collects the warnings first, because the sentence about finding no warning sign depends on
// whether that list is still empty. The checksum and fingerprint lines are added afterwards and so
// cannot suppress it.
std::string SafetyAnswer(const core::Task& task, std::string_view lang) {
  std::vector<std::string> items;
  // Adds a line only when the task carries the code and a text exists for it, so an unknown code
  // leaves no empty bullet.
  auto warning = [&](std::string_view code) {
    if (!CarriesWarning(task, code)) return;
    if (const Text* text = WarningText(code)) items.push_back(text->In(lang));
  };
  for (std::string_view code : kSafetyWarningCodes) warning(code);
  // Comes after the real warnings, yet before the emptiness test: a file the antivirus could not
  // examine is not reported as having no warning sign.
  warning("av_unavailable");
  // A seeding torrent is complete, so it is treated like a finished download. For other unfinished
  // states this line is added even when warnings were found.
  if (task.status != core::Status::kCompleted && task.status != core::Status::kSeeding) {
    items.push_back(kNotFinished.In(lang));
  } else if (items.empty()) {
    // Warnings outside the codes above do not count: a completed task whose single warning is
    // "slow_server" still gets this sentence.
    items.push_back(kNoWarningSign.In(lang));
  }
  // The match is inferred, not computed here: the task has an expected checksum, it completed, and
  // no warning says the check was skipped. Seeding is not accepted, unlike above.
  if (task.options.checksum && task.status == core::Status::kCompleted &&
      !CarriesWarning(task, "checksum_skipped")) {
    items.push_back(kChecksumMatched.In(lang));
  }
  if (!task.sha256.empty()) items.push_back(kFingerprint.Inf(lang, task.sha256));
  return Bullets(kSafetyHeading.Inf(lang, task.name), items);
}

// An empty list in the settings means the default categories. Both calls to ParseQuery in this
// file go through here, so they recognise the same category names.
std::vector<core::Category> Service::CategoriesOf(const core::Settings& settings) const {
  std::vector<core::Category> categories = settings.organize.categories.vec();
  if (categories.empty()) categories = core::DefaultCategories();
  return categories;
}

// Needs a manager: mgr_ is used without a test, and LocalAnswer checks it before calling.
std::string Service::SearchAnswer(const core::Settings& settings, std::string_view lang,
                                  std::string_view question) {
  // The current local time is handed in as the reference for relative dates such as "last week".
  auto parsed = ParseQuery(question, lang, LocalTime(clock_->Now()), CategoriesOf(settings));
  if (!parsed) {
    // A validation error carries a message meant for the user; other errors become the general
    // "not understood" sentence.
    auto invalid = core::As<core::ValidationError>(parsed.error());
    return invalid ? invalid->message : kUnrecognised.In(lang);
  }
  core::TaskFilter filter = parsed->filter;
  // Keeps the limit between 1 and 5: 0 becomes 5, 3 stays 3 and 50 becomes 5.
  if (filter.limit <= 0 || filter.limit > 5) filter.limit = 5;
  auto page = mgr_->Tasks().ListTasks(filter);
  // When the listing fails, the reply still tells how the question was understood, but gives no
  // count.
  if (!page) return parsed->explanation;
  std::string out = parsed->explanation + "\n";
  if (page->total == 0) return out + kSearchNone.In(lang);
  out += kSearchCount.Inf(lang, page->total);
  for (const core::Task& t : page->tasks) {
    std::string label = StatusLabel(t.status).In(lang);
    // A status without a translated label is shown under its internal name.
    if (label.empty()) label = std::string(core::ToString(t.status));
    out += fmt::format("\n- {} ({})", t.name, label);
  }
  const int64_t shown = static_cast<int64_t>(page->tasks.size());
  // The total counts every match and the page at most five: 12 matches give five lines and "…and 7
  // more."
  if (page->total > shown) out += "\n" + kSearchMore.Inf(lang, page->total - shown);
  return out;
}

// Joins two parts: up to five failed tasks with their diagnosis, then up to three problems that
// recur in the recorded network errors. The second part is optional, and each early return keeps
// the first. Like SearchAnswer, it relies on the caller for a non-null mgr_.
std::string Service::FailuresAnswer(const core::Context& ctx, const core::Settings& settings,
                                    std::string_view lang) {
  std::string out;
  auto failed = mgr_->Tasks().ListTasks({.statuses = {core::Status::kFailed}, .limit = 5});
  if (!failed || failed->tasks.empty()) {
    out = kNoFailure.In(lang);
  } else {
    out = kFailuresHeading.In(lang);
    for (const core::Task& t : failed->tasks) {
      // Only the title of the diagnosis is used, and it is worked out without the log, which saves
      // reading a log for each task.
      out += fmt::format("\n- {}: {}", t.name, assistant::Diagnose(&t, {}, lang, settings).title);
    }
    out += "\n" + kFailuresHint.In(lang);
  }
  // A cancelled request returns what is ready instead of starting the second query.
  if (ctx.IsDone()) return out;
  auto errors = mgr_->Status().NetworkErrors(kInsightsErrors);
  if (!errors) return out;
  std::vector<RecurringFailure> recurring = RecurringFailures(*errors, lang);
  if (recurring.empty()) return out;
  out += "\n\n" + kRecurringHeading.In(lang);
  // Stops at three entries, or earlier when there are fewer.
  for (size_t i = 0; i < recurring.size() && i < 3; ++i) {
    const RecurringFailure& r = recurring[i];
    std::string kind(core::ToString(r.kind));
    // The knowledge base supplies a translated title; a kind without an entry falls back to its
    // own name.
    const Entry* entry = FindEntry(kind);
    out += "\n- " + kRecurringItem.Inf(lang, r.domain, r.count,
                                       entry != nullptr ? entry->title.In(lang) : kind, r.advice);
  }
  return out;
}

// Gathers the reasons that hold for all downloads. Without a manager the live part is skipped and
// the settings alone are examined, so an empty result is possible and SpeedAnswer handles it.
std::vector<std::string> Service::GlobalSpeedFacts(const core::Settings& settings,
                                                   std::string_view lang) {
  std::vector<std::string> facts;
  const int64_t global = settings.bandwidth.global_limit;
  // Zero means no limit and yields no line.
  if (global > 0) facts.push_back(kGlobalLimit.Inf(lang, PerSecond(lang, global)));
  if (mgr_ != nullptr) {
    const core::GlobalStats stats = mgr_->Status().Stats();
    // Reported only when it differs from the configured limit, to avoid saying the same thing
    // twice. With 2 MB/s configured, an effective 2 MB/s adds nothing, while 1 MB/s adds a second
    // line.
    if (stats.effective_limit > 0 && stats.effective_limit != global) {
      facts.push_back(kLimitInForce.Inf(lang, PerSecond(lang, stats.effective_limit)));
    }
    const core::MeteredSettings& metered = settings.network.metered;
    // The connection must be metered now, the handling must not be off, and a cap must be set; a
    // cap of 0 gives no line.
    if (stats.metered && metered.mode != "off" && metered.max_connections > 0) {
      facts.push_back(kMeteredFact.Inf(lang, metered.max_connections));
    }
    // A single active download has nothing to share the bandwidth with.
    if (stats.active > 1) {
      facts.push_back(kParallel.Inf(lang, stats.active, settings.downloads.max_active));
    }
    // Looks at no more than 50 completed downloads. If the listing fails, this reason is left out
    // and the others stay.
    auto completed = mgr_->Tasks().ListTasks({.statuses = {core::Status::kCompleted}, .limit = 50});
    if (completed) {
      int64_t slow =
          std::count_if(completed->tasks.begin(), completed->tasks.end(),
                        [](const core::Task& t) { return CarriesWarning(t, "slow_server"); });
      if (slow > 0) facts.push_back(kSlowServers.Inf(lang, slow));
    }
  }
  const int64_t connections = settings.downloads.default_connections;
  // Covers 1 to 3 connections; 0 is not reported as a small number.
  if (connections >= 1 && connections <= 3) facts.push_back(kFewConnections.Inf(lang, connections));
  if (!settings.downloads.adaptive_connections) facts.push_back(kAdaptiveOff.In(lang));
  return facts;
}

// Puts the reasons specific to the task first, then the global ones, and ends with general causes.
// A null task gives the general answer.
std::string Service::SpeedAnswer(const core::Settings& settings, std::string_view lang,
                                 const core::Task* task) {
  std::vector<std::string> facts;
  if (task != nullptr) {
    const core::Task& t = *task;
    if (Running(t.status)) {
      facts.push_back(kTaskSpeed.Inf(lang, PerSecond(lang, t.speed), PerSecond(lang, t.avg_speed)));
    } else {
      facts.push_back(kTaskNotRunning.In(lang));
    }
    // The task's own limit is reported even when it is not running.
    if (t.options.speed_limit > 0) {
      facts.push_back(kTaskLimit.Inf(lang, PerSecond(lang, t.options.speed_limit)));
    }
    // At most one remark about peers or connections is made. A torrent whose status is not
    // available fails this test and goes on to the following branches.
    if (t.kind == core::Kind::kTorrent && t.torrent) {
      facts.push_back(kTorrentPeers.Inf(lang, t.torrent->peers, t.torrent->seeds));
    } else if (!t.resumable && t.segments.size() <= 1 && Running(t.status)) {
      // "Single connection" needs all of this evidence: the server does not support resuming,
      // there is at most one segment, and the transfer is under way.
      facts.push_back(kSingleConnection.In(lang));
    } else if (Dctx d = NewDctx(&t, settings, lang); d.more > 0) {
      // A task without its own connection count uses the default: an option of 0 with a default of
      // 4 is reported as 4.
      int64_t used = t.options.connections >= 1 ? t.options.connections
                                                : settings.downloads.default_connections;
      facts.push_back(kMoreConnections.Inf(lang, used, d.more));
    }
    if (CarriesWarning(t, "slow_server")) {
      if (const Text* text = WarningText("slow_server")) facts.push_back(text->In(lang));
    }
  }
  // The loop keeps the returned vector alive until it ends, so moving the strings out of it is
  // allowed.
  for (std::string& fact : GlobalSpeedFacts(settings, lang)) facts.push_back(std::move(fact));
  // Must precede the general causes, since after them the list is no longer empty.
  if (task == nullptr && facts.empty()) facts.push_back(kNothingSlows.In(lang));
  facts.push_back(kOtherCauses.In(lang));
  return Bullets(kSpeedHeading.In(lang), facts);
}

// Tries the intents in a fixed order and returns at the first that fits, so moving a step changes
// the answer to questions that match several. A slow download asked about with "why", for example,
// must reach the speed step before the diagnosis. Both task and mgr_ may be null, and the steps
// that need them test for it. The log serves only the diagnosis of the task.
std::string Service::LocalAnswer(const core::Context& ctx, const core::Settings& settings,
                                 std::string_view lang, std::string_view question,
                                 const core::Task* task, std::span<const core::LogEntry> log) {
  // The folded copy is for word matching. RuleFromText and ParseQuery receive the original
  // question, because names and folders in it keep their capitals and accents there.
  const std::string q = Fold(question);
  // These three are used by more than one step, so they are computed once.
  const bool rule_words = Any(q, kRuleWords);
  const bool place_verbs = Any(q, kPlaceVerbs);
  const bool failure_words = Any(q, kFailureWords);

  // 1. A rule from the sentence.
  if (rule_words || (place_verbs && Any(q, kPlacePrepositions))) {
    // A failed listing leaves this empty, and the empty list is still passed. Without a manager a
    // null pointer is passed instead, which tells the parser that no list is available.
    std::vector<core::Queue> queues;
    if (mgr_ != nullptr) {
      if (auto listed = mgr_->Queues().ListQueues()) queues = std::move(*listed);
    }
    auto rule = assistant::RuleFromText(question, lang, settings,
                                        mgr_ != nullptr ? &queues : nullptr, home_);
    // The rule is described, not saved; the hint says where to create it.
    if (rule) return rule->explanation + "\n" + kRuleHint.In(lang);
    // Without a rule word the sentence merely resembled a rule, so a failure falls through to the
    // later steps. "put it in the basket" ends up as not understood.
    if (rule_words) {
      // The topic table must keep an entry with this id, since the result is used at once.
      std::string topic = FindTopic("rules")->answer(settings, lang);
      auto invalid = core::As<core::ValidationError>(rule.error());
      // The parser's complaint is useful only if an action was attempted. "rule for pdf files"
      // gets the topic alone, while "a rule to put tar.gz files into Archives" gets the complaint
      // followed by the topic.
      if (invalid && place_verbs) return invalid->message + "\n\n" + topic;
      return topic;
    }
  }
  // 2. A search, unless a how-to question names no filter.
  if (Any(q, kSearchWords) && mgr_ != nullptr) {
    bool search = true;
    // "show me how to limit the download speed" has a search word, but also "how" and a matching
    // topic. It is searched only if parsing finds a real filter; otherwise it goes on to the topic
    // step.
    if (Any(q, kExplainWords) && BestTopic(q) != nullptr) {
      auto parsed = ParseQuery(question, lang, LocalTime(clock_->Now()), CategoriesOf(settings));
      // A question that cannot be parsed counts as no search.
      search = parsed && HasFilter(parsed->filter);
    }
    if (search) return SearchAnswer(settings, lang, question);
  }
  // 3. Slowness.
  if (Any(q, kSpeedWords)) return SpeedAnswer(settings, lang, task);
  // 4. The safety of the task's file.
  if (task != nullptr && (Any(q, kSafetyWords) || (Any(q, kFileWords) && Any(q, kSure)))) {
    // Placed before the diagnosis, so a safety question that also contains "why" gets the safety
    // answer.
    return SafetyAnswer(*task, lang);
  }
  // 5. Why the task failed.
  if (task != nullptr && (failure_words || Any(q, kWhy))) {
    // With a task, failure words mean that task; the list of recent failures is reserved for
    // questions without one.
    return TaskDiagnosis(*task, log, lang, settings);
  }
  // 6. Recent failures.
  if (failure_words && mgr_ != nullptr) return FailuresAnswer(ctx, settings, lang);
  // 7. A help topic.
  if (const Topic* topic = BestTopic(q)) return topic->answer(settings, lang);
  // 8. Anything else about a task.
  if (task != nullptr) return TaskDiagnosis(*task, log, lang, settings);
  // From here on there is no task, because the previous step answers whatever else is asked about
  // one, even "thanks".
  if (Any(q, kThanksWords)) return kThanks.In(lang);
  if (Any(q, kGreetingWords)) return kHello.In(lang) + "\n" + HelpText(lang);
  // Failure words get this far only without a manager, since otherwise the recent failures were
  // already returned.
  if (Any(q, kWhyWords) && failure_words) return HelpText(lang);
  return kUnrecognised.In(lang) + " " + HelpText(lang);
}

// Validates the message, loads the task if one is named, prepares the local answer, then asks the
// language model if it can be used. A model failure is turned into the local answer with a note,
// and becomes an error only when the local assistant is off.
core::Result<ChatResponse> Service::Chat(const core::Context& ctx, const ChatRequest& request) {
  // Read once, so the whole request works with the same settings even if they change meanwhile.
  const core::Settings settings = settings_();
  // An unknown or missing language becomes English: "zz" is answered like "en".
  std::string lang = NormalizeLang(request.lang);
  if (lang.empty()) lang = std::string(kEnglish);
  // Trimming comes first, so a message of spaces and newlines is refused as empty and outer spaces
  // do not count towards the length.
  const std::string message(core::TrimUnicodeSpace(request.message));
  if (message.empty()) return core::Fail(InvalidTextError("message", kEmptyQuestion.In(lang)));
  size_t code_points = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top bits are 10. "é"
  // is 0xC3 0xA9: the first byte counts and the second does not, giving 1.
  for (char c : message) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (code_points > kMaxChatMessage) {
    return core::Fail(
        InvalidTextError("message", kTooLong.Inf(lang, static_cast<int64_t>(kMaxChatMessage))));
  }
  std::optional<core::Task> task;
  std::vector<core::LogEntry> log;
  if (!request.task_id.empty()) {
    auto found = Task(request.task_id, lang);
    // A named task that cannot be loaded ends the request; it is not answered as a general
    // question.
    if (!found) return core::Fail(found.error());
    task = std::move(*found);
    // The log is extra information: if reading fails, the answer goes on with an empty one.
    if (auto read = mgr_->Contents().TaskLog(task->id, 100)) log = std::move(*read);
  }
  // Points into the optional above, so it stays valid until Chat returns. Null means that no task
  // was named.
  const core::Task* t = task ? &*task : nullptr;
  // A non-empty reason in the result means that the model cannot be used for this request.
  const ProviderConfig config = ProviderConfigFor(ctx, settings);
  const bool local_on = settings.assistant.enabled;
  // Refuses only when both sources are out: a usable model still answers with the local assistant
  // turned off.
  if (!local_on && !config.reason.empty()) {
    return core::Fail(TurnedOffError(lang));
  }
  std::string local;
  // Prepared before the model is called, so the fallback is ready whatever happens. It is
  // discarded when the model answers.
  if (local_on) local = LocalAnswer(ctx, settings, lang, message, t, log);
  if (!config.reason.empty()) return ChatResponse{.reply = local, .provider = "local"};

  const Prompt prompt = BuildPrompt(settings, lang, message, config.key, t, log);
  auto answer = CallProvider(ctx, prompt.system, prompt.user, config);
  if (answer) {
    return ChatResponse{.reply = std::move(*answer), .provider = config.provider, .used_llm = true};
  }
  // Worded for the user in the request's language. The log line below uses the raw error message
  // instead, passed through ScrubKey and then RedactString, so both routes out of here handle the
  // key.
  const std::string reason = DescribeProviderErr(answer.error(), config.key, lang);
  log_.Warn("assistant: provider request failed, answering locally",
            {core::Attr("provider", core::Value(config.provider)),
             core::Attr("error", core::Value(security::RedactString(
                                     ScrubKey(answer.error().Message(), config.key))))});
  const std::string label = ProviderLabel(config.provider);
  if (local_on) {
    // The note is sent twice: at the head of the reply for plain display, and in its own field for
    // callers that treat it separately.
    std::string note = kProviderFellBack.Inf(lang, label, reason);
    return ChatResponse{.reply = note + "\n\n" + local, .provider = "local", .note = note};
  }
  // The error keeps its identity under core::Is while its message is replaced by the translated
  // sentence.
  return core::Fail(
      core::WithMessage(ErrProviderFailed, kProviderFailedOff.Inf(lang, label, reason)));
}

}  // namespace dovrik::assistant
