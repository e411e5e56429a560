#include "assistant/internal/lang.h"

#include "apiutil/request.h"
#include "config/unicode_text.h"
#include "core/text.h"

namespace dovrik::assistant {

namespace {

// Whether tag is code itself or code followed by "-" or "_" and a region or script.
bool NamesCode(std::string_view tag, std::string_view code) {
  if (!tag.starts_with(code)) return false;
  return tag.size() == code.size() || tag[code.size()] == '-' || tag[code.size()] == '_';
}

}  // namespace

std::string NormalizeLang(std::string_view tag) {
  // Simple and full lower-casing agree on every tag that can name one of the two codes.
  std::string lower = config::ToLowerUnicode(core::TrimUnicodeSpace(tag));
  if (NamesCode(lower, kFrench)) return std::string(kFrench);
  if (NamesCode(lower, kEnglish)) return std::string(kEnglish);
  return "";
}

std::string LangOr(std::string_view tag) {
  std::string lang = NormalizeLang(tag);
  return lang.empty() ? std::string(kEnglish) : lang;
}

std::string PickLang(const LangRequest* request, std::string_view setting,
                     std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (std::string lang = NormalizeLang(candidate); !lang.empty()) return lang;
  }
  if (request != nullptr && !request->lang_query.empty()) {
    if (std::string lang = NormalizeLang(request->lang_query.front()); !lang.empty()) return lang;
  }
  if (std::string lang = NormalizeLang(setting); !lang.empty()) return lang;
  if (request != nullptr && !request->accept_language.empty()) {
    for (std::string_view range : apiutil::LanguageRanges(request->accept_language.front())) {
      if (std::string lang = NormalizeLang(range); !lang.empty()) return lang;
    }
  }
  return std::string(kEnglish);
}

}  // namespace dovrik::assistant
