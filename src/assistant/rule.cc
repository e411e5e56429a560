/*
 * Turns one English or French sentence into a proposed organize rule and an explanation, without
 * changing the settings it is given. RuleFromText runs a single Matcher through a chain of steps,
 * and the words one step takes are gone for the next, so the order of the steps is part of the
 * grammar. What the rule does is read first, then what it matches. A RuleDraft carries the rule
 * and its wording side by side. Queues and folders are resolved on the way, and the finished rule
 * is validated against a copy of the settings.
 */
#include "assistant/rule.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "assistant/fold.h"
#include "assistant/internal/format.h"
#include "assistant/internal/query_words.h"
#include "assistant/matcher.h"
#include "assistant/size_words.h"
#include "config/validate.h"
#include "core/case_fold.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/file_path.h"
#include "core/id.h"
#include "core/text.h"
#include "security/safe_path.h"

namespace dovrik::assistant {

namespace {

// A quoted phrase's mark, or one unconsumed word.
constexpr std::string_view kWordToken = "\x1e|[^ \x1e\x1f]+";

// The patterns are written for folded text: no accents, and a space after an elided article, as in
// "d' attente". A new alternative must follow the same form or it will not match.
struct RulePatternSet {
  std::unique_ptr<const RE2> exclude, no_start, start_now, start_verb, at_once, priority_first,
      priority_last, speed, connections, queue, tag, url_contains, folder_possessive, folder;
};

const RulePatternSet& RulePatterns() {
  // Compiled once, on first use, and deliberately not deleted, so the returned reference stays
  // valid until the process ends.
  static const RulePatternSet* patterns = [] {
    auto* p = new RulePatternSet;
    const std::string word = "(" + std::string(kWordToken) + ")";
    // Built from the keys of PriorityWords, so a word added to that map is recognised by both
    // priority patterns without a change here.
    const std::string priorities = AlternationOf(PriorityWords());
    p->exclude =
        Rx("ne (?:les |le |la |pas |jamais )?(?:telecharge|telecharger|telecharges|prends|prendre|"
           "capture|capturer|intercepte|intercepter)(?: pas| jamais| plus)?|"
           "n' (?:importe|intercepte|capture) (?:pas|jamais)|exclure|exclus|exclue|exclut|ignorer|"
           "ignore|ignores|bloquer|bloque|bloques|refuser|refuse|never download|"
           "(?:don't|dont|do not) (?:download|capture|intercept)|exclude|block|skip|"
           "laisser? (?:au|le) navigateur|leave (?:them |it )?(?:to|in) the browser");
    // Must be tried before start_now: "don't start them immediately" also contains "start them
    // immediately".
    p->no_start = Rx(
        "sans (?:les |le |la )?(?:demarrer|lancer|commencer)|"
        "ne (?:les |le |la |pas )?(?:demarre|demarrer|lance|lancer)(?: pas)?|"
        "(?:mis |mets |mettre )?en pause|(?:don't|dont|do not|without) start(?:ing)?(?: them| it)?|"
        "paused|not started");
    p->start_now =
        Rx("(?:demarrer|demarre|demarre-les|lancer|lance|lance-les|commencer) "
           "(?:immediatement|tout de suite|directement|automatiquement)|"
           "start (?:them |it )?(?:immediately|right away|now|automatically)");
    // This pattern and at_once serve sentences that separate the verb from the adverb, as in
    // "start the videos right away", which start_now does not cover.
    p->start_verb = Rx("demarrer|demarre|demarre-les|lancer|lance|lance-les|commencer|start|begin");
    p->at_once = Rx("immediatement|tout de suite|directement|immediately|right away");
    // The two priority patterns cover both word orders, "priority high" and "high priority", and
    // each leaves the level in group 1.
    p->priority_first =
        Rx("(?:en |avec (?:une )?|de |with (?:a )?)?(?:priorite|priority) (" + priorities + ")");
    p->priority_last =
        Rx("(?:en |avec (?:une )?|with (?:a )?|at )?(" + priorities + ") (?:priorite|priority)");
    // Group 1 is the number and group 2 the unit. The "per second" part is mandatory, so a plain
    // size such as "larger than 2 GB" is left for TakeMatch.
    p->speed =
        Rx("(?:(?:limitee?s?|limiter|limite|limited|limit|vitesse|speed|max(?:imum|imale)?|"
           "au maximum) )*(?:(?:a|de|at|to|of) )?(\\d+(?:[.,]\\d+)?|un|une|one) ?(" +
           AlternationOf(SizeUnits()) + ") ?(?:/ ?s|ps|par seconde|per second|/sec)");
    // "six" is spelled alike in both languages and is listed once. Up to four digits match here,
    // and the range is checked by the caller.
    p->connections =
        Rx("(?:avec |with |using |en )?(\\d{1,4}|un|une|deux|trois|quatre|cinq|six|sept|huit|neuf|"
           "dix|douze|quinze|vingt|trente|one|two|three|four|five|seven|eight|nine|ten|twelve|"
           "fifteen|twenty|thirty) (?:connexions?|connections?|segments?|threads?)");
    // Each of the four wordings has its own group, so at most one of groups 1 to 4 is filled. A
    // fifth wording would also need a higher bound in QueueOrig and in the named_queue check.
    p->queue = Rx("(?:(?:dans|vers|sur) )?la file(?: d' attente)? (?:nommee |appelee )?" + word +
                  "|(?:(?:dans|vers|sur) )?(?:la )?file d' attente (?:nommee |appelee )?" + word +
                  "|(?:(?:in|into|to|on) )?(?:the )?queue (?:named |called )?" + word +
                  "|(?:(?:in|into|to|on) )?the " + word + " queue");
    p->tag =
        Rx("(?:avec (?:le |l' |les )?|with (?:the )?|et )?(?:tag|tags|etiquette|etiquettes|label|"
           "labels|tagged|tague|tagues|etiquete|etiquetes) (?:them |it |les |le |la |as |comme )?" +
           word);
    p->url_contains =
        Rx("(?:dont l' (?:url|adresse) contient|l' (?:url|adresse) contient|(?:url|adresse) "
           "contenant|whose (?:url|address) contains|(?:url|address) contains|urls? containing|"
           "contenant|containing) " +
           word);
    // Keeps the possessive and the noun together. For "dans le dossier mes films" it gives "mes
    // films", where the general folder pattern would stop at "mes".
    p->folder_possessive =
        Rx("(?:dans|vers|sous|en|into|in|to|under|inside) (?:le |la |l' |un |the |a )?"
           "(?:dossier|repertoire|sous-dossier|folder|directory|subfolder) "
           "((?:mes|mon|ma|nos|notre|vos|votre|my|our|your) [^ \x1e\x1f]+)");
    // A preposition, then an optional article and an optional word for folder, then one word or
    // quoted phrase. Since "to" and "in" are enough to match, TakeFolder filters the results.
    p->folder =
        Rx("(?:dans|vers|sous|en|into|in|to|under|inside|a) "
           "(?:le |la |les |l' |mon |ma |mes |un |the |my |a )?"
           "(?:dossier |repertoire |sous-dossier |folder |directory |dir |subfolder )?" +
           word);
    return p;
  }();
  return *patterns;
}

// Folded everyday names for two queue ids. ResolveQueue consults them after the real queues, so a
// queue the user named "Principale" wins over the alias.
const std::map<std::string, std::string, std::less<>>& QueueAliases() {
  static const auto* aliases = new std::map<std::string, std::string, std::less<>>{
      {"main", "main"},           {"principale", "main"},     {"principal", "main"},
      {"default", "main"},        {"defaut", "main"},         {"scheduled", "scheduled"},
      {"planifiee", "scheduled"}, {"planifiees", "scheduled"}};
  return *aliases;
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// Keeps the order of first appearance and compares exactly, so "PDF" and "pdf" would be two
// entries.
template <class List>
void AppendOnce(List& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The first group among 1 to 4 that took part, as written and trimmed; "" when none did.
std::string QueueOrig(const Match& m) {
  // Reads origs and not the folded group, so the accents and capitals of the name survive into
  // messages and the lookup. The bound on g guards the access to origs.
  for (size_t g = 1; g <= 4; ++g) {
    if (!m.Group(g).empty() && g < m.origs.size()) {
      return std::string(core::TrimUnicodeSpace(m.origs[g]));
    }
  }
  return {};
}

// Reported on the "text" field, because the folder came out of the sentence and the request has no
// folder field of its own.
core::Error FolderError(std::string_view text, std::string_view lang, const Text& reason) {
  static const Text kFolder{"the folder \"%s\" cannot be used: %s",
                            "le dossier « %s » ne peut pas être utilisé : %s"};
  return InvalidTextError("text", kFolder.Inf(lang, std::string(text), reason.In(lang)));
}

const Text kLeavesBase{"a relative folder must stay inside the download folder",
                       "un dossier relatif doit rester dans le dossier de téléchargement"};

}  // namespace

const std::map<std::string, int64_t, std::less<>>& PriorityWords() {
  // Keys are in folded form, hence "elevee" without accents. The values are the priorities stored
  // in the rule and also the index of the labels in PriorityLabel.
  static const auto* words = new std::map<std::string, int64_t, std::less<>>{
      {"basse", 0},    {"faible", 0},  {"bas", 0},      {"minimale", 0}, {"min", 0},
      {"low", 0},      {"normale", 1}, {"normal", 1},   {"haute", 2},    {"elevee", 2},
      {"haut", 2},     {"high", 2},    {"top", 2},      {"maximale", 3}, {"max", 3},
      {"critique", 3}, {"urgente", 3}, {"critical", 3}, {"urgent", 3}};
  return *words;
}

const Text& PriorityLabel(int64_t priority) {
  static const Text kLabels[] = {
      {"low", "basse"}, {"normal", "normale"}, {"high", "haute"}, {"critical", "critique"}};
  // The clamped priority is used directly as an index, so there must be one label for each value
  // from kMinPriority to kMaxPriority, in ascending order.
  return kLabels[std::clamp<int64_t>(priority, core::kMinPriority, core::kMaxPriority)];
}

bool IsNumber(std::string_view word) {
  std::string w(word);
  // The first comma alone becomes a point: "3,5" is read as 3.5 and counts as a number, while
  // "1,2,3" becomes "1.2,3" and does not.
  if (size_t comma = w.find(','); comma != std::string::npos) w[comma] = '.';
  // A digit is required, so that words such as "inf" and "nan" stay usable as folder names.
  if (w.find_first_of("0123456789") == std::string::npos) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
  // The whole word must be used up, so "2024" is a number and "5go" is not. A value out of the
  // range of double is not a number either.
  return ec == std::errc() && end == w.data() + w.size();
}

// A null list means that the queues are not known: an alias is translated and another name is
// returned as written. An empty list is different, since it is known to hold nothing and the
// lookup fails.
core::Result<std::string> ResolveQueue(std::string_view name,
                                       const std::vector<core::Queue>* queues) {
  std::string folded = Fold(name);
  std::string name_case = core::FoldCase(name);
  if (queues != nullptr) {
    for (const core::Queue& q : *queues) {
      // An id is compared without regard to case, a name in its folded form. The first queue in
      // the list that fits wins.
      if (core::FoldCase(q.id) == name_case || Fold(q.name) == folded) return q.id;
    }
  }
  if (auto alias = QueueAliases().find(folded); alias != QueueAliases().end()) {
    if (queues == nullptr) return alias->second;
    for (const core::Queue& q : *queues) {
      // An alias counts only if the queue it stands for is in the list, so "default" fails when
      // there is no queue with the id "main".
      if (q.id == alias->second) return alias->second;
    }
  }
  if (queues == nullptr) return std::string(name);
  return core::Fail(core::Annotate(core::ErrQueueNotFound, "queue " + core::Quote(name)));
}

// Three forms are accepted: a path under the home folder ("~/ISO"), an absolute path, and a
// relative one placed under the download folder. The result is an absolute path, or an error on
// the sentence in the user's language.
core::Result<std::string> ResolveRuleDir(std::string_view text, const core::Settings& settings,
                                         const HomeFolder& home, std::string_view lang) {
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return core::Fail(FolderError(text, lang, kLeavesBase));
  }
  if (text.front() == '~') {
    // "~", "~/x" and "~\x" go on, while "~bob/x" names another user's home and is refused.
    if (text.size() > 1 && text[1] != '/' && text[1] != '\\') {
      static const Text kOtherHome{
          "\"~user\" paths are not supported, use ~/ or an absolute path",
          "les chemins « ~utilisateur » ne sont pas pris en charge, utilisez ~/ ou un chemin "
          "absolu"};
      return core::Fail(FolderError(text, lang, kOtherHome));
    }
    // home may be an empty function. That case, a failed call, an empty answer and a relative path
    // all end in the same error below.
    core::Result<std::string> dir = home ? home() : core::Fail(core::Error::New("no home"));
    if (!dir || dir->empty() || !core::IsAbsFilePath(*dir)) {
      static const Text kNoHome{"the home folder is unknown", "le dossier personnel est inconnu"};
      return core::Fail(FolderError(text, lang, kNoHome));
    }
    // The tilde and the separators after it are removed, so "~//ISO" joins as "ISO". With nothing
    // left, the home folder itself is meant.
    std::string_view rest = text.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    if (rest.empty()) return core::CleanFilePath(*dir);
    auto joined = security::SafeJoin(*dir, rest);
    if (!joined) return core::Fail(FolderError(text, lang, kLeavesBase));
    return *joined;
  }
  // An absolute path is taken as named. It is cleaned, but not confined to the download folder.
  if (core::IsAbsFilePath(text)) return core::CleanFilePath(text);
  const std::string& base = settings.downloads.default_dir;
  // A relative download folder cannot anchor another relative path, so it is treated like a
  // missing one.
  if (!base.empty() && core::IsAbsFilePath(base)) {
    auto joined = security::SafeJoin(base, text);
    if (!joined) return core::Fail(FolderError(text, lang, kLeavesBase));
    return *joined;
  }
  static const Text kNoBase{
      "there is no download folder to place a relative folder in",
      "il n'y a pas de dossier de téléchargement où placer un dossier relatif"};
  return core::Fail(FolderError(text, lang, kNoBase));
}

core::Result<void> ValidateRule(const core::Settings& settings, std::string_view lang,
                                const core::Rule& rule) {
  // The rule is appended to a copy, since the validator works on whole settings. Its index is the
  // former number of rules: with three rules present, the prefix is "organize.rules[3]".
  core::Settings copy = settings;
  size_t index = copy.organize.rules.size();
  copy.organize.rules.push_back(rule);
  const std::string prefix = fmt::format("organize.rules[{}]", index);
  for (const core::ValidationError& e : config::ValidateAll(copy)) {
    // Errors about other settings are passed over, so a fault already there does not block a new
    // rule. The closing bracket in the prefix keeps rules[1] from also matching rules[12].
    if (!e.field.starts_with(prefix)) continue;
    static const Text kInvalid{"the rule is not valid: %s", "la règle n'est pas valide : %s"};
    // Drops the prefix, because the index means nothing to the user: "organize.rules[3].name" is
    // shown as ".name".
    return core::Fail(InvalidTextError(
        "text", kInvalid.Inf(lang, e.field.substr(prefix.size()) + ": " + e.message)));
  }
  return {};
}

namespace {

// A rule as the sentence builds it: the rule, what it does and matches in words, and a short
// label for its name.
struct RuleDraft {
  // The explanation is built from subject, qualifiers and actions, the rule's name from summary
  // and short_label. For pdf files from example.com, the subject is ".pdf files", the qualifier
  // "from example.com" and the summary ".pdf" and "example.com".
  core::Rule rule;
  std::vector<std::string> actions, summary, qualifiers;
  std::string subject, short_label;
  std::vector<core::Kind> kinds;
  std::vector<core::Category> categories;
};

// Exclusion, start, priority, speed and connections, in that order.
void TakeActions(Matcher& m, const RulePatternSet& p, std::string_view lang, RuleDraft& d) {
  // Taken before the folder, because "leave them in the browser" would otherwise offer "browser"
  // as a folder name. The later steps still run after an exclusion.
  if (m.TakeIf(*p.exclude)) {
    d.rule.actions.exclude = true;
    d.actions.push_back(Text{"do not download them (the browser keeps them)",
                             "ne pas les télécharger (le navigateur s'en charge)"}
                            .In(lang));
    d.short_label = Text{"exclude", "exclure"}.In(lang);
  }

  static const Text kStart{"start them immediately", "les démarrer immédiatement"};
  if (m.TakeIf(*p.no_start)) {
    d.rule.actions.start = false;
    d.actions.push_back(Text{"without starting them", "sans les démarrer"}.In(lang));
  } else if (m.TakeIf(*p.start_now)) {
    d.rule.actions.start = true;
    d.actions.push_back(kStart.In(lang));
  } else if (RE2::PartialMatch(m.joined(), *p.start_verb) &&
             RE2::PartialMatch(m.joined(), *p.at_once)) {
    (void)m.TakeIf(*p.start_verb);
    (void)m.TakeIf(*p.at_once);
    d.rule.actions.start = true;
    d.actions.push_back(kStart.In(lang));
  }

  auto priority = m.TakeIf(*p.priority_first);
  if (!priority) priority = m.TakeIf(*p.priority_last);
  if (priority) {
    if (auto it = PriorityWords().find(priority->Group(1)); it != PriorityWords().end()) {
      d.rule.actions.priority = it->second;
      d.actions.push_back(
          Text{"priority %s", "priorité %s"}.Inf(lang, PriorityLabel(it->second).In(lang)));
    }
  }

  // The check runs on the same groups that are parsed again below, which is why the second
  // ParseSize can be dereferenced without a test. A speed of 0 is refused.
  auto positive_speed = [](const Match& match) {
    auto size = ParseSize(match.Group(1), match.Group(2));
    return size && *size > 0;
  };
  if (auto speed = m.TakeIf(*p.speed, positive_speed)) {
    d.rule.actions.speed_limit = *ParseSize(speed->Group(1), speed->Group(2));
    d.actions.push_back(Text{"speed limited to %s", "vitesse limitée à %s"}.Inf(
        lang, FormatBytes(lang, d.rule.actions.speed_limit) + "/s"));
  }

  // Accepts 1 to 64. "100 connections" fits the pattern but fails here, so no connection count is
  // set.
  auto usable_count = [](const Match& match) {
    auto n = ParseCount(match.Group(1));
    return n && *n >= 1 && *n <= 64;
  };
  if (auto conns = m.TakeIf(*p.connections, usable_count)) {
    d.rule.actions.connections = *ParseCount(conns->Group(1));
    d.actions.push_back(Text{"%d connections", "%d connexions"}.Inf(
        lang, static_cast<int>(d.rule.actions.connections)));
  }
}

// The queue (which must exist), the tags and the address part.
core::Result<void> TakeQueueAndTags(Matcher& m, const RulePatternSet& p, std::string_view lang,
                                    const std::vector<core::Queue>* queues, RuleDraft& d) {
  // The group that is filled decides: a stop word after "queue" is not taken for a queue name.
  auto named_queue = [](const Match& match) {
    for (size_t g = 1; g <= 4; ++g) {
      if (!match.Group(g).empty()) return !IsStopWord(match.Group(g));
    }
    return false;
  };
  if (auto queue = m.TakeIf(*p.queue, named_queue)) {
    std::string name = QueueOrig(*queue);
    auto id = ResolveQueue(name, queues);
    if (!id) {
      // A queue that is named but does not exist ends the proposal. Leaving it out would give a
      // rule that does less than the sentence asked.
      return core::Fail(InvalidTextError(
          "text",
          Text{"there is no queue named \"%s\"", "il n'existe pas de file d'attente nommée « %s »"}
              .Inf(lang, name)));
    }
    d.rule.actions.queue_id = *id;
    // The rule stores the resolved id, while the description repeats the name as the user wrote
    // it.
    d.actions.push_back(Text{"queue %s", "file d'attente %s"}.Inf(lang, name));
    if (d.short_label.empty()) d.short_label = Text{"queue %s", "file %s"}.Inf(lang, name);
  }

  // Takes as many tags as the sentence gives, in their original spelling, and drops repeats.
  m.TakeAll(*p.tag, [&](const Match& match) {
    std::string tag(core::TrimUnicodeSpace(match.origs[1]));
    if (!tag.empty()) AppendOnce(d.rule.actions.tags, tag);
  });
  if (!d.rule.actions.tags.empty()) {
    std::vector<std::string> tags(d.rule.actions.tags.begin(), d.rule.actions.tags.end());
    d.actions.push_back(Text{"tags: %s", "étiquettes : %s"}.Inf(lang, Joined(tags, ", ")));
  }

  auto not_stop = [](const Match& match) { return !IsStopWord(match.Group(1)); };
  // Uses the original text and not the folded one, because this fragment is stored in the rule and
  // shown back to the user.
  if (auto url = m.TakeIf(*p.url_contains, not_stop)) d.rule.match.url_contains = url->origs[1];
  return {};
}

// The folder, the last one named; it comes first among the actions.
core::Result<void> TakeFolder(Matcher& m, const RulePatternSet& p, std::string_view lang,
                              const core::Settings& settings, const HomeFolder& home,
                              RuleDraft& d) {
  // Tried before the general pattern, which would keep just the possessive of "my papers".
  auto folder = m.TakeLast(*p.folder_possessive);
  if (!folder) {
    // A quoted phrase is accepted whatever it says, so a folder called "2024" can be named in
    // quotes. Without quotes, stop words, names made of periods and numbers are refused: in "from
    // 10 to 20 MB", "to 20" is not a folder.
    folder = m.TakeLast(*p.folder, [](const Match& match) {
      if (match.phrase.size() > 1 && match.phrase[1]) return true;
      std::string_view g = match.Group(1);
      bool periods = g.find_first_not_of('.') == std::string_view::npos;
      return !IsStopWord(g) && !periods && !IsNumber(g);
    });
  }
  if (folder) {
    std::string text(core::TrimUnicodeSpace(folder->origs[1]));
    auto dir = ResolveRuleDir(text, settings, home, lang);
    if (!dir) return core::Fail(dir.error());
    d.rule.actions.dir = *dir;
    d.actions.insert(d.actions.begin(),
                     Text{"save into %s", "enregistrer dans %s"}.Inf(lang, d.rule.actions.dir));
    // Replaces a label set by an exclusion or a queue, so the folder as the user wrote it ends up
    // in the rule's name.
    d.short_label = text;
  }
  return {};
}

// What the rule matches: sizes, kinds, domains, categories and extensions.
void TakeMatch(Matcher& m, const core::Settings& settings, RuleDraft& d) {
  SizeBounds size = ExtractSize(m);
  // The size words are a fallback for a sentence without a size in figures. A bound of 0 means no
  // bound, here and in Describe.
  if (size.min == 0 && size.max == 0) size = ExtractSizeWords(m);
  d.rule.match.min_size = size.min;
  d.rule.match.max_size = size.max;

  d.kinds = ExtractKinds(m, false);
  for (core::Kind k : d.kinds) d.rule.match.kinds.push_back(std::string(core::ToString(k)));

  for (std::string domain : ExtractDomains(m)) {
    // "*.example.com" is stored as "example.com". A bare "*." becomes empty and is dropped by the
    // next line.
    if (domain.size() > 1 && domain.starts_with("*.")) domain.erase(0, 2);
    if (!domain.empty()) AppendOnce(d.rule.match.domains, domain);
  }

  // Settings without categories fall back to the built-in ones. The list is kept in the draft
  // because Describe needs it for the labels.
  d.categories = settings.organize.categories.empty()
                     ? core::DefaultCategories()
                     : std::vector<core::Category>(settings.organize.categories.begin(),
                                                   settings.organize.categories.end());
  for (const std::string& id : ExtractCategories(m, d.categories)) {
    bool listed = std::any_of(d.categories.begin(), d.categories.end(),
                              [&](const core::Category& c) { return c.id == id; });
    if (listed) {
      d.rule.match.categories.push_back(id);
    } else {
      // A built-in category the user removed still means its extensions.
      for (const std::string& ext : CategoryExts(id, d.categories)) {
        AppendOnce(d.rule.match.extensions, ext);
      }
    }
  }
  // Runs after the categories, so an extension a removed category has already contributed is not
  // listed twice.
  for (const std::string& ext : ExtractExtensions(m)) AppendOnce(d.rule.match.extensions, ext);
}

// The subject, its qualifiers and the summary, in the user's words.
void Describe(std::string_view lang, RuleDraft& d) {
  // Each criterion of the rule adds one entry to summary, so an empty summary tells RuleFromText
  // that nothing was understood. A new criterion must do the same, or a rule built on it alone
  // would be refused.
  const std::string joiner = IsFrench(lang) ? " ou " : " or ";
  if (!d.rule.match.extensions.empty()) {
    std::vector<std::string> dotted;
    for (const std::string& e : d.rule.match.extensions) dotted.push_back("." + e);
    d.subject = Text{"%s files", "fichiers %s"}.Inf(lang, Joined(dotted, ", "));
    d.summary.push_back(Joined(dotted, ", "));
  }
  if (!d.rule.match.categories.empty()) {
    std::vector<std::string> labels;
    for (const std::string& id : d.rule.match.categories) {
      labels.push_back(CategoryLabel(id, d.categories, lang));
    }
    // Extensions take the subject first. A category then narrows it, as in ".pdf files of type
    // ...", and becomes the subject itself when there are no extensions.
    if (!d.subject.empty()) {
      d.qualifiers.push_back(Text{"of type %s", "de type %s"}.Inf(lang, Joined(labels, joiner)));
    } else {
      d.subject = Text{"downloads of type %s", "téléchargements de type %s"}.Inf(
          lang, Joined(labels, joiner));
    }
    d.summary.push_back(Joined(labels, ", "));
  }
  if (!d.rule.match.domains.empty()) {
    std::vector<std::string> domains(d.rule.match.domains.begin(), d.rule.match.domains.end());
    d.qualifiers.push_back(Text{"from %s", "venant de %s"}.Inf(lang, Joined(domains, joiner)));
    d.summary.push_back(Joined(domains, ", "));
  }
  if (!d.kinds.empty()) {
    std::vector<std::string> labels;
    for (core::Kind k : d.kinds) labels.emplace_back(KindLabel(k));
    d.qualifiers.push_back(
        Text{"transferred over %s", "transférés par %s"}.Inf(lang, Joined(labels, joiner)));
    d.summary.push_back(Joined(labels, ", "));
  }
  if (d.rule.match.min_size > 0) {
    std::string bytes = FormatBytes(lang, d.rule.match.min_size);
    d.qualifiers.push_back(Text{"larger than %s", "de plus de %s"}.Inf(lang, bytes));
    d.summary.push_back("> " + bytes);
  }
  if (d.rule.match.max_size > 0) {
    std::string bytes = FormatBytes(lang, d.rule.match.max_size);
    d.qualifiers.push_back(Text{"smaller than %s", "de moins de %s"}.Inf(lang, bytes));
    d.summary.push_back("< " + bytes);
  }
  if (!d.rule.match.url_contains.empty()) {
    d.qualifiers.push_back(
        Text{"whose address contains \"%s\"", "dont l'adresse contient « %s »"}.Inf(
            lang, d.rule.match.url_contains));
    d.summary.push_back(d.rule.match.url_contains);
  }
}

}  // namespace

core::Result<RuleProposal> RuleFromText(std::string_view sentence, std::string_view lang,
                                        const core::Settings& settings,
                                        const std::vector<core::Queue>* queues,
                                        const HomeFolder& home) {
  static const Text kEmpty{
      "describe the rule in a sentence, for example: put pdf files from example.com into "
      "Documents/Papers",
      "décrivez la règle en une phrase, par exemple : mets les iso de example.com dans ~/ISO"};
  auto checked = CheckSentence("text", sentence, lang, kEmpty);
  if (!checked) return core::Fail(checked.error());
  const RulePatternSet& p = RulePatterns();
  // One matcher serves the whole sentence, which is what lets a step hide its words from the later
  // ones.
  Matcher m(*checked);
  RuleDraft d;
  // 1. What the rule does, taken from the sentence in this order, each taking its words.
  TakeActions(m, p, lang, d);
  if (auto taken = TakeQueueAndTags(m, p, lang, queues, d); !taken) {
    return core::Fail(taken.error());
  }
  if (auto taken = TakeFolder(m, p, lang, settings, home, d); !taken) {
    return core::Fail(taken.error());
  }
  // 2. What it matches, from the words left.
  TakeMatch(m, settings, d);
  // 3. Both in words: a rule that matches nothing or does nothing is refused.
  Describe(lang, d);
  if (d.summary.empty()) {
    return core::Fail(InvalidTextError(
        "text",
        Text{"I did not understand which downloads the rule applies to: name a site (from "
             "example.com), an extension (pdf files) or a type (videos).",
             "Je n'ai pas compris à quels téléchargements la règle s'applique : indiquez un site "
             "(de example.com), une extension (les pdf) ou un type (les vidéos)."}
            .In(lang)));
  }
  // Happens when the sentence gives just a site, a protocol, a size or an address part, and leads
  // to "downloads from example.com".
  if (d.subject.empty()) d.subject = Text{"downloads", "téléchargements"}.In(lang);
  if (!d.qualifiers.empty()) d.subject += " " + Joined(d.qualifiers, " ");
  if (d.actions.empty()) {
    return core::Fail(InvalidTextError(
        "text",
        Text{"I did not understand what the rule should do: give a folder (into "
             "Documents/Papers), a queue, a priority, a speed limit or \"do not download\".",
             "Je n'ai pas compris ce que la règle doit faire : indiquez un dossier (dans "
             "Documents/Articles), une file d'attente, une priorité, une limite de vitesse ou « ne "
             "pas télécharger »."}
            .In(lang)));
  }
  // Reached by rules that have neither a folder, a queue nor an exclusion: the first action, for
  // example "priority high", serves as the label.
  if (d.short_label.empty()) d.short_label = d.actions.front();
  d.rule.id = "rule-" + core::NewID();
  // Gives names such as ".pdf · example.com → Documents/Papers". A long list of criteria is cut to
  // the limit of 120.
  d.rule.name = core::CutUtf8(Joined(d.summary, " \u00b7 ") + " \u2192 " + d.short_label, 120,
                              core::kCutMark);
  d.rule.enabled = true;
  // Runs last, once the id, the name and the enabled flag are set, so the validator sees the rule
  // exactly as it is returned.
  if (auto valid = ValidateRule(settings, lang, d.rule); !valid) {
    return core::Fail(valid.error());
  }
  RuleProposal out;
  out.explanation =
      Text{"Rule: %s → %s.", "Règle : %s → %s."}.Inf(lang, d.subject, Joined(d.actions, ", "));
  out.rule = std::move(d.rule);
  return out;
}

}  // namespace dovrik::assistant
