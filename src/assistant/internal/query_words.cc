#include "assistant/internal/query_words.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "assistant/fold.h"
#include "core/enum_names.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/public_suffix.h"

namespace dovrik::assistant {

namespace {

constexpr std::array<std::string_view, 14> kExtraExtensions = {
    "srt",   "vtt",  "ass", "m3u8",   "mpd",    "torrent", "metalink",
    "meta4", "html", "htm", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"};

constexpr std::array<std::string_view, 10> kAmbiguousExts = {"run", "raw", "snap", "bin", "sh",
                                                             "md",  "ts",  "ape",  "cab", "jar"};

constexpr std::string_view kStopWords =
    "le la les l' un une des de du d' et ou a au aux en dans sur pour par avec sans mes mon ma "
    "tes ton ta ses son sa nos notre vos votre leurs leur ce cet cette ces qui que qu' quoi dont "
    "tous tout toutes toute fichier fichiers telechargement telechargements telecharge "
    "telecharges telechargee telechargees montre montrer montre-moi affiche afficher liste lister "
    "trouve trouver cherche chercher recherche rechercher donne moi me je j' veux voudrais voir ai "
    "ont est sont etait ete plus moins depuis entre y il quels quelles quel quelle the an of from "
    "on in at to for with without my your all any files file downloads download downloaded show "
    "list find search i want see that which were was are is have has get give please and or some "
    "those these what where tell taille tailles poids size sizes weight datant datent anything "
    "everything something comment how do does can could you tu vous peux pouvez peut est-ce "
    "est-il est-elle";

constexpr std::string_view kDomainPattern =
    R"((?:\*\.)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z][a-z0-9-]{0,61}[a-z0-9]|xn--[a-z0-9-]+))";

constexpr std::string_view kFromWords =
    "de|du|d'|des|depuis|sur|venant de|venant d'|provenant de|provenant d'|from|on|at|via|"
    "domaine|domain|site";

struct CategoryWord {
  std::string id;
  std::unique_ptr<const RE2> re;
};

struct KindWord {
  core::Kind kind;
  std::unique_ptr<const RE2> re;
};

struct SharedWordPatterns {
  std::vector<KindWord> kinds;  // torrent, sftp, ftp, metalink, webdav
  std::vector<CategoryWord> categories;
  std::unique_ptr<const RE2> site, url, from_domain, from_site, domain, site_name, dot_ext,
      ext_word;
};

const SharedWordPatterns& SharedPatterns() {
  static const SharedWordPatterns* patterns = [] {
    auto* p = new SharedWordPatterns;
    p->kinds.push_back(
        {core::Kind::kTorrent, Rx("torrents?|magnets?|bittorrent|liens? magnet|magnet links?")});
    p->kinds.push_back({core::Kind::kSFTP, Rx("(?:via |en |over )?sftp")});
    p->kinds.push_back({core::Kind::kFTP, Rx("(?:via |en |over )?ftp")});
    p->kinds.push_back({core::Kind::kMetalink, Rx("metalinks?")});
    p->kinds.push_back({core::Kind::kWebDAV, Rx("webdav")});

    // Disk images first, so that "images iso" is not read as images.
    const std::pair<const char*, const char*> words[] = {
        {"diskimages",
         "images? (?:de )?disques?|images? iso|disk images?|iso images?|images? disque"},
        {"video", "videos?|films?|movies?|clips?"},
        {"music", "musiques?|music|audios?|chansons?|songs?|albums?|podcasts?|morceaux"},
        {"documents", "documents?|docs|ebooks?|e-books?|livres?|books?"},
        {"compressed", "archives?|compresses?|compressees?|compressed|fichiers compresses"},
        {"programs",
         "programmes?|programs?|logiciels?|software|softwares|applications?|apps?|executables?|"
         "installeurs?|installers?|setups?"},
        {"images", "images?|photos?|pictures?|pics|wallpapers?|fonds d' ecran"},
    };
    for (const auto& [id, body] : words) p->categories.push_back({id, Rx(body)});

    const std::string domain(kDomainPattern);
    const std::string from(kFromWords);
    const std::string sites = AlternationOf(SiteAliases());
    p->site = Rx("site:(" + domain + "|" + sites + ")");
    p->url = Rx(R"((https?://\S+))");
    p->from_domain = Rx("(?:" + from + ") (" + domain + ")");
    p->from_site = Rx("(?:" + from + ") (" + sites + ")");
    p->domain = Rx("(" + domain + ")");
    p->site_name = Rx("(" + sites + ")");

    std::vector<std::string> exts(KnownExtensions().begin(), KnownExtensions().end());
    const std::string ext_alternation = Alternation(std::move(exts));
    p->dot_ext = Rx("\\.(" + ext_alternation + ")");
    p->ext_word = Rx("(" + ext_alternation + ")s?");
    return p;
  }();
  return *patterns;
}

const core::Category* FindCategory(std::string_view id, std::span<const core::Category> list) {
  for (const core::Category& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const std::vector<core::Category>& BuiltinCategories() {
  static const auto* builtin = new std::vector<core::Category>(core::DefaultCategories());
  return *builtin;
}

std::string_view CategoryNameFR(std::string_view id) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"video", "Vidéos"},
      {"music", "Musique"},
      {"compressed", "Archives"},
      {"documents", "Documents"},
      {"programs", "Programmes"},
      {"images", "Images"},
      {"diskimages", "Images disque"},
      {"torrents", "Torrents"},
      {"general", "Général"}};
  auto it = names.find(id);
  return it != names.end() ? std::string_view(it->second) : std::string_view();
}

bool OnlyDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view TrimPeriods(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

void AddDomain(std::vector<std::string>& list, std::string_view d) {
  std::string domain(TrimPeriods(core::AsciiLower(d)));
  if (domain.empty() || std::find(list.begin(), list.end(), domain) != list.end()) return;
  list.push_back(std::move(domain));
}

void AddUnique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

std::string_view SiteDomain(std::string_view name) {
  auto it = SiteAliases().find(name);
  return it != SiteAliases().end() ? std::string_view(it->second) : std::string_view();
}

}  // namespace

const Text& StatusLabel(core::Status status) {
  static const auto* labels = new std::map<core::Status, Text>{
      {core::Status::kFailed, {"failed", "échoués"}},
      {core::Status::kPaused, {"paused", "en pause"}},
      {core::Status::kCompleted, {"completed", "terminés"}},
      {core::Status::kActive, {"active", "actifs"}},
      {core::Status::kQueued, {"queued", "en file d'attente"}},
      {core::Status::kWaiting, {"waiting", "en attente"}},
      {core::Status::kScheduled, {"scheduled", "planifiés"}},
      {core::Status::kSeeding, {"seeding", "en partage"}},
      {core::Status::kProcessing, {"processing", "en traitement"}},
  };
  return labels->at(status);
}

std::string_view KindLabel(core::Kind kind) {
  switch (kind) {
    case core::Kind::kTorrent:
      return "BitTorrent";
    case core::Kind::kFTP:
      return "FTP";
    case core::Kind::kSFTP:
      return "SFTP";
    case core::Kind::kMetalink:
      return "Metalink";
    case core::Kind::kWebDAV:
      return "WebDAV";
    case core::Kind::kS3:
      return "S3";
    case core::Kind::kMedia:
      return "Media";
    case core::Kind::kHTTP:
      return "HTTP";
    case core::Kind::kPlugin:
      return "Plugin";
    default:
      return core::ToString(kind);
  }
}

const std::set<std::string, std::less<>>& KnownExtensions() {
  static const auto* exts = [] {
    auto* set = new std::set<std::string, std::less<>>;
    for (const core::Category& c : BuiltinCategories())
      set->insert(c.extensions.begin(), c.extensions.end());
    for (std::string_view e : kExtraExtensions) set->emplace(e);
    return set;
  }();
  return *exts;
}

bool IsAmbiguousExt(std::string_view ext) {
  return std::find(kAmbiguousExts.begin(), kAmbiguousExts.end(), ext) != kAmbiguousExts.end();
}

const std::map<std::string, std::string, std::less<>>& SiteAliases() {
  static const auto* aliases = new std::map<std::string, std::string, std::less<>>{
      {"youtube", "youtube.com"},
      {"vimeo", "vimeo.com"},
      {"dailymotion", "dailymotion.com"},
      {"twitch", "twitch.tv"},
      {"soundcloud", "soundcloud.com"},
      {"bandcamp", "bandcamp.com"},
      {"spotify", "spotify.com"},
      {"deezer", "deezer.com"},
      {"facebook", "facebook.com"},
      {"instagram", "instagram.com"},
      {"twitter", "twitter.com"},
      {"reddit", "reddit.com"},
      {"tiktok", "tiktok.com"},
      {"linkedin", "linkedin.com"},
      {"github", "github.com"},
      {"gitlab", "gitlab.com"},
      {"sourceforge", "sourceforge.net"},
      {"bitbucket", "bitbucket.org"},
      {"microsoft", "microsoft.com"},
      {"apple", "apple.com"},
      {"adobe", "adobe.com"},
      {"mozilla", "mozilla.org"},
      {"ubuntu", "ubuntu.com"},
      {"debian", "debian.org"},
      {"fedora", "fedoraproject.org"},
      {"arch linux", "archlinux.org"},
      {"dropbox", "dropbox.com"},
      {"google drive", "google.com"},
      {"mediafire", "mediafire.com"},
      {"wetransfer", "wetransfer.com"},
      {"wikipedia", "wikipedia.org"},
      {"internet archive", "archive.org"},
  };
  return *aliases;
}

namespace {

const std::set<std::string, std::less<>>& StopWords() {
  static const auto* words = [] {
    auto* set = new std::set<std::string, std::less<>>;
    std::string_view rest = kStopWords;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      std::string_view word = rest.substr(0, space);
      if (!word.empty()) set->emplace(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    return set;
  }();
  return *words;
}

}  // namespace

bool IsStopWord(std::string_view folded) { return StopWords().contains(folded); }
size_t StopWordCount() { return StopWords().size(); }

core::Error InvalidTextError(std::string field, std::string message) {
  return core::Error(std::make_shared<core::ValidationError>(std::move(field), std::move(message)));
}

core::Result<std::string> CheckSentence(std::string_view field, std::string_view sentence,
                                        std::string_view lang, const Text& empty_message) {
  std::string_view trimmed = core::TrimUnicodeSpace(sentence);
  if (trimmed.empty())
    return core::Fail(InvalidTextError(std::string(field), empty_message.In(lang)));
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size(); ++runes) {
    char32_t r = 0;
    size_t n = core::DecodeRune(trimmed, i, r);
    i += n == 0 ? 1 : n;
  }
  if (runes > kMaxSentence) {
    static const Text kTooLong{"the text is too long (at most %d characters)",
                               "le texte est trop long (%d caractères au maximum)"};
    return core::Fail(
        InvalidTextError(std::string(field), kTooLong.Inf(lang, static_cast<int>(kMaxSentence))));
  }
  return std::string(trimmed);
}

std::vector<core::Kind> ExtractKinds(Matcher& m, bool webdav) {
  std::vector<core::Kind> kinds;
  for (const KindWord& word : SharedPatterns().kinds) {
    if (word.kind == core::Kind::kWebDAV && !webdav) continue;
    m.TakeAll(*word.re, [&](const Match&) {
      if (std::find(kinds.begin(), kinds.end(), word.kind) == kinds.end()) {
        kinds.push_back(word.kind);
      }
    });
  }
  return kinds;
}

std::string UrlHost(std::string_view text) {
  auto url = core::ParseURL(text);
  if (!url) return {};
  std::string scheme = core::AsciiLower(url->scheme);
  if (scheme != "http" && scheme != "https") return {};
  return core::AsciiLower(url->Hostname());
}

bool DomainLike(std::string_view text, bool loose) {
  std::string_view t = TrimPeriods(text);
  if (t.starts_with("*.")) t.remove_prefix(2);
  size_t dot = t.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ending = t.substr(dot + 1);
  if (OnlyDigits(ending)) return false;
  bool known = KnownExtensions().contains(ending);
  if (known && !loose) return false;
  std::string suffix = platform::PublicSuffix(core::AsciiLower(t));
  if (platform::IsICANNSuffix(suffix) || suffix.find('.') != std::string::npos) return true;
  return loose && !known;
}

std::vector<std::string> ExtractDomains(Matcher& m) {
  const SharedWordPatterns& p = SharedPatterns();
  std::vector<std::string> domains;
  m.TakeAll(*p.site, [&](const Match& match) {
    std::string d = core::AsciiLower(match.origs[1]);
    if (d.starts_with("site:")) d.erase(0, 5);
    std::string_view alias = SiteDomain(d);
    AddDomain(domains, alias.empty() ? std::string_view(d) : alias);
  });
  auto has_host = [](const Match& match) { return !UrlHost(match.origs[1]).empty(); };
  while (auto match = m.TakeIf(*p.url, has_host)) AddDomain(domains, UrlHost(match->origs[1]));
  auto loose = [](const Match& match) { return DomainLike(match.Group(1), true); };
  while (auto match = m.TakeIf(*p.from_domain, loose)) AddDomain(domains, match->origs[1]);
  m.TakeAll(*p.from_site,
            [&](const Match& match) { AddDomain(domains, SiteDomain(match.Group(1))); });
  auto strict = [](const Match& match) { return DomainLike(match.Group(1), false); };
  while (auto match = m.TakeIf(*p.domain, strict)) AddDomain(domains, match->origs[1]);
  m.TakeAll(*p.site_name,
            [&](const Match& match) { AddDomain(domains, SiteDomain(match.Group(1))); });
  return domains;
}

std::vector<std::string> ExtractCategories(Matcher& m, std::span<const core::Category> categories) {
  std::vector<std::string> ids;
  for (const core::Category& c : categories) {
    std::string_view name = core::TrimUnicodeSpace(c.name);
    if (name.empty() || FindCategory(c.id, BuiltinCategories()) != nullptr) continue;
    // Compiled per call: the user's names change with the settings, and every metacharacter is
    // escaped so that a name such as "C++ (old)" is matched literally.
    auto re = Rx(RE2::QuoteMeta(Fold(name)) + "s?");
    if (!re->ok()) continue;
    m.TakeAll(*re, [&](const Match&) { AddUnique(ids, c.id); });
  }
  for (const CategoryWord& word : SharedPatterns().categories) {
    bool refuse_accents = word.id == "programs" || word.id == "compressed";
    auto accept = [&](const Match& match) { return !refuse_accents || !Accented(match); };
    for (size_t round = 0; round <= m.toks().size() && m.TakeIf(*word.re, accept); ++round) {
      AddUnique(ids, word.id);
    }
  }
  return ids;
}

std::vector<std::string> CategoryExts(std::string_view id,
                                      std::span<const core::Category> categories) {
  const core::Category* c = FindCategory(id, categories);
  if (c == nullptr) c = FindCategory(id, BuiltinCategories());
  if (c == nullptr) return {};
  return {c->extensions.begin(), c->extensions.end()};
}

std::string CategoryLabel(std::string_view id, std::span<const core::Category> categories,
                          std::string_view lang) {
  if (const core::Category* builtin = FindCategory(id, BuiltinCategories())) {
    for (const core::Category& c : categories) {
      if (c.id == id && !c.name.empty() && c.name != builtin->name) return c.name;
    }
    return IsFrench(lang) ? std::string(CategoryNameFR(id)) : builtin->name;
  }
  for (const core::Category& c : categories) {
    if (c.id == id && !c.name.empty()) return c.name;
  }
  return std::string(id);
}

std::vector<std::string> ExtractExtensions(Matcher& m) {
  const SharedWordPatterns& p = SharedPatterns();
  std::vector<std::string> exts;
  m.TakeAll(*p.dot_ext, [&](const Match& match) { AddUnique(exts, match.Group(1)); });
  auto plain = [](const Match& match) { return !IsAmbiguousExt(match.Group(1)); };
  for (size_t round = 0; round <= m.toks().size(); ++round) {
    auto match = m.TakeIf(*p.ext_word, plain);
    if (!match) break;
    AddUnique(exts, match->Group(1));
  }
  return exts;
}

bool Accented(const Match& match) {
  if (match.origs.empty()) return false;
  const std::string& text = match.origs[0];
  for (std::string_view mark : {"é", "è", "É", "È"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dovrik::assistant
