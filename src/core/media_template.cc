/*
 * Splits a media file name template at its separators and judges it by its text alone, for a
 * rooted start or a climbing component.
 */
#include "core/media_template.h"

#include "core/text.h"

namespace dovrik::core {

bool MediaTemplateIsAbsolute(std::string_view tmpl) {
  std::string_view t = TrimUnicodeSpace(tmpl);
  if (t.empty()) return false;
  return t.front() == '/' || t.front() == '\\' || t.front() == '~' || (t.size() > 1 && t[1] == ':');
}

std::vector<std::string_view> MediaTemplateComponents(std::string_view tmpl) {
  std::vector<std::string_view> out;
  // The <= lets a trailing separator yield a last empty component: "a/" gives "a" and "", and an
  // empty template gives one empty component.
  for (size_t start = 0; start <= tmpl.size();) {
    size_t end = tmpl.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = tmpl.size();
    out.push_back(tmpl.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool MediaTemplateClimbs(std::string_view tmpl) {
  for (std::string_view c : MediaTemplateComponents(tmpl)) {
    if (TrimUnicodeSpace(c) == "..") return true;
  }
  return false;
}

}  // namespace dovrik::core
