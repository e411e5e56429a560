// The words and patterns that the sentence grammars share (the task search and the rule from a
// sentence): status and kind labels, the extension, site and stop-word tables, and the extractors
// of transfer kinds, sites, categories and extensions. Tables and patterns are built once, on first
// use, and read-only afterwards, so any thread may call these functions; the extractors work on
// their caller's matcher and consume what they understood.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/lang.h"
#include "assistant/matcher.h"
#include "core/error.h"
#include "core/kind.h"
#include "core/task.h"

namespace dovrik::assistant {

// The longest sentence a grammar reads, in code points.
inline constexpr size_t kMaxSentence = 500;

// A status as a plural label: "failed" / "échoués".
const Text& StatusLabel(core::Status status);
// A kind's display name, the same in both languages: "BitTorrent", "WebDAV".
std::string_view KindLabel(core::Kind kind);

// Every extension of the built-in categories and the subtitle, playlist, torrent, page and
// compressed-tar endings; lower case, without the period.
const std::set<std::string, std::less<>>& KnownExtensions();
// Extensions that are ordinary words too ("run", "ts"): read only with their period.
bool IsAmbiguousExt(std::string_view ext);
// Lower-case site names ("youtube", "internet archive") to their registrable domains.
const std::map<std::string, std::string, std::less<>>& SiteAliases();
// Whether a folded word is a filler word that never becomes free text.
bool IsStopWord(std::string_view folded);
size_t StopWordCount();

// text trimmed of white space, or a ValidationError of field: empty_message when nothing is left,
// the too-long text above kMaxSentence code points.
core::Result<std::string> CheckSentence(std::string_view field, std::string_view sentence,
                                        std::string_view lang, const Text& empty_message);

// The transfer kinds named, in the order torrent, sftp, ftp, metalink and, with webdav, webdav;
// each once however many words name it.
std::vector<core::Kind> ExtractKinds(Matcher& m, bool webdav);

// The domains named by "site:", URLs, a from-word and a domain, bare domains and site names, lower
// case, without outer periods, in the order found, each once; a leading "*." stays.
std::vector<std::string> ExtractDomains(Matcher& m);

// The lower-case host of an http or https URL, without port or brackets; "" for anything else.
std::string UrlHost(std::string_view text);

// Whether text is a plausible domain: its public suffix is one ICANN manages or holds a period;
// with loose, also any ending that is no known extension. A numeric ending never counts, nor, when
// not loose, a known extension ("setup.exe").
bool DomainLike(std::string_view text, bool loose);

// The ids of the categories named, in the order found, each once: the user's own categories by
// their names first (a plural s allowed), then the built-in category words.
std::vector<std::string> ExtractCategories(Matcher& m, std::span<const core::Category> categories);

// The extension list of the first category with id among categories, else of the built-in one,
// else empty.
std::vector<std::string> CategoryExts(std::string_view id,
                                      std::span<const core::Category> categories);

// A category's display name in lang: the user's name for a renamed built-in category, else the
// built-in name (French names in French); for the user's categories their name, else the id.
std::string CategoryLabel(std::string_view id, std::span<const core::Category> categories,
                          std::string_view lang);

// The known extensions named, with their period first, then as bare words (plural s allowed, the
// ambiguous ones refused), each once in the order found.
std::vector<std::string> ExtractExtensions(Matcher& m);

// Whether the whole match as written holds é or è (any case).
bool Accented(const Match& match);

// A validation error of field with a message already in the request's language.
core::Error InvalidTextError(std::string field, std::string message);

}  // namespace dovrik::assistant
