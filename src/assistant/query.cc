/*
 * Reads a sentence into a task filter by a fixed series of extraction steps, then describes the
 * result in the same language. ParseQuery makes one Matcher that the steps share: a step marks the
 * tokens it understood as used, which hides them from the steps after it, and FreeText gathers
 * what is left. The patterns come from QueryPatterns, built once and then only read. The second
 * half of ParseQuery builds the explanation from the filter and from labels kept along the way, so
 * a new criterion needs both a step and a part.
 */
#include "assistant/query.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "assistant/internal/query_words.h"
#include "assistant/internal/time_words.h"
#include "assistant/size_words.h"

namespace dovrik::assistant {

namespace {

struct StatusWord {
  std::unique_ptr<const RE2> re;
  std::vector<core::Status> adds;
};

// The rules hold raw pointers to the patterns and labels of the same object, so a set has to stay
// where it was filled in: moving it would leave the label pointers aimed at the old one.
struct QueryPatternSet {
  std::unique_ptr<const RE2> most_recent, largest, smallest, oldest, newest;
  std::vector<StatusWord> statuses;
  std::unique_ptr<const RE2> programmed, errors, archived_fr, archived, favorites;
  Text newest_label{"newest first", "les plus récents d'abord"};
  Text largest_label{"largest first", "les plus gros d'abord"};
  Text smallest_label{"smallest first", "les plus petits d'abord"};
  Text oldest_label{"oldest first", "les plus anciens d'abord"};
  std::vector<SortRule> most_recent_rule, sort_rules;
};

const QueryPatternSet& QueryPatterns() {
  // Initialisation of a local static runs once even when several threads arrive together. The set
  // is never deleted, so it stays usable while other statics are destroyed at exit.
  static const QueryPatternSet* patterns = [] {
    auto* p = new QueryPatternSet;
    // Bodies carry no accents because they run over folded text. Group 1 is the optional count:
    // les 10 plus récents gives 10, les plus récents an empty group.
    p->most_recent = Rx(
        R"((?:les |the |top )?(?:(\d{1,3}) )?(?:plus recents?|plus recentes?|most recent(?:ly (?:added|downloaded))?))");
    p->largest = Rx(
        R"((?:les |the |top )?(?:(\d{1,3}) )?(?:plus (?:gros|grosses|grands|grandes|lourds|lourdes|volumineux|volumineuses)|largest|biggest|heaviest))");
    p->smallest = Rx(
        R"((?:les |the |top )?(?:(\d{1,3}) )?(?:plus (?:petits|petites|legers|legeres)|smallest|lightest))");
    p->oldest = Rx(
        R"((?:les |the )?(?:(\d{1,3}) )?(?:plus (?:anciens|anciennes|vieux|vieilles)|oldest|earliest))");
    p->newest = Rx(
        R"((?:les |the )?(?:(\d{1,3}) )?(?:plus recents?|plus recentes?|derniers|dernieres|newest|latest|most recent))");
    p->most_recent_rule = {{p->most_recent.get(), "createdAt", "desc", &p->newest_label}};
    p->sort_rules = {{p->largest.get(), "size", "desc", &p->largest_label},
                     {p->smallest.get(), "size", "asc", &p->smallest_label},
                     {p->oldest.get(), "createdAt", "asc", &p->oldest_label},
                     {p->newest.get(), "createdAt", "desc", &p->newest_label}};

    using S = core::Status;
    auto add = [&](std::string_view body, std::vector<S> adds) {
      p->statuses.push_back({Rx(body), std::move(adds)});
    };
    add("(?:mis )?en pause|pauses?|suspendus?|suspendues?|paused|on hold", {S::kPaused});
    // The tokenizer splits after an elision, so the joined text has a space after the apostrophe,
    // and the pattern needs it too.
    add("en attente|en file(?: d' attente)?|queued|waiting|pending", {S::kQueued, S::kWaiting});
    add("actifs?|actives?|en cours|en telechargement|active|running|downloading|in progress|"
        "ongoing",
        {S::kActive});
    add("echoues?|echouees?|echecs?|en echec|rates?|ratees?|plantes?|failed|failures?|failing|"
        "unsuccessful|broken",
        {S::kFailed});
    add("termines?|terminees?|finis?|finies?|completes?|completees?|reussis?|reussies?|acheves?|"
        "achevees?|completed|finished|done|successful|complete",
        {S::kCompleted});
    add("planifies?|planifiees?|scheduled", {S::kScheduled});
    add("en partage|seeding|seeds?", {S::kSeeding});
    add("en traitement|processing", {S::kProcessing});
    // Folding makes programmés and programmes the same text, so this pattern and archived_fr are
    // run with Accented as a second test on the match.
    p->programmed = Rx("programmes?|programmees?");
    p->errors = Rx("(?:en |avec (?:des |une )?|with (?:an )?)?erreurs?|errors?|errored");
    p->archived_fr = Rx("archives?|archivees?");
    p->archived = Rx("archived|(?:dans l' |in the )?historique|history");
    p->favorites =
        Rx("(?:mes |my )?(?:favoris?|favorites?|favourites?|starred|etoiles?|etoilees?|preferes?|"
           "preferees?)");
    return p;
  }();
  return *patterns;
}

template <class T>
bool AddOnce(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) != list.end()) return false;
  list.push_back(item);
  return true;
}

