// The assistant's two languages: bilingual texts, the rules that turn language tags into "en" or
// "fr", and the choice of one language per request. Every answer is in exactly one language,
// settled once when the request starts. Pure functions and immutable values, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

namespace dovrik::assistant {

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kFrench = "fr";

// Whether a language code asks for French: exactly "fr"; "FR", "fr-CA" and "" do not (codes are
// normalized before they get here).
inline bool IsFrench(std::string_view lang) { return lang == kFrench; }

// A sentence, label or message in both languages. Format texts carry printf verbs (%d, %s, %.1f)
// taking the same arguments in the same order in both languages.
struct Text {
  std::string en;
  std::string fr;

  // The French text for exactly "fr", else the English one; no fallback when the chosen one is
  // empty.
  const std::string& In(std::string_view lang) const { return IsFrench(lang) ? fr : en; }

  // In(lang) formatted with args as printf formats them. A text whose verbs do not fit its
  // arguments is a fault of the tables: it comes back unformatted rather than throwing.
  template <class... Args>
  std::string Inf(std::string_view lang, const Args&... args) const {
    const std::string& format = In(lang);
    try {
      return fmt::sprintf(format, args...);
    } catch (const fmt::format_error&) {
      return format;
    }
  }
};

// "fr", "en" or "" for a tag naming neither: trimmed of white space and lower-cased, then "fr",
// "fr-…" or "fr_…" is French and "en", "en-…" or "en_…" English ("fra", "french" and "*" are not).
std::string NormalizeLang(std::string_view tag);

// NormalizeLang of tag, or "en" when it names neither language.
std::string LangOr(std::string_view tag);

// What a request offers for its language, filled by the route from its apiutil::Request.
struct LangRequest {
  std::vector<std::string> lang_query;       // QueryValues("lang"): only the first is read
  std::vector<std::string> accept_language;  // HeaderValues("Accept-Language"): only the first line
};

// The request's language, never empty. The first usable of: each candidate in order (the body's
// "lang"), the first "lang" query value, the language setting, the pieces of the first
// Accept-Language line in the order written (quality weights are ignored), else "en". request may
// be null.
std::string PickLang(const LangRequest* request, std::string_view setting,
                     std::span<const std::string> candidates = {});

}  // namespace dovrik::assistant