// Repeated TakeIf, bounded like TakeAll; the number of matches taken.
size_t TakeEach(Matcher& m, const RE2& re, const Accept& accept) {
  size_t taken = 0;
  for (size_t round = 0; round <= m.toks().size() && m.TakeIf(re, accept); ++round) ++taken;
  return taken;
}

bool OnlyPunctuation(std::string_view fold) {
  return fold.find_first_not_of("-'.,:;!?") == std::string_view::npos;
}

std::string FreeText(const Matcher& m) {
  std::vector<std::string> words;
  for (const Tok& tok : m.toks()) {
    if (tok.used) continue;
    // A phrase is kept whole, without the filler-word test, and put back in one pair of quotes
    // after any quotes inside its original text are dropped.
    if (tok.quoted) {
      std::string phrase;
      for (char c : tok.orig) {
        if (c != '"') phrase += c;
      }
      words.push_back("\"" + phrase + "\"");
      continue;
    }
    if (IsStopWord(tok.fold) || OnlyPunctuation(tok.fold)) continue;
    words.push_back(tok.orig);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

std::string SizeText(std::string_view lang, const core::TaskFilter& f, bool approx) {
  static const Text kAbout{"about %s", "d'environ %s"};
  static const Text kBetween{"between %s and %s", "entre %s et %s"};
  static const Text kLarger{"larger than %s", "de plus de %s"};
  static const Text kSmaller{"smaller than %s", "de moins de %s"};
  // The two bounds of an approximate size are shown as their midpoint: 900 and 1100 read as about
  // 1000. Below, 0 stands for no bound on that side.
  if (approx) return kAbout.Inf(lang, FormatBytes(lang, (f.min_size + f.max_size) / 2));
  if (f.min_size >= 1 && f.max_size > 0) {
    return kBetween.Inf(lang, FormatBytes(lang, f.min_size), FormatBytes(lang, f.max_size));
  }
  if (f.min_size >= 1) return kLarger.Inf(lang, FormatBytes(lang, f.min_size));
  if (f.max_size > 0) return kSmaller.Inf(lang, FormatBytes(lang, f.max_size));
  return {};
}

}  // namespace

std::string ExtractSortWith(Matcher& m, core::TaskFilter& filter, std::string_view lang,
                            std::span<const SortRule> rules) {
  static const Text kFirst{"first %d results", "%d premiers résultats"};
  for (const SortRule& rule : rules) {
    auto match = m.TakeIf(*rule.pattern);
    if (!match) continue;
    filter.sort = rule.sort;
    filter.order = rule.order;
    std::string text = rule.label->In(lang);
    std::string_view count = match->Group(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // A missing count is an empty group and a count of 0 is ignored; both leave the limit as it
    // was. For les 10 plus gros the limit becomes 10 and the English text reads largest first,
    // first 10 results.
    if (!count.empty() && ec == std::errc() && end == count.data() + count.size() && n > 0) {
      filter.limit = n;
      text += ", " + kFirst.Inf(lang, static_cast<int>(n));
    }
    return text;
  }
  return {};
}

core::Result<ParsedQuery> ParseQuery(std::string_view sentence, std::string_view lang,
                                     const ZonedTime& now,
                                     std::span<const core::Category> categories) {
  static const Text kEmpty{"type what you are looking for", "tapez ce que vous cherchez"};
  auto checked = CheckSentence("query", sentence, lang, kEmpty);
  if (!checked) return core::Fail(checked.error());
  const QueryPatternSet& p = QueryPatterns();
  Matcher m(*checked);
  core::TaskFilter f;

  // Phrases such as most recent and plus récents are taken as a sort before the period step can
  // read any of their words.
  std::string sort_text = ExtractSortWith(m, f, lang, p.most_recent_rule);

  std::string period_text;
  if (Period period = ExtractPeriod(m, lang, now); period.found) {
    if (period.since) f.since = period.since->time;
    if (period.until) f.until = period.until->time;
    period_text = DescribePeriod(period.since, period.until, lang);
  }

  SizeBounds size = ExtractSize(m);
  // The other sorts wait until period and size are done, since their patterns would take words
  // from both: newest matches les 7 derniers in les 7 derniers jours and would set a limit of 7,
  // and largest matches plus gros in plus gros que 1 Go. A sort found earlier stands, and these
  // rules are then not tried.
  if (sort_text.empty()) sort_text = ExtractSortWith(m, f, lang, p.sort_rules);
  // Size words, and then approximate sizes, are tried only while both bounds are still 0, so an
  // earlier reading is not overwritten. approx only changes how SizeText words the bounds.
  if (size.min == 0 && size.max == 0) size = ExtractSizeWords(m);
  bool approx = false;
  if (size.min == 0 && size.max == 0) {
    if (auto about = ExtractApproxSize(m)) {
      size = *about;
      approx = true;
    }
  }
  f.min_size = size.min;
  f.max_size = size.max;

  std::vector<std::string> states;
  auto add_status = [&](core::Status s) {
    if (AddOnce(f.statuses, s)) states.push_back(StatusLabel(s).In(lang));
  };
  // Statuses follow the order of the table, not of the sentence: failed or paused gives paused,
  // then failed.
  for (const StatusWord& word : p.statuses) {
    m.TakeAll(*word.re, [&](const Match&) {
      for (core::Status s : word.adds) add_status(s);
    });
  }
  if (TakeEach(m, *p.programmed, Accented) > 0) add_status(core::Status::kScheduled);

  bool errors = false;
  m.TakeAll(*p.errors, [&](const Match&) { errors = true; });
  // A sentence with failed and errors asks for failed tasks alone, whereas errors by itself, or
  // next to another status, sets has_error. The words are consumed in both cases.
  if (errors &&
      std::find(f.statuses.begin(), f.statuses.end(), core::Status::kFailed) == f.statuses.end()) {
    f.has_error = true;
  }

  bool archived = TakeEach(m, *p.archived_fr, Accented) > 0;
  m.TakeAll(*p.archived, [&](const Match&) { archived = true; });
  if (archived) f.archived = true;

  if (m.TakeIf(*p.favorites)) f.favorite = true;

  std::vector<core::Kind> kinds = ExtractKinds(m, true);
  f.kinds = kinds;

  std::vector<std::string> domains = ExtractDomains(m);
  if (!domains.empty()) f.domain = domains.front();

  std::vector<std::string> types;
  std::vector<std::string> ids = ExtractCategories(m, categories);
  // The filter holds a single category, so it is used only for one id that is in the given list.
  // Otherwise, as with videos and music together, or video when the list lacks it, the ids are
  // turned into their extensions, without duplicates.
  bool configured = ids.size() == 1 && std::any_of(categories.begin(), categories.end(),
                                                   [&](const auto& c) { return c.id == ids[0]; });
  if (configured) {
    f.category = ids[0];
    types.push_back(CategoryLabel(ids[0], categories, lang));
  } else {
    for (const std::string& id : ids) {
      types.push_back(CategoryLabel(id, categories, lang));
      for (const std::string& ext : CategoryExts(id, categories)) AddOnce(f.exts, ext);
    }
  }

  std::vector<std::string> exts = ExtractExtensions(m);
  // Extensions named in the sentence replace those a category was turned into; they do not add to
  // them.
  if (!exts.empty()) f.exts = exts;

  // Has to follow the last extraction step, because a token not yet marked would land in the text.
  f.query = FreeText(m);

  const std::string_view joiner = IsFrench(lang) ? " ou " : " or ";
  std::vector<std::string> parts;
  if (!states.empty()) {
    parts.push_back(
        Text{"state: %s", "état : %s"}.Inf(lang, fmt::format("{}", fmt::join(states, joiner))));
  }
  if (!period_text.empty()) parts.push_back(period_text);
  if (f.has_error) parts.push_back(Text{"with an error", "en erreur"}.In(lang));
  if (f.favorite) parts.push_back(Text{"favorites", "favoris"}.In(lang));
  if (f.archived) parts.push_back(Text{"archived", "archivés"}.In(lang));
  if (!types.empty()) {
    parts.push_back(
        Text{"type: %s", "type : %s"}.Inf(lang, fmt::format("{}", fmt::join(types, joiner))));
  }
  if (!kinds.empty()) {
    std::vector<std::string_view> labels;
    for (core::Kind k : kinds) labels.push_back(KindLabel(k));
    parts.push_back(Text{"transfer: %s", "transfert : %s"}.Inf(
        lang, fmt::format("{}", fmt::join(labels, joiner))));
  }
  // Reads exts rather than f.exts, so extensions that came from a category are shown only as its
  // type.
  if (!exts.empty()) {
    std::vector<std::string> dotted;
    for (const std::string& e : exts) dotted.push_back("." + e);
    parts.push_back(Text{"extension: %s", "extension : %s"}.Inf(
        lang, fmt::format("{}", fmt::join(dotted, ", "))));
  }
  if (!f.domain.empty()) {
    std::string site = Text{"site: %s", "site : %s"}.Inf(lang, f.domain);
    if (domains.size() > 1) {
      site += " " + Text{"(several sites were named, only %s is used)",
                         "(plusieurs sites cités, seul %s est utilisé)"}
                        .Inf(lang, f.domain);
    }
    parts.push_back(std::move(site));
  }
  if (std::string s = SizeText(lang, f, approx); !s.empty()) parts.push_back(std::move(s));
  if (!sort_text.empty()) parts.push_back(sort_text);
  if (!f.query.empty()) {
    parts.push_back(Text{"text: \"%s\"", "texte : « %s »"}.Inf(lang, f.query));
  }

  ParsedQuery out;
  if (parts.empty()) {
    out.explanation = Text{"No criteria understood: all downloads are shown.",
                           "Aucun critère compris : tous les téléchargements sont affichés."}
                          .In(lang);
    return out;
  }
  out.filter = std::move(f);
  out.explanation =
      Text{"Search: %s.", "Recherche : %s."}.Inf(lang, fmt::format("{}", fmt::join(parts, ", ")));
  return out;
}

}  // namespace dovrik::assistant
